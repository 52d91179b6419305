/*
 * Checks StaticVector by running its operations and reading the contents back, both for valid use
 * and for calls that break its bounds. Refused calls are caught by a recorder that notes the
 * assertion's text, file and line, so the process carries on; a bad index ends the process and is
 * checked in a death test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreContainers/StaticVector.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

constinit StaticVector<void*, 64> g_StaticRegistry;  // constant-initialised, usable before main

template <class T, uint32_t C>
std::vector<T> Items(const StaticVector<T, C>& v) {
  return std::vector<T>(v.begin(), v.end());
}

TEST(StaticVector, AppendRemoveAssign) {
  EXPECT_TRUE(g_StaticRegistry.IsEmpty());
  StaticVector<std::string, 4> v;
  // Forty characters are more than strings usually hold in place, so the elements own heap memory
  // and get real moves and destructions.
  for (const char* s : {"a", "b", "c", "d"}) EXPECT_TRUE(v.PushBack(std::string(40, s[0])));
  v.RemoveAt(1);
  EXPECT_EQ(Items(v), (std::vector<std::string>{std::string(40, 'a'), std::string(40, 'c'), std::string(40, 'd')}));
  v.PopBack();
  EXPECT_EQ(v.Size(), 2u);
  StaticVector<std::string, 4> copy(v);
  EXPECT_EQ(Items(copy), Items(v));
  const std::string run[] = {"x", "y", "z"};
  EXPECT_TRUE(v.Assign(run, 3));
  EXPECT_EQ(Items(v), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(v[2], "z");
}

TEST(StaticVector, BoundsAreReportedAndRefused) {
  testsupport::AssertRecorder_c rec;
  StaticVector<uint8_t, 3> v;
  const uint8_t run[] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* text;
    int line;
  };
  const Case cases[] = {
      {"pop empty", [&] { v.PopBack(); }, "idx < m_Size", 99},
      {"append full", [&] { EXPECT_FALSE(v.PushBack(4)); }, "m_Size < Capacity", 128},
      {"remove past size", [&] { v.RemoveAt(3); }, "elIdx < m_Size", 143},
      {"assign too many", [&] { EXPECT_FALSE(v.Assign(run, 4)); }, "size <= Capacity", 163},
  };
  for (const Case& c : cases) {
    // The first row needs the vector still empty; the others start from three elements, which is
    // full.
    if (std::string(c.name) != "pop empty") {
      v.Assign(run, 3);
    }
    rec.Clear();
    c.run();
    auto calls = rec.Calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].message, c.text) << c.name;
    EXPECT_EQ(calls[0].file, "CoreContainers\\StaticVector") << c.name;
    EXPECT_EQ(calls[0].line, c.line) << c.name;
    if (std::string(c.name) != "pop empty") {
      EXPECT_EQ(Items(v), (std::vector<uint8_t>{1, 2, 3})) << c.name;
    }
  }
}

TEST(StaticVectorDeathTest, BadIndexReportsThenEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StaticVector<int, 2> v;
  v.PushBack(1);
  // Index 1 equals the size, the first index out of range.
  EXPECT_DEATH(v[1], "idx < m_Size");
}

}  // namespace
