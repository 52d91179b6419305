/*
 * Keeps the process-wide table of named values and tells observers when one changes. SetDValue
 * clamps and stores under the registry's lock, then Notify walks the name's observers and the
 * observe-all list, and TellOne releases the lock around each handler. Because the lists can
 * change during a handler, they are searched again after it, and a record of each running notice
 * lets StopObserving wait for other threads. An observer's own set of names and the entries'
 * observer lists mirror each other, so both are changed under the one lock.
 */
#include "CoreUtils/DistributedValue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "CoreDebug/Assert.h"

namespace {

// An observer being told of a change on some thread, outside the registry's lock.
struct InFlight_s {
  DistributedValue_c* m_pcObserver;
  std::thread::id m_Thread;
  bool m_bDead = false;  // destroyed by its own thread while it was told
};

// The registry and the observe-all list, made on first use and kept for the
// whole process (observers with static lifetime may still forget at exit).
struct Registry_s {
  // Recursive because locked methods call each other: GetValue holds it while GetDValue takes it
  // again.
  std::recursive_mutex m_Lock;
  // The plain std::condition_variable works only with std::mutex; this kind accepts the recursive
  // one.
  std::condition_variable_any m_Idle;  // an in-flight notice ended
  std::map<String, DistributedValueEntry_t> m_cTargetMap;
  std::vector<DistributedValue_c*> m_cObserveAll;
  // A list, because TellOne keeps an iterator to its record while the lock is released, and other
  // threads may add or erase records meanwhile.
  std::list<InFlight_s> m_cInFlight;
};

Registry_s& GetRegistry() {
  static Registry_s* s_pcRegistry = new Registry_s;
  return *s_pcRegistry;
}

using Lock_t = std::lock_guard<std::recursive_mutex>;
using UniqueLock_t = std::unique_lock<std::recursive_mutex>;

void ReportMissing(const char* pzCondition, const char* pzWhere, const String& cName, const char* pzFile,
                   int32_t nLine) {
  std::string cText =
      std::string(pzCondition) + "\nCould not find target '" + cName.GetStdString() + "' in target " + pzWhere + "!\n";
  vkReportAt(cText.c_str(), pzFile, nLine, e_AssertReturnOnDebug);
}

// Finds or creates the entry; the caller holds the lock. The reference stays good when other names
// are added, since std::map does not move its elements, but not after this name is erased.
DistributedValueEntry_t& MakeEntry(Registry_s& r, const String& cName) {
  auto j = r.m_cTargetMap.find(cName);
  if (j == r.m_cTargetMap.end()) {
    j = r.m_cTargetMap.emplace(cName, DistributedValueEntry_t()).first;
    j->second.m_Name = cName;
  }
  return j->second;
}

// Compares addresses only and never follows pcObserver, so it can be asked about an observer that
// may already be destroyed.
bool IsObserving(Registry_s& r, const String& cName, DistributedValue_c* pcObserver, bool bObserveAll) {
  if (bObserveAll)
    return std::find(r.m_cObserveAll.begin(), r.m_cObserveAll.end(), pcObserver) != r.m_cObserveAll.end();
  auto j = r.m_cTargetMap.find(cName);
  if (j == r.m_cTargetMap.end()) return false;
  const auto& cList = j->second.m_cObserverList;
  return std::find(cList.begin(), cList.end(), pcObserver) != cList.end();
}

// Tells one observer of the name's current value, with the lock released
// during the calls. The in-flight record keeps the observer's destructor (on
// another thread) waiting until both calls returned; an observer that forgot
// the name or died in its handler gets no signal.
void TellOne(Registry_s& r, UniqueLock_t& lock, const String& cName, DistributedValue_c* pcObserver, bool bObserveAll) {
  if (!IsObserving(r, cName, pcObserver, bObserveAll)) return;
  auto j = r.m_cTargetMap.find(cName);
  if (j == r.m_cTargetMap.end()) return;
  // Copies, because the entry may be changed or erased while the lock is released. They are taken
  // afresh for each observer: if an earlier handler set the name from 1 to 2, the later observers
  // of the outer notice are told 2.
  Variant cValue = j->second.m_Value;
  int32_t nCategory = j->second.m_eCategory;
  // Recorded before the lock is released, so that no other thread can finish StopObserving between
  // the unlock and the call.
  auto k = r.m_cInFlight.insert(r.m_cInFlight.end(), InFlight_s{pcObserver, std::this_thread::get_id()});
  lock.unlock();
  pcObserver->OnValueChanged(cName, nCategory, cValue);
  lock.lock();
  // The dead mark is needed besides the list search, since a new observer could be built at the
  // same address and be listed for the same name.
  if (!k->m_bDead && IsObserving(r, cName, pcObserver, bObserveAll)) {
    lock.unlock();
    pcObserver->SignalChanged.Emit(cValue, cName, nCategory);
    lock.lock();
  }
  r.m_cInFlight.erase(k);
  // Wakes every waiter, as each waits for a different observer and checks the records for itself.
  r.m_Idle.notify_all();
}

// The list a notice walks: the name's observers or the observe-all list; null
// once the name's entry is gone.
const std::vector<DistributedValue_c*>* NoticeList(Registry_s& r, const String& cName, bool bObserveAll) {
  if (bObserveAll) return &r.m_cObserveAll;
  auto j = r.m_cTargetMap.find(cName);
  return j == r.m_cTargetMap.end() ? nullptr : &j->second.m_cObserverList;
}

// Tells each observer of one list in list order, reading the list again after
// every handler: an observer added meanwhile is told too, and one that left
// makes no other be skipped. Each observer is told once.
void TellList(Registry_s& r, UniqueLock_t& lock, const String& cName, bool bObserveAll) {
  // Remembers who was told by address, as a position in the list would shift when a handler adds
  // or removes observers.
  std::vector<DistributedValue_c*> cTold;
  for (;;) {
    const std::vector<DistributedValue_c*>* pcList = NoticeList(r, cName, bObserveAll);
    if (pcList == nullptr) return;
    auto k = std::find_if(pcList->begin(), pcList->end(), [&](DistributedValue_c* p) {
      return std::find(cTold.begin(), cTold.end(), p) == cTold.end();
    });
    if (k == pcList->end()) return;
    DistributedValue_c* pcObserver = *k;
    // Marked before the call, so the next search moves on even if the observer leaves and observes
    // again in its handler.
    cTold.push_back(pcObserver);
    TellOne(r, lock, cName, pcObserver, bObserveAll);
  }
}

// Tells the observers of a name, then the observe-all list, of its value.
// Called with the lock held once; returns with it held.
void Notify(Registry_s& r, UniqueLock_t& lock, const String& cName) {
  TellList(r, lock, cName, false);
  TellList(r, lock, cName, true);
}

}  // namespace

