/*
 * Keeps two tables behind separate locks: reserved addresses with their size and code names, and
 * private heaps with the address of the code that made them. Once InstallAllocationHooks has
 * registered them, the kernel layer calls OnReserve and OnRelease, which feed the trace map. Heap
 * set-up reports through RecordHeapCreated and RecordHeapDestroyed, and a heap's text is worked
 * out when DescribeHeap first asks for it. InitTraceMap has to run before reservations can be
 * kept; without a map, insertions and look-ups return false.
 */
#include "CoreMemoryManager/AllocationHooks.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "CoreContainers/BinSearchMap.h"
#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/CodeName.h"
#include "Platform/Kernel/Modules.h"
#include "Platform/Kernel/VirtualMemory.h"

namespace MemoryManager_n {
namespace {

using TraceMap_t = BinSearchMap<uintptr_t, TraceServiceBlock>;

// The mutex is made on first use and never deleted, so it stays usable while static destructors
// run.
std::mutex& TraceLock() {
  static std::mutex* s_pLock = new std::mutex;
  return *s_pLock;
}
TraceMap_t* g_pTraceMap = nullptr;
// Entry limit tested by TraceMapInsert, never above the map's own Capacity().
uint32_t g_nTraceCapacity = 0;

// What is kept per heap handle. The description stays blank until DescribeHeap fills it and sets
// m_nDescribed.
struct HeapRecord_s {
  const void* m_pCreator;
  char m_aDescription[64];
  uint8_t m_nDescribed;
  uint8_t m_nHeap;
};
std::mutex& HeapLock() {
  static std::mutex* s_pLock = new std::mutex;
  return *s_pLock;
}
std::map<const void*, HeapRecord_s>& HeapRecords() {
  static auto* s_pRecords = new std::map<const void*, HeapRecord_s>;
  return *s_pRecords;
}

std::atomic<bool> g_bInstalled{false};

// Raises the hook depth for its lifetime; Outermost tells whether this is the only level.
class HookScope_c {
 public:
  HookScope_c() { ++HookDepth(); }
  ~HookScope_c() { --HookDepth(); }
  HookScope_c(const HookScope_c&) = delete;
  HookScope_c& operator=(const HookScope_c&) = delete;
  bool Outermost() const { return HookDepth() == 1; }
};

// The insertion result is dropped: with no map, a full map or an address already present, the
// reservation goes unrecorded.
void OnReserve(void* base, size_t size) {
  HookScope_c scope;
  if (!scope.Outermost() || base == nullptr) return;
  TraceServiceBlock block{};
  block.m_nMagic = k_nServiceBlockMagic;
  CopyThreadCodeNames8(block.m_aCodeNames);
  // The record holds 32 bits, so a reservation of 4 GiB or more is stored as UINT32_MAX.
  block.m_nSize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  block.ComputeCrc();
  TraceMapInsert(reinterpret_cast<uintptr_t>(base), block);
}

void OnRelease(void* base) {
  HookScope_c scope;
  if (!scope.Outermost() || base == nullptr) return;
  TraceMapErase(reinterpret_cast<uintptr_t>(base));
}

}  // namespace

bool InstallAllocationHooks() {
  // Raises the depth so that reservations this thread makes while registering are not recorded.
  HookScope_c scope;
  vkKernel_n::SetVirtualMemoryObservers(&OnReserve, &OnRelease);
  g_bInstalled.store(true);
  return true;
}

void RemoveAllocationHooks() {
  vkKernel_n::SetVirtualMemoryObservers(nullptr, nullptr);
  g_bInstalled.store(false);
}

bool AreAllocationHooksInstalled() { return g_bInstalled.load(); }

void RecordHeapCreated(const void* heap, const void* creator, bool isHeap) {
  if (!g_bInstalled.load() || heap == nullptr) return;
  HookScope_c scope;
  if (!scope.Outermost()) return;
  std::lock_guard<std::mutex> lock(HeapLock());
  HeapRecord_s record{};
  record.m_pCreator = creator;
  record.m_nHeap = isHeap ? 1 : 0;
  // Replaces an older record of the same handle, which also drops its cached description.
  HeapRecords()[heap] = record;
}

// Does not ask whether the hooks are installed, so a heap recorded earlier still leaves the table
// after RemoveAllocationHooks.
void RecordHeapDestroyed(const void* heap) {
  if (heap == nullptr) return;
  HookScope_c scope;
  if (!scope.Outermost()) return;
  std::lock_guard<std::mutex> lock(HeapLock());
  HeapRecords().erase(heap);
}

// The heap lock is held during the calls and is not recursive, so fn must not call DescribeHeap or
// the functions that record heaps.
void ForEachRecordedHeap(void (*fn)(void* context, const void* heap), void* context) {
  std::lock_guard<std::mutex> lock(HeapLock());
  for (const auto& entry : HeapRecords()) fn(context, entry.first);
}

// The text lives inside the map entry. Other heaps coming and going do not move it, but it ends
// when this heap's record is erased or replaced.
const char* DescribeHeap(const void* heap) {
  std::lock_guard<std::mutex> lock(HeapLock());
  auto it = HeapRecords().find(heap);
  if (it == HeapRecords().end()) return nullptr;
  HeapRecord_s& record = it->second;
  if (record.m_nDescribed) return record.m_aDescription;
  const char* name = "";
  vkKernel_n::AddressInfo_s info;
  if (record.m_pCreator != nullptr && vkKernel_n::LookupAddress(record.m_pCreator, &info) == 0 &&
      info.m_pModulePath != nullptr) {
    name = info.m_pModulePath;
    // Keeps what follows the last slash: "/app/libgame.so" gives "libgame.so".
    if (const char* slash = strrchr(name, '/')) name = slash + 1;
  }
  size_t length = strnlen(name, 63);
  memcpy(record.m_aDescription, name, length);
  record.m_aDescription[length] = '\0';
  if (!record.m_nHeap) {
    static const char k_aSuffix[] = " ON ALLOC";
    // The suffix takes the room left before the terminator. A 10-character name gets all 9
    // characters; a 60-character name leaves 3, so only " ON" is added.
    size_t room = sizeof(record.m_aDescription) - 1 - length;
    size_t n = room < sizeof(k_aSuffix) - 1 ? room : sizeof(k_aSuffix) - 1;
    memcpy(record.m_aDescription + length, k_aSuffix, n);
    record.m_aDescription[length + n] = '\0';
  }
  record.m_nDescribed = 1;
  return record.m_aDescription;
}

void InitTraceMap(uint32_t capacity) {
  std::lock_guard<std::mutex> lock(TraceLock());
  // A later call keeps the existing map and its capacity, whatever it asks for.
  if (g_pTraceMap != nullptr) return;
  g_pTraceMap = new TraceMap_t(capacity);
  g_nTraceCapacity = g_pTraceMap->Capacity() >= capacity ? capacity : g_pTraceMap->Capacity();
}

bool TraceMapInsert(uintptr_t address, const TraceServiceBlock& block) {
  std::lock_guard<std::mutex> lock(TraceLock());
  if (g_pTraceMap == nullptr || g_pTraceMap->Size() >= g_nTraceCapacity) return false;
  if (g_pTraceMap->Find(address) != g_pTraceMap->end()) return false;
  uint32_t before = g_pTraceMap->Size();
  g_pTraceMap->Set(address, block);
  // Success is judged by growth: if Set adds nothing, the caller gets false.
  return g_pTraceMap->Size() > before;
}

bool TraceMapErase(uintptr_t address) {
  std::lock_guard<std::mutex> lock(TraceLock());
  if (g_pTraceMap == nullptr) return false;
  auto it = g_pTraceMap->Find(address);
  if (it == g_pTraceMap->end()) return false;
  g_pTraceMap->Erase(it);
  return true;
}

uint32_t TraceMapCount() {
  std::lock_guard<std::mutex> lock(TraceLock());
  return g_pTraceMap ? g_pTraceMap->Size() : 0;
}

// The lock is dropped between calls, so an index taken from TraceMapCount holds only while no
// other thread inserts or erases.
uintptr_t TraceMapKeyAt(uint32_t index) {
  std::lock_guard<std::mutex> lock(TraceLock());
  if (g_pTraceMap == nullptr) {
    vkAssertMsg(false, "nIdx < m_nSize");
    return 0;
  }
  return (*g_pTraceMap)[index].m_Key;
}

TraceServiceBlock TraceMapValueAt(uint32_t index) {
  std::lock_guard<std::mutex> lock(TraceLock());
  if (g_pTraceMap == nullptr) {
    vkAssertMsg(false, "nIdx < m_nSize");
    return {};
  }
  return (*g_pTraceMap)[index].m_Value;
}

bool TraceMapFind(uintptr_t address, TraceServiceBlock* o_pBlock) {
  std::lock_guard<std::mutex> lock(TraceLock());
  if (g_pTraceMap == nullptr) return false;
  auto it = g_pTraceMap->Find(address);
  if (it == g_pTraceMap->end()) return false;
  // The block is copied out under the lock; pass null to test for presence only.
  if (o_pBlock) *o_pBlock = it.m_pData->m_Value;
  return true;
}

void DestroyTraceMap() {
  std::lock_guard<std::mutex> lock(TraceLock());
  delete g_pTraceMap;
  g_pTraceMap = nullptr;
  g_nTraceCapacity = 0;
}

}  // namespace MemoryManager_n
