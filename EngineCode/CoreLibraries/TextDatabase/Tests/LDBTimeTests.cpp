/*
 * Checks the text a formatter produces for bound time spans and dates. Spans pass through a
 * one-argument "%s" formatter, dates through texts with date letters. The fixture pins the time
 * zone to UTC, so local times are the same on any machine, and loads the common texts from which
 * the span pieces are built.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>

#include "LDBTestSetup.h"
#include "TestSupport/ScopedEnv.h"

using namespace ldbtest;

namespace {

class LDBTimeTest : public CommonTextsTest {
 protected:
  void SetUp() override {
    // The C library keeps the zone it last read; m_Tz is constructed before SetUp runs, so this
    // call picks up UTC.
    tzset();
    CommonTextsTest::SetUp();
  }
  void TearDown() override { CommonTextsTest::TearDown(); }
  static String Span(uint32_t seconds, uint32_t style) {
    return LDBformat("%s").BindTimeSpan(TimeSpan_t(seconds, style)).GetString();
  }
  static String Date(const char* text, int64_t time) { return LDBformat(text).BindDate(time).GetString(); }

  testsupport::ScopedEnv_c m_Tz{"TZ", "UTC"};
};

// 90061 seconds are 1 day, 1 hour, 1 minute and 1 second. Styles 2 and 5 round up: 25h 1m 1s
// becomes "26h", 61 s becomes "2m". Style 9 gives the same text as style 0.
TEST_F(LDBTimeTest, SpansInEveryStyle) {
  struct Case_s {
    uint32_t seconds;
    uint32_t style;
    const char* text;
  } cases[] = {
      {90061, 0, "1 days 1-#2%u hours 1 minutes 1 seconds"},
      {90061, 1, "1d 1h 1m 1s"},
      {90061, 2, "2 days"},
      {90061, 3, "01:01:01:01"},
      {90061, 4, "25h 1m"},
      {90061, 5, "26h"},
      {90061, 6, "1d 1h"},
      {90061, 9, "1 days 1-#2%u hours 1 minutes 1 seconds"},
      {0, 0, ""},
      {0, 1, ""},
      {0, 2, "0-1 hours"},
      {0, 3, "00:00:00:00"},
      {0, 4, "0s"},
      {0, 5, "0s"},
      {0, 6, ""},
      {61, 2, "1-1 hours"},
      {5400, 3, "00:01:30:00"},
      {3600, 6, "1h 0m"},
      {59, 4, "59s"},
      {61, 5, "2m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s, style " << c.style);
    EXPECT_EQ(Span(c.seconds, c.style), c.text);
  }
}

// Pieces are joined by one space each, also after a first piece whose text is empty.
TEST_F(LDBTimeTest, SpanPiecesKeepTheirSpacesBesideAnEmptyText) {
  // AddText keeps this pointer without copying, so the buffer has to outlive the record.
  static char s_Empty[1] = {0};
  {
    LDB_n::ScopedLock lock;
    LDB_c::GetInstance().AddText(LDB_c::k_nCommonCategory, LDB_n::HashToken("TimeFormatDaysShort"), s_Empty, 1, 0,
                                 false, false);
    LDB_c::GetInstance().AddText(LDB_c::k_nCommonCategory, LDB_n::HashToken("TimeFormatHoursShort"), s_Empty, 1, 0,
                                 false, false);
  }
  // 90000 s is one day and one hour; both texts are empty, so just the joining space remains.
  EXPECT_EQ(Span(90000, 1), " ");
  EXPECT_EQ(Span(90061, 1), " 1m 1s");  // the formatter writes a run of blanks as one
  EXPECT_EQ(Span(90061, 6), " ");
  EXPECT_EQ(Span(3660, 4), " 1m");
  EXPECT_EQ(Span(3600, 6), " 0m");
}

TEST_F(LDBTimeTest, SpanFillsEveryTokenOfItsArgumentAndChoicesTakeTheLast) {
  // The span is argument 1 wherever "#1" stands, so the following int becomes argument 2. A span
  // matches neither 'a' nor 'b', which leaves the last alternative.
  LDBformat format("#1%s and #1%s, #1{a:one|b:other} #2%d");
  format.BindTimeSpan(TimeSpan_t(61, e_TimeSpanFullShort)).BindInt(4);
  EXPECT_EQ(format.GetString(), "1m 1s and 1m 1s, other 4");
}

TEST_F(LDBTimeTest, DatesInLocalTime) {
  const int64_t time = 1700000000;  // Tuesday, 14 November 2023, 22:13:20 UTC
  EXPECT_EQ(Date("%t", time), "Tue 14 Nov 2023 22:13:20");
  EXPECT_EQ(Date("on %D!", time), "on 14 Nov 2023!");
  EXPECT_EQ(Date("%c", time), "14 Nov 2023 22:13");
  EXPECT_EQ(LDBformat("%d: #2%D").BindInt(1).BindDate(time).GetString(), "1: 14 Nov 2023");
  EXPECT_EQ(Date("%t", 0), "Thu 1 Jan 1970 00:00:00");
  // Any other letter, or anything between '%' and the letter, shows the low 32 bits.
  EXPECT_EQ(Date("%x", (int64_t(1) << 33) + 5), "time_value<5>");
  EXPECT_EQ(Date("%5t", time), "time_value<1700000000>");
  // The year of this time does not fit the int that struct tm holds, so the conversion fails.
  EXPECT_EQ(Date("%t", std::numeric_limits<int64_t>::max()), "<Illegal date>");
}

}  // namespace
