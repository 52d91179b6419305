#pragma once
// Distributed values: the program's named settings. A process-wide registry
// maps a name to a value with a default, an optional range, presets and a
// category; DistributedValue_c observers are told when a value they watch
// changes. The registry is locked: any thread may call it, and it hands out
// copies, never references into itself. Observers are told on the thread that
// set the value, inside the call, with the registry's lock released: they may
// call the registry and wait for other threads that do. The observers told are
// those of the lists when the value was stored, less any that stopped
// observing before their turn. StopObserving (and the destructor) waits until
// no other thread is telling the observer; a derived observer whose handler
// uses its own members calls StopObserving first in its destructor.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "CoreSignals/Signal.h"
#include "CoreString/String.h"
#include "CoreUtils/Variant.h"

enum DValueCategory_e : int32_t {
  e_DValueCategoryVariable = 0,     // added by AddVariable
  e_DValueCategoryPreferences = 1,  // the update manager's preference files
  e_DValueCategoryObserved = 4,     // made by observing a missing name; the answer for a missing name
  e_DValueCategoryAll = 6,          // every category, where a list is asked for
};

class DistributedValue_c;

// One named setting (a target).
struct DistributedValueEntry_t {
  String m_Name;
  Variant m_Value;
  Variant m_Default;
  bool m_bPersist = true;  // written by SaveToFile
  bool m_bHasMin = false;
  bool m_bHasMax = false;
  Variant m_Min;
  Variant m_Max;
  DValueCategory_e m_eCategory = e_DValueCategoryVariable;
  std::vector<Variant> m_cPresets;
  std::map<String, Variant> m_cNamedPresets;
  std::vector<DistributedValue_c*> m_cObserverList;  // not owned, in the order they began to observe
};

class DistributedValue_c {
 public:
  explicit DistributedValue_c(const String& cName = String());
  // Takes the source's name and observe-all state; not its further names, its
  // local value or its signal's connections.
  DistributedValue_c(const DistributedValue_c& cOther);
  DistributedValue_c& operator=(const DistributedValue_c& cOther);
  virtual ~DistributedValue_c();

  // Told of every change this observer watches; empty here.
  virtual void OnValueChanged(const String& cName, int32_t nCategory, const Variant& cValue);

  // Emitted after OnValueChanged with (value, name, category).
  Signal<void, const Variant&, const String&, int32_t> SignalChanged;

  String GetName() const;
  void SetName(const String& cName);
  // Starts watching a name; a missing name is made with category 4 and a void value.
  void Observe(const String& cName);
  void Forget(const String& cName);
  void ObserveAll();
  void ForgetAll();
  // The value of the bound name, or the local value while the name is empty.
  Variant GetValue() const;
  void SetValue(const Variant& cValue);
  // The range of the bound name.
  void GetMinMaxValues(Variant* pcMin, Variant* pcMax) const;
  // Forgets every name, leaves the observe-all list and waits until no other
  // thread is telling this observer; the caller must hold nothing that the
  // observer's handler waits for.
  void StopObserving();

  // Registry operations.
  // Adds the name, or overwrites the value, persist flag and category (0) of an
  // existing one and drops its range; tells nobody.
  static void AddVariable(const String& cName, const Variant& cValue, bool bPersist);
  static bool DeleteVariable(const String& cName);
  static bool DoesVariableExist(const String& cName);
  // The current value; void for a missing name.
  static Variant GetDValue(const String& cName);
  // Clamps to the range, stores and tells the observers of the name, then the
  // observe-all list; setting the current value again tells nobody. A missing
  // name is ignored.
  static void SetDValue(const String& cName, const Variant& cValue);
  static Variant GetDefaultDValue(const String& cName);
  static void SetDefaultDValue(const String& cName, const Variant& cValue);
  // The category; 4 for a missing name.
  static DValueCategory_e GetVariableCategory(const String& cName);
  // Copies each bound the entry has into the output given; untouched otherwise.
  static void GetMinMaxValues(const String& cName, Variant* pcMin, Variant* pcMax);
  static uint32_t GetNumPresets(const String& cName);
  // Void for a missing name or an index out of range.
  static Variant GetPreset(const String& cName, uint32_t nIndex);
  static Variant GetNamedPreset(const String& cName, const String& cPresetName);
  // SetDValue with that preset (void when there is none).
  static void SetToPreset(const String& cName, uint32_t nIndex);
  static void SetToNamedPreset(const String& cName, const String& cPresetName);
  // Copies of every entry of a category (6: of every category), in name order.
  static void GetEntries(DValueCategory_e eCategory, std::vector<DistributedValueEntry_t>* pcEntries);
  // A copy of the entry of a name; false when missing.
  static bool FindEntry(const String& cName, DistributedValueEntry_t* pcEntry);
  // Runs fnEdit on the entry of a name under the registry's lock, making the
  // entry with the default fields when missing. fnEdit must not change the
  // observer list or call the registry.
  static void EditEntry(const String& cName, const std::function<void(DistributedValueEntry_t&)>& fnEdit);

 private:
  void ObserveLocked(const String& cName);
  void ForgetEverythingLocked();

  String m_Name;
  std::set<String> m_cObservedNames;
  bool m_bObserveAll = false;
  Variant m_LocalValue;
};
