/*
 * Hands out the player's memory through one replaceable allocator and counts the blocks in use. A
 * System publishes its allocator in an atomic pointer, and Alloc reads that pointer on each call,
 * falling back to the malloc version when it is null. Each block remembers its allocator in a
 * header, so Free does not consult the pointer and blocks from both allocators can coexist. An
 * allocator must therefore remain usable until its last block is freed.
 */
#include "Platform/MoviePlayer/Kernel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/Kernel/DiagnosticLog.h"

namespace MoviePlayer_n {
namespace {

// Used while no System is installed.
class MallocAlloc final : public SysAlloc {
 public:
  void* Alloc(size_t size, size_t align) override {
    void* p = nullptr;
    // posix_memalign wants an alignment of at least a pointer's size, and a size of 0 is raised to
    // 1 so that null always means failure.
    if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size ? size : 1) != 0) return nullptr;
    return p;
  }
  void Free(void* p, size_t, size_t) override { free(p); }
  void* Realloc(void* p, size_t oldSize, size_t newSize, size_t align) override {
    void* q = Alloc(newSize, align);
    if (q == nullptr) return nullptr;
    if (p != nullptr) {
      memcpy(q, p, oldSize < newSize ? oldSize : newSize);
      free(p);
    }
    return q;
  }
};

MallocAlloc s_MallocAlloc;
std::atomic<SysAlloc*> s_pInstalled{nullptr};
std::atomic<int64_t> s_nLiveBlocks{0};

// Each block carries, just before the caller's bytes, the allocator it came
// from and the size of the whole block, so that it goes back to the same one.
struct BlockHeader_s {
  SysAlloc* pAlloc;
  size_t nTotal;
  size_t nLead;
};
constexpr size_t k_HeaderSpace = 32;
static_assert(sizeof(BlockHeader_s) <= k_HeaderSpace);

// The lead is a multiple of the alignment, so the caller's address stays aligned: 16 gives 32, 64
// gives 64.
size_t Lead(size_t align) { return align < k_HeaderSpace ? k_HeaderSpace : align; }

}  // namespace

System::System(SysAlloc* alloc, const void* heapDesc) : m_pAlloc(alloc), m_bInstalled(false) {
  SysAlloc* expected = nullptr;
  // The exchange succeeds only from null, so of two Systems racing here one wins.
  if (alloc == nullptr || !s_pInstalled.compare_exchange_strong(expected, alloc)) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, "MoviePlayer",
                        "A movie player system is already installed; the new one is not used.\n");
    return;
  }
  if (!alloc->InitHeapEngine(heapDesc)) {
    s_pInstalled.store(nullptr);
    vkKernel_n::LogLine(vkKernel_n::e_LogError, "MoviePlayer", "The movie player's heap engine did not start.\n");
    return;
  }
  m_bInstalled = true;
}

System::~System() {
  if (!m_bInstalled) return;
  m_pAlloc->ShutdownHeapEngine();
  s_pInstalled.store(nullptr);
}

namespace Memory {

void* Alloc(size_t size, size_t align) {
  if (align < alignof(std::max_align_t)) align = alignof(std::max_align_t);
  SysAlloc* alloc = s_pInstalled.load();
  if (alloc == nullptr) alloc = &s_MallocAlloc;
  size_t lead = Lead(align);
  size_t total = size + lead;
  uint8_t* block = static_cast<uint8_t*>(alloc->Alloc(total, align));
  if (block == nullptr) {
    fprintf(stderr, "Movie player: out of memory (%zu bytes)\n", size);
    abort();
  }
  uint8_t* user = block + lead;
  BlockHeader_s header{alloc, total, lead};
  // The header sits a fixed 32 bytes before the caller's address, whatever the lead, so Free can
  // find it and read the lead from it.
  memcpy(user - k_HeaderSpace, &header, sizeof header);
  s_nLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  return user;
}

void Free(void* p, size_t, size_t align) {
  if (p == nullptr) return;
  if (align < alignof(std::max_align_t)) align = alignof(std::max_align_t);
  uint8_t* user = static_cast<uint8_t*>(p);
  BlockHeader_s header;
  memcpy(&header, user - k_HeaderSpace, sizeof header);
  s_nLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  header.pAlloc->Free(user - header.nLead, header.nTotal, align);
}

int64_t GetLiveBlockCount() { return s_nLiveBlocks.load(); }

}  // namespace Memory
}  // namespace MoviePlayer_n
