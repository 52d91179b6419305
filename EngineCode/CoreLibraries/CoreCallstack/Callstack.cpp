/*
 * Captures return addresses of the current thread, another thread or a saved context, and turns
 * them into text lines and a 32-bit signature. StackWalk and the frame-pointer walk in
 * CaptureCallStack fill arrays of addresses, GetSymbolText asks the symboliser for names and
 * lines, and FormatFrames and the signature functions consume the results. Apart from the
 * frame-pointer walk, a capture yields no frames unless EnsureDbgHelp succeeds.
 */
#include "CoreCallstack/Callstack.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "CoreCallstack/Symboliser.h"
#include "CoreCallstack/ThreadCapture.h"

namespace vkCallstack_n {
namespace {

const char* const k_DefaultSkipList[] = {
    "ClientAssert_n", "HandleAssert",      "SignalHandler_t::handle_signal",
    "vkCallstack_n",  "HTTPSubmit_c",      "SignalReceive",
    "ACE_Sig_",       "ACE_Message_Queue", "DumpCallStack",
    "Couldn't map",
};
constexpr size_t k_DefaultSkipCount = sizeof(k_DefaultSkipList) / sizeof(k_DefaultSkipList[0]);

// Room for one symbol text when hashing.
constexpr size_t k_SignatureTextSize = 8192;

struct StackBounds_t {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

// The calling thread's stack, [low, high).
const StackBounds_t& CurrentStackBounds() {
  thread_local StackBounds_t bounds;
  if (bounds.high == 0) {
    vkKernel_n::GetCurrentThreadStack(&bounds.low, &bounds.high);
  }
  return bounds;
}

bool ContainsAny(const char* text, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (strstr(text, list[i]) != nullptr) return true;
  }
  return false;
}

// Adds one symbol text to the hash; false at an empty text (the end).
bool HashText(const char* text, uint32_t& hash) {
  if (text == nullptr || text[0] == '\0') return false;
  const char* end = strstr(text, " in ");  // drops file and line
  if (end == nullptr) end = text + strlen(text);
  const char* p = static_cast<const char*>(memchr(text, ' ', static_cast<size_t>(end - text)));
  if (p == nullptr) return true;
  for (; p < end; ++p) {
    // Rotates left by 7 bits, then mixes in the byte. From 0, a space gives 0x20 and a following F
    // gives 0x1000 ^ 0x46 = 0x1046. The int8_t cast makes bytes above 0x7F hash alike whether char
    // is signed or not.
    hash = ((hash << 7) | (hash >> 25)) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
  }
  return true;
}

// The signature rule over frames whose texts `textOf(i, buffer)` provides.
template <typename TextOf>
uint32_t Signature(size_t count, const char* const* skipList, size_t skipCount, TextOf textOf) {
  // Only the leading run is skipped; a listed name deeper in the stack is hashed. An empty text
  // contains none of the default fragments, so it ends the skipping and then the hash.
  size_t first = 0;
  for (; first < count; ++first) {
    const char* text = textOf(first);
    if (!ContainsAny(text, skipList, skipCount)) break;
  }
  uint32_t hash = 0;
  for (size_t i = first; i < count && i < first + 4; ++i) {
    if (!HashText(textOf(i), hash)) break;
  }
  return hash;
}

// One line per frame into `out`; returns the frames handled.
int FormatFrames(char* out, size_t size, const uintptr_t* frames, int count, bool raw) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  size_t position = 0;
  int handled = 0;
  for (int i = 0; i < count; ++i) {
    ++handled;
    // Keep room for the line end and the terminator.
    const size_t room = size > position + 3 ? size - position - 3 : 0;
    // With size 20 a raw line has room 17, just enough for 16 digits and the terminator. After it
    // position is 18 and room becomes 0, so the second frame stops the loop with 2 frames handled.
    int written = -1;
    if (raw) {
      if (room > 0) {
        const int n = snprintf(out + position, room, "%016" PRIxPTR, frames[i]);
        written = (n >= 0 && static_cast<size_t>(n) < room) ? n : -1;
      }
    } else {
      written = GetSymbolText(frames[i], out + position, room, e_SymbolTextFull);
    }
    if (written < 0) {
      // Removes a partly written line, so the text ends after the last complete one.
      out[position] = '\0';
      break;
    }
    position += static_cast<size_t>(written);
    if (written > 0) {
      memcpy(out + position, "\r\n", 3);
      position += 2;
    }
  }
  return handled;
}

int WalkCurrentThread(uintptr_t* out, int maximum, const ucontext_t* context, vkKernel_n::ThreadId_t thread) {
  if (out == nullptr || maximum <= 0 || !EnsureDbgHelp()) return 0;
  if (context != nullptr) return WalkContext(*context, true, out, maximum);
  if (thread != 0 && thread != vkKernel_n::CurrentThreadId()) {
    const int count = CaptureThreadFrames(thread, out, maximum, nullptr);
    // A failed capture becomes 0, because -1 tells StackWalk to walk from its own frame.
    return count < 0 ? 0 : count;
  }
  return -1;  // the caller walks from its own point
}

// The calling thread's context and frames; -1 when the context cannot be read.
__attribute__((noinline)) int CaptureOwnFrames(ucontext_t* context, uintptr_t* frames) {
  // The walk runs in the same function that took the context, since that stack frame must still be
  // live while it is unwound. The context stays filled even if the symbol handler fails and 0
  // frames result.
  if (getcontext(context) != 0) return -1;
  return EnsureDbgHelp() ? WalkContext(*context, false, frames, k_MaxFrames) : 0;
}

}  // namespace

