#pragma once
// Debugger presence and breakpoints.

namespace vkKernel_n {

// True while a tracer (a debugger) is attached to the process: the "TracerPid:"
// of /proc/self/status is not 0. False when the status cannot be read.
// Async-signal-safe: no allocation, no locks.
bool IsDebuggerAttached();

// Stops in the attached debugger (SIGTRAP); without one the signal's default
// action would end the process, so callers check IsDebuggerAttached first.
void RaiseBreakpoint();

}  // namespace vkKernel_n
