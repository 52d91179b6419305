#pragma once
// Small value records carried by Variant and Message: points, rectangles,
// 3-vectors and identities. Plain records: copied by value, no heap storage,
// no virtual functions. Conversions from float to integer truncate toward zero.

#include <cstdint>
#include <string>

struct IPoint;
struct IRect;

// Float to integer, truncated toward zero; NaN gives 0 and values outside the
// integer's range give its nearest limit.
int32_t TruncateToInt32(double dValue);
int64_t TruncateToInt64(double dValue);

struct Point {
  float x = 0.0f;
  float y = 0.0f;

  Point() = default;
  Point(float fX, float fY) : x(fX), y(fY) {}
  explicit Point(const IPoint& cPoint);

  bool operator==(const Point& o) const { return x == o.x && y == o.y; }
  bool operator!=(const Point& o) const { return !(*this == o); }
};

struct IPoint {
  int32_t x = 0;
  int32_t y = 0;

  IPoint() = default;
  IPoint(int32_t nX, int32_t nY) : x(nX), y(nY) {}
  explicit IPoint(const Point& cPoint);

  bool operator==(const IPoint& o) const { return x == o.x && y == o.y; }
  bool operator!=(const IPoint& o) const { return !(*this == o); }
};

// A default rectangle is the empty rectangle (999999, 999999, -999999, -999999).
struct Rect {
  float left = 999999.0f;
  float top = 999999.0f;
  float right = -999999.0f;
  float bottom = -999999.0f;

  Rect() = default;
  Rect(float fLeft, float fTop, float fRight, float fBottom) : left(fLeft), top(fTop), right(fRight), bottom(fBottom) {}
  Rect(const Point& cTopLeft, const Point& cBottomRight)
      : left(cTopLeft.x), top(cTopLeft.y), right(cBottomRight.x), bottom(cBottomRight.y) {}
  explicit Rect(const IRect& cRect);

  bool operator==(const Rect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
  bool operator!=(const Rect& o) const { return !(*this == o); }
};

// A default rectangle is the empty rectangle (999999, 999999, -999999, -999999).
struct IRect {
  int32_t left = 999999;
  int32_t top = 999999;
  int32_t right = -999999;
  int32_t bottom = -999999;

  IRect() = default;
  IRect(int32_t nLeft, int32_t nTop, int32_t nRight, int32_t nBottom)
      : left(nLeft), top(nTop), right(nRight), bottom(nBottom) {}
  IRect(const IPoint& cTopLeft, const IPoint& cBottomRight)
      : left(cTopLeft.x), top(cTopLeft.y), right(cBottomRight.x), bottom(cBottomRight.y) {}
  explicit IRect(const Rect& cRect);

  bool operator==(const IRect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
  bool operator!=(const IRect& o) const { return !(*this == o); }
};

// Arithmetic and equality run on a four-lane float vector (x, y, z, 0).
struct Vector3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  Vector3() = default;
  Vector3(float fX, float fY, float fZ) : x(fX), y(fY), z(fZ) {}
  static Vector3 zero() { return Vector3(); }

  Vector3 operator+(const Vector3& o) const;
  Vector3 operator-(const Vector3& o) const;
  Vector3 operator-() const;
  // x, y and z compared as floats: a NaN component makes a vector unequal to itself.
  bool operator==(const Vector3& o) const;
  bool operator!=(const Vector3& o) const { return !(*this == o); }
};

// Names an object by a type number and an instance number.
struct Identity {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;

  Identity() = default;
  Identity(uint32_t nType, uint32_t nInstance) : m_nType(nType), m_nInstance(nInstance) {}
  // The process-wide zero identity.
  static const Identity& zero();

  bool operator==(const Identity& o) const { return m_nType == o.m_nType && m_nInstance == o.m_nInstance; }
  bool operator!=(const Identity& o) const { return !(*this == o); }
};

static_assert(sizeof(Point) == 8 && sizeof(IPoint) == 8 && sizeof(Rect) == 16 && sizeof(IRect) == 16 &&
                  sizeof(Vector3) == 12 && sizeof(Identity) == 8,
              "geometric records keep their sizes");

// A coordinate word: a text beginning with "COORD_MAX" reads as 160000.0, any
// other text is scanned as a decimal float, and a text that does not scan is 0.0.
float ReadCoordinateWord(const char* pzWord);

// Typed text forms: "Point(%f,%f)", "IPoint(%d,%d)", "Rect(%f,%f,%f,%f)",
// "IRect(%d,%d,%d,%d)", "Vector3(%f,%f,%f)", "Identity(%u,%u)".
std::string ToTypedText(const Point& cValue);
std::string ToTypedText(const IPoint& cValue);
std::string ToTypedText(const Rect& cValue);
std::string ToTypedText(const IRect& cValue);
std::string ToTypedText(const Vector3& cValue);
std::string ToTypedText(const Identity& cValue);

// Readers of the typed text forms; each is true when the text has that form,
// and leaves the output unchanged otherwise. A text that begins with "Point("
// always has the point form: when its two coordinate words cannot be taken the
// point is (0, 0).
bool FromTypedText(const char* pzText, Point* pcValue);
bool FromTypedText(const char* pzText, IPoint* pcValue);
bool FromTypedText(const char* pzText, Rect* pcValue);
bool FromTypedText(const char* pzText, IRect* pcValue);
bool FromTypedText(const char* pzText, Vector3* pcValue);
bool FromTypedText(const char* pzText, Identity* pcValue);
