/*
 * Builds texts from printf formats, from integers in the user's number style, and as Roman
 * numerals. The printf-style methods end in FormatV, which writes to a separate buffer and
 * replaces the string's text only when the output fits. Locale numbers start as plain digits, get
 * their style from a replaceable reader, are grouped from the right and then receive their
 * negative sign. That reader is the one piece of shared state; it is held in an atomic, so it can
 * be exchanged while other threads format.
 */
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreString/LocaleNumberFormat.h"
#include "CoreString/String.h"

namespace {
// Site names of this file's assertions, the same on every build.
constexpr const char* k_SrcString = "CoreString\\String";
}  // namespace

// ---- printf-style formatting -------------------------------------------------

String& String::FormatV(const char* pzFormat, va_list args) {
  vkCheckAt(pzFormat != nullptr, "( pzFormat != NULL )", k_SrcString, 494);
  if (pzFormat == nullptr) return *this;
  char stackBuffer[4096];
  // vsnprintf uses up the list it is given, so both attempts work on their own copy and args stays
  // usable for the second.
  va_list first;
  va_copy(first, args);
  int n = vsnprintf(stackBuffer, sizeof stackBuffer, pzFormat, first);
  va_end(first);
  // vsnprintf returns the length without the terminator, so 4095 characters still fit and 4096 go
  // to the heap. Since the text is assigned only afterwards, an argument may point into this very
  // string.
  if (n >= 0 && n < static_cast<int>(sizeof stackBuffer)) {
    m_Str.assign(stackBuffer);
    return *this;
  }
  // One retry on the heap; longer output leaves the text as it was.
  const size_t kRetrySize = 8192;
  std::unique_ptr<char[]> heapBuffer(new char[kRetrySize]);
  va_list second;
  va_copy(second, args);
  n = vsnprintf(heapBuffer.get(), kRetrySize, pzFormat, second);
  va_end(second);
  if (n >= 0 && n < static_cast<int>(kRetrySize)) m_Str.assign(heapBuffer.get());
  return *this;
}

String& String::Format(const char* pzFormat, ...) {
  vkCheckAt(pzFormat != nullptr, "( pzFormat != NULL )", k_SrcString, 556);
  if (pzFormat == nullptr) return *this;
  va_list args;
  va_start(args, pzFormat);
  FormatV(pzFormat, args);
  va_end(args);
  return *this;
}

String& String::AppendFormatV(const char* pzFormat, va_list args) {
  vkCheckAt(pzFormat != nullptr, "( pzFormat != NULL )", k_SrcString, 588);
  if (pzFormat == nullptr) return *this;
  // The part is formatted on its own, so output that is too long for FormatV appends nothing and
  // keeps the existing text.
  String part;
  part.FormatV(pzFormat, args);
  m_Str += part.m_Str;
  return *this;
}

String& String::AppendFormat(const char* pzFormat, ...) {
  va_list args;
  va_start(args, pzFormat);
  AppendFormatV(pzFormat, args);
  va_end(args);
  return *this;
}

String String::Formatted(const char* pzFormat, ...) {
  String result;
  vkCheckAt(pzFormat != nullptr, "( pzFormat != NULL )", k_SrcString, 603);
  if (pzFormat == nullptr) return result;
  va_list args;
  va_start(args, pzFormat);
  result.FormatV(pzFormat, args);
  va_end(args);
  return result;
}

// ---- Locale number texts --------------------------------------------------------

namespace {

std::atomic<LocaleNumberFormatReader_t> g_NumberFormatReader{&ReadUserLocaleNumberFormat};

// Inserts the separator between groups of digits. The group sizes are the
// decimal digits of `grouping`, the last one repeating; 0 is no grouping.
std::string GroupDigits(const std::string& digits, uint32_t grouping, const std::string& separator) {
  // Sizes are listed from the rightmost group on. A grouping of 32 gives 3 and 2, so "1234567" is
  // cut into 567, 34 and 12 and joined as "12,34,567" with a comma.
  std::vector<size_t> sizes;
  for (uint32_t g = grouping; g != 0; g /= 10) sizes.insert(sizes.begin(), g % 10);
  if (sizes.empty()) return digits;
  std::vector<std::string> parts;
  size_t remaining = digits.size();
  for (size_t group = 0; remaining > 0; ++group) {
    size_t size = sizes[std::min(group, sizes.size() - 1)];
    size_t take = size == 0 ? remaining : std::min(remaining, size);
    parts.push_back(digits.substr(remaining - take, take));
    remaining -= take;
  }
  std::string out;
  // The parts were collected from right to left, so they are joined backwards.
  for (size_t i = parts.size(); i-- > 0;) {
    out += parts[i];
    if (i > 0) out += separator;
  }
  return out;
}

}  // namespace

