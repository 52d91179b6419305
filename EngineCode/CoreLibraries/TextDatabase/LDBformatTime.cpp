// Durations and dates in words: every unit and pattern is a localized text of the
// common category, weekday and month names come from the categories "Days" (150)
// and "Months" (151).
#include <boost/format.hpp>
#include <ctime>
#include <string>
#include <utility>

#include "TextDatabase/LDBformat.h"
#include "TextDatabase/ldbface.h"

namespace {

constexpr uint32_t k_nDaysCategory = 150;
constexpr uint32_t k_nMonthsCategory = 151;

// The localized text of `token`, formatted with one count.
String UnitText(const char* token, uint32_t count, bool asInt = false) {
  LDBformat format(LDB_n::GetTextByToken(LDB_c::k_nCommonCategory, token));
  if (asInt)
    format.BindInt(static_cast<int32_t>(count));
  else
    format.BindUInt(count);
  // GetString hands back a reference into the local formatter, so returning by value copies the
  // text out before that formatter is destroyed.
  return format.GetString();
}

// Dispatches on the style. A span of 0 seconds gives an empty text under e_TimeSpanTwoUnits and in
// the default branch, while the other styles still write a zero count.
String SpanText(const TimeSpan_t& span) {
  const uint32_t d = span.m_nDays, h = span.m_nHours, m = span.m_nMinutes, s = span.m_nSeconds;
  String text;
  switch (span.m_nStyle) {
    case e_TimeSpanRounded:
      // Whole hours left over push the day count up, smaller remainders do not: 1 day 5 h shows 2,
      // 1 day 40 min shows 1.
      if (d > 0) return UnitText("TimeFormatDays", h > 0 ? d + 1 : d);
      {
        LDBformat format(LDB_n::GetTextByToken(LDB_c::k_nCommonCategory, "TimeFormatHours"));
        // Argument 1 is the hour count, raised when minutes remain, and argument 2 is the hour
        // count plus one: 2 h 10 min binds 3 and 3, exactly 2 h binds 2 and 3.
        format.BindUInt(m > 0 ? h + 1 : h).BindUInt(h + 1);
        return format.GetString();
      }
    case e_TimeSpanClock: {
      boost::format format("%02d:%02d:%02d:%02d");
      // With the error bits cleared, boost.format reports nothing by exception. The widths are
      // minimums: 90061 seconds give "01:01:01:01", and 100 days would print three digits.
      format.exceptions(boost::io::no_error_bits);
      format % d % h % m % s;
      return String(format.str());
    }
    case e_TimeSpanCompact:
      // Days are folded into hours and seconds are dropped: 1 day 2 h 5 min becomes 26 hours and 5
      // minutes.
      if (d > 0 || h > 0) {
        text = UnitText("TimeFormatHoursShort", 24 * d + h);
        if (m > 0) text += " " + UnitText("TimeFormatMinutesShort", m);
        return text;
      }
      // Below one hour the seconds are written even when 0, so 120 seconds give 2 minutes and 0
      // seconds.
      if (m > 0) text = UnitText("TimeFormatMinutesShort", m);
      if (m > 0) text += " ";
      text += UnitText("TimeFormatSecondsShort", s);
      return text;
    case e_TimeSpanRoundedShort:
      // Any remainder adds one to the unit, without carrying into the next: 1 h 0 min 1 s gives 2
      // hours, 59 min 30 s gives 60 minutes.
      if (d > 0 || h > 0) return UnitText("TimeFormatHoursShort", 24 * d + h + (m > 0 || s > 0 ? 1 : 0), true);
      if (m > 0) return UnitText("TimeFormatMinutesShort", m + (s > 0 ? 1 : 0), true);
      return UnitText("TimeFormatSecondsShort", s);
    case e_TimeSpanTwoUnits: {
      static const char* const k_Tokens[] = {"TimeFormatDaysShort", "TimeFormatHoursShort", "TimeFormatMinutesShort",
                                             "TimeFormatSecondsShort"};
      const uint32_t units[] = {d, h, m, s};
      for (int i = 0; i < 4; ++i) {
        if (units[i] == 0) continue;
        text = UnitText(k_Tokens[i], units[i]);
        // The following unit is written even when it is 0, so 3600 seconds give 1 hour and 0
        // minutes. Seconds have no following unit, and the check keeps the index inside both
        // arrays.
        if (i < 3) text += " " + UnitText(k_Tokens[i + 1], units[i + 1]);
        return text;
      }
      return text;
    }
    default: {
      const bool shortTexts = span.m_nStyle == e_TimeSpanFullShort;
      static const char* const k_Long[] = {"TimeFormatDays", "TimeFormatHours", "TimeFormatMinutes",
                                           "TimeFormatSeconds"};
      static const char* const k_Short[] = {"TimeFormatDaysShort", "TimeFormatHoursShort", "TimeFormatMinutesShort",
                                            "TimeFormatSecondsShort"};
      // One space between the pieces, also next to a piece whose text is empty.
      const uint32_t units[] = {d, h, m, s};
      bool first = true;
      for (int i = 0; i < 4; ++i) {
        if (units[i] == 0) continue;
        if (!first) text += " ";
        text += UnitText(shortTexts ? k_Short[i] : k_Long[i], units[i]);
        first = false;
      }
      return text;
    }
  }
}

// The date text for one token's marker.
String DateText(const InplaceString& source, const std::tm& when, int64_t time) {
  const std::string marker(source.GetBuffer() ? source.GetBuffer() : "", static_cast<size_t>(source.GetLength()));
  const size_t percent = marker.find('%');
  // The letter must directly follow the first percent sign; flags or a width in between select no
  // date pattern.
  const char letter = percent != std::string::npos && percent + 1 < marker.size() ? marker[percent + 1] : '\0';
  const char* token = letter == 't'   ? "DatetimeFormat"
                      : letter == 'D' ? "DateFormat"
                      : letter == 'c' ? "CustomDatetimeFormat"
                                      : nullptr;
  // Narrowing keeps the low 32 bits: time 4294967301 shows as "time_value<5>".
  if (token == nullptr) return String::Formatted("time_value<%u>", static_cast<uint32_t>(time));
  const String month = LDB_n::GetRawText(k_nMonthsCategory, static_cast<uint32_t>(when.tm_mon));
  LDBformat format(LDB_n::GetTextByToken(LDB_c::k_nCommonCategory, token));
  if (letter == 't') format.BindString(LDB_n::GetRawText(k_nDaysCategory, static_cast<uint32_t>(when.tm_wday)));
  // The patterns rely on this argument order: weekday for 't' alone, then day, month name, year,
  // then hour and minute except for 'D', and last the second for 't'. tm_year counts from 1900, so
  // 124 binds 2024.
  format.BindInt(when.tm_mday).BindString(month).BindInt(when.tm_year + 1900);
  if (letter != 'D') format.BindInt(when.tm_hour).BindInt(when.tm_min);
  if (letter == 't') format.BindInt(when.tm_sec);
  return format.GetString();
}

}  // namespace

