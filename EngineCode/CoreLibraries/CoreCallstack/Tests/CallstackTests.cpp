/*
 * Checks stack capture, frame texts, signatures and the capture of another thread against
 * functions whose names are known in advance. Helper functions put recognisable frames on the
 * stack, the captured addresses are turned into text, and the tests look for the names there. The
 * symbol handler is shared by the whole process, so tests that resolve addresses load it first
 * with EnsureDbgHelp, and the one that makes loading fail loads the real library again afterwards.
 * Two atomics coordinate the test with the thread it captures.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <string>
#include <thread>

#include "CoreCallstack/Callstack.h"
#include "CoreCallstack/Symboliser.h"
#include "CoreCallstack/ThreadCapture.h"

using namespace vkCallstack_n;

// Functions with known names, exported so the dynamic linker names them.
__attribute__((noinline)) int CallstackTestKnownFunction(uintptr_t* out, bool fast) {
  const int count = CaptureCallStack(out, k_MaxFrames, fast);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return count;
}

// Nests `depth` frames of our own code (built with frame pointers) above the
// capture, so the frame-pointer walk finds more than 6 frames.
__attribute__((noinline)) int CallstackTestNested(int depth, uintptr_t* out, bool fast) {
  // Depth 0 makes the capture and each outer level adds a frame: a depth of 8 puts nine frames of
  // this function beneath the known one.
  const int count = depth == 0 ? CallstackTestKnownFunction(out, fast) : CallstackTestNested(depth - 1, out, fast);
  asm volatile("" ::: "memory");
  return count;
}

// Walks from a context that getcontext fills instead of capturing directly. The context describes
// this function's live frame, so the walk has to finish before the function returns.
__attribute__((noinline)) int CallstackTestWalkFromContext(uintptr_t* out) {
  ucontext_t context;
  getcontext(&context);
  const int count = StackWalk(out, k_MaxFrames, &context);
  asm volatile("" ::: "memory");
  return count;
}

std::atomic<bool> g_Release{false};
// Kernel id of the parked thread; 0 means it has not started yet, and the test polls until that
// changes.
std::atomic<pid_t> g_ParkedTid{0};

// Publishes its id and then sleeps in short steps, so this frame stays on the stack until
// g_Release is set. A signal may cut a sleep short; the loop then just reads the flag again.
__attribute__((noinline)) void CallstackTestParkedThread() {
  g_ParkedTid = gettid();
  while (!g_Release.load()) usleep(1000);
  asm volatile("" ::: "memory");
}

namespace {

std::string SymbolText(uintptr_t address, int mode) {
  char text[4096];
  // A negative result means no text was written, so the buffer must not be read; the placeholder
  // matches no function name.
  return GetSymbolText(address, text, sizeof(text), mode) >= 0 ? std::string(text) : std::string("<none>");
}

bool AnyFrameNames(const uintptr_t* frames, int count, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (SymbolText(frames[i], e_SymbolTextNoLine).find(name) != std::string::npos) return true;
  }
  return false;
}

// Recomputes the expected signature independently: rotate left by 7 bits, then xor the next byte.
// The hash runs on across repetitions, as it does across frames. For " b" the blank gives 32, the
// rotation 4096, and the xor with 98 gives 4194.
uint32_t HashOf(const std::string& tail, int times) {
  uint32_t hash = 0;
  for (int t = 0; t < times; ++t) {
    for (char c : tail) hash = ((hash << 7) | (hash >> 25)) ^ static_cast<uint32_t>(static_cast<int8_t>(c));
  }
  return hash;
}

}  // namespace

TEST(CallstackTest, CaptureFromKnownFunctionNamesIt) {
  ASSERT_TRUE(EnsureDbgHelp());
  for (bool fast : {true, false}) {
    uintptr_t frames[k_MaxFrames];
    const int count = CallstackTestNested(8, frames, fast);
    ASSERT_GT(count, 2) << "fast " << fast;
    EXPECT_TRUE(AnyFrameNames(frames, count, "CallstackTestKnownFunction")) << "fast " << fast;
  }
  uintptr_t frames[k_MaxFrames];
  const int count = CallstackTestWalkFromContext(frames);
  EXPECT_TRUE(AnyFrameNames(frames, count, "CallstackTestWalkFromContext"));
}

TEST(CallstackTest, SymbolTextModes) {
  ASSERT_TRUE(EnsureDbgHelp());
  uintptr_t frames[k_MaxFrames];
  CallstackTestNested(8, frames, true);
  const uintptr_t address = frames[0];  // inside CallstackTestKnownFunction
  char hex[32];
  snprintf(hex, sizeof(hex), "[0x%016" PRIXPTR "] ", address);

  const std::string full = SymbolText(address, e_SymbolTextFull);
  EXPECT_EQ(full.rfind(std::string(hex) + "CallstackTestKnownFunction(unsigned long*, bool) + 0x", 0), 0u) << full;
  EXPECT_NE(full.find(" in "), std::string::npos) << full;
  EXPECT_NE(full.find("CallstackTests.cpp at line "), std::string::npos) << full;
  EXPECT_EQ(full.back(), '.');

  const std::string source = SymbolText(address, e_SymbolTextSourceLine);
  EXPECT_NE(source.find("CallstackTests.cpp("), std::string::npos) << source;
  EXPECT_NE(source.find(") : CallstackTestKnownFunction(unsigned long*, bool) + 0x"), std::string::npos) << source;

  // The counter shows that this mode skips the line lookup itself, not merely its output.
  const uint32_t lookups = symboliser_n::GetLineLookupCount();
  const std::string noLine = SymbolText(address, e_SymbolTextNoLine);
  EXPECT_EQ(symboliser_n::GetLineLookupCount(), lookups);
  EXPECT_EQ(noLine.rfind(std::string(hex) + "CallstackTestKnownFunction(unsigned long*, bool) + 0x", 0), 0u);
  EXPECT_EQ(noLine.find(" in "), std::string::npos);
}

TEST(CallstackTest, TooSmallBufferLeavesItAlone) {
  ASSERT_TRUE(EnsureDbgHelp());
  char buffer[16];
  memset(buffer, 'x', sizeof(buffer));
  // The address prefix alone takes 21 characters, so 16 bytes cannot hold the text; the fill
  // pattern would reveal a partial write.
  EXPECT_EQ(GetSymbolText(reinterpret_cast<uintptr_t>(&CallstackTestKnownFunction), buffer, sizeof(buffer), 0), -1);
  for (char c : buffer) EXPECT_EQ(c, 'x');
  EXPECT_EQ(GetSymbolText(0x1234, nullptr, 100, 0), -1);
  // An address of no module: the not-found text with the error number.
  char text[128];
  ASSERT_GT(GetSymbolText(0x10, text, sizeof(text), 0), 0);
  EXPECT_EQ(std::string(text).rfind("[0x0000000000000010] Symbol not found. (", 0), 0u) << text;
}

TEST(CallstackTest, CallstackTextEndsAtALineThatDoesNotFit) {
  ASSERT_TRUE(EnsureDbgHelp());
  char raw[4096];
  const int all = GetCallstackText(raw, sizeof(raw), nullptr, true);
  // With more than three frames, it is the small buffer below that ends the text, not the end of
  // the stack.
  ASSERT_GT(all, 3);
  const std::string text(raw);
  EXPECT_EQ(text.size(), static_cast<size_t>(all) * 18);  // 16 digits and "\r\n" per frame
  EXPECT_EQ(text.substr(16, 2), "\r\n");

  // Room for two lines (36 bytes) plus less than the 3 a third line needs beyond its digits.
  char small[40];
  // The line that did not fit is counted too: the answer is 3 while two lines, 36 characters, are
  // stored.
  EXPECT_EQ(GetCallstackText(small, sizeof(small), nullptr, true), 3);
  EXPECT_EQ(strlen(small), 36u);
}

TEST(CallstackTest, SignatureRule) {
  const char* const skip[] = {"vkCallstack_n", "HandleAssert"};
  const char* a[] = {
      "[0x0000000000401000] vkCallstack_n::StackWalk(...) + 0x10 in Callstack.cpp at line 10.",
      "[0x0000000000402000] Foo::Bar() + 0x20 in foo.cpp at line 12.",
      "[0x0000000000403000] main + 0x30 in main.cpp at line 99.",
  };
  const char* b[] = {
      "[0x00000000AA401000] HandleAssert + 0x44",
      "[0x00000000AA402000] Foo::Bar() + 0x20 in foo.cpp at line 13.",
      "[0x00000000AA403000] main + 0x30 in other/main.cpp at line 7.",
  };
  // Works on fixed texts, so no handler is needed. The first frames of a and b are skipped for
  // different names, which leaves Foo::Bar() + 0x20 and main + 0x30 in both.
  const uint32_t sigA = GetTextsSignature(a, 3, skip, 2);
  EXPECT_NE(sigA, 0u);
  EXPECT_EQ(sigA, GetTextsSignature(b, 3, skip, 2));  // only addresses, files and lines differ

  const char* c[] = {"[0x1] Foo::Bar() + 0x21 in foo.cpp at line 12.", "[0x2] main + 0x30"};
  EXPECT_NE(sigA, GetTextsSignature(c, 2, skip, 2));  // another displacement

  const char* allSkipped[] = {"x vkCallstack_n::A", "y HandleAssert"};
  EXPECT_EQ(GetTextsSignature(allSkipped, 2, skip, 2), 0u);

  // At most 4 frames count; an empty text ends the hash; bytes are signed.
  const char* many[] = {"a b", "a b", "a b", "a b", "a b"};
  // Hashing starts at the first blank, which drops the address: "a b" contributes " b".
  EXPECT_EQ(GetTextsSignature(many, 5, skip, 2), HashOf(" b", 4));
  const char* stop[] = {"a b", "", "a b"};
  EXPECT_EQ(GetTextsSignature(stop, 3, skip, 2), HashOf(" b", 1));
  const char* high[] = {"a \xE9"};
  EXPECT_EQ(GetTextsSignature(high, 1, skip, 2), HashOf(" \xE9", 1));
  EXPECT_EQ(HashOf(" \xE9", 1), ((32u << 7) | 0u) ^ 0xFFFFFFE9u);
}

TEST(CallstackTest, OwnStackSignatureSkipsThisModule) {
  ASSERT_TRUE(EnsureDbgHelp());
  const uint32_t a = GetCallstackSignature(nullptr);
  EXPECT_NE(a, 0u);
  uint32_t threadSignature = 0;
  char text[65536];
  EXPECT_GT(GetThreadCallstackTexts(text, sizeof(text), nullptr, 0, &threadSignature, 0, nullptr), 0);
  EXPECT_NE(std::string(text).find("OwnStackSignatureSkipsThisModule"), std::string::npos);
}

TEST(CallstackTest, AnotherThreadsStack) {
  ASSERT_TRUE(EnsureDbgHelp());
  // Both globals keep their values between runs in one process; a leftover true would let the
  // thread leave before it is captured.
  g_Release = false;
  g_ParkedTid = 0;
  std::thread parked(CallstackTestParkedThread);
  while (g_ParkedTid.load() == 0) usleep(1000);

  static char symbols[65536];
  char raw[8192];
  uint32_t signature = 0;
  ucontext_t context;
  // The parked thread answers once it runs; a loaded machine or a sanitizer
  // that holds signals back may take longer than the program's own wait.
  SetThreadCaptureTimeoutForTests(60000);
  const int frames =
      GetThreadCallstackTexts(symbols, sizeof(symbols), raw, sizeof(raw), &signature, g_ParkedTid.load(), &context);
  SetThreadCaptureTimeoutForTests(0);
  g_Release = true;
  // No fatal assertion stands between the thread's start and this join, because returning with a
  // joinable std::thread ends the program.
  parked.join();

  EXPECT_GT(frames, 1);
  EXPECT_NE(std::string(symbols).find("CallstackTestParkedThread"), std::string::npos) << symbols;
  EXPECT_EQ(strlen(raw), static_cast<size_t>(frames) * 18);
  EXPECT_NE(signature, 0u);
  EXPECT_NE(context.uc_mcontext.gregs[REG_RSP], 0);

  // No such thread: nothing written.
  raw[0] = 'x';
  EXPECT_EQ(GetThreadCallstackTexts(nullptr, 0, raw, sizeof(raw), nullptr, 0x7ffffff0, nullptr), 0);
  EXPECT_EQ(raw[0], 'x');
}

TEST(CallstackTest, WithoutTheSymbolHandler) {
  // The handler is initialised just once per load, so the missing library name takes effect only
  // after an unload.
  UnloadDbgHelp();
  symboliser_n::SetLibraryNameForTests("libvk-no-such-library.so.1");
  EXPECT_FALSE(EnsureDbgHelp());

  char text[128];
  const uintptr_t address = reinterpret_cast<uintptr_t>(&CallstackTestKnownFunction);
  ASSERT_GT(GetSymbolText(address, text, sizeof(text), 0), 0);
  char expected[64];
  snprintf(expected, sizeof(expected), "[0x%016" PRIXPTR "] Symbol not found.", address);
  EXPECT_STREQ(text, expected);

  uintptr_t frames[k_MaxFrames];
  EXPECT_EQ(StackWalk(frames, k_MaxFrames), 0);
  const int count = CallstackTestNested(8, frames, true);  // the frame-pointer walk needs no handler
  ASSERT_GT(count, 6);
  size_t skipCount = 0;
  const char* const* skip = GetSignatureSkipList(&skipCount);
  // Each unnamed frame has the same tail after its address, so the signature equals that tail
  // hashed for the four frames that count.
  EXPECT_EQ(GetFramesSignature(frames, count, skip, skipCount), HashOf(" Symbol not found.", 4));

  // Loading again after an unload works.
  symboliser_n::SetLibraryNameForTests("libdw.so.1");
  EXPECT_TRUE(EnsureDbgHelp());
  EXPECT_TRUE(AnyFrameNames(frames, count, "CallstackTestKnownFunction"));
}
