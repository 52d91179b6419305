#pragma once
// The player's object model behind Value (player-internal). Objects are counted
// cells that belong to one ScriptHeap; a count reaching 0 frees a cell at once
// (a queue keeps long chains from recursing), and Collect frees the cycles that
// counting cannot: a cell is live when it is reachable from a cell that has
// more references than the cells of the heap account for (references held by
// the program or the movie: `_global`, the root clip, the clips on stage).
// A dying cell tells its user data once, then drops its members.

#include <cstdint>
#include <utility>

#include "Platform/MoviePlayer/Value.h"

namespace MoviePlayer_n {
namespace GFx {

class ClipData;
class ScriptHeap;

struct StringNode {
  int32_t nRefCount;
  uint32_t nLength;
  bool bWide;
  // Followed by the text and its terminator (char or char16_t).
  char* Text() { return reinterpret_cast<char*>(this + 1); }
  char16_t* TextW() { return reinterpret_cast<char16_t*>(this + 1); }
  static StringNode* Make(const char* text, size_t length);
  static StringNode* MakeW(const char16_t* text, size_t length);
  void AddRef() { ++nRefCount; }
  void Release();
};

class ObjectCell : public NewOverrideBase {
 public:
  using Member = std::pair<String, Value>;

  ObjectCell(ScriptHeap* heap, Value::ValueType kind);
  ~ObjectCell();

  void AddRef() { ++m_nRefCount; }
  void Release();

  Value::ValueType GetKind() const { return m_eKind; }
  bool IsDead() const { return m_bDead; }
  ScriptHeap* GetHeap() const { return m_pHeap; }

  // Own members only.
  Value* FindOwn(const char* name);
  // Own members, then the prototype chain (bounded).
  const Value* Find(const char* name) const;
  bool Set(const char* name, const Value& value);
  bool Delete(const char* name);
  const Array<Member>& GetMembers() const { return m_Members; }

  ObjectCell* GetPrototype() const { return m_pProto; }
  void SetPrototype(ObjectCell* proto);
  // True when `this` is on the prototype chain of `cell`.
  bool IsPrototypeOf(const ObjectCell* cell) const;

  Array<Value>& GetElements() { return m_Elements; }

  void SetHandler(FunctionHandler* handler, void* userData);
  FunctionHandler* GetHandler() const { return m_pHandler; }
  void* GetHandlerData() const { return m_pHandlerData; }

  void SetUserData(ASUserData* data);
  ASUserData* GetUserData() const { return m_pUserData; }

  void SetClip(ClipData* clip);
  ClipData* GetClip() const { return m_pClip; }

 private:
  friend class ScriptHeap;
  // Marks the cell dead and tells its user data (once).
  void NotifyDeath();
  // Drops members, elements, prototype, handler and clip.
  void ClearReferences();
  template <typename F>
  void ForEachChild(F f) const;

  int32_t m_nRefCount = 0;
  Value::ValueType m_eKind;
  bool m_bDead = false;
  bool m_bMarked = false;
  int32_t m_nGcRefs = 0;
  ScriptHeap* m_pHeap;
  ObjectCell* m_pPrev = nullptr;
  ObjectCell* m_pNext = nullptr;
  ObjectCell* m_pProto = nullptr;
  Array<Member> m_Members;
  Array<Value> m_Elements;
  FunctionHandler* m_pHandler = nullptr;
  void* m_pHandlerData = nullptr;
  ASUserData* m_pUserData = nullptr;
  ClipData* m_pClip = nullptr;
};

// The cells of one movie. Counted: the movie and every cell hold it, so a cell
// the program keeps after its movie has gone stays a valid (dead) object.
class ScriptHeap : public RefCountBase {
 public:
  explicit ScriptHeap(Movie* movie) : m_pMovie(movie) {}
  Movie* GetMovie() const { return m_pMovie; }

  // A new cell with count 1 for the returned value.
  Value NewCell(Value::ValueType kind, ObjectCell* proto);
  // Frees every cell that cannot be reached (see the top of the file).
  void Collect();
  // The movie is going: every cell dies, whatever holds it.
  void Shutdown();
  uint32_t GetCellCount() const { return m_nCells; }

 private:
  friend class ObjectCell;
  ~ScriptHeap() override = default;
  void Link(ObjectCell* cell);
  void Unlink(ObjectCell* cell);
  // Frees a cell whose count reached 0 (queued while another one is freed).
  void Free(ObjectCell* cell);
  void Kill(Array<ObjectCell*>& cells);

  Movie* m_pMovie;
  ObjectCell* m_pFirst = nullptr;
  uint32_t m_nCells = 0;
  Array<ObjectCell*> m_Pending;
  bool m_bFreeing = false;
};

// Player-internal access to a value's storage.
struct ValueAccess {
  static ObjectCell* Cell(const Value& v) { return v.IsObject() ? v.m_Data.pObject : nullptr; }
  // Adopts one count of `cell` (kind from the cell).
  static Value FromCell(ObjectCell* cell);
  // Shares `cell` (takes a count).
  static Value ShareCell(ObjectCell* cell);
  static Value FromString(StringNode* node);  // adopts
};

}  // namespace GFx
}  // namespace MoviePlayer_n
