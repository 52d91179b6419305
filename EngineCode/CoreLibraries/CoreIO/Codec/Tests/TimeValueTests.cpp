/*
 * Runs span arithmetic, construction and comparison on fixed values, then drives the elapsed-time
 * call with a clock held in a variable. The clock override and the start instant are shared by the
 * whole process, so the last test sets both up before use and resets both at its end.
 */
#include <gtest/gtest.h>

#include "CoreIO/Codec/TimeValue.h"
#include "Platform/Kernel/Clock.h"

namespace {

struct SpanCase {
  TimeValue_t a, b;
  char op;
  int32_t s, us;
};

TEST(TimeValueTest, ArithmeticNormalises) {
  // The operands are already normalised, so the rows differ in whether a carry, a borrow or the
  // floor at zero takes effect: 5.25 - 2.5 borrows a second to give 2.75.
  const SpanCase cases[] = {
      {{1, 500000}, {0, 500000}, '+', 2, 0},
      {{1, 0}, {0, 1}, '-', 0, 999999},
      {{0, 0}, {0, 1}, '-', 0, 0},
      {{0, 0}, {2, 0}, '-', 0, 0},  // whole seconds below zero also give zero
      {{3, 999999}, {1, 999999}, '+', 5, 999998},
      {{5, 250000}, {2, 500000}, '-', 2, 750000},
  };
  for (const SpanCase& c : cases) {
    TimeValue_t r = c.op == '+' ? c.a + c.b : c.a - c.b;
    EXPECT_EQ(r, TimeValue_t(c.s, c.us)) << c.a.m_nSeconds << "." << c.a.m_nMicroseconds << c.op;
    TimeValue_t inPlace = c.a;
    if (c.op == '+')
      inPlace += c.b;
    else
      inPlace -= c.b;
    EXPECT_EQ(inPlace, r);
  }
}

TEST(TimeValueTest, ConstructorNormalisesAndComparesFieldWise) {
  EXPECT_EQ(TimeValue_t(0, 2500000), TimeValue_t(2, 500000));
  // The missing microsecond is borrowed from the one second; on the next line there is no second
  // to borrow from, so the span becomes zero.
  EXPECT_EQ(TimeValue_t(1, -1), TimeValue_t(0, 999999));
  EXPECT_EQ(TimeValue_t(0, -1), TimeValue_t(0, 0));
  EXPECT_TRUE(TimeValue_t(2, 0) > TimeValue_t(1, 999999));
  EXPECT_TRUE(TimeValue_t(1, 999999) < TimeValue_t(2, 0));
  EXPECT_FALSE(TimeValue_t(1, 5) < TimeValue_t(1, 5));
  EXPECT_NE(TimeValue_t(1, 5), TimeValue_t(1, 6));
  EXPECT_EQ(TimeValue_t::GetZero(), TimeValue_t());
  EXPECT_EQ(TimeValue_t::GetMax().m_nSeconds, 2147483647);
  EXPECT_TRUE(TimeValue_t::GetMax() > TimeValue_t(2147483647, 0));
}

int64_t g_nFakeClock = 0;
int64_t FakeClock() { return g_nFakeClock; }

TEST(TimeValueTest, ElapsedTimeFollowsTheLocalClock) {
  vkKernel_n::SetCalendarClockForTests(&FakeClock);
  ResetElapsedTimeStart();
  g_nFakeClock = 1700000000LL * 1000000 + 123456;
  EXPECT_EQ(GetElapsedTime(), TimeValue_t(0, 0));  // the first call sets the start
  g_nFakeClock += 1000000;
  const TimeValue_t first = GetElapsedTime();
  EXPECT_EQ(first, TimeValue_t(1, 0));
  g_nFakeClock += 2500001;
  EXPECT_EQ(GetElapsedTime() - first, TimeValue_t(2, 500001));
  g_nFakeClock -= 10000000;  // the clock moved back before the start
  EXPECT_EQ(GetElapsedTime(), TimeValue_t(0, 0));
  vkKernel_n::SetCalendarClockForTests(nullptr);
  // The recorded start still comes from the fake clock; without this reset the real reading would
  // be measured against it.
  ResetElapsedTimeStart();
  const TimeValue_t real = GetElapsedTime();
  EXPECT_TRUE(real < TimeValue_t(1, 0));
  ResetElapsedTimeStart();
}

}  // namespace
