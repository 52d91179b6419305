/*
 * Tests the code-name table, the per-thread stack that CodeNameScope_c pushes to, and the tracking
 * calls that use it. A scope pushes its code on entry and pops it on exit, and the stack exists
 * only while something is on it. The last tests check that the default callbacks balance and that
 * profile records reach a recorder only while the profile is both open and running.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

class CodeNameTest : public ::testing::Test {
 protected:
  void SetUp() override { MemoryManager_n::Initialize(); }
};

TEST_F(CodeNameTest, TableKeepsTheTextsAsGiven) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "No stack"},
               {5, "Trace system"},
               {6, "Static Initalization"},
               {18, "Resource manager-RDBSource"},
               {63, "Sound-Initalization"},
               {89, "Torvask-Rain/Snow mask"},
               {95, "Torvask-Heuristic-Vol. texture"},
               {117, "Scaleform heap"},
               {127, "Redux"}};
  for (const Case& c : cases) EXPECT_STREQ(GetCodeNameString(static_cast<CodeName_e>(c.code)), c.text) << c.code;
  for (uint32_t i = 0; i < k_nCodeNameCount; ++i) {
    const char* text = GetCodeNameString(static_cast<CodeName_e>(i));
    EXPECT_GT(strlen(text), 0u) << i;
    // With its terminator each text fits into 32 bytes.
    EXPECT_LE(strlen(text), 31u) << i;
  }
}

TEST_F(CodeNameTest, ScopesPushPopAndReleaseTheStack) {
  // Peeking does not create a stack: null here means that nothing is pushed on this thread.
  EXPECT_EQ(CodeNameInternal::PeekThreadStack(), nullptr);
  {
    CodeNameScope_c a(e_CodeName_ResourceManager);
    EXPECT_EQ(GetCurrentCodeName(), e_CodeName_ResourceManager);
    {
      CodeNameScope_c same(e_CodeName_ResourceManager);  // already on top: pushes nothing
      EXPECT_EQ(CodeNameInternal::PeekThreadStack()->Size(), 1u);
      CodeNameScope_c b(e_CodeName_LDB);
      uint8_t codes[8];
      // Filled with a nonzero pattern so that the zeros expected behind the two codes must have
      // been written by the copy.
      memset(codes, 0xEE, sizeof codes);
      CopyThreadCodeNames(codes, 8);
      // Outermost scope first: 17 from the outer scope, then 34 from the inner one.
      const uint8_t expected[8] = {17, 34, 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(memcmp(codes, expected, 8), 0);
    }
    // The inner scope that pushed nothing popped nothing.
    EXPECT_EQ(GetCurrentCodeName(), e_CodeName_ResourceManager);
  }
  EXPECT_EQ(CodeNameInternal::PeekThreadStack(), nullptr);
  EXPECT_EQ(GetCurrentCodeName(), e_CodeName_NoStack);
}

// Sixteen nested scopes of different codes push fifteen; the sixteenth is inert.
void Nest(int depth, uint32_t* o_pSizeAtBottom) {
  if (depth == 16) {
    *o_pSizeAtBottom = CodeNameInternal::PeekThreadStack()->Size();
    return;
  }
  // Codes 20 to 35, all different, because a scope that repeats the top code would push nothing
  // and the limit would not be reached.
  CodeNameScope_c scope(static_cast<CodeName_e>(20 + depth));
  if (depth == 15) {
    // The sixteenth scope, code 35, found the stack full, so the fifteenth code, 34, is still on
    // top.
    EXPECT_EQ(GetCurrentCodeName(), static_cast<CodeName_e>(20 + 14));
  }
  Nest(depth + 1, o_pSizeAtBottom);
  if (depth == 15) {
    EXPECT_EQ(CodeNameInternal::PeekThreadStack()->Size(), 15u);
  }
}

TEST_F(CodeNameTest, SixteenNestedScopesPushFifteen) {
  testsupport::AssertRecorder_c asserts;
  uint32_t size = 0;
  Nest(0, &size);
  EXPECT_EQ(size, 15u);
  // Reaching the limit is silent: the extra scope is dropped without an assert.
  EXPECT_EQ(asserts.Count(), 0u);
  // Had the inert scope popped an entry on its way out, the pops would no longer match the pushes.
  EXPECT_EQ(CodeNameInternal::PeekThreadStack(), nullptr);
}

TEST_F(CodeNameTest, EachThreadHasItsOwnStack) {
  CodeNameScope_c mine(e_CodeName_JobManager);
  // Starts as a value the thread cannot report, so NoStack below must come from the thread itself.
  CodeName_e seen = e_CodeName_Redux;
  std::thread t([&] {
    seen = GetCurrentCodeName();
    CodeNameScope_c theirs(e_CodeName_WatchDog);
    EXPECT_EQ(GetCurrentCodeName(), e_CodeName_WatchDog);
  });
  // The join also orders the thread's write to `seen` before the read that follows.
  t.join();
  EXPECT_EQ(seen, e_CodeName_NoStack);
  EXPECT_EQ(GetCurrentCodeName(), e_CodeName_JobManager);
}

TEST_F(CodeNameTest, CopyingMoreThanFifteenIsReported) {
  testsupport::AssertRecorder_c asserts;
  uint8_t codes[16];
  // One more than the fifteen entries a stack can hold.
  CopyThreadCodeNames(codes, 16);
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(asserts.Calls()[0].message, "bufferSize <= CodeNameInternal::MAX_THREAD_STACK");
  EXPECT_EQ(asserts.Calls()[0].line, 260);
}

TEST_F(CodeNameTest, DefaultTrackingCallbacksBalance) {
  // Measured as differences, since the process may already have live blocks.
  int64_t count = MemoryManager_n::GetLiveAllocationCount();
  int64_t bytes = MemoryManager_n::GetLiveAllocationBytes();
  MemoryManager_n::TrackAllocation(nullptr, nullptr, 100, 0);
  // A single call is far below the 256 that trigger a flush; it shows at once because the getter
  // flushes this thread first.
  EXPECT_EQ(MemoryManager_n::GetLiveAllocationCount(), count + 1);
  EXPECT_EQ(MemoryManager_n::GetLiveAllocationBytes(), bytes + 100);
  MemoryManager_n::TrackFree(nullptr, nullptr, 100, 0);
  // Kind 4 (pooled) leaves the callbacks out.
  MemoryManager_n::TrackPoolAllocation(nullptr, nullptr, 64);
  EXPECT_EQ(MemoryManager_n::GetLiveAllocationCount(), count);
  EXPECT_EQ(MemoryManager_n::GetLiveAllocationBytes(), bytes);
}

int g_nRecorded = 0;
// Recorder entries are plain function pointers without a context argument, hence the global
// counter.
void CountRecord(const char*) { ++g_nRecorded; }

TEST_F(CodeNameTest, ProfileRecordsStayOffUntilOpenAndRunning) {
  // The other entries stay null and are skipped by the calls.
  MemoryManager_n::ProfileRecorder_s recorder{};
  recorder.m_pMarker = &CountRecord;
  MemoryManager_n::SetProfileRecorder(&recorder);
  g_nRecorded = 0;
  MemoryManager_n::ProfileMarker("x");
  MemoryManager_n::SetProfileOpen(true);
  MemoryManager_n::ProfileMarker("x");
  // Neither call was recorded: the first had both flags clear, the second had only the open flag
  // set.
  EXPECT_EQ(g_nRecorded, 0);
  ASSERT_TRUE(MemoryManager_n::ExchangeProfileRunning(false, true));
  MemoryManager_n::ProfileMarker("x");
  EXPECT_EQ(g_nRecorded, 1);
  MemoryManager_n::ClearProfileFlags();
  // The recorder is a local that is installed by address, so it must be removed before the test
  // returns.
  MemoryManager_n::SetProfileRecorder(nullptr);
}

}  // namespace