bool EnsureDbgHelp() { return symboliser_n::Load(); }

void UnloadDbgHelp() { symboliser_n::Unload(); }

// Must stay out of line: the builtins refer to this function's own frame, so inlining would shift
// the first entry to a different caller. Address sanitising is off because the walk reads raw
// stack words.
__attribute__((noinline, no_sanitize("address"))) int CaptureCallStack(uintptr_t* out, int maximum, bool fast) {
  if (out == nullptr || maximum <= 0) return 0;
  if (fast) {
    int count = 0;
    out[count++] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const StackBounds_t& bounds = CurrentStackBounds();
    // A frame holds the saved frame pointer, then the return address.
    const uintptr_t* frame = static_cast<const uintptr_t*>(__builtin_frame_address(0));
    frame = reinterpret_cast<const uintptr_t*>(frame[0]);
    while (count < maximum) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(frame);
      // Both words of the frame must lie inside the stack and be aligned before they are read;
      // code built without frame pointers can leave any value here.
      if (at < bounds.low || at + 2 * sizeof(uintptr_t) > bounds.high || (at & (sizeof(uintptr_t) - 1)) != 0) break;
      out[count++] = frame[1];
      const uintptr_t* next = reinterpret_cast<const uintptr_t*>(frame[0]);
      // Callers lie at higher addresses, so a link that does not rise ends the walk and cannot
      // loop.
      if (next <= frame) break;
      frame = next;
    }
    // Seven or more frames are accepted; otherwise StackWalk refills `out` from the start. A
    // maximum of 6 or less thus always ends there.
    if (count > 6) return count;
  }
  return StackWalk(out, maximum, nullptr, 0);
}

__attribute__((noinline)) int StackWalk(uintptr_t* out, int maximum, const ucontext_t* context,
                                        vkKernel_n::ThreadId_t thread) {
  const int count = WalkCurrentThread(out, maximum, context, thread);
  if (count >= 0) return count;
  // The context is taken here and not in a helper, because it is valid only until the function
  // that took it returns.
  unw_context_t here;
  unw_getcontext(&here);
  return WalkContext(here, false, out, maximum);
}