// Returns the reader that was active before, so a caller can put it back later. Null selects
// ReadUserLocaleNumberFormat again.
LocaleNumberFormatReader_t SetLocaleNumberFormatReader(LocaleNumberFormatReader_t reader) {
  return g_NumberFormatReader.exchange(reader ? reader : &ReadUserLocaleNumberFormat);
}

bool ReadUserLocaleNumberFormat(LocaleNumberFormat_t& out) {
  // The empty name takes the locale from the environment. A separate locale object leaves the
  // locale of the process unchanged.
  locale_t l = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (l == static_cast<locale_t>(nullptr)) return false;
  out.m_DecimalSeparator = nl_langinfo_l(RADIXCHAR, l);
  out.m_ThousandSeparator = nl_langinfo_l(THOUSEP, l);
  const char* grouping = nl_langinfo_l(GROUPING, l);
  // glibc lists group sizes with the last repeating unless it is CHAR_MAX.
  std::string text;
  bool repeat = true;
  for (const char* g = grouping; g && *g; ++g) {
    if (*g == CHAR_MAX || *g < 0) {
      repeat = false;
      break;
    }
    if (!text.empty()) text += ';';
    text += std::to_string(static_cast<int>(*g));
  }
  // No groups at all become "0", which FormatLocaleNumber reads as no grouping. A repeating group
  // of 3 becomes "3;0".
  if (text.empty())
    text = "0";
  else if (repeat)
    text += ";0";
  out.m_Grouping = text;
  out.m_NegativeOrder = "1";
  // The locale is freed last, because the texts from nl_langinfo_l must not be used after that.
  freelocale(l);
  return true;
}

String String::FormatLocaleNumber(int32_t value) {
  String plain;
  plain.Format("%d", value);
  LocaleNumberFormat_t format;
  LocaleNumberFormatReader_t reader = g_NumberFormatReader.load();
  if (reader == nullptr || !reader(format)) return plain;
  // Grouping number: the digits of the grouping text up to its first 0.
  uint32_t grouping = 0;
  for (char c : format.m_Grouping) {
    if (c < '0' || c > '9') continue;
    if (c == '0') break;
    grouping = grouping * 10 + static_cast<uint32_t>(c - '0');
  }
  char* rest = nullptr;
  long order = strtol(format.m_NegativeOrder.c_str(), &rest, 10);
  if (rest == format.m_NegativeOrder.c_str()) return plain;
  // Not a valid order (an overflow gives LONG_MIN or LONG_MAX): the formatter refuses it.
  if (order < 0 || order > 4) return plain;

  bool negative = value < 0;
  // The sign is cut from the text instead of negating the value, since the smallest int32_t has no
  // positive counterpart. With groups of 3, commas and order 1, -1234567 becomes "-1,234,567".
  std::string digits = negative ? plain.GetStdString().substr(1) : plain.GetStdString();
  std::string grouped = GroupDigits(digits, grouping, format.m_ThousandSeparator);
  if (!negative) return String(grouped);
  static const char* const kOrders[] = {"(%s)", "-%s", "- %s", "%s-", "%s -"};
  return String::Formatted(kOrders[order], grouped.c_str());
}

// ---- Roman numerals -------------------------------------------------------------------

String FormatRomanNumeral(int32_t value) {
  // The pairs go from large to small and include the subtractive forms, so 4 reaches IV before I.
  // 1994 takes M, CM, XC and IV and gives "MCMXCIV". Zero and negative values give an empty text,
  // and from 4000 on M simply repeats.
  static const struct {
    const char* letters;
    int32_t number;
  } kPairs[] = {{"M", 1000}, {"CM", 900}, {"D", 500}, {"CD", 400}, {"C", 100}, {"XC", 90}, {"L", 50},
                {"XL", 40},  {"X", 10},   {"IX", 9},  {"V", 5},    {"IV", 4},  {"I", 1}};
  String result;
  for (const auto& pair : kPairs) {
    if (value <= 0) break;
    while (value >= pair.number) {
      result += pair.letters;
      value -= pair.number;
    }
  }
  return result;
}