// The local value starts as false, not void. It is used only while the name is empty.
DistributedValue_c::DistributedValue_c(const String& cName) : m_LocalValue(false) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  m_Name = cName;
  if (!m_Name.IsEmpty()) ObserveLocked(m_Name);
}

DistributedValue_c::DistributedValue_c(const DistributedValue_c& cOther) : m_LocalValue(false) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  m_Name = cOther.m_Name;
  if (!m_Name.IsEmpty()) ObserveLocked(m_Name);
  if (cOther.m_bObserveAll) {
    r.m_cObserveAll.push_back(this);
    m_bObserveAll = true;
  }
}

DistributedValue_c& DistributedValue_c::operator=(const DistributedValue_c& cOther) {
  // Without this test, forgetting everything would clear the observe-all flag before it is read
  // back from cOther.
  if (this == &cOther) return *this;
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  // The old registrations go first, so the observer joins the end of each list it enters, even for
  // a name it already watched.
  ForgetEverythingLocked();
  m_Name = cOther.m_Name;
  if (!m_Name.IsEmpty()) ObserveLocked(m_Name);
  if (cOther.m_bObserveAll) {
    r.m_cObserveAll.push_back(this);
    m_bObserveAll = true;
  }
  return *this;
}

DistributedValue_c::~DistributedValue_c() { StopObserving(); }

