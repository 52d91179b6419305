/*
 * Tests of the job-debugging hooks, which follow a job from registration through queueing,
 * scheduling and running to its end. The hooks are called directly with hand-made job records, so
 * no job manager thread runs and each count can be checked between two steps. Time comes from a
 * clock that moves only when a test adds milliseconds, which makes the ages and run times in the
 * written files exact. The registry is shared by all tests, so the fixture resets it on both sides
 * of each one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreTech/CoreTask/JobManagerDebugging.h"
#include "CoreTech/CoreTask/JobManagerInternal.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {

// The kernel's monotonic clock in milliseconds, moved by the tests.
struct MsClock_s {
  MsClock_s() { s_pClock = this; }
  ~MsClock_s() { s_pClock = nullptr; }
  // The hook is a plain function, hence the static pointer to the live clock. Milliseconds are
  // scaled by 1000: the starting 10000 reads as 10000000.
  static int64_t Read() { return int64_t(s_pClock->m_nMs) * 1000; }
  uint64_t m_nMs = 10000;
  static inline MsClock_s* s_pClock = nullptr;
};

class JobDebuggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vkKernel_n::SetMonotonicClockForTests(&MsClock_s::Read);
    ResetJobDebugging();
    ASSERT_NE(getcwd(m_OldDir, sizeof(m_OldDir)), nullptr);
    ASSERT_EQ(chdir(m_Dir.Str().c_str()), 0);  // the files are written to the current folder
  }
  void TearDown() override {
    // Leaves the temporary folder before m_Dir is destroyed, which happens after TearDown.
    ASSERT_EQ(chdir(m_OldDir), 0);
    ResetJobDebugging();
    vkKernel_n::SetMonotonicClockForTests(nullptr);
  }
  static void ExpectCounts(int32_t queued, int32_t scheduler, int32_t running) {
    // Starts at -1 so that an output GetJobCounts failed to write can't pass for a zero count.
    int32_t q = -1, s = -1, r = -1;
    GetJobCounts(q, s, r);
    EXPECT_EQ(q, queued);
    EXPECT_EQ(s, scheduler);
    EXPECT_EQ(r, running);
  }
  static void LifeCycle(const jminternal::Job& job) {
    OnJobEnqueuedJM(job);
    OnJobDequeuedJM(job);
    OnJobEnqueuedTBB(job);
    OnJobStarted(job);
    OnJobFinished(job);
  }

  MsClock_s m_Clock;
  testsupport::TempDir_c m_Dir;
  char m_OldDir[4096];
};

void Nothing(void*) {}

}  // namespace

TEST_F(JobDebuggingTest, UntrackedJobsLeaveEverythingAtZero) {
  jminternal::Job job{Nothing, nullptr, 0, 0, false};
  EXPECT_EQ(RegisterJobForDebugging(job), 0u);  // tracking off
  // Even a nonzero handle must be ignored while tracking is off; the block below checks the
  // opposite pairing, tracking on with handle 0.
  job.debugHandle = 5;
  LifeCycle(job);
  OnJobEnqueuedJM(job);
  ExpectCounts(0, 0, 0);

  EnableJobDebugging(true);
  job.debugHandle = 0;  // a job without a handle is never counted
  OnJobEnqueuedJM(job);
  OnJobEnqueuedTBB(job);
  OnJobStarted(job);
  ExpectCounts(0, 0, 0);
}

// A tracked job that was never registered is reported from each hook's own site;
// the start of a job is not checked.
TEST_F(JobDebuggingTest, UnregisteredJobsAreReportedFromTheirSites) {
  testsupport::AssertRecorder_c asserts;
  EnableJobDebugging(true);
  jminternal::Job job{Nothing, nullptr, 77, 0, false};
  LifeCycle(job);
  const auto calls = asserts.Calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string registered = "g_CurrentJobs.find( theJob.debugHandle ) != g_CurrentJobs.end()";
  // Five hooks ran but three reports are expected, compared in the order they were raised.
  const std::pair<std::string, int> expected[] = {
      {registered, 189}, {registered, 216}, {"queuePos != g_CurrentJobs.end()", 163}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].message, expected[i].first);
    EXPECT_EQ(calls[i].file, "CoreTask\\JobManagerDebugging");
    EXPECT_EQ(calls[i].line, expected[i].second);
  }
}

TEST_F(JobDebuggingTest, OneJobsLifeAndTheFiles) {
  MemoryManager_n::Initialize();  // starts the code names
  EnableJobDebugging(true);
  jminternal::Job job{Nothing, nullptr, 0, 0, false};
  {
    CodeNameScope_c a(e_CodeName_ResourceManager);
    CodeNameScope_c b(e_CodeName_LDB);
    // The code-name path is captured here, while both scopes are open. The files are written after
    // the scopes have closed and still show both names, outer one first.
    job.debugHandle = RegisterJobForDebugging(job);
  }
  EXPECT_EQ(job.debugHandle, 1u);
  OnJobEnqueuedJM(job);
  ExpectCounts(1, 0, 0);

  m_Clock.m_nMs += 2500;
  WriteJobManagerDebugFiles();
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("JobManagerQueue")),
            "AGE,STATUS,CODENAME\n2.5000,EnqueuedJM,Resource managerLDB\n");

  OnJobDequeuedJM(job);
  OnJobEnqueuedTBB(job);
  ExpectCounts(0, 1, 0);
  OnJobStarted(job);
  ExpectCounts(0, 0, 1);
  // Only the time between start and finish counts as processing: 1234 ms gives 1.2340 s, without
  // the 2500 ms spent queued. With a single run, minimum, maximum, average and total are equal.
  m_Clock.m_nMs += 1234;
  OnJobFinished(job);
  ExpectCounts(0, 0, 0);

  WriteJobManagerDebugFiles();
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("JobManagerQueue")), "AGE,STATUS,CODENAME\n");
  const std::string header = "CODENAME,NUMPROC,MINPROCTIME,MAXPROCTIME,AVGPROCTIME,TOTALPROCTIME\n";
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("JobManagerStats")),
            header + "Resource managerLDB,1,1.2340,1.2340,1.2340,1.2340\n");
  // The statistics are written once.
  WriteJobManagerDebugFiles();
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("JobManagerStats")), header);
}

TEST_F(JobDebuggingTest, StatisticsAccumulateAndResetRestartsHandles) {
  EnableJobDebugging(true);
  jminternal::Job job{Nothing, nullptr, 0, 0, false};
  // Each round registers anew and gets the next handle, 1 then 2. Both runs share one path, so
  // they merge into one row: runs of 1 s and 3 s give average 2 and total 4. The job goes straight
  // to the scheduler hooks, without passing through the manager's queue.
  for (uint64_t ms : {1000u, 3000u}) {
    job.debugHandle = RegisterJobForDebugging(job);
    OnJobEnqueuedTBB(job);
    OnJobStarted(job);
    m_Clock.m_nMs += ms;
    OnJobFinished(job);
  }
  EXPECT_EQ(job.debugHandle, 2u);
  WriteJobManagerDebugFiles();
  // Without code names the path is empty.
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("JobManagerStats")),
            "CODENAME,NUMPROC,MINPROCTIME,MAXPROCTIME,AVGPROCTIME,TOTALPROCTIME\n,2,1.0000,3.0000,2.0000,4.0000\n");

  // A reset both switches tracking off and restarts the numbering, so the next handle is 1 rather
  // than 3.
  ResetJobDebugging();
  EXPECT_EQ(RegisterJobForDebugging(job), 0u);  // tracking is off again
  EnableJobDebugging(true);
  EXPECT_EQ(RegisterJobForDebugging(job), 1u);
}
