#pragma once
// Call stacks: capture of return addresses (libunwind, or a frame-pointer walk),
// readable lines for addresses, and a 32-bit signature that names the same
// problem across reports. The symbol handler is loaded lazily on first need.
//
// A context is the machine state of a thread (`ucontext_t`, as a signal handler
// receives it); null means "from the current point". A thread is named by its
// kernel thread id (gettid); 0 means the calling thread.

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "Platform/Kernel/ThreadId.h"

namespace vkCallstack_n {

// Frames every caller of this module asks for at most.
constexpr int k_MaxFrames = 256;

// True when the symbol handler is loaded and initialised; loads it on first call.
bool EnsureDbgHelp();
// Releases the symbol handler; a later EnsureDbgHelp loads it again.
void UnloadDbgHelp();

// The current thread's return addresses. Fast mode follows the frame pointers
// (falling back to StackWalk when it finds 6 frames or fewer); the first entry
// is the return address into the caller of CaptureCallStack.
int CaptureCallStack(uintptr_t* out, int maximum, bool fast);

// Program counters from `context` (or the current point, the first frame then
// lying in StackWalk itself). With no context and `thread` naming another
// thread, that thread's stack. 0 without the symbol handler or without `out`.
int StackWalk(uintptr_t* out, int maximum, const ucontext_t* context = nullptr, vkKernel_n::ThreadId_t thread = 0);

// Symbol text modes.
enum SymbolTextMode_e : int {
  e_SymbolTextFull = 0,        // "[0x...] name + 0xD in file at line N."
  e_SymbolTextSourceLine = 1,  // "file(N) : name + 0xD"
  e_SymbolTextNoLine = 2,      // "[0x...] name + 0xD", no line lookup
};

// One line for `address`. Returns its length, or -1 (buffer untouched) when it
// does not fit `size` with its terminator.
int GetSymbolText(uintptr_t address, char* out, size_t size, int mode);

// One line per frame, each ended by "\r\n": the address in hex (raw) or its
// symbol text. Stops at the first line that does not fit; returns the frames
// handled, that one included.
int GetCallstackText(char* out, size_t size, const ucontext_t* context, bool raw, vkKernel_n::ThreadId_t thread = 0);

// The signature of the stack at `context` (or the current point): the leading
// frames that name the diagnostics machinery are skipped, the next 4 symbol
// texts are hashed without their addresses, files and lines. 0 when every frame
// is skipped.
uint32_t GetCallstackSignature(const ucontext_t* context);
// The same with another skip list.
uint32_t GetCallstackSignature(const ucontext_t* context, const char* const* skipList, size_t skipCount);

// The default skip list of GetCallstackSignature.
const char* const* GetSignatureSkipList(size_t* count);

// Signature of already made symbol texts (the hash rule above).
uint32_t GetTextsSignature(const char* const* texts, size_t count, const char* const* skipList, size_t skipCount);
// Signature of captured addresses.
uint32_t GetFramesSignature(const uintptr_t* frames, int count, const char* const* skipList, size_t skipCount);

// Texts of a thread's stack (`threadId` 0: the caller): the symbol text and the
// raw text (each only when its buffer is given), the signature when
// `signature` is given, and the thread's context into `contextOut` when given.
// Returns the frames of the last text made; 0 and nothing written when the
// thread or its context cannot be read.
int GetThreadCallstackTexts(char* symbolText, size_t symbolSize, char* rawText, size_t rawSize, uint32_t* signature,
                            vkKernel_n::ThreadId_t threadId, ucontext_t* contextOut);

}  // namespace vkCallstack_n
