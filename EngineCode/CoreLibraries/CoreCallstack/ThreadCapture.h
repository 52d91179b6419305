#pragma once
// Capture of another thread's stack. The thread is sent a signal; its handler
// copies the interrupted context and walks the stack from it on the thread
// itself, then answers. One capture runs at a time.

#include <ucontext.h>

#include <cstdint>

#include "Platform/Kernel/ThreadId.h"

namespace vkCallstack_n {

// How long a capture waits for the thread to answer.
constexpr int k_ThreadCaptureTimeoutMs = 1000;

// Changes that wait (0 restores it); tests under a sanitizer that defers
// signals, or on a loaded machine, wait longer for the thread they capture.
void SetThreadCaptureTimeoutForTests(int milliseconds);

// The program counters of thread `tid` (a kernel thread id other than the
// caller's) and, when `contextOut` is given, its context. -1 when the thread
// does not exist or does not answer in time.
int CaptureThreadFrames(vkKernel_n::ThreadId_t tid, uintptr_t* out, int maximum, ucontext_t* contextOut);

// Program counters from a context; `signalFrame` when it comes from a signal
// (its program counter is the interrupted instruction, not a return address).
int WalkContext(const ucontext_t& context, bool signalFrame, uintptr_t* out, int maximum);

}  // namespace vkCallstack_n
