/*
 * Gives the calling thread an alternate signal stack and tells whether an address lies near the
 * end of the thread's ordinary stack. EnsureSignalStack has to run first on a thread: it records
 * the limit that GetThreadStackLimit and IsStackOverflowAddress read, which stay at 0 and false
 * without it. A mapping it makes belongs to a thread-local owner, whose destructor puts the
 * earlier stack back before it unmaps the memory.
 */
#include "Platform/Kernel/SignalStack.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vkKernel_n {
namespace {

// The calling thread's alternate stack, when made here; released at thread end.
struct SignalStackOwner_s {
  void* m_pMapping = nullptr;  // guard page and stack
  size_t m_nMappingSize = 0;
  stack_t m_Previous{};  // the stack it replaced (disabled when there was none)
  bool m_bDone = false;  // EnsureSignalStack ran on this thread

  ~SignalStackOwner_s() { Release(); }

  void Release() {
    if (m_pMapping == nullptr) return;
    stack_t current;
    // The kernel refuses to change an alternate stack while the thread runs on it, and unmapping
    // it would pull the memory from under the running code, so the mapping is kept.
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK)) return;
    // Someone else installed a stack since: theirs stays, ours goes.
    if (current.ss_sp == StackBase()) {
      stack_t restore = m_Previous;
      restore.ss_flags = (restore.ss_sp == nullptr || restore.ss_size == 0) ? SS_DISABLE : 0;
      if (sigaltstack(&restore, nullptr) != 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
      }
    }
    munmap(m_pMapping, m_nMappingSize);
    m_pMapping = nullptr;
  }

  // The difference is the one guard page: with 4096-byte pages the mapping has 1052672 bytes and
  // the stack starts at offset 4096.
  void* StackBase() const { return static_cast<char*>(m_pMapping) + (m_nMappingSize - k_nSignalStackSize); }
};

thread_local SignalStackOwner_s t_Owner;
// Plain value, read by signal handlers.
thread_local uintptr_t t_nStackLimit = 0;

uintptr_t ReadStackLimit() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? reinterpret_cast<uintptr_t>(low) : 0;
}

}  // namespace

bool EnsureSignalStack() {
  SignalStackOwner_s& owner = t_Owner;
  if (owner.m_bDone) return owner.m_pMapping != nullptr || t_nStackLimit != 0;
  owner.m_bDone = true;
  // Recorded before the early returns below, so the overflow check also works on a thread that
  // keeps a stack it already had.
  t_nStackLimit = ReadStackLimit();

  stack_t current;
  if (sigaltstack(nullptr, &current) != 0) return false;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= k_nSignalStackSize) return true;

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t mappingSize = k_nSignalStackSize + page;
  void* mapping =
      mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return false;
  mprotect(mapping, page, PROT_NONE);
  owner.m_pMapping = mapping;
  owner.m_nMappingSize = mappingSize;
  owner.m_Previous = current;
  if (current.ss_flags & SS_DISABLE) owner.m_Previous.ss_sp = nullptr;

  stack_t stack{};
  stack.ss_sp = owner.StackBase();
  stack.ss_size = k_nSignalStackSize;
  stack.ss_flags = 0;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mapping, mappingSize);
    owner.m_pMapping = nullptr;
    return false;
  }
  return true;
}

uintptr_t GetThreadStackLimit() { return t_nStackLimit; }

bool IsStackOverflowAddress(uintptr_t address) {
  const uintptr_t limit = t_nStackLimit;
  if (limit == 0) return false;
  // With a limit of 0x1000000 this accepts 0xF00000 up to 0x10FFFFF. Adding to the address, rather
  // than subtracting from the limit, keeps a small limit from wrapping below zero.
  return address + k_nStackGuardDistance >= limit && address < limit + k_nStackGuardDistance;
}

}  // namespace vkKernel_n
