#pragma once
// Alternate signal stacks. A fault handler that runs on the faulting thread's
// own stack cannot run once that stack has overflowed, so every thread the
// engine starts takes a stack of its own for signal handlers (EnsureSignalStack)
// and gives it back when it ends. The thread's stack limit is recorded at the
// same time, so that the handler can tell a stack overflow from another fault.

#include <cstddef>
#include <cstdint>

namespace vkKernel_n {

// Size of the alternate stack: room for the crash capture, symbols included.
// A no-access page below it stops an overflow of the alternate stack itself.
constexpr size_t k_nSignalStackSize = size_t(1) << 20;

// A fault this close to the stack limit, on either side, is a stack overflow:
// the kernel keeps a gap of this size below a growing stack.
constexpr uintptr_t k_nStackGuardDistance = uintptr_t(1) << 20;

// Gives the calling thread an alternate signal stack unless it already has one
// of at least k_nSignalStackSize, and records the limit of its stack. The stack
// made here is released when the thread ends, and the one it replaced (for
// example a sanitizer's) is put back. False when no stack could be made. Calling
// it again on the same thread does nothing more.
bool EnsureSignalStack();

// The lowest address of the calling thread's stack (the main thread: the lowest
// its stack may grow to), as recorded by EnsureSignalStack; 0 when not recorded.
// Async-signal-safe.
uintptr_t GetThreadStackLimit();

// True when `address` lies within k_nStackGuardDistance of the calling thread's
// recorded stack limit. Async-signal-safe.
bool IsStackOverflowAddress(uintptr_t address);

}  // namespace vkKernel_n