void DistributedValue_c::StopObserving() {
  Registry_s& r = GetRegistry();
  UniqueLock_t lock(r.m_Lock);
  // Leaving the lists comes before the wait, so no new notice to this observer can start while the
  // older ones run out.
  ForgetEverythingLocked();
  // Wait until no other thread is telling this observer; a notice on this
  // thread (it stops in its own handler) is marked so it goes no further.
  const std::thread::id self = std::this_thread::get_id();
  for (InFlight_s& f : r.m_cInFlight)
    if (f.m_pcObserver == this && f.m_Thread == self) f.m_bDead = true;
  // The wait releases the lock, which the telling thread needs to take back before it can erase
  // its record.
  r.m_Idle.wait(lock, [&] {
    for (const InFlight_s& f : r.m_cInFlight)
      if (f.m_pcObserver == this && f.m_Thread != self) return false;
    return true;
  });
}

void DistributedValue_c::OnValueChanged(const String&, int32_t, const Variant&) {}

// The caller holds the lock. A name whose entry was deleted meanwhile is reported and passed over,
// so the remaining names are still forgotten. Notices already running are not waited for here;
// StopObserving does that.
void DistributedValue_c::ForgetEverythingLocked() {
  Registry_s& r = GetRegistry();
  for (const String& cName : m_cObservedNames) {
    auto j = r.m_cTargetMap.find(cName);
    if (j == r.m_cTargetMap.end()) {
      ReportMissing("j != s_pcTargetMap->end()", "map", cName, __FILE__, __LINE__);
      continue;
    }
    auto& cList = j->second.m_cObserverList;
    auto k = std::find(cList.begin(), cList.end(), this);
    if (k == cList.end()) {
      ReportMissing("k != (*j).second.m_cObserverList.end()", "list", cName, __FILE__, __LINE__);
      continue;
    }
    cList.erase(k);
  }
  m_cObservedNames.clear();
  if (m_bObserveAll) {
    auto k = std::find(r.m_cObserveAll.begin(), r.m_cObserveAll.end(), this);
    if (k != r.m_cObserveAll.end()) r.m_cObserveAll.erase(k);
    m_bObserveAll = false;
  }
}

String DistributedValue_c::GetName() const {
  Lock_t lock(GetRegistry().m_Lock);
  return m_Name;
}

void DistributedValue_c::SetName(const String& cName) {
  Lock_t lock(GetRegistry().m_Lock);
  // The old name is dropped even if Observe was also called for it, since the set holds each name
  // once. Other observed names stay.
  if (!m_Name.IsEmpty()) Forget(m_Name);
  m_Name = cName;
  if (!m_Name.IsEmpty()) ObserveLocked(m_Name);
}

void DistributedValue_c::Observe(const String& cName) {
  Lock_t lock(GetRegistry().m_Lock);
  ObserveLocked(cName);
}

// The caller holds the lock. The set and the entry's list are changed together, so Forget can find
// the observer in both.
void DistributedValue_c::ObserveLocked(const String& cName) {
  Registry_s& r = GetRegistry();
  // A name already in the set is left alone, which keeps the observer from being listed, and told,
  // twice.
  if (!m_cObservedNames.insert(cName).second) return;
  auto j = r.m_cTargetMap.find(cName);
  if (j == r.m_cTargetMap.end()) {
    DistributedValueEntry_t& e = MakeEntry(r, cName);
    // MakeEntry gives a new entry the variable category; this marks it as known only through an
    // observer. A later AddVariable changes the category and keeps the observers.
    e.m_eCategory = e_DValueCategoryObserved;
    j = r.m_cTargetMap.find(cName);
  }
  j->second.m_cObserverList.push_back(this);
}

void DistributedValue_c::Forget(const String& cName) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  auto i = m_cObservedNames.find(cName);
  if (i == m_cObservedNames.end()) return;
  String cKey = cName;  // cName may be the set's own element
  // Erased from the set before the entry is looked up, so the name is forgotten even when its
  // entry is gone.
  m_cObservedNames.erase(i);
  auto j = r.m_cTargetMap.find(cKey);
  if (j == r.m_cTargetMap.end()) {
    ReportMissing("j != s_pcTargetMap->end()", "map", cKey, __FILE__, __LINE__);
    return;
  }
  auto& cList = j->second.m_cObserverList;
  auto k = std::find(cList.begin(), cList.end(), this);
  if (k == cList.end()) {
    ReportMissing("k != (*j).second.m_cObserverList.end()", "list", cKey, __FILE__, __LINE__);
    return;
  }
  cList.erase(k);
}

