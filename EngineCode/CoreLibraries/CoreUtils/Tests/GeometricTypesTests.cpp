/*
 * Checks the geometric value types and the resource id: default values, conversions, comparison,
 * arithmetic and the typed text form, a type name followed by its values in parentheses.
 * ToTypedText writes that form and FromTypedText reads it, with points taking their coordinates as
 * words that may also be named constants. The tests share no state, and each builds the values it
 * compares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CoreUtils/GeometricTypes.h"
#include "CoreUtils/ResourceID.h"

// The default rectangles are inverted, with the first corner at 999999 and the second at -999999,
// so they differ from a rectangle of zeros. Comparing the addresses of two zero() calls shows that
// both refer to one object.
TEST(GeometricTypes, DefaultsAreZeroExceptTheEmptyRectangles) {
  EXPECT_EQ(Rect(), Rect(999999.0f, 999999.0f, -999999.0f, -999999.0f));
  EXPECT_EQ(IRect(), IRect(999999, 999999, -999999, -999999));
  EXPECT_EQ(Point(), Point(0.0f, 0.0f));
  EXPECT_EQ(IPoint(), IPoint(0, 0));
  EXPECT_EQ(Vector3(), Vector3(0.0f, 0.0f, 0.0f));
  EXPECT_EQ(Identity(), Identity(0, 0));
  EXPECT_EQ(&Identity::zero(), &Identity::zero());
  EXPECT_EQ(Identity::zero(), Identity());
}

// Rounding down would turn -1.7 into -2 instead of -1. A plain C++ cast of NaN or 1e20 to a 32-bit
// integer is undefined, so the conversion has to handle these itself: NaN gives 0 and 1e20 the
// largest int32_t.
TEST(GeometricTypes, FloatToIntegerConversionsTruncateTowardZero) {
  EXPECT_EQ(IPoint(Point(-1.7f, 2.9f)), IPoint(-1, 2));
  EXPECT_EQ(IRect(Rect(-1.7f, 2.9f, 3.99f, -0.5f)), IRect(-1, 2, 3, 0));
  EXPECT_EQ(Point(IPoint(-3, 4)), Point(-3.0f, 4.0f));
  EXPECT_EQ(Rect(IRect(1, 2, 3, 4)), Rect(1.0f, 2.0f, 3.0f, 4.0f));
  EXPECT_EQ(Rect(Point(1, 2), Point(3, 4)), Rect(1, 2, 3, 4));
  EXPECT_EQ(IRect(IPoint(1, 2), IPoint(3, 4)), IRect(1, 2, 3, 4));
  // Out of range and NaN are pinned to defined values.
  EXPECT_EQ(IPoint(Point(std::nanf(""), 1e20f)), IPoint(0, std::numeric_limits<int32_t>::max()));
}

TEST(GeometricTypes, EqualityComparesFieldsAsTheirType) {
  EXPECT_EQ(Point(0.0f, 1.0f), Point(-0.0f, 1.0f));
  EXPECT_NE(Point(std::nanf(""), 1.0f), Point(std::nanf(""), 1.0f));
  const float nan = std::nanf("");
  Vector3 v(1.0f, nan, 3.0f);
  // Even an object compared with itself is unequal when one component is NaN, so a shortcut by
  // address or by bytes would break this.
  EXPECT_FALSE(v == v);
  EXPECT_EQ(Vector3(1, 2, 3), Vector3(1, 2, 3));
  EXPECT_NE(Vector3(1, 2, 3), Vector3(1, 2, 4));
}

TEST(GeometricTypes, Vector3ArithmeticWorksLaneByLane) {
  EXPECT_EQ(Vector3(1, 2, 3) + Vector3(10, 20, 30), Vector3(11, 22, 33));
  EXPECT_EQ(Vector3(1, 2, 3) - Vector3(10, 20, 30), Vector3(-9, -18, -27));
  Vector3 n = -Vector3(1, 0, -3);
  EXPECT_EQ(n, Vector3(-1, 0, 3));
  // Negation has to flip the sign bit: 0 - 0 would give +0, and operator== cannot tell the two
  // zeros apart.
  EXPECT_TRUE(std::signbit(n.y));
}

// Both constant names give the same value, and a word that is neither a name nor a number reads as
// 0 instead of failing.
TEST(GeometricTypes, CoordinateWords) {
  EXPECT_EQ(ReadCoordinateWord("COORD_MAX"), 160000.0f);
  EXPECT_EQ(ReadCoordinateWord("COORD_MAXX"), 160000.0f);
  EXPECT_EQ(ReadCoordinateWord("abc"), 0.0f);
  EXPECT_EQ(ReadCoordinateWord("-2.5"), -2.5f);
}

TEST(GeometricTypes, PointTextUsesCoordinateWords) {
  struct Case {
    const char* text;
    Point expected;
  } cases[] = {
      {"Point(COORD_MAX,5)", Point(160000.0f, 5.0f)},
      {"Point( COORD_MAXX , 5 )", Point(160000.0f, 5.0f)},
      {"Point(abc,2)", Point(0.0f, 2.0f)},
      {"Point(1.5,-2)", Point(1.5f, -2.0f)},
      {"Point(1.5)", Point()},                                                   // one word only
      {"Point(1,2", Point()},                                                    // second word not ended
      {"Point(1234567890123456789012345678901,2)", Point()},                     // word over 30 characters
      {"Point(123456789012345678901234567890,2)", Point(1.23456789e29f, 2.0f)},  // exactly 30
  };
  for (const Case& c : cases) {
    // Starts away from the default, so that a malformed text, which still returns true, is seen to
    // overwrite the point with Point().
    Point p(9, 9);
    EXPECT_TRUE(FromTypedText(c.text, &p)) << c.text;
    EXPECT_EQ(p, c.expected) << c.text;
  }
  Point p(9, 9);
  // Only the wrong type name returns false, and then the target keeps its value.
  EXPECT_FALSE(FromTypedText("IPoint(1,2)", &p));
  EXPECT_EQ(p, Point(9, 9));
}

TEST(GeometricTypes, TypedTextsReadBack) {
  EXPECT_EQ(ToTypedText(Point(1.5f, -2.0f)), "Point(1.500000,-2.000000)");
  EXPECT_EQ(ToTypedText(IPoint(-1, 2)), "IPoint(-1,2)");
  EXPECT_EQ(ToTypedText(Rect(1, 2, 3, 4)), "Rect(1.000000,2.000000,3.000000,4.000000)");
  EXPECT_EQ(ToTypedText(IRect(1, -2, 3, 4)), "IRect(1,-2,3,4)");
  EXPECT_EQ(ToTypedText(Vector3(1, 2, 3)), "Vector3(1.000000,2.000000,3.000000)");
  // The second number is the largest uint32_t; printed as signed it would come out as -1.
  EXPECT_EQ(ToTypedText(Identity(7, 4294967295u)), "Identity(7,4294967295)");

  IPoint ip;
  EXPECT_TRUE(FromTypedText("IPoint( -1, 2)", &ip));
  EXPECT_EQ(ip, IPoint(-1, 2));
  IRect ir;
  // Too few numbers fail here, whereas a point text with one word succeeds and gives the default.
  EXPECT_FALSE(FromTypedText("IRect(1,2,3)", &ir));
  EXPECT_EQ(ir, IRect());
  Identity id;
  EXPECT_TRUE(FromTypedText("Identity(7,9)", &id));
  EXPECT_EQ(id, Identity(7, 9));
}

TEST(ResourceID, EqualityIgnoresTheKey) {
  ResourceID_t a(7, 9);
  ResourceID_t b(7, 9);
  b.m_anKey[0] = 1;
  b.m_anKey[3] = 0xFFFFFFFF;
  EXPECT_EQ(a, b);
  EXPECT_NE(a, ResourceID_t(7, 10));
  EXPECT_NE(a, ResourceID_t(8, 9));
  ResourceID_t d;
  for (uint32_t w : d.m_anKey) EXPECT_EQ(w, 0u);
  EXPECT_EQ(d.m_nType, 0u);
  EXPECT_EQ(d.m_nInstance, 0u);
  EXPECT_EQ(&ResourceID_t::zero(), &ResourceID_t::zero());
  EXPECT_EQ(ResourceID_t::zero(), b = ResourceID_t(0, 0));
}

TEST(ResourceID, OrdersByTypeThenInstanceAndPrintsTypeFirst) {
  ResourceID_t keyed(7, 9);
  keyed.m_anKey[1] = 5;
  // Neither is less than the other, so ordering ignores the key just as equality does; sorted
  // containers need the two to agree.
  EXPECT_FALSE(keyed < ResourceID_t(7, 9));
  EXPECT_FALSE(ResourceID_t(7, 9) < keyed);
  EXPECT_FALSE(keyed.IsKeyNull());
  EXPECT_TRUE(ResourceID_t(7, 9).IsKeyNull());
  EXPECT_LT(ResourceID_t(7, 0xFFFFFFFF), ResourceID_t(8, 0));
  EXPECT_LT(ResourceID_t(0x7FFFFFFF, 1), ResourceID_t(0x80000000, 0));  // unsigned
  // The bit is 2097152, so type 7 becomes 2097159. It counts in comparison and in the text, and
  // GetBaseType takes it off again.
  ResourceID_t alt(7 | ResourceID_t::k_nAlternateTypeBit, 9);
  EXPECT_NE(alt, ResourceID_t(7, 9));
  EXPECT_EQ(alt.GetBaseType(), 7u);
  EXPECT_EQ(alt.ToString(), String("2097159:9"));
  EXPECT_EQ(ResourceID_t(4294967295u, 1).ToString(), String("4294967295:1"));
  keyed.Reset();
  // Checked apart from equality, which would not notice a key left behind.
  EXPECT_TRUE(keyed.IsKeyNull());
  EXPECT_EQ(keyed, ResourceID_t::zero());
}
