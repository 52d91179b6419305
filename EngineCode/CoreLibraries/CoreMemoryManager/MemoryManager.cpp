// The memory manager's set-up and shutdown, the allocator registry, the
// initialize hooks, the service blocks' CRC, the global lock and the nesting
// depth. The requests themselves are served by its parts, which
// MemoryManagerInternal.h names: the size classes' buckets, the thread caches
// (with the inline entry points), the heap path and the call counters.
#include "CoreMemoryManager/MemoryManager.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CoreCallstack/Callstack.h"
#include "CoreContainers/StaticVector.h"
#include "CoreMemoryManager/AllocationHooks.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/HeapAllocator.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreMemoryManager/MemoryManagerInternal.h"
#include "CoreMemoryManager/MemoryProfile.h"
#include "CoreMemoryManager/MemoryTracking.h"

namespace MemoryManager_n {
std::atomic<bool> ManagerInternal::g_bReady{false};
[[gnu::tls_model("local-exec")]] constinit thread_local uint32_t t_nManagerDepth = 0;
std::atomic<bool> g_bShutDown{false};
HeapAllocator* g_pDefaultHeap = nullptr;

namespace {
using ManagerInternal::g_bReady;

std::once_flag g_InitOnce;
thread_local bool t_bInInitialize = false;
thread_local uint32_t t_nHookDepth = 0;

bool g_bAllocatorRegistryReady = false;
StaticVector<AlignedAllocator*, k_nAllocatorCapacity> g_Allocators;

std::mutex g_HookLock;
std::vector<InitializeHook_t>* g_pHooks = nullptr;

// Built by the compiler: the heap path computes a CRC on every block. Table k
// gives the CRC of a byte followed by k zero bytes, so that four bytes are
// taken in one step of independent look-ups (slicing by four).
using CrcTables_t = std::array<std::array<uint16_t, 256>, 4>;
constexpr CrcTables_t BuildCrcTables() {
  CrcTables_t tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    tables[0][i] = c;
  }
  for (uint32_t k = 1; k < 4; ++k)
    for (uint32_t i = 0; i < 256; ++i)
      tables[k][i] = static_cast<uint16_t>((tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF]);
  return tables;
}
constexpr CrcTables_t k_aCrcTables = BuildCrcTables();

void RunInitialize() {
  t_bInInitialize = true;
  InitSystemInfo();
  vkCallstack_n::EnsureDbgHelp();
  GetGlobalLock();

  g_pDefaultHeap = new HeapAllocator("MemoryManager default", e_CodeName_DefaultHeap);
  g_pDefaultHeap->Create(k_nDefaultHeapCapacity, 0);  // the registry is not ready: no registration yet
  g_Allocators.PushBack(g_pDefaultHeap);
  g_bAllocatorRegistryReady = true;

  SetUpSizeClasses();
  ResetCounters();

  ClearProfileFlags();
  g_bReady.store(true, std::memory_order_release);

  CodeNameInternal::Start();
  {
    CodeNameScope_c scope(e_CodeName_TraceSystem);
    std::vector<InitializeHook_t> hooks;
    {
      std::lock_guard<std::mutex> lock(g_HookLock);
      if (g_pHooks) hooks = *g_pHooks;
    }
    for (InitializeHook_t hook : hooks) hook();
    InitTraceMap(k_nTraceMapCapacity);
    InstallAllocationHooks();
  }
  t_bInInitialize = false;
}

}  // namespace

uint16_t Crc16(const void* data, uint32_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  const auto& t = k_aCrcTables;
  uint16_t crc = 0;
  for (; size >= 4; size -= 4, p += 4) {
    const uint32_t x = crc ^ (p[0] | uint32_t(p[1]) << 8);
    crc = static_cast<uint16_t>(t[3][x & 0xFF] ^ t[2][x >> 8] ^ t[1][p[2]] ^ t[0][p[3]]);
  }
  for (; size != 0; --size, ++p) crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
  return crc;
}

void TraceServiceBlock::ComputeCrc() { m_nCrc = Crc16(reinterpret_cast<const uint8_t*>(this) + 4, 12); }

bool TraceServiceBlock::IsValid() const {
  return m_nMagic == k_nServiceBlockMagic && m_nSize != 0 &&
         m_nCrc == Crc16(reinterpret_cast<const uint8_t*>(this) + 4, 12);
}

std::recursive_mutex& GetGlobalLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

uint32_t GetManagerDepth() { return t_nManagerDepth; }
DepthScope_c::DepthScope_c() { ++t_nManagerDepth; }
DepthScope_c::~DepthScope_c() { --t_nManagerDepth; }
uint32_t& HookDepth() { return t_nHookDepth; }

void ManagerInternal::InitializeSlow() {
  if (t_bInInitialize) return;
  std::call_once(g_InitOnce, RunInitialize);
}

void AddInitializeHook(InitializeHook_t hook) {
  {
    std::lock_guard<std::mutex> lock(g_HookLock);
    if (g_pHooks == nullptr) g_pHooks = new std::vector<InitializeHook_t>;
    g_pHooks->push_back(hook);
  }
  if (g_bReady.load(std::memory_order_acquire) && !t_bInInitialize) {
    CodeNameScope_c scope(e_CodeName_TraceSystem);
    hook();
  }
}

uint32_t GetAllocationSize(const void* p) {
  if (p == nullptr) return 0;
  Initialize();
  if (BucketInfo_s* info = FindInfoInline(p))
    return info->m_nBlockSize - static_cast<uint32_t>(static_cast<const uint8_t*>(p) - info->BlockAt(info->IndexOf(p)));
  return GetHeapAllocationSize(p);
}

void RegisterAllocator(AlignedAllocator* allocator) {
  Initialize();  // returns at once while the default heap registers during set-up
  std::lock_guard<std::recursive_mutex> lock(GetGlobalLock());
  if (!g_bAllocatorRegistryReady) return;
  g_Allocators.PushBack(allocator);  // reported and refused when full
}

void UnregisterAllocator(AlignedAllocator* allocator) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalLock());
  for (uint32_t i = 0; i < g_Allocators.Size(); ++i) {
    if (g_Allocators[i] == allocator) {
      g_Allocators.RemoveAt(i);
      return;
    }
  }
}

uint32_t GetAllocatorCount() {
  Initialize();
  std::lock_guard<std::recursive_mutex> lock(GetGlobalLock());
  return g_Allocators.Size();
}

AlignedAllocator* GetAllocator(uint32_t index) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalLock());
  return index < g_Allocators.Size() ? g_Allocators[index] : nullptr;
}

AlignedAllocator* GetDefaultHeap() { return g_pDefaultHeap; }

void EnterMemoryScope(const char*) {}

void Shutdown() {
  Initialize();
  CodeNameInternal::Stop();
  std::lock_guard<std::recursive_mutex> lock(GetGlobalLock());
  g_bShutDown.store(true);
  TrackingInternal::StopInlinePaths();
  DestroySizeClasses();
  // The registry stays so that blocks of the buckets are still recognised.
  g_pDefaultHeap = nullptr;
  vkCallstack_n::UnloadDbgHelp();
  CloseProfile();
  DestroyTraceMap();
}

}  // namespace MemoryManager_n
