#pragma once
// Memory code names: one-byte numbers naming engine areas. Each thread keeps a
// stack of at most 15 codes (outermost first); scopes push and pop them, and
// the allocators record the outermost eight with every block they hand out.
// Before CodeNameInternal::Start every scope is inert and copies read a single 0.

#include <atomic>
#include <cstdint>

#include "CoreContainers/StaticVector.h"

class MemoryPool_c;

enum CodeName_e : uint8_t {
  e_CodeName_NoStack = 0,
  e_CodeName_MemoryBucket = 1,
  e_CodeName_DefaultHeap = 2,
  e_CodeName_TraceHeap = 3,
  e_CodeName_TraceBucket = 4,
  e_CodeName_TraceSystem = 5,
  e_CodeName_StaticInitialization = 6,
  e_CodeName_JobManager = 7,
  e_CodeName_WatchDog = 8,
  e_CodeName_HTTPSubmit = 9,
  e_CodeName_HTTPManager = 10,
  e_CodeName_Network = 11,
  e_CodeName_DistributedValue = 15,
  e_CodeName_UniversalConfig = 16,
  e_CodeName_ResourceManager = 17,
  e_CodeName_ResourceManagerRDBSource = 18,
  e_CodeName_LDB = 34,
  e_CodeName_LDBInitInplace = 35,
  e_CodeName_LDBLoadBuffer = 36,
  e_CodeName_ScaleformHeap = 117,
  e_CodeName_Scaleform = 118,
  e_CodeName_Redux = 127,
};

constexpr uint32_t k_nCodeNameCount = 128;

// The table text of a code (the code is not range-checked beyond the table's 128 slots).
const char* GetCodeNameString(CodeName_e code);

// Innermost code of this thread; 0 when its stack is empty or the system is not running.
CodeName_e GetCurrentCodeName();

// Copies the first n codes of this thread's stack (outermost first, unused
// places 0). Asserts when n is above 15. Writes a single 0 before the system runs.
void CopyThreadCodeNames(uint8_t* o_pBuffer, uint32_t n);

// Pushes a code for its lifetime unless the stack is full or already has it on top.
class CodeNameScope_c {
 public:
  explicit CodeNameScope_c(CodeName_e code);
  ~CodeNameScope_c();
  CodeNameScope_c(const CodeNameScope_c&) = delete;
  CodeNameScope_c& operator=(const CodeNameScope_c&) = delete;

 private:
  uint8_t m_nCode;
  bool m_bPushed;
};

namespace CodeNameInternal {

constexpr uint32_t MAX_THREAD_STACK = 15;

// A thread's stack: the size, then 15 codes, outermost first.
using ThreadStack = StaticVector<uint8_t, MAX_THREAD_STACK>;
static_assert(sizeof(ThreadStack) == 20, "a thread stack is 20 bytes");

// Creates the stack pool and the lock once; called by the memory manager's set-up.
void Start();
// True once the pool exists.
bool IsRunning();
// This thread's stack, taken from the pool on first need.
ThreadStack* GetThreadStack();
// This thread's stack if it has one, else null; takes nothing.
ThreadStack* PeekThreadStack();
// Gives this thread's stack back to the pool and clears its slot.
void ReleaseThreadStack();
// Destroys the pool and the lock (memory manager shutdown).
void Stop();

}  // namespace CodeNameInternal

namespace CodeNameInternal {
// The pool (null until Start) and this thread's stack, read by the inline copy below.
// The pool is published atomically: threads test it while the memory manager starts.
extern std::atomic<MemoryPool_c*> g_pStackPool;
// Local-exec: read by the allocators' inline paths; the library is linked statically into programs.
extern constinit thread_local ThreadStack* t_pStack [[gnu::tls_model("local-exec")]];
}  // namespace CodeNameInternal

// The calling thread's first eight code names as the 8 bytes of a record, the
// unused places and the not-running case zero.
inline uint64_t ThreadCodeNames8() {
  const CodeNameInternal::ThreadStack* stack = CodeNameInternal::t_pStack;
  if (stack == nullptr || CodeNameInternal::g_pStackPool.load(std::memory_order_acquire) == nullptr) return 0;
  static_assert(CodeNameInternal::MAX_THREAD_STACK >= 8, "eight codes can be read from any stack");
  uint64_t codes;
  __builtin_memcpy(&codes, stack->begin(), 8);
  const uint32_t used = stack->Size();
  return used >= 8 ? codes : codes & ((uint64_t(1) << (used * 8)) - 1);
}

// CopyThreadCodeNames(o_pBuffer, 8) with the unused places and the not-running
// case zero-filled: what the allocators store with every block.
inline void CopyThreadCodeNames8(uint8_t* o_pBuffer) {
  const uint64_t codes = ThreadCodeNames8();
  __builtin_memcpy(o_pBuffer, &codes, 8);
}