// Both bindings note their argument first: fetching the localized texts may format
// this very record (a text that names itself), which restarts its arguments.
LDBformat& LDBformat::BindTimeSpan(const TimeSpan_t& span) {
  const int32_t argument = m_NextArgument;
  bool needsText = false;
  // Localized texts are looked up just when a plain token will show them; choices need no duration
  // text.
  for (const Token& token : m_Tokens) needsText |= token.m_Index == argument && !token.m_IsChoice;
  const String text = needsText ? SpanText(span) : String();
  for (Token& token : m_Tokens) {
    if (token.m_Index != argument) continue;
    // A duration carries no flags, so the choice is made with selector 0, where no mask shares a
    // bit and the tie rule of ChooseAlternative decides.
    if (token.m_IsChoice)
      ChooseAlternative(token.m_Source, 0, token.m_Text);
    else
      token.m_Text = text;
  }
  m_NextArgument = argument + 1;
  return *this;
}

LDBformat& LDBformat::BindDate(int64_t time) {
  const int32_t argument = m_NextArgument;
  const time_t value = static_cast<time_t>(time);
  std::tm when{};
  // localtime_r returns null when the year does not fit into std::tm; `when` must then not be
  // used.
  const bool converted = localtime_r(&value, &when) != nullptr;
  // Texts are collected with their token index and stored after the last lookup, since a nested
  // fill of this same record could otherwise overwrite tokens already written.
  std::vector<std::pair<size_t, String>> texts;
  for (size_t i = 0; i < m_Tokens.size(); ++i) {
    const Token& token = m_Tokens[i];
    if (token.m_Index != argument || token.m_IsChoice) continue;
    texts.emplace_back(i, converted ? DateText(token.m_Source, when, time) : String("<Illegal date>"));
  }
  for (Token& token : m_Tokens)
    if (token.m_Index == argument && token.m_IsChoice) ChooseAlternative(token.m_Source, 0, token.m_Text);
  for (auto& [index, text] : texts) m_Tokens[index].m_Text = std::move(text);
  m_NextArgument = argument + 1;
  return *this;
}