void DistributedValue_c::ObserveAll() {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  if (m_bObserveAll) return;
  r.m_cObserveAll.push_back(this);
  m_bObserveAll = true;
}

void DistributedValue_c::ForgetAll() {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  if (!m_bObserveAll) return;
  auto k = std::find(r.m_cObserveAll.begin(), r.m_cObserveAll.end(), this);
  if (k != r.m_cObserveAll.end()) r.m_cObserveAll.erase(k);
  m_bObserveAll = false;
}

Variant DistributedValue_c::GetValue() const {
  Lock_t lock(GetRegistry().m_Lock);
  if (m_Name.IsEmpty()) return m_LocalValue;
  return GetDValue(m_Name);
}

void DistributedValue_c::SetValue(const Variant& cValue) {
  // Takes a copy and lets go of the lock again. If it were still held here, the unlock in TellOne
  // would not free it, and handlers would run with the registry locked.
  String cName = GetName();
  if (!cName.IsEmpty()) {
    SetDValue(cName, cValue);
    return;
  }
  Variant cCopy;
  {
    Lock_t lock(GetRegistry().m_Lock);
    if (m_LocalValue == cValue) return;
    m_LocalValue = cValue;
    // The handlers below run without the lock, so they get a copy that another thread's SetValue
    // cannot change under them.
    cCopy = m_LocalValue;
  }
  // With no name there is no entry, so only this observer and its signal are told; the observe-all
  // list is not.
  OnValueChanged(String(), e_DValueCategoryObserved, cCopy);
  SignalChanged.Emit(cCopy, String(), e_DValueCategoryObserved);
}

void DistributedValue_c::GetMinMaxValues(Variant* pcMin, Variant* pcMax) const {
  // Held across the call so that m_Name cannot change while it is used as the key.
  Lock_t lock(GetRegistry().m_Lock);
  GetMinMaxValues(m_Name, pcMin, pcMax);
}

void DistributedValue_c::AddVariable(const String& cName, const Variant& cValue, bool bPersist) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  // For an existing name the default, the presets and the observer list stay as they were.
  DistributedValueEntry_t& e = MakeEntry(r, cName);
  e.m_Value = cValue;
  e.m_bPersist = bPersist;
  e.m_eCategory = e_DValueCategoryVariable;
  e.m_bHasMin = false;
  e.m_bHasMax = false;
  e.m_Min.Clear();
  e.m_Max.Clear();
}

bool DistributedValue_c::DeleteVariable(const String& cName) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  // The entry's observer list goes with it and nobody is told. Observers keep the name in their
  // own sets, so forgetting it later reports a missing target unless the name has been observed
  // anew.
  return r.m_cTargetMap.erase(cName) != 0;
}

bool DistributedValue_c::DoesVariableExist(const String& cName) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  return r.m_cTargetMap.count(cName) != 0;
}

Variant DistributedValue_c::GetDValue(const String& cName) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  auto j = r.m_cTargetMap.find(cName);
  return j == r.m_cTargetMap.end() ? Variant::GetEmpty() : j->second.m_Value;
}

void DistributedValue_c::SetDValue(const String& cName, const Variant& cValue) {
  Registry_s& r = GetRegistry();
  UniqueLock_t lock(r.m_Lock);
  auto j = r.m_cTargetMap.find(cName);
  if (j == r.m_cTargetMap.end()) return;
  DistributedValueEntry_t& e = j->second;
  const Variant* pcChosen = &cValue;
  // In a range of 0 to 10, a value of 12 is stored as 10 and -3 as 0. A bound that is not set does
  // not limit anything.
  if (e.m_bHasMin && cValue < e.m_Min)
    pcChosen = &e.m_Min;
  else if (e.m_bHasMax && cValue > e.m_Max)
    pcChosen = &e.m_Max;
  // Compares the clamped value, not the one given: with 10 stored and a maximum of 10, setting 12
  // tells nobody.
  if (e.m_Value == *pcChosen) return;
  e.m_Value = *pcChosen;
  String cKey = cName;  // the caller's name may live in an observer that changes while told
  // The entry must not be used after this point, since a handler or another thread may delete it
  // while the lock is released.
  Notify(r, lock, cKey);
}

