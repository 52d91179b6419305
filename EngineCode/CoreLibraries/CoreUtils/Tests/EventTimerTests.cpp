/*
 * Tests the event timers against a clock that stands still until a test moves it, so that due
 * times can be compared as exact microseconds. The clock and the running timers are shared by the
 * whole process, so the fixture prepares both before a test and puts them back after it. A test
 * starts timers, moves the clock if it needs to and calls EventTimer::Update; probes append the
 * user data of each fired timer to a log, whose order is then compared. The last test uses neither
 * clock nor probes and counts the blocks of the node pool.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CoreUtils/DeltaTimer.h"
#include "CoreUtils/EventTimer.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// Drives the process clock from outside: now starts at 0 and moves only by Advance.
class EventTimerTest : public ::testing::Test {
 protected:
  // The order matters: the total is set to 0 only after the switch to external time, and one more
  // update follows before the check. The check is fatal, so a test body does not run on a clock
  // that starts elsewhere, where its due times would be off.
  void SetUp() override {
    EventTimer::Update();  // this thread owns the timers
    // One real update first, so that the first external one starts from a delta of 0.
    DeltaTimer::SetMode(e_Real, 0.0f);
    DeltaTimer::GetInstance().Update();
    DeltaTimer::SetMode(e_External, 0.0f);
    DeltaTimer::GetInstance().SetTotalMs(0);
    DeltaTimer::GetInstance().Update();
    ASSERT_EQ(EventTimer::GetNowUs(), 0);
  }
  // Without this, later tests in the same process would inherit external time and stand still.
  void TearDown() override {
    EventTimer::StopAll();
    DeltaTimer::SetMode(e_Real, 0.0f);
  }
  // Seconds that floats hold exactly (multiples of 1/64).
  static void Advance(float fSeconds) {
    // For example 0.4375 is 28/64, so it adds exactly 437500 us and the due times can be compared
    // with EXPECT_EQ.
    DeltaTimer::AddExternalTime(fSeconds);
    DeltaTimer::GetInstance().Update();
  }
};

// Records which timers fired, in order; can run an action from a handler.
class Probe_c : public SignalTarget {
 public:
  explicit Probe_c(std::vector<std::string>* pcLog) : m_pcLog(pcLog) {}
  void Attach(EventTimer& t) { t.Connect(this, &Probe_c::OnFire); }
  // Logs before it runs the action, so a handler that stops or deletes timers still leaves its own
  // entry first.
  void OnFire(EventTimer* pTimer, const Variant& cData) {
    m_pcLog->push_back(cData.GetAsString().GetStdString());
    if (m_fnAction) m_fnAction(pTimer);
  }
  // Empty unless a test sets it; a probe without an action only logs.
  std::function<void(EventTimer*)> m_fnAction;

 private:
  // Not owned. Each test declares its log before its probes, so the log is destroyed after them.
  std::vector<std::string>* m_pcLog;
};

}  // namespace

// The timers start in the order b, once, a, which differs from the order of their construction and
// connection, so the log shows which one counts. The clock stays at 0 throughout: per-frame timers
// fire on each update without time passing.
TEST_F(EventTimerTest, PerFrameTimersFireInStartOrderAndOneShotsOnce) {
  std::vector<std::string> log;
  Probe_c probe(&log);
  EventTimer a(Variant("a")), b(Variant("b")), once(Variant("once"));
  probe.Attach(a);
  probe.Attach(b);
  probe.Attach(once);
  b.StartEveryFrame();
  once.StartEveryFrame(true);
  a.StartEveryFrame();
  int nUpdates = 0;
  // Counts the signal that goes out once per update, not once per timer: five firings in two
  // updates still give 2.
  struct Counter_c : SignalTarget {
    int* pn;
    void OnUpdate() { ++*pn; }
  } counter;
  counter.pn = &nUpdates;
  EventTimer::SignalUpdate().Connect(&counter, &Counter_c::OnUpdate);
  EventTimer::Update();
  EventTimer::Update();
  EXPECT_EQ(log, (std::vector<std::string>{"b", "once", "a", "b", "a"}));
  EXPECT_FALSE(once.IsActive());
  EXPECT_TRUE(a.IsActive());
  EXPECT_EQ(nUpdates, 2);
  EXPECT_EQ(a.GetTimeUntilDue(), 0);
  EXPECT_EQ(once.GetTimeUntilDue(), 0);
}

TEST_F(EventTimerTest, HandlersMayStopThemselvesOrTheNextTimer) {
  std::vector<std::string> log;
  Probe_c probe(&log), stopper(&log);
  EventTimer a(Variant("a")), b(Variant("b")), c(Variant("c")), d(Variant("d"));
  probe.Attach(a);
  stopper.Attach(b);
  probe.Attach(c);
  probe.Attach(d);
  // Runs inside b's firing and removes both b and the timer next in line. The pass must still
  // reach d, which gives a, b, d and then a, d.
  stopper.m_fnAction = [&](EventTimer* self) {
    self->Stop();
    c.Stop();
  };
  for (EventTimer* t : {&a, &b, &c, &d}) t->StartEveryFrame();
  EventTimer::Update();
  EventTimer::Update();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "d", "a", "d"}));

  // A handler that destroys another timer, and one started during the pass.
  log.clear();
  // On the heap, so that a handler can delete it while the pass is under way and before its turn
  // has come.
  EventTimer* dying = new EventTimer(Variant("dying"));
  probe.Attach(*dying);
  EventTimer late(Variant("late"));
  probe.Attach(late);
  Probe_c killer(&log);
  EventTimer k(Variant("k"));
  killer.Attach(k);
  a.Stop();
  d.Stop();
  k.StartEveryFrame();
  dying->StartEveryFrame();
  a.StartEveryFrame();
  // k fires first and deletes the timer right behind it. The pass goes on to a and then to late,
  // which joined the end during this same pass. Clearing the action keeps a second firing from
  // deleting again.
  killer.m_fnAction = [&](EventTimer*) {
    delete dying;
    late.StartEveryFrame();
    killer.m_fnAction = nullptr;
  };
  EventTimer::Update();
  EXPECT_EQ(log, (std::vector<std::string>{"k", "a", "late"}));
}

TEST_F(EventTimerTest, PeriodicTimersFireWhenDueInScheduleOrder) {
  std::vector<std::string> log;
  Probe_c probe(&log);
  EventTimer first(Variant("first")), second(Variant("second")), soon(Variant("soon"));
  probe.Attach(first);
  probe.Attach(second);
  probe.Attach(soon);
  first.Start(250000);
  second.Start(250000);
  soon.Start(125000, true);
  EXPECT_EQ(first.GetTimeUntilDue(), 250000);
  // Nothing is due at time 0: the first firing comes one period after the start.
  EventTimer::Update();
  EXPECT_TRUE(log.empty());
  Advance(0.125f);
  EventTimer::Update();
  EXPECT_EQ(log, (std::vector<std::string>{"soon"}));
  EXPECT_FALSE(soon.IsActive());
  // Now 250000 us, exactly when both periodic timers are due. Equal due times fire in start order,
  // and the next one is a full period away.
  Advance(0.125f);
  EventTimer::Update();
  EXPECT_EQ(log, (std::vector<std::string>{"soon", "first", "second"}));
  EXPECT_EQ(first.GetTimeUntilDue(), 250000);
  EXPECT_TRUE(first.IsActive());
}

TEST_F(EventTimerTest, LateTimersCatchUpOrSkipAhead) {
  std::vector<std::string> log;
  Probe_c probe(&log);
  EventTimer catchUp(Variant("catch")), skip(Variant("skip"));
  probe.Attach(catchUp);
  probe.Attach(skip);
  catchUp.Start(125000);  // due at 0.125 s
  // The due times 125000, 250000 and 375000 have passed at 437500, yet the timer fires twice. Its
  // next due time stays on the old grid: 500000 - 437500 = 62500.
  Advance(0.4375f);       // 312500 us late: two periods missed
  EventTimer::Update();
  EXPECT_EQ(log, (std::vector<std::string>{"catch", "catch"}));
  EXPECT_EQ(catchUp.GetTimeUntilDue(), 62500);
  catchUp.Stop();

  log.clear();
  skip.Start(125000);  // due at 0.5625 s
  // Further behind, the timer fires once and restarts its period from now: 1250000 + 125000 =
  // 1375000, which is off the old grid of 562500 plus whole periods.
  Advance(0.8125f);    // now 1.25 s: 687500 us late, five periods missed
  EventTimer::Update();
  EXPECT_EQ(log, (std::vector<std::string>{"skip"}));
  EXPECT_EQ(skip.GetTimeUntilDue(), 125000);
}

TEST_F(EventTimerTest, StartWithoutAPositivePeriodOnlyStops) {
  EventTimer t;
  t.Start(100000);
  EXPECT_TRUE(t.IsActive());
  t.Start(0);
  EXPECT_FALSE(t.IsActive());
  // Makes the timer active again, since the check after Start(-5) would prove nothing on a stopped
  // one.
  t.StartEveryFrame();
  t.Start(-5);
  EXPECT_FALSE(t.IsActive());
  EXPECT_EQ(t.GetTimeUntilDue(), 0);
  EXPECT_EQ(t.Stop(), -1);
  t.SetUserData(Variant(int32_t(3)));
  EXPECT_EQ(t.GetUserData(), Variant(int32_t(3)));
}

TEST_F(EventTimerTest, UseFromAnotherThreadIsReportedAndCarriedOut) {
  std::vector<std::string> log;
  Probe_c probe(&log);
  EventTimer t(Variant("t"));
  probe.Attach(t);
  t.StartEveryFrame();
  // Created after the timer was started, so the single report counted below comes from the other
  // thread's update.
  testsupport::AssertRecorder_c asserts;
  // The join comes before the log and the reports are read, so no lock is needed.
  std::thread([] { EventTimer::Update(); }).join();
  EXPECT_EQ(log, (std::vector<std::string>{"t"}));
  ASSERT_EQ(asserts.Count(), 1u);
  const testsupport::AssertCall_s call = asserts.Calls()[0];
  // rfind from position 0 can match only at the start, which makes this a prefix test; the thread
  // numbers that follow differ from run to run.
  EXPECT_EQ(call.message.rfind("(accessorThread == Thread_c::GetCurrentThreadID())\n"
                               "EventTimer accessed from different threads! Initial thread ID = ",
                               0),
            0u);
  EXPECT_EQ(call.flags, uint32_t(e_AssertSilent));
  // The line recorded with the assertion; moving that assertion in its source means changing this
  // number.
  EXPECT_EQ(call.line, 31);
}

TEST(PooledNodeAllocator, NodesComeFromBlocksOf128AndAreReused) {
  NodePool_t pool(24, 8);
  std::vector<void*> nodes;
  // One more than a block holds, so the last node has to come from a second block.
  for (int i = 0; i < 129; ++i) nodes.push_back(pool.Take());
  EXPECT_EQ(pool.GetNumBlocks(), 2u);
  EXPECT_EQ(pool.GetNumTaken(), 129u);
  EXPECT_NE(pool.FindBlock(nodes[0]), pool.FindBlock(nodes[128]));
  EXPECT_EQ(pool.FindBlock(&pool), nullptr);
  for (void* p : nodes) pool.Give(p);
  EXPECT_EQ(pool.GetNumTaken(), 0u);
  // Each node goes back before the next is taken, so 200 rounds need no third block.
  for (int i = 0; i < 200; ++i) pool.Give(pool.Take());
  EXPECT_EQ(pool.GetNumBlocks(), 2u);

  std::list<int, PooledNodeAllocator<int>> l;
  for (int i = 0; i < 300; ++i) l.push_back(i);
  l.clear();
  // A list allocates nodes rather than ints, so its memory comes from the pool of the node type.
  // The name _List_node is libstdc++'s own, which ties this check to that library.
  uint32_t nBlocks = PooledNodeAllocator<std::_List_node<int>>::Pool().GetNumBlocks();
  for (int i = 0; i < 300; ++i) l.push_back(i);
  EXPECT_EQ(PooledNodeAllocator<std::_List_node<int>>::Pool().GetNumBlocks(), nBlocks);
}
