/*
 * Checks firing order, argument passing and lifetime rules by letting handlers write to a shared
 * log and comparing it with the expected sequence. A listener's optional action changes
 * connections or destroys objects in the middle of an emission, which exercises the thread's
 * emission records. The fixture clears the log before each test and afterwards expects that no
 * record is left on the thread.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreSignals/Signal.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

std::vector<std::string> g_Log;

// A listener whose handler runs an optional action (disconnect, delete, connect, ...).
class Listener : public SignalTarget {
 public:
  explicit Listener(std::string name) : m_Name(std::move(name)) {}
  void OnFire() {
    // Logged before the action runs, because the action may destroy this listener.
    g_Log.push_back(m_Name);
    if (m_Action) m_Action();
  }
  void OnInt(int a) { g_Log.push_back(m_Name + ":" + std::to_string(a)); }
  void OnThree(int a, const std::string& b, double c) {
    // The double is cut to an int, so 7, "x", 3.0 gives "A:7x3".
    g_Log.push_back(m_Name + ":" + std::to_string(a) + b + std::to_string(int(c)));
  }
  int Value() {
    g_Log.push_back(m_Name);
    // The name's length tells the caller which listener answered.
    return int(m_Name.size());
  }
  std::string m_Name;
  std::function<void()> m_Action;
};

void FreeZero() { g_Log.push_back("free0"); }
void FreeTwo(int a, const std::string& b) { g_Log.push_back("free2:" + std::to_string(a) + b); }

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override { g_Log.clear(); }
  // A record left behind would point into a stack frame that has ended.
  void TearDown() override { EXPECT_EQ(GetThisThreadEmitGuardPtr(), nullptr); }
};

TEST_F(SignalTest, EmptySignalEmitsWithoutARecord) {
  Signal<void> sig;
  // Emit returns true before it creates a record when there is no slot.
  EXPECT_TRUE(sig.Emit());
  EXPECT_EQ(GetThisThreadEmitGuardPtr(), nullptr);
}

TEST_F(SignalTest, NewestSlotFiresFirst) {
  Signal<void> sig;
  Listener a("A"), b("B"), c("C");
  sig.Connect(&a, &Listener::OnFire);
  sig.Connect(&b, &Listener::OnFire);
  sig.Connect(&c, &Listener::OnFire);
  EXPECT_TRUE(sig.Emit());
  EXPECT_EQ(g_Log, (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(SignalTest, SlotsTakeTheSignalsFirstArguments) {
  Signal<void, int, const std::string&, double> sig;
  Listener a("A");
  // Connected from three arguments down to none; newest first, the log then starts with "free0"
  // and ends with the three-argument handler.
  sig.Connect(&a, &Listener::OnThree);
  sig.Connect(&a, &Listener::OnInt);
  sig.Connect(&a, &Listener::OnFire);
  sig.Connect(&FreeTwo);
  SlotBase* pFree = sig.Connect(&FreeZero);
  EXPECT_EQ(pFree->m_nArity, 0);
  EXPECT_EQ(pFree->m_pTarget, nullptr);
  EXPECT_TRUE(sig.Emit(7, "x", 3.0));
  EXPECT_EQ(g_Log, (std::vector<std::string>{"free0", "free2:7x", "A", "A:7", "A:7x3"}));

  // A slot that wants more arguments than the signal has is skipped.
  g_Log.clear();
  Signal<void, int> one;
  // Connect would reject FreeTwo here at compile time, so the slot is built by hand. Its arity 2
  // exceeds the signal's single argument, and only "A:5" is logged.
  one.AddSlot(new SlotFull2<SignalUnusedArg, SignalSignatureStat2<void, int, const std::string&>, void, int,
                            const std::string&>(&one, &FreeTwo));
  one.Connect(&a, &Listener::OnInt);
  EXPECT_TRUE(one.Emit(5));
  EXPECT_EQ(g_Log, std::vector<std::string>{"A:5"});
}

TEST_F(SignalTest, DisconnectDuringEmit) {
  Signal<void> sig;
  Listener a("A"), b("B"), c("C");
  sig.Connect(&a, &Listener::OnFire);
  SlotBase* pB = sig.Connect(&b, &Listener::OnFire);
  sig.Connect(&c, &Listener::OnFire);
  // While C runs the record already names B; disconnecting B moves it on to A.
  c.m_Action = [&] { sig.Disconnect(pB, true); };  // the next slot to be called
  EXPECT_TRUE(sig.Emit());
  EXPECT_EQ(g_Log, (std::vector<std::string>{"C", "A"}));

  // A handler that disconnects itself.
  g_Log.clear();
  // Only C and A remain, so the second slot is A's.
  SlotBase* pA = sig.GetFirstSlot()->m_pNextSignalSlot;
  c.m_Action = nullptr;
  a.m_Action = [&] { sig.Disconnect(pA, true); };
  EXPECT_TRUE(sig.Emit());
  // The first emission still reaches A, which then removes itself; this one finds only C, giving
  // C, A, C.
  EXPECT_TRUE(sig.Emit());
  EXPECT_EQ(g_Log, (std::vector<std::string>{"C", "A", "C"}));
}

TEST_F(SignalTest, TargetDiesDuringEmit) {
  Signal<void> sig;
  Listener a("A"), c("C");
  auto b = std::make_unique<Listener>("B");
  auto d = std::make_unique<Listener>("D");
  sig.Connect(&a, &Listener::OnFire);
  sig.Connect(b.get(), &Listener::OnFire);
  sig.Connect(&c, &Listener::OnFire);
  sig.Connect(d.get(), &Listener::OnFire);
  // D destroys itself from its own handler; C destroys B, whose slot is next.
  d->m_Action = [&] { d.reset(); };
  // D's slot is deleted while it runs, but the record already names C. When C destroys B, the
  // record moves from B to A.
  c.m_Action = [&] { b.reset(); };
  EXPECT_TRUE(sig.Emit());
  EXPECT_EQ(g_Log, (std::vector<std::string>{"D", "C", "A"}));
  g_Log.clear();
  c.m_Action = nullptr;
  EXPECT_TRUE(sig.Emit());
  EXPECT_EQ(g_Log, (std::vector<std::string>{"C", "A"}));
}

TEST_F(SignalTest, SignalDestroyedDuringEmitStopsAndRestoresTheRecord) {
  auto sig = std::make_unique<Signal<void>>();
  Listener a("A"), b("B"), c("C");
  sig->Connect(&a, &Listener::OnFire);
  sig->Connect(&b, &Listener::OnFire);
  sig->Connect(&c, &Listener::OnFire);
  // B is the middle slot, so A must not be called after the signal is gone.
  b.m_Action = [&] { sig.reset(); };
  EXPECT_FALSE(sig->Emit());
  EXPECT_EQ(g_Log, (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(a.GetFirstSlot(), nullptr);  // the dead signal's slots left their targets

  // Destroyed from a nested emission of the same signal: both emissions stop.
  g_Log.clear();
  sig = std::make_unique<Signal<void>>();
  sig->Connect(&a, &Listener::OnFire);
  sig->Connect(&b, &Listener::OnFire);
  bool bInner = true;
  // The first call of B emits again; the second, inside that emission, destroys the signal. Both
  // records are marked, so both Emit calls return false and A is not reached.
  b.m_Action = [&] {
    if (bInner) {
      bInner = false;
      EXPECT_FALSE(sig->Emit());
    } else {
      sig.reset();
    }
  };
  EXPECT_FALSE(sig->Emit());
  EXPECT_EQ(g_Log, (std::vector<std::string>{"B", "B"}));
}

TEST_F(SignalTest, SlotConnectedDuringEmitWaitsForTheNextEmission) {
  Signal<void> sig;
  Listener a("A"), n("N");
  sig.Connect(&a, &Listener::OnFire);
  // N enters at the head after the record has passed it, so the first emission logs only A. The
  // action clears itself so that N is connected just once.
  a.m_Action = [&] {
    sig.Connect(&n, &Listener::OnFire);
    a.m_Action = nullptr;
  };
  sig.Emit();
  EXPECT_EQ(g_Log, std::vector<std::string>{"A"});
  sig.Emit();
  EXPECT_EQ(g_Log, (std::vector<std::string>{"A", "N", "A"}));
}

TEST_F(SignalTest, NestedEmissionOfAnotherSignalAdjustsTheOuterRecord) {
  Signal<void> outer, inner;
  Listener a("A"), b("B"), i("I");
  outer.Connect(&a, &Listener::OnFire);
  SlotBase* pA = outer.GetFirstSlot();
  outer.Connect(&b, &Listener::OnFire);
  inner.Connect(&i, &Listener::OnFire);
  b.m_Action = [&] { inner.Emit(); };
  // Runs inside inner's emission, while outer's record names A. The disconnect must search past
  // inner's record to outer's and move that one to the end of the list.
  i.m_Action = [&] { outer.Disconnect(pA, true); };
  EXPECT_TRUE(outer.Emit());
  EXPECT_EQ(g_Log, (std::vector<std::string>{"B", "I"}));
}

TEST_F(SignalTest, CallUsesTheNewestSlotOnly) {
  Signal<int> sig;
  // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          sig.Call();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "pure virtual call to VFConnector");
          throw;
        }
      },
      std::runtime_error);
  Signal<void> empty;
  // With a void result a missing slot is no error.
  empty.Call();
  Listener a("A"), bb("BB");
  sig.Connect(&a, &Listener::Value);
  sig.Connect(&bb, &Listener::Value);
  // 2 is the length of "BB", the newest listener; A is not called.
  EXPECT_EQ(sig.Call(), 2);
  EXPECT_EQ(g_Log, std::vector<std::string>{"BB"});
}

TEST_F(SignalTest, ThrowingHandlerRestoresTheThreadsRecords) {
  Signal<void> outer;
  Signal<int> noHandler;
  Listener a("A"), b("B");
  outer.Connect(&a, &Listener::OnFire);
  outer.Connect(&b, &Listener::OnFire);
  // The exception from the empty signal passes through B's handler and outer's Emit, whose guard
  // takes its record off during unwinding.
  b.m_Action = [&] { noHandler.Call(); };
  EXPECT_THROW(outer.Emit(), std::runtime_error);
  EXPECT_EQ(GetThisThreadEmitGuardPtr(), nullptr);
  g_Log.clear();
  b.m_Action = nullptr;
  // The failed emission disconnected nothing, so both slots fire again.
  EXPECT_TRUE(outer.Emit());
  EXPECT_EQ(g_Log, (std::vector<std::string>{"B", "A"}));
}

TEST_F(SignalTest, DestroyedTargetLeavesEverySignal) {
  Signal<void> s1;
  Signal<void, int> s2;
  Listener keep("K");
  {
    Listener gone("G");
    s1.Connect(&gone, &Listener::OnFire);
    s1.Connect(&keep, &Listener::OnFire);
    s2.Connect(&gone, &Listener::OnInt);
    Listener copy(gone);  // a copy has no connections
    EXPECT_EQ(copy.GetFirstSlot(), nullptr);
  }
  // The dead listener had slots in both signals; s1 keeps only K's, and s2 is empty, for which
  // Emit returns true.
  EXPECT_TRUE(s1.Emit());
  EXPECT_TRUE(s2.Emit(1));
  EXPECT_EQ(g_Log, std::vector<std::string>{"K"});
  EXPECT_TRUE(s2.IsEmpty());
}

TEST_F(SignalTest, CopiedSignalHoldsClonesInReverseOrder) {
  Signal<void> sig;
  Listener a("A"), b("B");
  sig.Connect(&a, &Listener::OnFire);
  sig.Connect(&b, &Listener::OnFire);
  // The source fires B then A; cloning reverses that.
  Signal<void> copy(sig);
  copy.Emit();
  EXPECT_EQ(g_Log, (std::vector<std::string>{"A", "B"}));
  g_Log.clear();
  Signal<void> assigned;
  assigned.Connect(&FreeZero);
  assigned = sig;
  // Self-assignment must change nothing: without the check in operator= the slots would be deleted
  // before they could be cloned.
  assigned = assigned;
  assigned.Emit();
  EXPECT_EQ(g_Log, (std::vector<std::string>{"A", "B"}));
  // Every clone is registered with its target.
  int nSlotsOfA = 0;
  // One slot each from sig, copy and assigned. The deleted FreeZero slot had no target.
  for (SlotBase* s = a.GetFirstSlot(); s; s = s->m_pNextTargetSlot) ++nSlotsOfA;
  EXPECT_EQ(nSlotsOfA, 3);
}

TEST_F(SignalTest, DisconnectingAnotherSignalsSlotIsRefused) {
  testsupport::AssertRecorder_c rec;
  Signal<void> s1, s2;
  Listener a("A");
  SlotBase* pSlot = s1.Connect(&a, &Listener::OnFire);
  s2.Connect(&FreeZero);
  // The slot belongs to s1, so s2 reports a failed check and leaves it alone. The null slot on the
  // next line returns before the check, hence one recorded call.
  s2.Disconnect(pSlot, true);
  s2.Disconnect(nullptr, true);
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, "( slot->m_Signal == this )");
  EXPECT_EQ(calls[0].file, "CoreSignals\\SignalSystem");
  EXPECT_EQ(calls[0].line, 272);
  s1.Emit();
  s2.Emit();
  EXPECT_EQ(g_Log, (std::vector<std::string>{"A", "free0"}));
  // Disconnect without deleting leaves the slot to its owner.
  s1.Disconnect(pSlot, false);
  EXPECT_EQ(pSlot->m_Signal, nullptr);
  EXPECT_TRUE(s1.IsEmpty());
  // Already out of the signal's list, the slot now only leaves its target's.
  delete pSlot;
  EXPECT_EQ(a.GetFirstSlot(), nullptr);
}

}  // namespace