Variant DistributedValue_c::GetDefaultDValue(const String& cName) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  auto j = r.m_cTargetMap.find(cName);
  return j == r.m_cTargetMap.end() ? Variant::GetEmpty() : j->second.m_Default;
}

void DistributedValue_c::SetDefaultDValue(const String& cName, const Variant& cValue) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  auto j = r.m_cTargetMap.find(cName);
  // Changes the default alone: the current value stays, nobody is told, and a missing name is not
  // created.
  if (j != r.m_cTargetMap.end()) j->second.m_Default = cValue;
}

DValueCategory_e DistributedValue_c::GetVariableCategory(const String& cName) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  auto j = r.m_cTargetMap.find(cName);
  return j == r.m_cTargetMap.end() ? e_DValueCategoryObserved : j->second.m_eCategory;
}

void DistributedValue_c::GetMinMaxValues(const String& cName, Variant* pcMin, Variant* pcMax) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  auto j = r.m_cTargetMap.find(cName);
  if (j == r.m_cTargetMap.end()) return;
  if (j->second.m_bHasMin && pcMin != nullptr) *pcMin = j->second.m_Min;
  if (j->second.m_bHasMax && pcMax != nullptr) *pcMax = j->second.m_Max;
}

uint32_t DistributedValue_c::GetNumPresets(const String& cName) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  auto j = r.m_cTargetMap.find(cName);
  return j == r.m_cTargetMap.end() ? 0 : static_cast<uint32_t>(j->second.m_cPresets.size());
}

Variant DistributedValue_c::GetPreset(const String& cName, uint32_t nIndex) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  auto j = r.m_cTargetMap.find(cName);
  if (j == r.m_cTargetMap.end() || nIndex >= j->second.m_cPresets.size()) return Variant::GetEmpty();
  return j->second.m_cPresets[nIndex];
}

Variant DistributedValue_c::GetNamedPreset(const String& cName, const String& cPresetName) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  auto j = r.m_cTargetMap.find(cName);
  if (j == r.m_cTargetMap.end()) return Variant::GetEmpty();
  auto k = j->second.m_cNamedPresets.find(cPresetName);
  return k == j->second.m_cNamedPresets.end() ? Variant::GetEmpty() : k->second;
}

void DistributedValue_c::SetToPreset(const String& cName, uint32_t nIndex) {
  // Two separately locked steps. Holding the lock over both would keep it held while the observers
  // are told. The preset passes through the same range clamp as any other value.
  SetDValue(cName, GetPreset(cName, nIndex));
}

void DistributedValue_c::SetToNamedPreset(const String& cName, const String& cPresetName) {
  SetDValue(cName, GetNamedPreset(cName, cPresetName));
}

void DistributedValue_c::GetEntries(DValueCategory_e eCategory, std::vector<DistributedValueEntry_t>* pcEntries) {
  if (pcEntries == nullptr) return;
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  // Appends to what the vector already holds, so a caller that wants only this category passes an
  // empty one.
  for (const auto& j : r.m_cTargetMap)
    if (eCategory == e_DValueCategoryAll || j.second.m_eCategory == eCategory) pcEntries->push_back(j.second);
}

bool DistributedValue_c::FindEntry(const String& cName, DistributedValueEntry_t* pcEntry) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  auto j = r.m_cTargetMap.find(cName);
  if (j == r.m_cTargetMap.end()) return false;
  // The copy includes the observer list as plain pointers; they may dangle once the lock is
  // released, so they must not be followed.
  if (pcEntry != nullptr) *pcEntry = j->second;
  return true;
}

void DistributedValue_c::EditEntry(const String& cName, const std::function<void(DistributedValueEntry_t&)>& fnEdit) {
  Registry_s& r = GetRegistry();
  Lock_t lock(r.m_Lock);
  // The entry is made even when fnEdit is empty. Changes made by fnEdit go straight into the
  // entry: the value is not clamped and no observer is told.
  DistributedValueEntry_t& e = MakeEntry(r, cName);
  if (fnEdit) fnEdit(e);
}
