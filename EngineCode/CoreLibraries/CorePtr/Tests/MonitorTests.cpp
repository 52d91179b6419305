// Test doubles of the two clients that bend the counting rules: a weak-pointer
// monitor in the manner of the movie binding's (links at the head, unlinks
// first thing, holds the target while telling its listeners it dies) and a
// script-bound object that counts for itself.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "CorePtr/Ptr.h"
#include "CorePtr/WeakPtr.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

struct Obj : PtrTarget_c {
  explicit Obj(bool* pDeleted) : m_pDeleted(pDeleted) {}
  ~Obj() override { *m_pDeleted = true; }
  bool* m_pDeleted;
};

class DeathMonitor_c : public PtrTargetMonitor_c {
 public:
  DeathMonitor_c(PtrTarget_c* pTarget, bool bRevive) : m_pTarget(pTarget), m_bRevive(bRevive) { LinkMonitor(pTarget); }
  ~DeathMonitor_c() override {
    if (m_pTarget) UnlinkMonitor(m_pTarget);
  }
  void OnLastRefReleased() override {
    UnlinkMonitor(m_pTarget);
    Ptr_c<PtrTarget_c> hold(m_pTarget);  // the target is held at 1 here
    m_nCountSeen = hold->GetPtrCount();
    if (m_OnDying) m_OnDying(hold);  // "the target is dying"
    if (m_bRevive) m_Kept = hold;
    m_pTarget = nullptr;
  }
  PtrTarget_c* m_pTarget;
  bool m_bRevive;
  int m_nCountSeen = 0;
  Ptr_c<PtrTarget_c> m_Kept;
  std::function<void(const Ptr_c<PtrTarget_c>&)> m_OnDying;
};

TEST(PtrTargetMonitor, MonitorThatRevivesKeepsTheTargetAtCountOne) {
  bool bDeleted = false;
  Ptr_c<Obj> p = Ptr_c<Obj>::Adopt(new Obj(&bDeleted));
  WeakPtr_c<Obj> w(p);
  DeathMonitor_c monitor(p.Get(), true);
  Ptr_c<Obj> fromListener;
  monitor.m_OnDying = [&](const Ptr_c<PtrTarget_c>& t) {
    fromListener = w.Lock();  // weak upgrades still work while the monitors run
    EXPECT_EQ(t.Get(), fromListener.Get());
    fromListener.Reset();
  };
  p.Reset();
  EXPECT_FALSE(bDeleted);
  EXPECT_EQ(monitor.m_nCountSeen, 2);
  EXPECT_EQ(p.Get(), nullptr);
  ASSERT_TRUE(monitor.m_Kept);
  EXPECT_EQ(monitor.m_Kept->GetPtrCount(), 1);
  EXPECT_EQ(static_cast<PtrTarget_c*>(w.Lock().Get()), monitor.m_Kept.Get());
  monitor.m_Kept.Reset();  // no monitor is linked any more
  EXPECT_TRUE(bDeleted);
  EXPECT_TRUE(w.Lock().IsNull());
}

TEST(PtrTargetMonitor, MonitorsThatKeepNothingLetTheTargetDie) {
  bool bDeleted = false;
  Ptr_c<Obj> p = Ptr_c<Obj>::Adopt(new Obj(&bDeleted));
  std::vector<int> order;
  DeathMonitor_c first(p.Get(), false);
  DeathMonitor_c second(p.Get(), false);  // linked at the head: told first
  first.m_OnDying = [&](const Ptr_c<PtrTarget_c>&) { order.push_back(1); };
  second.m_OnDying = [&](const Ptr_c<PtrTarget_c>&) {
    order.push_back(2);
    EXPECT_FALSE(bDeleted);
  };
  EXPECT_EQ(p->GetFirstMonitor(), &second);
  p.Reset();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_TRUE(bDeleted);
}

