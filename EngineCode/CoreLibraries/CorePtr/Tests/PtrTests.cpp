/*
 * Tests strong and weak pointers against the exact counts they should leave, from adoption to the
 * last release. Most objects are Node, whose destructor sets a flag in the test, so a test can
 * tell when deletion happened without touching the dead object. The other types take references to
 * themselves while being built or destroyed, or live in storage of their own. Two tests use
 * threads, to race the creation of the side block and to race upgrades against the last release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CorePtr/Ptr.h"
#include "CorePtr/WeakPtr.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

struct Node : PtrTarget_c {
  explicit Node(bool* pDeleted = nullptr) : m_pDeleted(pDeleted) {}
  ~Node() override {
    if (m_pDeleted) *m_pDeleted = true;
  }
  bool* m_pDeleted;
  Ptr_c<Node> m_Child;
};

// Holds references that outlive a constructor. A test that fills it must clear it before its flag
// goes out of scope, because ~Node writes through m_pDeleted.
std::vector<Ptr_c<Node>> g_Registry;

// Takes references to itself while it is being built.
struct SelfReferencing : Node {
  explicit SelfReferencing(bool* pDeleted, bool bRegister) : Node(pDeleted) {
    { Ptr_c<SelfReferencing> self(this); }  // made and dropped: must not delete the half-built object
    // The temporary above is gone by now, so the count is back at exactly e_PreInitRefCount.
    m_nCountInCtor = GetPtrCount();
    if (bRegister) g_Registry.push_back(Ptr_c<Node>(this));
  }
  int m_nCountInCtor = 0;
};

// Takes and drops a reference to itself while it is destroyed.
struct SelfReferencingDtor : Node {
  using Node::Node;
  // Runs while ReleasePtrRef holds the count at 1, so the count goes 1, 2, 1 and never reaches 0
  // again.
  ~SelfReferencingDtor() override { Ptr_c<SelfReferencingDtor> self(this); }
};

TEST(Ptr, AdoptGivesCountOneAndLastReleaseDeletes) {
  bool bDeleted = false;
  Node* pRaw = new Node(&bDeleted);
  EXPECT_EQ(pRaw->GetPtrCount(), PtrTarget_c::e_PreInitRefCount);
  Ptr_c<Node> p = Ptr_c<Node>::Adopt(pRaw);
  EXPECT_EQ(p->GetPtrCount(), 1);
  {
    Ptr_c<Node> shared(pRaw);  // sharing an owned object
    Ptr_c<PtrTarget_c> base = p;
    // The three owners are p, shared and base; the raw pointer does not count.
    EXPECT_EQ(pRaw->GetPtrCount(), 3);
  }
  EXPECT_EQ(pRaw->GetPtrCount(), 1);
  Ptr_c<Node> moved = std::move(p);
  EXPECT_TRUE(p.IsNull());
  EXPECT_EQ(pRaw->GetPtrCount(), 1);
  EXPECT_FALSE(bDeleted);
  moved.Reset();
  EXPECT_TRUE(bDeleted);
  EXPECT_TRUE(Ptr_c<Node>::Adopt(nullptr).IsNull());
}

TEST(Ptr, SelfReferenceInConstructorIsProtectedByPreInitCount) {
  bool bDeleted = false;
  auto* pRaw = new SelfReferencing(&bDeleted, false);
  EXPECT_FALSE(bDeleted);
  EXPECT_EQ(pRaw->m_nCountInCtor, PtrTarget_c::e_PreInitRefCount);
  Ptr_c<SelfReferencing> p = Ptr_c<SelfReferencing>::Adopt(pRaw);
  EXPECT_EQ(p->GetPtrCount(), 1);
  p.Reset();
  EXPECT_TRUE(bDeleted);

  // A reference kept from the constructor counts after adoption.
  bDeleted = false;
  Ptr_c<SelfReferencing> q = Ptr_c<SelfReferencing>::Adopt(new SelfReferencing(&bDeleted, true));
  // The registry's reference and the adopting one make 1000000002, and taking off the pre-init
  // offset leaves 2.
  EXPECT_EQ(q->GetPtrCount(), 2);
  q.Reset();
  EXPECT_FALSE(bDeleted);
  g_Registry.clear();
  EXPECT_TRUE(bDeleted);
}

TEST(Ptr, ReferenceTakenByDestructorDoesNotDeleteTwice) {
  bool bDeleted = false;
  Ptr_c<SelfReferencingDtor> p = Ptr_c<SelfReferencingDtor>::Adopt(new SelfReferencingDtor(&bDeleted));
  WeakPtr_c<SelfReferencingDtor> w(p);
  p.Reset();  // ASan reports a second deletion
  EXPECT_TRUE(bDeleted);
  EXPECT_TRUE(w.Lock().IsNull());
}

TEST(Ptr, AssignmentKeepsObjectOwnedOnlyByOldTarget) {
  bool bParent = false, bChild = false;
  Ptr_c<Node> p = Ptr_c<Node>::Adopt(new Node(&bParent));
  p->m_Child = Ptr_c<Node>::Adopt(new Node(&bChild));
  // The right-hand side lives inside the parent, so the child must gain its new reference before
  // the parent is released; otherwise it would die with the parent.
  p = p->m_Child;  // the child's only owner is the parent being released
  EXPECT_TRUE(bParent);
  EXPECT_FALSE(bChild);
  EXPECT_EQ(p->GetPtrCount(), 1);
  p = p;
  p = p.Get();
  EXPECT_EQ(p->GetPtrCount(), 1);
  p = nullptr;
  EXPECT_TRUE(bChild);
}

TEST(Ptr, CountMisuseIsReported) {
  testsupport::AssertRecorder_c rec;
  bool bDeleted = false;
  Ptr_c<Node> p = Ptr_c<Node>::Adopt(new Node(&bDeleted));
  // Adopting an owned object: reported, and the new owner shares it.
  Ptr_c<Node> q = Ptr_c<Node>::Adopt(p.Get());
  // Adopt raises the count from 1 to 2, finds it is not above e_PreInitRefCount, and skips the
  // subtraction that would have made it negative.
  EXPECT_EQ(p->GetPtrCount(), 2);
  q.Reset();
  p.Reset();
  EXPECT_TRUE(bDeleted);

  // A plain target switched to managed counting twice; the base's managed
  // operations report that they are not meant to be reached.
  Node* pNode = new Node();
  EXPECT_EQ(pNode->SetManagedRefCount(), 0);
  // The field already holds the managed marker, so the call is reported and returns 1001000000 -
  // 1000000000 = 1000000.
  EXPECT_EQ(pNode->SetManagedRefCount(), PtrTarget_c::e_ManagedRefCount - PtrTarget_c::e_PreInitRefCount);
  // The base GetManagedPtrCount reports "false" and returns 0, which is the third recorded call.
  EXPECT_EQ(pNode->GetPtrCount(), 0);
  // No Ptr_c ever owned this node, so it is deleted directly, without a count operation.
  delete pNode;

  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].message, "( i_pcObj->GetPtrCount() > PtrTarget_c::e_PreInitRefCount )");
  EXPECT_EQ(calls[0].file, "CorePtr\\Ptr");
  EXPECT_EQ(calls[0].line, 150);
  EXPECT_EQ(calls[1].message, "nRefCount != e_ManagedRefCount && nRefCount < e_UnmanagedRefCount");
  EXPECT_EQ(calls[1].file, "CorePtr\\PtrTarget");
  EXPECT_EQ(calls[1].line, 234);
  EXPECT_EQ(calls[2].message, "false");
}

TEST(WeakPtr, UpgradeAndCopyAfterDeathAreEmpty) {
  bool bDeleted = false;
  Ptr_c<Node> p = Ptr_c<Node>::Adopt(new Node(&bDeleted));
  WeakPtr_c<Node> w(p);
  WeakPtr_c<Node> w2 = w;
  WeakPtr_c<const Node> wc(p);
  EXPECT_TRUE(w == w2);
  EXPECT_FALSE(w != w2);
  EXPECT_EQ(w.Lock().Get(), p.Get());
  EXPECT_EQ(Ptr_c<Node>(w2).Get(), p.Get());
  // The temporary from Lock is the second owner; it ends with the statement, so the next line sees
  // 1 again.
  EXPECT_EQ(wc.Lock()->GetPtrCount(), 2);
  EXPECT_EQ(p->GetPtrCount(), 1);

  p.Reset();
  EXPECT_TRUE(bDeleted);
  EXPECT_TRUE(w.Lock().IsNull());
  EXPECT_TRUE(wc.Lock().IsNull());
  EXPECT_TRUE(Ptr_c<Node>(w).IsNull());
  EXPECT_FALSE(w == w2);  // equal only while the target lives
  WeakPtr_c<Node> copy(w);
  EXPECT_TRUE(copy.IsEmpty());
  WeakPtr_c<Node> assigned;
  assigned = w;
  EXPECT_TRUE(assigned.IsEmpty());
  EXPECT_FALSE(w.IsEmpty());  // still holds the block, which outlives the target
  w = nullptr;
  EXPECT_TRUE(w.IsEmpty());
}

TEST(WeakPtr, DifferentTargetsAreNotEqual) {
  Ptr_c<Node> a = Ptr_c<Node>::Adopt(new Node());
  Ptr_c<Node> b = Ptr_c<Node>::Adopt(new Node());
  WeakPtr_c<Node> wa(a), wb(b), empty1, empty2;
  EXPECT_FALSE(wa == wb);
  // Equality needs a side block, so two empty weak pointers differ even from each other.
  EXPECT_FALSE(empty1 == empty2);
  wb = a;
  EXPECT_TRUE(wa == wb);
}

TEST(WeakPtr, TwoThreadsTakingTheFirstWeakReferenceShareOneBlock) {
  for (int i = 0; i < 200; ++i) {
    Ptr_c<Node> p = Ptr_c<Node>::Adopt(new Node());
    std::atomic<int> ready{0};
    WeakPtr_c<Node> w1, w2;
    auto take = [&](WeakPtr_c<Node>* pOut) {
      ready.fetch_add(1);
      // Each thread waits for the other, so that both ask for the first block at nearly the same
      // moment and GetNotified's exchange is really contested.
      while (ready.load() < 2) {
      }
      *pOut = p.Get();
    };
    std::thread t1(take, &w1), t2(take, &w2);
    t1.join();
    t2.join();
    ASSERT_TRUE(w1 == w2);
    PtrTargetNotified_c* pBlock = p->GetNotified();
    EXPECT_EQ(pBlock->GetRefCount(), 4);  // target, two weak pointers, this look-up
    // GetNotified added a reference for this caller; without giving it back the block would never
    // return to its pool.
    pBlock->Release();
  }
}

// The last release may fall to either thread: to p.Reset, or to the upgrader's s if it still holds
// the node then.
TEST(WeakPtr, UpgradeRacingLastReleaseNeverSeesADeadObject) {
  for (int i = 0; i < 300; ++i) {
    Ptr_c<Node> p = Ptr_c<Node>::Adopt(new Node());
    WeakPtr_c<Node> w(p);
    std::atomic<bool> go{false};
    std::thread upgrader([&] {
      while (!go.load()) {
      }
      for (;;) {
        Ptr_c<Node> s = w.Lock();
        // p keeps the node alive until Reset, so an empty result means that the last release has
        // begun.
        if (!s) break;
        EXPECT_GE(s->GetPtrCount(), 1);
      }
    });
    go.store(true);
    p.Reset();
    upgrader.join();
    EXPECT_TRUE(w.Lock().IsNull());
  }
}

// An object that comes from storage of its own: DeleteThis hands it back.
struct Pooled : PtrTarget_c {
  static int s_nReturned;
  bool DeleteThis() override {
    // Only the destructor runs, since the memory belongs to the test. The counter is static
    // because the object is gone when it is raised.
    this->~Pooled();
    ++s_nReturned;
    return true;
  }
};
int Pooled::s_nReturned = 0;

TEST(Ptr, LastReleaseGoesThroughDeleteThis) {
  // Stack storage, which a plain delete must not be given; the release has to reach the DeleteThis
  // override. The side block lies elsewhere, so w can still be asked afterwards.
  alignas(Pooled) unsigned char storage[sizeof(Pooled)];
  Ptr_c<Pooled> p = Ptr_c<Pooled>::Adopt(new (storage) Pooled());
  WeakPtr_c<Pooled> w(p);
  p.Reset();
  EXPECT_EQ(Pooled::s_nReturned, 1);
  EXPECT_TRUE(w.Lock().IsNull());
}

}  // namespace