int GetSymbolText(uintptr_t address, char* out, size_t size, int mode) {
  // The line is built here and copied only once its length is known to fit; a longer one is cut at
  // 2047 characters.
  char text[2048];
  snprintf(text, sizeof(text), "[0x%016" PRIXPTR "] Symbol not found.", address);
  if (address != 0 && out != nullptr && size != 0 && EnsureDbgHelp()) {
    symboliser_n::SymbolInfo_t symbol;
    int lastError = 0;
    if (symboliser_n::LookupSymbol(address, symbol, lastError)) {
      char file[1024];
      uint32_t line = 0;
      const bool hasLine = mode != e_SymbolTextNoLine && symboliser_n::LookupLine(address, file, sizeof(file), line);
      const unsigned displacement = static_cast<uint32_t>(symbol.displacement);
      if (!hasLine) {
        snprintf(text, sizeof(text), "[0x%016" PRIXPTR "] %s + 0x%X", address, symbol.name, displacement);
      } else if (mode == e_SymbolTextSourceLine) {
        snprintf(text, sizeof(text), "%s(%u) : %s + 0x%X", file, line, symbol.name, displacement);
      } else {
        snprintf(text, sizeof(text), "[0x%016" PRIXPTR "] %s + 0x%X in %s at line %d.", address, symbol.name,
                 displacement, file, static_cast<int>(line));
      }
    } else {
      snprintf(text, sizeof(text), "[0x%016" PRIXPTR "] Symbol not found. (%d)", address, lastError);
    }
  }
  const size_t length = strlen(text);
  if (out == nullptr || length + 1 > size) return -1;
  memcpy(out, text, length + 1);
  return static_cast<int>(length);
}

int GetCallstackText(char* out, size_t size, const ucontext_t* context, bool raw, vkKernel_n::ThreadId_t thread) {
  uintptr_t frames[k_MaxFrames];
  const int count = StackWalk(frames, k_MaxFrames, context, thread);
  return FormatFrames(out, size, frames, count, raw);
}

const char* const* GetSignatureSkipList(size_t* count) {
  if (count != nullptr) *count = k_DefaultSkipCount;
  return k_DefaultSkipList;
}

uint32_t GetTextsSignature(const char* const* texts, size_t count, const char* const* skipList, size_t skipCount) {
  return Signature(count, skipList, skipCount, [texts](size_t i) { return texts[i] != nullptr ? texts[i] : ""; });
}

uint32_t GetFramesSignature(const uintptr_t* frames, int count, const char* const* skipList, size_t skipCount) {
  if (frames == nullptr || count <= 0) return 0;
  static thread_local char text[k_SignatureTextSize];
  return Signature(static_cast<size_t>(count), skipList, skipCount, [frames](size_t i) {
    // A text that cannot be made becomes empty, which ends the hash at this frame.
    if (GetSymbolText(frames[i], text, sizeof(text), e_SymbolTextFull) < 0) text[0] = '\0';
    return static_cast<const char*>(text);
  });
}

uint32_t GetCallstackSignature(const ucontext_t* context) {
  return GetCallstackSignature(context, k_DefaultSkipList, k_DefaultSkipCount);
}

uint32_t GetCallstackSignature(const ucontext_t* context, const char* const* skipList, size_t skipCount) {
  uintptr_t frames[k_MaxFrames];
  // With no context the first frame is StackWalk itself, whose name contains `vkCallstack_n`, so
  // the default skip list drops it along with the module's other leading frames.
  const int count = StackWalk(frames, k_MaxFrames, context, 0);
  return GetFramesSignature(frames, count, skipList, skipCount);
}

int GetThreadCallstackTexts(char* symbolText, size_t symbolSize, char* rawText, size_t rawSize, uint32_t* signature,
                            vkKernel_n::ThreadId_t threadId, ucontext_t* contextOut) {
  ucontext_t local;
  ucontext_t* context = contextOut != nullptr ? contextOut : &local;
  memset(context, 0, sizeof(ucontext_t));
  uintptr_t frames[k_MaxFrames];
  int count = 0;
  if (threadId == 0 || threadId == vkKernel_n::CurrentThreadId()) {
    count = CaptureOwnFrames(context, frames);
    if (count < 0) return 0;
  } else {
    count = CaptureThreadFrames(threadId, frames, k_MaxFrames, context);
    if (count < 0) return 0;
    // The other thread's context has been captured by now, so without the symbol handler it is
    // still delivered, with empty texts and a signature of 0.
    if (!EnsureDbgHelp()) count = 0;
  }
  int result = 0;
  if (rawText != nullptr && rawSize != 0) result = FormatFrames(rawText, rawSize, frames, count, true);
  // The symbol text's count replaces the raw one: if all 20 raw lines fit but the 13th symbol line
  // does not, the result is 13.
  if (symbolText != nullptr && symbolSize != 0) result = FormatFrames(symbolText, symbolSize, frames, count, false);
  if (signature != nullptr) *signature = GetFramesSignature(frames, count, k_DefaultSkipList, k_DefaultSkipCount);
  return result;
}

}  // namespace vkCallstack_n
