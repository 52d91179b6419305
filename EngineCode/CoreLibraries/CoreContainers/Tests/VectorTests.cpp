/*
 * Checks the growable vectors, the sorted map built on one of them and the aligned allocation
 * beneath. Contents are copied into std::vector for comparison, a counting element type shows
 * unbalanced lifetimes, and a subclass whose growth step can be made to fail covers lack of
 * memory. Misuse goes through an assertion recorder, so a test can see both the report and that
 * the container is unchanged; accesses with no element to return are left to death tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CoreContainers/BinSearchMap.h"
#include "CoreContainers/vkVector.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// Counts live instances so that every construction is matched by a destruction.
struct Tracked {
  // Shared by the tests that use Tracked; they expect it to start at 0, so each must leave no
  // instance behind.
  static int s_nLive;
  int m_nValue;
  Tracked(int v = 0) : m_nValue(v) { ++s_nLive; }
  Tracked(const Tracked& o) : m_nValue(o.m_nValue) { ++s_nLive; }
  Tracked& operator=(const Tracked& o) = default;
  ~Tracked() { --s_nLive; }
};
int Tracked::s_nLive = 0;

template <class V>
std::vector<int> Values(const V& v) {
  std::vector<int> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(int(*it));
  return out;
}

std::vector<int> TrackedValues(const vkVector_x<Tracked>& v) {
  std::vector<int> out;
  for (uint32_t i = 0; i < v.Size(); ++i) out.push_back(v[i].m_nValue);
  return out;
}

// A vector whose allocation always fails.
template <class T>
class FailingVector : public vkVector_x<T> {
 public:
  bool m_bFail = false;
  // PushBack, Insert, Reserve and Resize reach this virtual step when they need more room, so one
  // switch makes all four fail. It refuses before anything is changed.
  bool Reallocate(uint32_t n, T** o_pOldMem) override {
    if (m_bFail) return false;
    return vkVector_x<T>::Reallocate(n, o_pOldMem);
  }
};

TEST(AlignedAlloc, SmallAlignmentsUseMallocLargeOnesAreHonoured) {
  // 8 is the last alignment served by plain malloc and 16 the first that takes the aligned path.
  for (uint32_t align : {0u, 1u, 4u, 8u, 16u, 64u, 4096u}) {
    void* p = AlignedAlloc(100, align);
    ASSERT_NE(p, nullptr);
    uint32_t expected = align > 16 ? align : 16;  // malloc gives 16 on x86_64
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % expected, 0u) << align;
    AlignedFree(p, align);
  }
}

TEST(vkVector, GrowthDoublesAndInsertionOrder) {
  vkVector_x<int> v;
  EXPECT_EQ(v.Capacity(), 0u);
  EXPECT_EQ(v.GetData(), nullptr);
  std::vector<uint32_t> caps;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(v.PushBack(i));
    caps.push_back(v.Capacity());
  }
  // Each push finds the vector full, so the capacity goes from 0 to 1, then 2, then 4.
  EXPECT_EQ(caps, (std::vector<uint32_t>{1, 2, 4}));
  // Size 3, capacity 4: five more gives max(8, 8).
  auto it = v.Insert(v.begin() + 1, 5, 9);
  EXPECT_EQ(it - v.begin(), 1);
  EXPECT_EQ(v.Capacity(), 8u);
  EXPECT_EQ(Values(v), (std::vector<int>{0, 9, 9, 9, 9, 9, 1, 2}));
  // Above doubling the exact need wins.
  vkVector_x<int> w;
  w.Insert(w.begin(), 7, 1);
  EXPECT_EQ(w.Capacity(), 7u);
}

// A stored element is reported as stored, whatever order the compiler reads end() in.
TEST(vkVector, PushBackAnswersTrueWhenItStored) {
  vkVector_x<std::string> strings;
  vkPODVector_x<int*> pointers;
  ASSERT_TRUE(strings.Reserve(4));
  ASSERT_TRUE(pointers.Reserve(4));
  int x = 0;
  for (int i = 0; i < 6; ++i) {  // within the capacity and past it
    EXPECT_TRUE(strings.PushBack("s"));
    EXPECT_TRUE(pointers.PushBack(&x));
  }
  EXPECT_EQ(strings.Size(), 6u);
  EXPECT_EQ(pointers.Size(), 6u);
}

TEST(vkVector, InsertZeroReturnsEndAndChangesNothing) {
  vkVector_x<int> v;
  v.PushBack(1);
  auto it = v.Insert(v.begin(), 0, 5);
  EXPECT_TRUE(it == v.end());
  EXPECT_EQ(Values(v), std::vector<int>{1});
}

TEST(vkVector, InsertingOwnElementKeepsItsValue) {
  // Within the capacity: the value is shifted by the insertion itself.
  vkVector_x<int> v(8);
  for (int i : {1, 2, 3}) v.PushBack(i);
  v.Insert(v.begin(), 2, v[0]);
  EXPECT_EQ(Values(v), (std::vector<int>{1, 1, 1, 2, 3}));
  // v[4] is 3 here. Shifting the tail by one puts 2 into that slot, so reading the reference after
  // the shift would insert the wrong value.
  v.Insert(v.begin() + 1, 1, v[4]);
  EXPECT_EQ(Values(v), (std::vector<int>{1, 3, 1, 1, 2, 3}));

  // While growing, with elements that own memory: the value lies in the old block.
  vkVector_x<std::string> s;
  const std::string longText(100, 'x');
  s.PushBack(longText);
  s.PushBack("b");
  ASSERT_EQ(s.Capacity(), 2u);
  // The vector is full, so this moves to a new block while the argument still refers to the old
  // one; the old value has to stay readable until it is copied.
  s.Insert(s.end(), 1, s[0]);
  ASSERT_EQ(s.Size(), 3u);
  EXPECT_EQ(s[2], longText);
  EXPECT_EQ(s[0], longText);
  // This push fits the fourth place; the next finds the vector full and has to grow while its
  // argument is the vector's own last element.
  s.PushBack(s[1]);
  s.PushBack(s.Back());
  EXPECT_EQ(s.Back(), "b");
}

TEST(vkVector, ElementLifetimesBalance) {
  {
    vkVector_x<Tracked> v;
    for (int i = 0; i < 10; ++i) v.PushBack(Tracked(i));
    EXPECT_EQ(Tracked::s_nLive, 10);
    v.Insert(v.begin() + 3, 4, Tracked(-1));
    EXPECT_EQ(Tracked::s_nLive, 14);
    v.Erase(v.begin());
    // After the first erase, index 5 is the fourth and last -1, which leaves three.
    v.Erase(v.begin() + 5);
    EXPECT_EQ(Tracked::s_nLive, 12);
    EXPECT_EQ(TrackedValues(v), (std::vector<int>{1, 2, -1, -1, -1, 3, 4, 5, 6, 7, 8, 9}));
    v.Resize(3);
    EXPECT_EQ(Tracked::s_nLive, 3);
    v.Resize(5, v[0]);
    EXPECT_EQ(TrackedValues(v), (std::vector<int>{1, 2, -1, 1, 1}));
    v.PopBack();
    EXPECT_EQ(Tracked::s_nLive, 4);
    vkVector_x<Tracked> copy(v);
    EXPECT_EQ(TrackedValues(copy), TrackedValues(v));
    copy = copy;
    // The four elements of v are destroyed here; the four still counted below belong to copy.
    v = vkVector_x<Tracked>();
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_EQ(Tracked::s_nLive, 4);
  }
  EXPECT_EQ(Tracked::s_nLive, 0);
}

TEST(vkVector, EraseAtEndReturnsEnd) {
  vkVector_x<int> v;
  v.PushBack(1);
  // The end position is a valid argument that removes nothing, while one past it is reported as
  // misuse.
  auto it = v.Erase(v.end());
  EXPECT_TRUE(it == v.end());
  EXPECT_EQ(v.Size(), 1u);
  it = v.Erase(v.begin());
  EXPECT_TRUE(it == v.begin());
  EXPECT_TRUE(v.IsEmpty());
}

TEST(vkVector, ReserveAllocatesExactlyAndNeverShrinks) {
  vkVector_x<int> v;
  EXPECT_TRUE(v.Reserve(10));
  EXPECT_EQ(v.Capacity(), 10u);
  int* pData = v.GetData();
  EXPECT_TRUE(v.Reserve(5));
  EXPECT_EQ(v.Capacity(), 10u);
  EXPECT_EQ(v.GetData(), pData);
  for (int i = 0; i < 10; ++i) v.PushBack(i);
  EXPECT_EQ(v.GetData(), pData);
}

TEST(vkVector, ClearKeepsOrFreesStorage) {
  vkVector_x<int> v;
  for (int i = 0; i < 5; ++i) v.PushBack(i);
  uint32_t cap = v.Capacity();
  v.Clear(false);
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_EQ(v.Capacity(), cap);
  EXPECT_NE(v.GetData(), nullptr);
  v.Clear(true);
  EXPECT_EQ(v.Capacity(), 0u);
  EXPECT_EQ(v.GetData(), nullptr);
}

TEST(vkVector, IteratorValidity) {
  vkVector_x<int> v;
  for (int i = 0; i < 3; ++i) v.PushBack(i);
  EXPECT_TRUE(v.IsIteratorValid(v.begin()));
  EXPECT_TRUE(v.IsIteratorValid(v.end()));
  // This address lies inside the block but not on an element boundary, so a range check alone
  // would accept it.
  const int* pOneByteIn = reinterpret_cast<const int*>(reinterpret_cast<const char*>(v.GetData()) + 1);
  EXPECT_FALSE(v.IsIteratorValid(vkVector_x<int>::const_iterator(pOneByteIn)));
  EXPECT_FALSE(v.IsIteratorValid(v.end() + 1));
  vkVector_x<int> empty;
  EXPECT_TRUE(empty.IsIteratorValid(empty.end()));
}

TEST(vkVector, AllocationFailureLeavesVectorUnchanged) {
  FailingVector<Tracked> v;
  v.PushBack(Tracked(1));
  v.m_bFail = true;
  // Capacity is 1 and in use, so this call and the three after it need the growth that now fails.
  EXPECT_FALSE(v.PushBack(Tracked(2)));
  EXPECT_TRUE(v.Insert(v.begin(), 3, Tracked(3)) == v.end());
  EXPECT_FALSE(v.Reserve(100));
  EXPECT_FALSE(v.Resize(10));
  EXPECT_EQ(TrackedValues(v), std::vector<int>{1});
  EXPECT_EQ(v.Capacity(), 1u);
  EXPECT_TRUE(v.Resize(0));
  EXPECT_EQ(Tracked::s_nLive, 0);
}

TEST(vkVector, MisuseIsReportedAndRefused) {
  testsupport::AssertRecorder_c rec;
  vkVector_x<int> v;
  // Holds the same values in a different block: its iterators are well formed but foreign to v.
  vkVector_x<int> other;
  for (int i = 0; i < 3; ++i) {
    v.PushBack(i);
    other.PushBack(i);
  }
  vkPODVector_x<int> pod;
  pod.PushBack(1);
  int* pOld = nullptr;
  vkVector_x<int>::iterator nullIt;

  struct Case {
    const char* name;
    std::function<void()> run;
    const char* text;
    const char* file;
    int line;
  };
  // Each row breaks one precondition and lists the report it must cause. The line numbers are
  // fixed by the containers' report sites and do not follow edits to the headers.
  const Case cases[] = {
      {"insert foreign iterator", [&] { EXPECT_TRUE(v.Insert(other.begin(), 1, 7) == v.end()); },
       "IsIteratorValid( cWhere )", "CoreContainers\\vkVector", 120},
      {"erase past end", [&] { v.Erase(v.end() + 1); }, "IsIteratorValid( cWhere )", "CoreContainers\\vkVector", 267},
      {"pod insert foreign", [&] { pod.Insert(other.begin(), 1, 7); }, "this->IsIteratorValid( cWhere )",
       "CoreContainers\\vkPODVector", 35},
      {"reallocate without out parameter", [&] { EXPECT_FALSE(v.Reallocate(10, nullptr)); }, "o_pOldMem",
       "CoreContainers\\vkVector", 512},
      {"pop empty", [&] { vkVector_x<int>().PopBack(); }, "m_nSize", "CoreContainers\\vkVector", 485},
      {"step null iterator", [&] { ++nullIt; }, "m_pData", "CoreContainers\\vkIterator", 29},
      {"step back null iterator", [&] { --nullIt; }, "m_pData", "CoreContainers\\vkIterator", 36},
      {"advance null iterator", [&] { nullIt += 2; }, "m_pData", "CoreContainers\\vkIterator", 59},
  };
  for (const Case& c : cases) {
    rec.Clear();
    c.run();
    auto calls = rec.Calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].message, c.text) << c.name;
    EXPECT_EQ(calls[0].file, c.file) << c.name;
    EXPECT_EQ(calls[0].line, c.line) << c.name;
  }
  EXPECT_EQ(Values(v), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Values(pod), std::vector<int>{1});
  EXPECT_EQ(nullIt.m_pData, nullptr);
  (void)pOld;
}

TEST(vkVectorDeathTest, BadElementAccessReportsThenEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vkVector_x<int> v;
  v.PushBack(1);
  EXPECT_DEATH(v[1], "nIdx < m_nSize");
  vkVector_x<int> empty;
  EXPECT_DEATH(empty.Back(), "m_nSize");
  vkVector_x<int>::iterator nullIt;
  EXPECT_DEATH(*nullIt, "m_pData");
}

TEST(vkPODVector, MovesAsBytes) {
  struct Rec {
    int a;
    char b[3];
  };
  vkPODVector_x<Rec, 16> v;
  for (int i = 0; i < 6; ++i) v.PushBack(Rec{i, {'a', 'b', 'c'}});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.GetData()) % 16, 0u);
  // v[5] is the vector's own element with a equal to 5. The insert gives 0, 1, 5, 5, 2, 3, 4, 5
  // and the erase drops the 0.
  v.Insert(v.begin() + 2, 2, v[5]);
  v.Erase(v.begin());
  std::vector<int> got;
  for (auto& r : v) got.push_back(r.a);
  EXPECT_EQ(got, (std::vector<int>{1, 5, 5, 2, 3, 4, 5}));
  EXPECT_TRUE(v.Resize(9, Rec{8, {}}));
  EXPECT_EQ(v.Back().a, 8);
}

TEST(vkPODVector, ResizeForOverwriteKeepsTheElementsBefore) {
  vkPODVector_x<uint32_t> v;
  for (uint32_t i = 0; i < 3; ++i) v.PushBack(i + 1);
  // The added elements have unspecified values, so the test reads back just the first three, which
  // sum to 6.
  ASSERT_TRUE(v.ResizeForOverwrite(5000));
  ASSERT_EQ(v.Size(), 5000u);
  EXPECT_GE(v.Capacity(), 5000u);
  EXPECT_EQ(v[0] + v[1] + v[2], 6u);
  v[4999] = 7;
  ASSERT_TRUE(v.ResizeForOverwrite(2));
  EXPECT_EQ(v.Size(), 2u);
  EXPECT_EQ(v[1], 2u);
  // This many 4-byte elements need about 16 GiB, more than a 32-bit byte count can express.
  EXPECT_FALSE(v.ResizeForOverwrite(UINT32_MAX));  // more than the block size allows: unchanged
  EXPECT_EQ(v.Size(), 2u);
}

struct Owned {
  // Must point to a live list before an Owned is destroyed, since the destructor appends to it.
  static std::vector<int>* s_pDeleted;
  int m_n;
  explicit Owned(int n) : m_n(n) {}
  virtual ~Owned() { s_pDeleted->push_back(m_n); }
};
std::vector<int>* Owned::s_pDeleted = nullptr;

TEST(vkPointerVector, ClearDeletesInOrderDestructorDoesNot) {
  std::vector<int> deleted;
  Owned::s_pDeleted = &deleted;
  Owned* pKept = new Owned(9);
  {
    vkPointerVector_x<Owned*> v;
    for (int i = 0; i < 3; ++i) v.PushBack(new Owned(i));
    v.Clear(false);
    EXPECT_EQ(deleted, (std::vector<int>{0, 1, 2}));
    EXPECT_GT(v.Capacity(), 0u);
    // The vector's destructor leaves the pointee alone, so the list still has three entries
    // afterwards and the test deletes this object itself.
    v.PushBack(pKept);
  }
  EXPECT_EQ(deleted.size(), 3u);
  delete pKept;
  EXPECT_EQ(deleted.back(), 9);
}

TEST(BinSearchMap, FindAndSet) {
  BinSearchMap<uint32_t, std::string> m;
  EXPECT_TRUE(m.Find(5) == m.end());
  // Keys arrive unsorted, so Set has to insert at the front and in the middle.
  for (uint32_t k : {50u, 10u, 30u, 20u, 40u}) ASSERT_TRUE(m.Set(k, std::to_string(k)) != m.end());
  std::vector<int> keys;
  for (auto& kv : m) keys.push_back(int(kv.m_Key));
  EXPECT_EQ(keys, (std::vector<int>{10, 20, 30, 40, 50}));
  auto it = m.Set(30, "thirty");
  EXPECT_EQ(m.Size(), 5u);
  EXPECT_EQ(it->m_Value, "thirty");
  EXPECT_EQ(m.Find(30)->m_Value, "thirty");
  EXPECT_TRUE(m.Find(35) == m.end());
  // The search compares 35 with 30, then 50, then 40, and ends at 40, the first key not less; Find
  // rejects it because 35 is less than 40.
  EXPECT_EQ(m.LowerBound(35)->m_Key, 40u);
  EXPECT_TRUE(m.LowerBound(60) == m.end());
  EXPECT_EQ(m.LowerBound(0)->m_Key, 10u);
  const auto& cm = m;
  EXPECT_EQ(cm.Find(50)->m_Value, "50");
}

}  // namespace

TEST(vkVector, SwapExchangesStorage) {
  vkPODVector_x<uint32_t> a, b;
  ASSERT_TRUE(a.Resize(3, 7));
  // b is empty but owns a block, so the swap must exchange pointer, size and capacity together.
  ASSERT_TRUE(b.Reserve(10));
  const uint32_t* pA = a.GetData();
  a.Swap(b);
  EXPECT_EQ(b.GetData(), pA);
  EXPECT_EQ(b.Size(), 3u);
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(a.Capacity(), 10u);
  a.Swap(a);  // shared storage: nothing happens
  EXPECT_EQ(a.Capacity(), 10u);
}
