/*
 * Formats text into a fixed buffer in two passes over the format string. The first pass records a
 * type for each argument index, after which FetchArguments drains the va_list in index order. The
 * second pass copies literal text and renders placeholders from the stored values. Both passes
 * share ParsePlaceholder, so they agree on where a placeholder ends, and output goes through a
 * Writer_s that drops what does not fit.
 */
#include "CoreString/FormatIndexed.h"

#include <cmath>
#include <cstring>

namespace {

// Ten digits plus 26 letters, the exact range of IndexOf, so a valid index fits the argument
// arrays.
constexpr int kMaxArgs = 36;
// Limits padding of numbers only; WritePadded does not apply it to text.
constexpr int kIntegerWidthCap = 256;
constexpr int kWidthLimit = 1 << 24;  // keeps width arithmetic far from overflow

// Put stops one byte short of the capacity, so m_nPos is a valid place for the final NUL.
struct Writer_s {
  char* m_pBuffer;
  size_t m_nCapacity;
  size_t m_nPos;
  void Put(char c) {
    if (m_nPos + 1 < m_nCapacity) m_pBuffer[m_nPos++] = c;
  }
  void Put(const char* p, size_t n) {
    for (size_t i = 0; i < n && !Full(); ++i) Put(p[i]);
  }
  void Repeat(char c, int n) {
    for (int i = 0; i < n && !Full(); ++i) Put(c);
  }
  bool Full() const { return m_nPos + 1 >= m_nCapacity; }
};

struct Placeholder_s {
  int m_nIndex;  // -1: no valid index character
  char m_Type;   // 0: none
  bool m_bRight;
  bool m_bZero;
  int m_nWidth;
  int m_nPrecision;
};

int IndexOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// p points at the "{" of a placeholder (not "{{"). Returns the byte after its
// "}", or null when the format ends inside it.
const char* ParsePlaceholder(const char* p, Placeholder_s& out) {
  out = {-1, 0, false, false, 0, 5};
  if (p[1] == '\0') return nullptr;
  out.m_nIndex = IndexOf(p[1]);
  const char* q = p + 2;
  bool inPrecision = false;
  char last = 0;
  for (; *q != '}'; ++q) {
    char c = *q;
    if (c == '\0') return nullptr;
    if (c == 'R') {
      out.m_bRight = true;
    } else if (c == 'Z') {
      out.m_bZero = true;
    } else if (c == '.') {
      inPrecision = true;
      out.m_nPrecision = 0;
    } else if (c >= '0' && c <= '9') {
      int& v = inPrecision ? out.m_nPrecision : out.m_nWidth;
      // The test comes before the multiplication, so the largest result is 16777215 * 10 + 9 =
      // 167772159, which fits an int.
      if (v < kWidthLimit) v = v * 10 + (c - '0');
    }
    last = c;
  }
  // The type is whatever character stood last before the closing brace. "{0R8d}" sets right
  // alignment, width 8 and type d.
  out.m_Type = last;
  return q + 1;
}

// Sign, digits and padding of an integer.
void WriteInteger(Writer_s& w, uint64_t magnitude, bool negative, unsigned base, int width, bool right, bool zero) {
  static const char kDigits[] = "0123456789ABCDEF";
  char digits[1024];
  int n = 0;
  // The loop body runs at least once, so zero still prints one digit. Digits come out lowest first
  // and are written in reverse below.
  do {
    digits[n++] = kDigits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0 && n < static_cast<int>(sizeof digits));
  if (width > kIntegerWidthCap) width = kIntegerWidthCap;
  int signLength = negative ? 1 : 0;
  if (zero) {
    if (negative) w.Put('-');
    // Zero padding leaves the sign out of the width, unlike space padding: -5 at width 3 gives
    // "-005" here but " -5" when right-aligned.
    w.Repeat('0', width - n);
  } else if (right) {
    w.Repeat(' ', width - n - signLength);
    if (negative) w.Put('-');
  } else if (negative) {
    w.Put('-');
  }
  for (int i = n - 1; i >= 0; --i) w.Put(digits[i]);
  if (!zero && !right) w.Repeat(' ', width - n - signLength);
}

void WritePadded(Writer_s& w, const char* text, size_t length, int width, bool right) {
  // The length is capped before the cast to int. Text longer than the width makes pad negative,
  // and Repeat then writes nothing.
  int pad = width - static_cast<int>(length > static_cast<size_t>(kWidthLimit) ? kWidthLimit : length);
  if (right) w.Repeat(' ', pad);
  w.Put(text, length);
  if (!right) w.Repeat(' ', pad);
}

// The double's integer part as a 32-bit integer; out-of-range values saturate.
int32_t TruncateToInt32(double v) {
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases are
  // settled before the cast.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint64_t Magnitude(int64_t v) {
  // Negating in unsigned arithmetic also handles the smallest int64_t, whose magnitude has no
  // signed form.
  return v < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

void WriteDouble(Writer_s& w, double value, const Placeholder_s& ph) {
  int n = ph.m_nPrecision;
  if (n <= 0) {
    // Precision 0 rounds to a whole number but still prints one decimal, so 2.5 becomes "3.0".
    int32_t rounded = TruncateToInt32(std::round(value));
    WriteInteger(w, Magnitude(rounded), rounded < 0, 10, ph.m_nWidth, ph.m_bRight, ph.m_bZero);
    w.Put(".0", 2);
    return;
  }
  // Half a unit of the last digit is added away from zero, so cutting off the rest rounds. With
  // precision 2, 2.346 becomes 2.351 and prints "2.35".
  double half = 0.5 / std::pow(10.0, n);
  double rounded = value < 0 ? value - half : value + half;
  int32_t integer = TruncateToInt32(rounded);
  // The sign comes from the double, because the integer part of -0.5 is 0 and would lose it.
  WriteInteger(w, Magnitude(integer), rounded < 0, 10, ph.m_nWidth, ph.m_bRight, ph.m_bZero);
  w.Put('.');
  double absolute = std::fabs(rounded);
  double fraction = absolute - std::floor(absolute);
  // For an infinite value the subtraction above gives NaN, which must not reach the integer cast
  // below.
  if (!std::isfinite(fraction)) fraction = 0;
  int remaining = n;
  while (remaining > 0 && !w.Full()) {
    // Digits are produced in groups of up to nine, which fit text and the integer arithmetic.
    // Precision 12 takes a group of nine and then one of three.
    int group = remaining >= 9 ? 9 : remaining;
    double scale = std::pow(10.0, group);
    double scaled = fraction * scale;
    uint64_t digits = static_cast<uint64_t>(scaled);
    uint64_t top = static_cast<uint64_t>(scale) - 1;
    // Guards against the multiplication rounding up to the full scale, which would need one digit
    // more than the group has.
    if (digits > top) digits = top;
    char text[16];
    for (int i = group - 1; i >= 0; --i) {
      text[i] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    w.Put(text, static_cast<size_t>(group));
    fraction = scaled - std::floor(scaled);
    remaining -= group;
  }
}

// The arguments by index, each read in the type its placeholders name.
struct Arguments_s {
  char m_aTypes[kMaxArgs] = {};
  int m_nCount = 0;
  int64_t m_aIntegers[kMaxArgs] = {};
  double m_aDoubles[kMaxArgs] = {};
  const void* m_apPointers[kMaxArgs] = {};
};

// First pass: the type of every index and the number of arguments.
void ScanArgumentTypes(const char* f, Arguments_s& a) {
  for (const char* p = f; *p;) {
    if (*p != '{') {
      ++p;
      continue;
    }
    if (p[1] == '{') {
      p += 2;
      continue;
    }
    Placeholder_s ph;
    const char* next = ParsePlaceholder(p, ph);
    if (next == nullptr) break;  // cut off: takes no argument
    if (ph.m_nIndex >= 0) {
      // If an index appears more than once, the last type wins, and WritePlaceholder uses it for
      // every occurrence.
      a.m_aTypes[ph.m_nIndex] = ph.m_Type;
      // The count follows the highest index, so unused indices below it still consume an argument,
      // read as an int.
      if (ph.m_nIndex + 1 > a.m_nCount) a.m_nCount = ph.m_nIndex + 1;
    }
    p = next;
  }
}

// The arguments in index order.
void FetchArguments(va_list args, Arguments_s& a) {
  for (int i = 0; i < a.m_nCount; ++i) {
    // A va_list can only be read in sequence and with the type that was passed, so a wrong type
    // here would also spoil the arguments after it.
    switch (a.m_aTypes[i]) {
      case 'f':
        a.m_aDoubles[i] = va_arg(args, double);
        a.m_aIntegers[i] = TruncateToInt32(a.m_aDoubles[i]);
        break;
      case 's':
      case 'p':
        a.m_apPointers[i] = va_arg(args, const void*);
        break;
      default:
        a.m_aIntegers[i] = va_arg(args, int32_t);
        break;
    }
  }
}

// The text of one placeholder with a valid index.
void WritePlaceholder(Writer_s& w, const Placeholder_s& ph, const Arguments_s& a) {
  const int i = ph.m_nIndex;
  const int64_t v = a.m_aIntegers[i];
  switch (a.m_aTypes[i]) {
    case 's': {
      const char* text = static_cast<const char*>(a.m_apPointers[i]);
      if (text == nullptr) text = "";
      WritePadded(w, text, strlen(text), ph.m_nWidth, ph.m_bRight);
      break;
    }
    case 'c': {
      char byte = static_cast<char>(v & 0xFF);
      WritePadded(w, &byte, 1, ph.m_nWidth, ph.m_bRight);
      break;
    }
    case 'd':
    case 'l':
      WriteInteger(w, Magnitude(v), v < 0, 10, ph.m_nWidth, ph.m_bRight, ph.m_bZero);
      break;
    case 'u':
      // The stored value was sign-extended from 32 bits, so -1 prints as 18446744073709551615
      // here, while x masks it to FFFFFFFF.
      WriteInteger(w, static_cast<uint64_t>(v), false, 10, ph.m_nWidth, ph.m_bRight, ph.m_bZero);
      break;
    case 'x':
      WriteInteger(w, static_cast<uint64_t>(v) & 0xFFFFFFFFu, false, 16, ph.m_nWidth, ph.m_bRight, ph.m_bZero);
      break;
    case 'b':
      WriteInteger(w, static_cast<uint64_t>(v), false, 2, ph.m_nWidth, ph.m_bRight, ph.m_bZero);
      break;
    case 'p':
      WriteInteger(w, reinterpret_cast<uintptr_t>(a.m_apPointers[i]), false, 16, 2 * static_cast<int>(sizeof(void*)),
                   true, true);
      break;
    case 'f':
      WriteDouble(w, a.m_aDoubles[i], ph);
      break;
    // An unknown type prints nothing, although its argument was fetched.
    default:
      break;
  }
}

}  // namespace

int32_t FormatIndexedV(char* buffer, size_t capacity, const char* format, va_list args) {
  if (buffer == nullptr || capacity == 0) return 0;
  if (format == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  Writer_s w{buffer, capacity, 0};
  const char* f = format;
  if (strncmp(f, "{+}", 3) == 0) {
    w.m_nPos = strnlen(buffer, capacity);
    // Without a NUL in the buffer, strnlen returns the capacity. Stepping back one keeps the
    // terminator inside.
    if (w.m_nPos >= capacity) w.m_nPos = capacity - 1;
    f += 3;
  }

  Arguments_s arguments;
  // All arguments are fetched before any output, since the format may name index 1 ahead of index
  // 0.
  ScanArgumentTypes(f, arguments);
  FetchArguments(args, arguments);

  // Second pass: the output.
  for (const char* p = f; *p;) {
    if (*p != '{') {
      w.Put(*p++);
      continue;
    }
    if (p[1] == '{') {
      w.Put('{');
      p += 2;
      continue;
    }
    Placeholder_s ph;
    const char* next = ParsePlaceholder(p, ph);
    if (next == nullptr) {
      // ScanArgumentTypes stopped at this same placeholder, so no argument was read for it.
      buffer[w.m_nPos] = '\0';
      return w.m_nPos > 0 ? static_cast<int32_t>(w.m_nPos) - 1 : 0;
    }
    p = next;
    if (ph.m_nIndex >= 0) WritePlaceholder(w, ph, arguments);
  }
  buffer[w.m_nPos] = '\0';
  return static_cast<int32_t>(w.m_nPos);
}

int32_t FormatIndexed(char* buffer, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t n = FormatIndexedV(buffer, capacity, format, args);
  va_end(args);
  return n;
}