TEST(PtrTargetMonitor, MonitorDestroyedBeforeTheTargetUnlinks) {
  bool bDeleted = false;
  Ptr_c<Obj> p = Ptr_c<Obj>::Adopt(new Obj(&bDeleted));
  DeathMonitor_c kept(p.Get(), false);
  { DeathMonitor_c gone(p.Get(), false); }
  EXPECT_EQ(p->GetFirstMonitor(), &kept);
  EXPECT_EQ(kept.GetPrevMonitor(), nullptr);
  p.Reset();
  EXPECT_TRUE(bDeleted);
  EXPECT_EQ(kept.m_nCountSeen, 2);
}

// A script-bound object: counting goes through its own operations and the
// count field keeps the managed marker for the object's whole life.
class ScriptBound_c : public PtrTarget_c {
 public:
  explicit ScriptBound_c(bool* pDeleted) : m_pDeleted(pDeleted) { m_RefCount = SetManagedRefCount() + 1; }
  ~ScriptBound_c() override { *m_pDeleted = true; }

  void AddManagedRef() override {
    ++m_nCalls;
    if (++m_RefCount == 2) m_bScriptHold = true;
  }
  void ReleaseManagedRef() override {
    ++m_nCalls;
    --m_RefCount;
    if (m_RefCount == 1) m_bScriptHold = false;
    if (m_RefCount == 0) {
      m_RefCount = 1;
      NotifyMonitors();
      vkAssert(m_RefCount == 1);
      delete this;  // through the script object's own count
    }
  }
  int GetManagedPtrCount() override { return m_RefCount; }
  void FinishManagedPreInit() override {
    ++m_nCalls;
    if (m_RefCount == 1) m_bScriptHold = false;
  }
  // The script object lets go of its engine object.
  void ScriptRelease() { ReleaseManagedRef(); }

  int m_RefCount = 0;
  bool m_bScriptHold = false;
  int m_nCalls = 0;
  bool* m_pDeleted;
};

TEST(ManagedRefCount, EveryOperationReachesTheObjectsOwnCount) {
  bool bDeleted = false;
  auto* pRaw = new ScriptBound_c(&bDeleted);
  EXPECT_TRUE(pRaw->IsManagedRefCount());
  EXPECT_EQ(pRaw->GetPtrCount(), 1);

  Ptr_c<ScriptBound_c> p = Ptr_c<ScriptBound_c>::Adopt(pRaw);  // add, then finish pre-init
  EXPECT_EQ(pRaw->m_nCalls, 2);
  EXPECT_EQ(p->GetPtrCount(), 2);
  EXPECT_TRUE(p->m_bScriptHold);
  {
    Ptr_c<ScriptBound_c> copy = p;
    Ptr_c<PtrTarget_c> base(pRaw);
    EXPECT_EQ(p->GetPtrCount(), 4);
    WeakPtr_c<ScriptBound_c> w(p);
    EXPECT_EQ(w.Lock()->GetPtrCount(), 5);  // upgrade through TryAddManagedRef
  }
  EXPECT_EQ(p->GetPtrCount(), 2);
  EXPECT_TRUE(pRaw->IsManagedRefCount());

  WeakPtr_c<ScriptBound_c> w(p);
  bool bTold = false;
  DeathMonitor_c monitor(pRaw, false);
  monitor.m_OnDying = [&](const Ptr_c<PtrTarget_c>&) { bTold = true; };
  p.Reset();
  EXPECT_FALSE(pRaw->m_bScriptHold);
  EXPECT_EQ(pRaw->GetPtrCount(), 1);
  EXPECT_FALSE(bDeleted);
  EXPECT_TRUE(pRaw->IsManagedRefCount());

  testsupport::AssertRecorder_c rec;
  pRaw->ScriptRelease();
  EXPECT_TRUE(bTold);
  EXPECT_EQ(monitor.m_nCountSeen, 2);
  EXPECT_TRUE(bDeleted);
  EXPECT_EQ(rec.Count(), 0u);  // "m_RefCount == 1" held
  EXPECT_TRUE(w.Lock().IsNull());
}

}  // namespace
