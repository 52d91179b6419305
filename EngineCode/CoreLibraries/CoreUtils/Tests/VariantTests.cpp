/*
 * Pins down how a Variant stores, converts, compares, combines and serializes values of its
 * different kinds. Most tests are tables whose rows give an input, the expected kind and the
 * expected value; the kind is checked apart from the value because equality converts between
 * kinds. The remaining tests follow single objects through copying, self-assignment and byte
 * buffers, where ownership of the stored block matters. Print and assert recorders are not shared
 * between tests, so each test can run alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "CoreUtils/Message.h"
#include "CoreUtils/Variant.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// Pairs a value with its typed text and with what reading that text gives back. The two ends can
// differ, since the text does not record the width of a number: an int8 of -3 is written as -3 and
// returns as an int32.
struct RoundTrip_s {
  const char* what;
  Variant value;
  const char* text;
  VariantType_e backKind;
  Variant back;
};

}  // namespace

TEST(Variant, TypedTextRoundTripsForEveryKind) {
  ResourceID_t keyed(7, 9);
  // A nonzero key word makes the loss of the key in the text observable.
  keyed.m_anKey[2] = 55;
  // Integers come back as int32 when they fit and as int64 otherwise, so int64 5 narrows while
  // 5000000000 does not. A double returns as a float. Quotes inside a string are not escaped, yet
  // the string "a"b" still reads back as a"b.
  const RoundTrip_s cases[] = {
      {"void", Variant(), "void", T_VOID, Variant()},
      {"int8", Variant(int8_t(-3)), "-3", T_INT32, Variant(int32_t(-3))},
      {"int16", Variant(int16_t(-300)), "-300", T_INT32, Variant(int32_t(-300))},
      {"int32", Variant(int32_t(7)), "7", T_INT32, Variant(int32_t(7))},
      {"int64 large", Variant(int64_t(5000000000LL)), "5000000000", T_INT64, Variant(int64_t(5000000000LL))},
      {"int64 small", Variant(int64_t(5)), "5", T_INT32, Variant(int32_t(5))},
      {"int64 lowest", Variant(INT64_MIN), "-9223372036854775808", T_INT64, Variant(INT64_MIN)},
      {"bool true", Variant(true), "true", T_BOOL, Variant(true)},
      {"bool false", Variant(false), "false", T_BOOL, Variant(false)},
      {"float", Variant(1.25f), "1.250000", T_FLOAT, Variant(1.25f)},
      {"double", Variant(0.5), "0.500000", T_FLOAT, Variant(0.5f)},
      {"string", Variant("abc"), "\"abc\"", T_STRING, Variant("abc")},
      {"empty string", Variant(""), "\"\"", T_STRING, Variant("")},
      {"string with quotes", Variant("a\"b"), "\"a\"b\"", T_STRING, Variant("a\"b")},
      {"irect", Variant(IRect(1, -2, 3, 4)), "IRect(1,-2,3,4)", T_IRECT, Variant(IRect(1, -2, 3, 4))},
      {"ipoint", Variant(IPoint(-5, 6)), "IPoint(-5,6)", T_IPOINT, Variant(IPoint(-5, 6))},
      {"rect", Variant(Rect(1.5f, 2, 3, 4)), "Rect(1.500000,2.000000,3.000000,4.000000)", T_RECT,
       Variant(Rect(1.5f, 2, 3, 4))},
      {"point", Variant(Point(1.5f, -2)), "Point(1.500000,-2.000000)", T_POINT, Variant(Point(1.5f, -2))},
      {"identity", Variant(Identity(3, 4)), "Identity(3,4)", T_IDENTITY, Variant(Identity(3, 4))},
      {"vector3", Variant(Vector3(1, 2, 3)), "Vector3(1.000000,2.000000,3.000000)", T_VECTOR3,
       Variant(Vector3(1, 2, 3))},
      {"resource id", Variant(keyed), "ResourceID(7,9)", T_RESOURCEID, Variant(ResourceID_t(7, 9))},
  };
  for (const RoundTrip_s& c : cases) {
    String text("unchanged");
    ASSERT_TRUE(c.value.ToString(text)) << c.what;
    EXPECT_EQ(text.GetStdString(), c.text) << c.what;
    Variant back;
    EXPECT_TRUE(back.FromString(text.GetCString())) << c.what;
    // Needed beside the equality check, which would accept an int64 5 where an int32 5 is
    // expected.
    EXPECT_EQ(back.GetType(), c.backKind) << c.what;
    EXPECT_TRUE(back == c.back) << c.what << ": " << back.GetAsString().GetStdString();
  }
  // The key does not travel in the text.
  Variant back;
  back.FromString("ResourceID(7,9)");
  // Checked word by word, because comparing two resource id Variants ignores the key and would not
  // notice a difference.
  for (uint32_t w : back.GetResourceID().m_anKey) EXPECT_EQ(w, 0u);

  Message m;
  m.AddInt32("n", 1);
  String text("unchanged");
  // An archive has no typed text; the call fails and must leave the caller's string as it was.
  EXPECT_FALSE(Variant(m).ToString(text));
  EXPECT_EQ(text, String("unchanged"));
}

TEST(Variant, FromStringChoosesTheKind) {
  // A hex number that exceeds INT32_MAX becomes an int64, so 0xFFFFFFFF is 4294967295 and not -1.
  // Only the lower-case 0x prefix counts as hex. A constructor form with too few numbers, such as
  // IRect(1,2,3), stays a string, whereas Point(bad) keeps its kind and reads as zeros.
  struct Case {
    const char* text;
    VariantType_e kind;
    Variant value;
  } cases[] = {
      {"TRUE", T_BOOL, Variant(true)},
      {"fAlSe", T_BOOL, Variant(false)},
      {"0x1F", T_INT32, Variant(int32_t(31))},
      {"0xFFFFFFFF", T_INT64, Variant(int64_t(4294967295LL))},
      {"0X1F", T_STRING, Variant("0X1F")},
      {"0x1.5", T_STRING, Variant("0x1.5")},
      {"-12", T_INT32, Variant(int32_t(-12))},
      {"+7", T_INT32, Variant(int32_t(7))},
      {"2147483648", T_INT64, Variant(int64_t(2147483648LL))},
      {"-2147483648", T_INT32, Variant(INT32_MIN)},
      {"1.5", T_FLOAT, Variant(1.5f)},
      {"-.5", T_FLOAT, Variant(-0.5f)},
      {"1.2.3", T_STRING, Variant("1.2.3")},
      {"12abc", T_STRING, Variant("12abc")},
      {"VOID", T_VOID, Variant()},
      {"\"x", T_STRING, Variant("")},
      {"\"quoted\"", T_STRING, Variant("quoted")},
      {"IRect(1,2,3,4)", T_IRECT, Variant(IRect(1, 2, 3, 4))},
      {"IRect(1,2,3)", T_STRING, Variant("IRect(1,2,3)")},
      {"ResourceID(7,9)", T_RESOURCEID, Variant(ResourceID_t(7, 9))},
      {"Point(bad)", T_POINT, Variant(Point(0, 0))},
      {"Point(COORD_MAX, 5)", T_POINT, Variant(Point(160000.0f, 5.0f))},
      {"Identity(1)", T_STRING, Variant("Identity(1)")},
      {"hello world", T_STRING, Variant("hello world")},
  };
  for (const Case& c : cases) {
    // Starts with an unrelated value, so a result that was not replaced would show up as int32 99.
    Variant v(int32_t(99));
    EXPECT_TRUE(v.FromString(c.text));
    EXPECT_EQ(v.GetType(), c.kind) << c.text;
    EXPECT_TRUE(v == c.value) << c.text << ": " << v.GetAsString().GetStdString();
  }
}

TEST(Variant, SmallValuesLiveInlineAndLargeOnesInOwnedBlocks) {
  Variant rect(Rect(1, 2, 3, 4));
  // Four floats take 16 bytes, which still fit inline. One byte more, as in the 17-byte text
  // below, already needs a block.
  EXPECT_EQ(rect.GetSize(), 16u);
  EXPECT_FALSE(rect.IsOnHeap());
  Variant text("0123456789abcdef");  // 16 characters + NUL
  EXPECT_EQ(text.GetSize(), 17u);
  EXPECT_TRUE(text.IsOnHeap());
  Variant id(ResourceID_t(1, 2));
  EXPECT_EQ(id.GetSize(), 24u);
  EXPECT_TRUE(id.IsOnHeap());

  Variant copy(text);
  // A copy owns a separate block, so giving the source a new text must not alter the copy.
  EXPECT_NE(copy.GetData(), text.GetData());
  text.SetString("changed but long enough for a block");
  EXPECT_STREQ(copy.GetCString(), "0123456789abcdef");
  copy = copy;  // self-assignment keeps the value
  EXPECT_STREQ(copy.GetCString(), "0123456789abcdef");
  // The argument points into the block being replaced, so the new text has to be taken before the
  // old block is released. Skipping the first character turns 0123... into 123...
  copy.SetString(copy.GetCString() + 1);  // from its own bytes
  EXPECT_STREQ(copy.GetCString(), "123456789abcdef");
  copy = rect;
  EXPECT_EQ(copy.GetRect(), Rect(1, 2, 3, 4));
  copy.Clear();
  EXPECT_EQ(copy.GetType(), T_VOID);
  EXPECT_EQ(copy.GetSize(), 0u);
  EXPECT_STREQ(Variant(static_cast<const char*>(nullptr)).GetCString(), "");
  // A null pointer is stored as an empty text, whose single byte is the terminating NUL.
  EXPECT_EQ(Variant(static_cast<const char*>(nullptr)).GetSize(), 1u);
  EXPECT_EQ(Variant::GetEmpty().GetType(), T_VOID);
}

TEST(Variant, NumericGettersConvert) {
  // The unsigned getter reads the 16 stored bits without sign extension, giving 65535, while the
  // signed getter below extends the sign and gives -1. The same holds from 32 to 64 bits: int32 -1
  // read as uint64 is 0xFFFFFFFF.
  EXPECT_EQ(Variant(int16_t(-1)).GetUInt32(), 65535u);
  EXPECT_EQ(Variant(int16_t(-1)).GetInt32(), -1);
  EXPECT_EQ(Variant(int32_t(-1)).GetUInt64(), 0xFFFFFFFFull);
  EXPECT_EQ(Variant(int32_t(0x1234)).GetInt8(), 0x34);
  // Narrowing keeps the low bits: 0x100000005 loses its bit 32 and leaves 5.
  EXPECT_EQ(Variant(int64_t(0x100000005LL)).GetInt32(), 5);
  EXPECT_EQ(Variant(true).GetInt32(), 1);
  // Fractions are cut toward zero, so -2.9 gives -2 and not -3.
  EXPECT_EQ(Variant(-2.9).GetInt32(), -2);
  EXPECT_EQ(Variant(2.9f).GetUInt8(), 2);
  EXPECT_EQ(Variant("12").GetInt32(), 12);
  EXPECT_EQ(Variant("x").GetInt32(), 0);
  EXPECT_EQ(Variant("-1").GetUInt32(), 4294967295u);
  EXPECT_EQ(Variant("9000000000").GetInt64(), 9000000000LL);
  EXPECT_EQ(Variant("2.5").GetFloat(), 2.5f);
  EXPECT_EQ(Variant("2.5").GetDouble(), 2.5);
  EXPECT_EQ(Variant(int32_t(3)).GetDouble(), 3.0);
  EXPECT_EQ(Variant(Point(1, 2)).GetInt32(), 0);
  EXPECT_EQ(Variant(std::nan("")).GetInt32(), 0);  // NaN pinned to 0
}

TEST(Variant, GetBoolOfTextsAndNumbers) {
  // A text that is neither true nor false in any letter case counts by its number, so "2" is true
  // and "x" is false. The value 1 << 40 has 32 zero low bits and is true only if all 64 bits are
  // tested. NaN is true because it differs from zero.
  struct Case {
    Variant value;
    bool expected;
  } cases[] = {
      {Variant("False"), false},      {Variant("FALSE"), false}, {Variant("tRuE"), true},
      {Variant("2"), true},           {Variant("0"), false},     {Variant("x"), false},
      {Variant(std::nanf("")), true}, {Variant(0.0), false},     {Variant(int64_t(1LL << 40)), true},
      {Variant(int8_t(0)), false},    {Variant(Rect()), false},  {Variant(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.GetBool(), c.expected) << c.value.GetAsString().GetStdString();
  EXPECT_TRUE(!Variant(false));
}

TEST(Variant, GeometricGettersConvertBetweenKinds) {
  // A point becomes a rectangle with both corners on that point.
  EXPECT_EQ(Variant(Point(1, 2)).GetRect(), Rect(1, 2, 1, 2));
  // A kind with no rectangle to offer gives the corners 0,0 and -1,-1, which differs from the
  // 0,0,0,0 that a real rectangle at the origin could hold.
  EXPECT_EQ(Variant("x").GetRect(), Rect(0, 0, -1, -1));
  EXPECT_EQ(Variant("x").GetIRect(), IRect(0, 0, -1, -1));
  EXPECT_EQ(Variant(IPoint(3, 4)).GetIRect(), IRect(3, 4, 3, 4));
  EXPECT_EQ(Variant(Rect(1.9f, -2.9f, 5, 6)).GetIPoint(), IPoint(1, -2));
  EXPECT_EQ(Variant(IRect(1, 2, 3, 4)).GetPoint(), Point(1, 2));
  EXPECT_EQ(Variant(Point(-1.7f, 2.9f)).GetIRect(), IRect(-1, 2, -1, 2));
  EXPECT_EQ(Variant(int32_t(1)).GetPoint(), Point());
  EXPECT_EQ(Variant(int32_t(1)).GetIdentity(), Identity::zero());
  // Compares addresses: a value of another kind must yield the shared zero id itself, not a copy
  // of it.
  EXPECT_EQ(&Variant(int32_t(1)).GetResourceID(), &ResourceID_t::zero());
  EXPECT_EQ(Variant(int32_t(1)).GetVector3(), Vector3());
  EXPECT_TRUE(Variant(int32_t(1)).GetArchive().IsEmpty());
}

TEST(Variant, GetCStringOfANonTextReportsAndGivesEmptyText) {
  // Has to exist before the getter runs, so that the failed assertion is recorded here.
  testsupport::AssertRecorder_c asserts;
  EXPECT_STREQ(Variant(int32_t(5)).GetCString(), "");
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(asserts.Calls()[0].message, "GetType() == T_STRING");
}

TEST(Variant, EqualityIsDecidedByTheLeftKind) {
  // The right side is converted to the left kind first. With an IRect on the left, 1.5 is cut to 1
  // and the two match; with the Rect on the left, 1.5 is compared with 1 and they differ.
  EXPECT_TRUE(Variant(IRect(1, 2, 3, 4)) == Variant(Rect(1.5f, 2, 3, 4)));
  EXPECT_FALSE(Variant(Rect(1.5f, 2, 3, 4)) == Variant(IRect(1, 2, 3, 4)));
  EXPECT_TRUE(Variant(IPoint(1, 2)) == Variant(Point(1.5f, 2.5f)));
  EXPECT_TRUE(Variant(int32_t(1)) == Variant(true));
  // Both 1 and 2 equal true, so a bool on the right is compared by truth and not as the number 1.
  EXPECT_TRUE(Variant(int32_t(2)) == Variant(true));
  EXPECT_TRUE(Variant(int8_t(-1)) == Variant(int64_t(-1)));
  EXPECT_TRUE(Variant(int32_t(1)) == Variant(1.0));
  // Equality does not parse text, although the numeric getters and integer addition do.
  EXPECT_FALSE(Variant(int32_t(1)) == Variant("1"));
  EXPECT_FALSE(Variant("a") == Variant("A"));
  EXPECT_TRUE(Variant() == Variant());
  EXPECT_FALSE(Variant() == Variant(int32_t(0)));
  EXPECT_TRUE(Variant() != Variant(int32_t(0)));
  ResourceID_t a(7, 9), b(7, 9);
  b.m_anKey[1] = 77;
  // Identity of a resource rests on its two numbers; differing key words do not matter.
  EXPECT_TRUE(Variant(a) == Variant(b));
  EXPECT_FALSE(Variant(a) == Variant(ResourceID_t(7, 8)));
  EXPECT_FALSE(Variant(Identity(7, 9)) == Variant(a));
  Message m;
  m.AddInt32("x", 1);
  EXPECT_TRUE(Variant(m) == Variant(m));
}

TEST(Variant, Ordering) {
  EXPECT_TRUE(Variant() < Variant());
  EXPECT_FALSE(Variant() >= Variant());
  EXPECT_TRUE(Variant() > Variant(int32_t(1)));
  EXPECT_FALSE(Variant() < Variant(int32_t(1)));
  EXPECT_TRUE(Variant(int32_t(-1)) < Variant(int8_t(0)));
  EXPECT_TRUE(Variant(int64_t(5000000000LL)) > Variant(int32_t(1)));
  EXPECT_TRUE(Variant(1.5f) > Variant(int32_t(1)));
  EXPECT_FALSE(Variant(std::nan("")) < Variant(1.0));
  // With NaN both tests are false, so >= cannot be implemented as the negation of <.
  EXPECT_FALSE(Variant(std::nan("")) >= Variant(1.0));
  EXPECT_TRUE(Variant("abc") < Variant("abd"));
  // As an unsigned byte 0xC3 is 195, above the 97 of a; as a signed char it would be -61 and sort
  // below.
  EXPECT_TRUE(Variant("\xC3") > Variant("a"));       // unsigned bytes
  // The integer is turned into text, and the character 1 sorts before 9, so "10" is less than 9
  // here.
  EXPECT_TRUE(Variant("10") < Variant(int32_t(9)));  // display texts
  EXPECT_FALSE(Variant(Point(1, 1)) < Variant(Point(2, 2)));
  EXPECT_TRUE(Variant(true) > Variant(false));
}

TEST(Variant, Arithmetic) {
  // Integer edge cases have fixed results. Adding 1 to INT32_MAX wraps to INT32_MIN, and INT32_MIN
  // / -1 stays INT32_MIN, since 2147483648 does not fit and the plain C++ division would be
  // undefined. An int32 shift by 33 uses 33 mod 32, so 1 becomes 2. An int64 shift takes the count
  // mod 256: 259 shifts by 3 and gives 8, while 64 pushes out every bit and gives 0.
  struct Case {
    const char* what;
    Variant result;
    // The left operand steers the kind: "a" + 5 joins texts into "a5", but 5 + "7" parses the text
    // and gives 12. Small integers are promoted, so int8 100 + 100 is int32 200 rather than a
    // wrapped byte. Void marks combinations without a result, such as an int32 divided by zero or
    // a vector plus an int. For the bit operators a float is cut to an integer first: 2.5 | true
    // is 2 | 1, which is 3.
    VariantType_e kind;
    Variant expected;
  } cases[] = {
      {"7 / 0", Variant(int32_t(7)) / Variant(int32_t(0)), T_VOID, Variant()},
      {"7 % 0", Variant(int32_t(7)) % Variant(int32_t(0)), T_VOID, Variant()},
      {"7.0 / 0", Variant(7.0) / Variant(int32_t(0)), T_VOID, Variant()},
      {"true / 5", Variant(true) / Variant(int32_t(5)), T_BOOL, Variant(false)},
      {"true / 0", Variant(true) / Variant(int32_t(0)), T_BOOL, Variant(false)},
      {"1 << 33", Variant(int32_t(1)) << Variant(int32_t(33)), T_INT32, Variant(int32_t(2))},
      {"int64 1 << 64", Variant(int64_t(1)) << Variant(int32_t(64)), T_INT64, Variant(int64_t(0))},
      {"int64 -8 >> 70", Variant(int64_t(-8)) >> Variant(int32_t(70)), T_INT64, Variant(int64_t(-1))},
      {"int64 1 << 256+3", Variant(int64_t(1)) << Variant(int32_t(259)), T_INT64, Variant(int64_t(8))},
      {"-8 >> 1", Variant(int32_t(-8)) >> Variant(int32_t(1)), T_INT32, Variant(int32_t(-4))},
      {"a + 5", Variant("a") + Variant(int32_t(5)), T_STRING, Variant("a5")},
      {"5 + \"7\"", Variant(int32_t(5)) + Variant("7"), T_INT32, Variant(int32_t(12))},
      {"int8 100 + 100", Variant(int8_t(100)) + Variant(int8_t(100)), T_INT32, Variant(int32_t(200))},
      {"INT32_MAX + 1", Variant(INT32_MAX) + Variant(int32_t(1)), T_INT32, Variant(INT32_MIN)},
      {"INT32_MIN / -1", Variant(INT32_MIN) / Variant(int32_t(-1)), T_INT32, Variant(INT32_MIN)},
      {"INT32_MIN % -1", Variant(INT32_MIN) % Variant(int32_t(-1)), T_INT32, Variant(int32_t(0))},
      {"INT64_MIN / -1", Variant(INT64_MIN) / Variant(int32_t(-1)), T_INT64, Variant(INT64_MIN)},
      {"-7 / 2", Variant(int32_t(-7)) / Variant(int32_t(2)), T_INT32, Variant(int32_t(-3))},
      {"-7 % 2", Variant(int32_t(-7)) % Variant(int32_t(2)), T_INT32, Variant(int32_t(-1))},
      {"true + true", Variant(true) + Variant(true), T_INT32, Variant(int32_t(2))},
      {"1.5f * 2", Variant(1.5f) * Variant(int32_t(2)), T_FLOAT, Variant(3.0f)},
      {"1.5f % 2", Variant(1.5f) % Variant(int32_t(2)), T_VOID, Variant()},
      {"\"a\" - 1", Variant("a") - Variant(int32_t(1)), T_VOID, Variant()},
      {"vector sum", Variant(Vector3(1, 2, 3)) + Variant(Vector3(1, 1, 1)), T_VECTOR3, Variant(Vector3(2, 3, 4))},
      {"vector + int", Variant(Vector3(1, 2, 3)) + Variant(int32_t(1)), T_VOID, Variant()},
      {"-vector", -Variant(Vector3(1, -2, 3)), T_VECTOR3, Variant(Vector3(-1, 2, -3))},
      {"-int8", -Variant(int8_t(5)), T_INT32, Variant(int32_t(-5))},
      {"~5", ~Variant(int32_t(5)), T_INT32, Variant(int32_t(-6))},
      {"~1.5", ~Variant(1.5), T_DOUBLE, Variant(-1.5)},
      {"-true", -Variant(true), T_BOOL, Variant(false)},
      {"-\"a\"", -Variant("a"), T_VOID, Variant()},
      {"int64 & int32", Variant(int64_t(0x1FFFFFFFFLL)) & Variant(int32_t(0xF0)), T_INT64, Variant(int64_t(0xF0))},
      {"float | bool", Variant(2.5f) | Variant(true), T_INT32, Variant(int32_t(3))},
      {"rect + rect", Variant(Rect()) + Variant(Rect()), T_VOID, Variant()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.GetType(), c.kind) << c.what;
    EXPECT_TRUE(c.result == c.expected) << c.what << ": " << c.result.GetAsString().GetStdString();
  }
}

TEST(Variant, DisplayText) {
  Message m;
  EXPECT_EQ(Variant().GetAsString(), String("void"));
  EXPECT_EQ(Variant(int64_t(-5000000000LL)).GetAsString(), String("-5000000000"));
  EXPECT_EQ(Variant(0.5f).GetAsString(), String("0.500000"));
  // Unlike the typed text from ToString, the display text puts no quotes around a string.
  EXPECT_EQ(Variant("t").GetAsString(), String("t"));
  EXPECT_EQ(Variant(m).GetAsString(), String("[Archive]"));
  EXPECT_EQ(Variant(Point()).GetAsString(), String(""));
  EXPECT_EQ(Variant(String("from string")).GetAsString(), String("from string"));
}

TEST(Variant, ArchiveHoldsTheFlattenedMessage) {
  Message m;
  m.AddInt32("a", 1);
  m.AddString("b", "a text long enough to need a heap block");
  Variant v(m);
  EXPECT_EQ(v.GetType(), T_ARCHIVE);
  // The stored bytes are the flattened message itself, so both sizes must agree.
  EXPECT_EQ(v.GetSize(), m.GetFlattenedLength());
  Message back = v.GetArchive();
  int32_t n = 0;
  EXPECT_EQ(back.FindInt32("a", &n), 0);
  EXPECT_EQ(n, 1);
  v.SetArchive(v.GetArchive());  // from its own bytes
  EXPECT_EQ(v.GetSize(), m.GetFlattenedLength());
}

TEST(Variant, SingleValueByteForm) {
  Variant v(Rect(1, 2, 3, 4));
  // Eight header bytes precede the 16 bytes of the rectangle. The size starts at offset 0 with its
  // low byte first, and the kind starts at offset 4.
  EXPECT_EQ(v.GetFlattenedLength(), 24u);
  std::vector<uint8_t> bytes(24);
  // Returns the payload size, 16, and not the 24 bytes written.
  EXPECT_EQ(v.Flatten(bytes.data(), 24), 16);
  EXPECT_EQ(bytes[0], 16);
  EXPECT_EQ(bytes[4], T_RECT);
  // Cleared first, because a successful call need not reset errno and an old value could pass for
  // the expected error.
  errno = 0;
  EXPECT_EQ(v.Flatten(bytes.data(), 23), -1);
  EXPECT_EQ(errno, EINVAL);
  Variant back(int32_t(1));
  EXPECT_EQ(back.Unflatten(bytes.data(), 24), 0);
  EXPECT_TRUE(back == v);
  errno = 0;
  EXPECT_EQ(back.Unflatten(bytes.data(), 23), -1);
  EXPECT_EQ(errno, EINVAL);
  // A failed read does not keep the earlier value: the rectangle read just before is gone and the
  // Variant is void.
  EXPECT_EQ(back.GetType(), T_VOID);
  // Seven bytes cannot even hold the eight-byte header.
  EXPECT_EQ(back.Unflatten(bytes.data(), 7), -1);

  Variant text("a long text that lives on the heap");
  std::vector<uint8_t> tb(text.GetFlattenedLength());
  // Here the payload is 35 bytes, 34 characters and the NUL, which covers writing from and reading
  // into a heap block.
  EXPECT_EQ(text.Flatten(tb.data(), static_cast<uint32_t>(tb.size())), static_cast<int>(text.GetSize()));
  EXPECT_EQ(back.Unflatten(tb.data(), static_cast<uint32_t>(tb.size())), 0);
  EXPECT_STREQ(back.GetCString(), "a long text that lives on the heap");
}
