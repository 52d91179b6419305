// Signalling weak pointers: told once at the target's last release, then empty,
// also when a slot destroys the weak pointer while its signal fires.
#include <gtest/gtest.h>

#include <memory>

#include "CorePtr/Ptr.h"
#include "CoreSignals/SigWeakPtr.h"

namespace {

struct Target : PtrTarget_c {
  explicit Target(int* pLive) : m_pLive(pLive) { ++*m_pLive; }
  ~Target() override { --*m_pLive; }
  int* m_pLive;
};

struct Listener : SignalTarget {
  void OnDied(Ptr_c<PtrTarget_c> p) {
    ++m_nCalls;
    m_pSeen = p.Get();
    m_nCountSeen = p->GetPtrCount();
    if (m_pDestroy) m_pDestroy->reset();
  }
  int m_nCalls = 0;
  PtrTarget_c* m_pSeen = nullptr;
  int m_nCountSeen = 0;
  std::unique_ptr<SigWeakPtr_c<PtrTarget_c>>* m_pDestroy = nullptr;
};

}  // namespace

TEST(SigWeakPtr, ToldOnceAtTheLastReleaseThenEmpty) {
  int live = 0;
  Ptr_c<Target> target = Ptr_c<Target>::Adopt(new Target(&live));
  Listener first, second;
  SigWeakPtr_c<PtrTarget_c> a(target.Get()), b;
  a.GetSignal()->Connect(&first, &Listener::OnDied);
  b.GetSignal()->Connect(&second, &Listener::OnDied);
  b.Set(target.Get());
  EXPECT_EQ(target->GetFirstMonitor(), &b);  // newest first

  SigWeakPtr_c<PtrTarget_c> unlinked(target.Get());
  unlinked.Set(nullptr);
  EXPECT_EQ(unlinked.Get(), nullptr);

  PtrTarget_c* raw = target.Get();
  target = nullptr;
  EXPECT_EQ(live, 0);
  EXPECT_EQ(first.m_nCalls, 1);
  EXPECT_EQ(second.m_nCalls, 1);
  EXPECT_EQ(first.m_pSeen, raw);
  EXPECT_GE(first.m_nCountSeen, 2);  // held at 1, plus the signal's argument
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_EQ(b.Get(), nullptr);
}

TEST(SigWeakPtr, SlotMayDestroyTheWeakPointer) {
  int live = 0;
  Ptr_c<Target> target = Ptr_c<Target>::Adopt(new Target(&live));
  Listener listener;
  auto weak = std::make_unique<SigWeakPtr_c<PtrTarget_c>>(target.Get());
  weak->GetSignal()->Connect(&listener, &Listener::OnDied);
  listener.m_pDestroy = &weak;
  target = nullptr;  // the sanitizer build catches a touch of the freed weak pointer
  EXPECT_EQ(listener.m_nCalls, 1);
  EXPECT_FALSE(weak);
  EXPECT_EQ(live, 0);
}
