/*
 * Finds, decodes and compares characters in a bounded byte range, where a character may also be an
 * HTML reference such as "&lt;". CompareNoCase walks two ranges in step, decoding with DecodeAt
 * and folding each code point through FoldUpper to the locale-based mapping. CharStart works
 * backwards from an arbitrary byte. The one shared state is the case locale, created on first use.
 */
#include "CoreString/CharView.h"

#include <locale.h>
#include <wctype.h>

#include "CoreString/String.h"

namespace charview_n {

namespace {
locale_t CaseLocale() {
  static const locale_t s_Locale = [] {
    // An unknown locale name gives null, so a second spelling is tried. If both fail, the mappings
    // below fall back to the process locale.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return s_Locale;
}
}  // namespace

uint16_t ToUpper16(uint16_t value) {
  locale_t l = CaseLocale();
  wint_t r = l != static_cast<locale_t>(nullptr) ? towupper_l(value, l) : towupper(value);
  return static_cast<uint16_t>(r);
}

uint16_t ToLower16(uint16_t value) {
  locale_t l = CaseLocale();
  wint_t r = l != static_cast<locale_t>(nullptr) ? towlower_l(value, l) : towlower(value);
  return static_cast<uint16_t>(r);
}

uint32_t FoldUpper(uint32_t cp) { return cp > 0xFFFF ? cp : ToUpper16(static_cast<uint16_t>(cp)); }

uint32_t DecodeAt(const char* base, int32_t length, int32_t pos, int32_t* outLength, bool raw) {
  int32_t dummy;
  int32_t& len = outLength ? *outLength : dummy;
  if (base == nullptr || pos < 0 || pos >= length) {
    // Length 1 keeps a caller that adds it to its position moving.
    len = 1;
    return 0;
  }
  const char* p = base + pos;
  const char* end = base + length;
  if (!raw) {
    int32_t refLength = 0;
    uint32_t cp = ParseHTMLEntity(p, end, &refLength);
    if (cp != 0) {
      len = refLength;
      return cp;
    }
  }
  len = GetUTF8SequenceLength(static_cast<uint8_t>(*p));
  return DecodeUTF8Char(p, end);
}

int32_t CharStart(const char* base, int32_t length, int32_t pos, bool raw) {
  if (pos <= 0 || base == nullptr) return 0;
  auto at = [&](int32_t i) -> uint8_t { return i < length ? static_cast<uint8_t>(base[i]) : 0; };
  const char* end = base + length;
  int32_t dummy;
  if (!raw) {
    if (at(pos) == '&') {
      if (ParseHTMLEntity(base + pos, end, &dummy) != 0) return pos;
    } else {
      // The scan back covers the longest name plus "&" and ";".
      int32_t low = pos - GetMaxHTMLEntityNameLength() - 2;
      if (low < 0) low = 0;
      for (int32_t i = pos - 1; i >= low; --i) {
        uint8_t c = at(i);
        // An earlier ";" closes any reference that began before it, so pos lies outside it.
        if (c == ';') break;
        if (c == '&' && ParseHTMLEntity(base + i, end, &dummy) != 0) return i;
      }
    }
  }
  int32_t i = pos;
  while (i > 0 && at(i) >= 0x80 && at(i) <= 0xBF) --i;
  return i;
}

int32_t CompareNoCase(const char* a, int32_t aLength, const char* b, int32_t bLength, int32_t limit) {
  int32_t p = 0;
  int32_t q = 0;
  while (limit == -1 || p < limit) {
    int32_t lenA = 1;
    int32_t lenB = 1;
    uint32_t ua = FoldUpper(DecodeAt(a, aLength, p, &lenA, false));
    uint32_t ub = FoldUpper(DecodeAt(b, bLength, q, &lenB, false));
    q += lenB;
    // Two zeros mean both ranges ended together, and the subtraction below then yields 0.
    if (ua == ub && ua != 0) {
      p += lenA;
      continue;
    }
    return static_cast<int32_t>(ua) - static_cast<int32_t>(ub);
  }
  return 0;
}

}  // namespace charview_n
