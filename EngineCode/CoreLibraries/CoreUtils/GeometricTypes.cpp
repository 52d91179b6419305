/*
 * Converts the small geometric records between their float and integer forms, does the vector
 * arithmetic in SSE registers, and writes and reads the records as typed text. Float to integer
 * conversions go through the clamping truncation functions, because a plain cast of NaN or an
 * out-of-range value is undefined in C++. The text readers scan into locals and assign at the end,
 * except the Point reader, which resets its output as soon as the prefix matches and then takes
 * its two words by hand so that they may be symbolic.
 */
#include "CoreUtils/GeometricTypes.h"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CoreDebug/DebugPrint.h"

int32_t TruncateToInt32(double dValue) {
  if (std::isnan(dValue)) return 0;
  if (dValue <= -2147483648.0) return INT32_MIN;
  if (dValue >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(dValue);
}

int64_t TruncateToInt64(double dValue) {
  if (std::isnan(dValue)) return 0;
  if (dValue <= -9223372036854775808.0) return INT64_MIN;
  // The bound is 2 to the power 63, because INT64_MAX itself has no exact double. Every double
  // below it fits the cast that follows.
  if (dValue >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(dValue);
}

Point::Point(const IPoint& cPoint) : x(static_cast<float>(cPoint.x)), y(static_cast<float>(cPoint.y)) {}

IPoint::IPoint(const Point& cPoint) : x(TruncateToInt32(cPoint.x)), y(TruncateToInt32(cPoint.y)) {}

Rect::Rect(const IRect& cRect)
    : left(static_cast<float>(cRect.left)),
      top(static_cast<float>(cRect.top)),
      right(static_cast<float>(cRect.right)),
      bottom(static_cast<float>(cRect.bottom)) {}

IRect::IRect(const Rect& cRect)
    : left(TruncateToInt32(cRect.left)),
      top(TruncateToInt32(cRect.top)),
      right(TruncateToInt32(cRect.right)),
      bottom(TruncateToInt32(cRect.bottom)) {}

namespace {

// Sign bit of every lane, shared by the negations.
alignas(16) const uint32_t k_aSignMask[4] = {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u};

// _mm_set_ps takes the highest lane first, so x ends up in lane 0, where FromLanes expects it.
inline __m128 ToLanes(const Vector3& v) { return _mm_set_ps(0.0f, v.z, v.y, v.x); }

// _mm_store_ps needs the 16-byte alignment of the array. The fourth lane is dropped.
inline Vector3 FromLanes(__m128 lanes) {
  alignas(16) float a[4];
  _mm_store_ps(a, lanes);
  return Vector3(a[0], a[1], a[2]);
}

}  // namespace

Vector3 Vector3::operator+(const Vector3& o) const { return FromLanes(_mm_add_ps(ToLanes(*this), ToLanes(o))); }

Vector3 Vector3::operator-(const Vector3& o) const { return FromLanes(_mm_sub_ps(ToLanes(*this), ToLanes(o))); }

// Flips the sign bits instead of subtracting from zero, so 0.0 becomes -0.0. The aligned load
// relies on the alignas of k_aSignMask.
Vector3 Vector3::operator-() const {
  return FromLanes(_mm_xor_ps(ToLanes(*this), _mm_load_ps(reinterpret_cast<const float*>(k_aSignMask))));
}

// The compare sets one mask bit per equal lane: (1,2,3) against (1,2,4) leaves 3 after masking,
// not 7, and so is unequal.
bool Vector3::operator==(const Vector3& o) const {
  // Only the x, y and z lanes count.
  return (_mm_movemask_ps(_mm_cmpeq_ps(ToLanes(*this), ToLanes(o))) & 0x7) == 0x7;
}

const Identity& Identity::zero() {
  static const Identity s_Zero;
  return s_Zero;
}

float ReadCoordinateWord(const char* pzWord) {
  if (pzWord == nullptr) return 0.0f;
  // Only the first nine characters are compared, so a longer word with this beginning gives the
  // same value.
  if (std::strncmp(pzWord, "COORD_MAX", 9) == 0) return 160000.0f;
  float fValue = 0.0f;
  if (std::sscanf(pzWord, "%f", &fValue) != 1) return 0.0f;
  return fValue;
}

namespace {

constexpr size_t k_nMaxCoordinateWord = 30;

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool EndsWord(char c) { return c == ',' || c == ' ' || c == '\t' || c == ')'; }

// Takes one coordinate word at *ppz into acWord; false when no ended word of at
// most 30 characters stands there.
bool TakeCoordinateWord(const char** ppz, char (&acWord)[k_nMaxCoordinateWord + 1]) {
  const char* p = *ppz;
  while (IsBlank(*p)) ++p;
  size_t n = 0;
  while (p[n] != '\0' && !EndsWord(p[n])) {
    // Reached at the 31st character; acWord has room for 30 and the NUL.
    if (n == k_nMaxCoordinateWord) return false;
    ++n;
  }
  // An empty word and one that runs into the end of the text are both refused. On success *ppz is
  // left on the ending character, which the Point reader inspects for its comma.
  if (n == 0 || p[n] == '\0') return false;
  std::memcpy(acWord, p, n);
  acWord[n] = '\0';
  *ppz = p + n;
  return true;
}

}  // namespace

std::string ToTypedText(const Point& v) { return FormatStdString("Point(%f,%f)", v.x, v.y); }
std::string ToTypedText(const IPoint& v) { return FormatStdString("IPoint(%d,%d)", v.x, v.y); }
std::string ToTypedText(const Rect& v) {
  return FormatStdString("Rect(%f,%f,%f,%f)", v.left, v.top, v.right, v.bottom);
}
std::string ToTypedText(const IRect& v) {
  return FormatStdString("IRect(%d,%d,%d,%d)", v.left, v.top, v.right, v.bottom);
}
std::string ToTypedText(const Vector3& v) { return FormatStdString("Vector3(%f,%f,%f)", v.x, v.y, v.z); }
std::string ToTypedText(const Identity& v) { return FormatStdString("Identity(%u,%u)", v.m_nType, v.m_nInstance); }

// "Point(COORD_MAX, 5)" gives (160000, 5): the first word ends at the comma, the blank is skipped
// and the second word ends at the parenthesis. "Point(1,2" has an unended second word and gives
// (0, 0), still with true.
bool FromTypedText(const char* pzText, Point* pcValue) {
  if (pzText == nullptr || std::strncmp(pzText, "Point(", 6) != 0) return false;
  *pcValue = Point();
  const char* p = pzText + 6;
  char acFirst[k_nMaxCoordinateWord + 1];
  char acSecond[k_nMaxCoordinateWord + 1];
  if (!TakeCoordinateWord(&p, acFirst)) return true;
  while (IsBlank(*p)) ++p;
  if (*p != ',') return true;
  ++p;
  if (!TakeCoordinateWord(&p, acSecond)) return true;
  *pcValue = Point(ReadCoordinateWord(acFirst), ReadCoordinateWord(acSecond));
  return true;
}

bool FromTypedText(const char* pzText, IPoint* pcValue) {
  IPoint v;
  // sscanf returns how many numbers it converted, so the test covers the prefix, the comma and
  // both numbers. The other sscanf readers work the same way.
  if (pzText == nullptr || std::sscanf(pzText, "IPoint(%d,%d)", &v.x, &v.y) != 2) return false;
  *pcValue = v;
  return true;
}

bool FromTypedText(const char* pzText, Rect* pcValue) {
  Rect v;
  if (pzText == nullptr || std::sscanf(pzText, "Rect(%f,%f,%f,%f)", &v.left, &v.top, &v.right, &v.bottom) != 4)
    return false;
  *pcValue = v;
  return true;
}

bool FromTypedText(const char* pzText, IRect* pcValue) {
  IRect v;
  if (pzText == nullptr || std::sscanf(pzText, "IRect(%d,%d,%d,%d)", &v.left, &v.top, &v.right, &v.bottom) != 4)
    return false;
  *pcValue = v;
  return true;
}

bool FromTypedText(const char* pzText, Vector3* pcValue) {
  Vector3 v;
  if (pzText == nullptr || std::sscanf(pzText, "Vector3(%f,%f,%f)", &v.x, &v.y, &v.z) != 3) return false;
  *pcValue = v;
  return true;
}

bool FromTypedText(const char* pzText, Identity* pcValue) {
  Identity v;
  if (pzText == nullptr || std::sscanf(pzText, "Identity(%u,%u)", &v.m_nType, &v.m_nInstance) != 2) return false;
  *pcValue = v;
  return true;
}
