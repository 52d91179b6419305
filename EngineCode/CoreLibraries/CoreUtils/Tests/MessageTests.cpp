/*
 * Checks a message of named, typed fields: adding, finding and removing elements, and the
 * little-endian byte form. That form is a 4-byte total followed by one record per field, each with
 * a 28-byte header, the name and the elements, and the expected lengths below are sums of these
 * parts. A new or grown field goes to the front, and so does each record read back, so one trip
 * through bytes reverses the field order and a second restores it. Refused bytes leave the message
 * empty, with errno set to EINVAL.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "CoreUtils/ByteOrder.h"
#include "CoreUtils/Message.h"
#include "CoreUtils/Variant.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// Sizes the buffer by GetFlattenedLength and expects Flatten to accept it, so each use also checks
// that the two agree.
std::vector<uint8_t> Flat(const Message& m) {
  std::vector<uint8_t> bytes(m.GetFlattenedLength());
  EXPECT_EQ(m.Flatten(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  return bytes;
}

// Overwrites four bytes in place and leaves the size alone, so a test can damage one word of a
// good form. The caller must make sure that at + 4 lies within the vector.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t n) { ByteOrder_n::WriteLE32(b.data() + at, n); }

// One field of every kind, nested message included.
Message EveryKind() {
  Message inner;
  inner.AddInt32("inner", 42);
  inner.AddString("text", "nested");
  Message m;
  m.AddInt8("i8", -8);
  m.AddInt16("i16", -1600);
  m.AddInt32("i32", -320000);
  m.AddInt64("i64", -6400000000LL);
  m.AddBool("b", true);
  m.AddFloat("f", 1.5f);
  m.AddDouble("d", -2.25);
  m.AddString("s", "hello");
  // A second element in the same field, and an empty one: it still takes a length word and a
  // terminator.
  m.AddString("s", "");
  m.AddIRect("ir", IRect(1, 2, 3, 4));
  m.AddIPoint("ip", IPoint(-5, 6));
  m.AddRect("r", Rect(1.5f, 2.5f, 3.5f, 4.5f));
  m.AddPoint("p", Point(-1.25f, 2.0f));
  m.AddIdentity("id", Identity(7, 9));
  m.AddVector3("v", Vector3(1, 2, 3));
  uint8_t a4[4] = {1, 2, 3, 4};
  uint8_t a8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  m.AddData4("d4", a4);
  m.AddData8("d8", a8);
  m.AddMessage("msg", inner);
  return m;
}

}  // namespace

// The total counts its own four bytes, so even a message without fields has a byte form.
TEST(Message, EmptyMessageIsFourBytes) {
  Message m;
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.GetFlattenedLength(), 4u);
  EXPECT_EQ(Flat(m), (std::vector<uint8_t>{4, 0, 0, 0}));
}

TEST(Message, Int32FieldHasTheExactByteForm) {
  Message m;
  // The record is 28 + 1 + 4 = 33 bytes and counts its own header; the total adds its own 4 to
  // make 37.
  ASSERT_EQ(m.AddInt32("n", 5), 0);
  EXPECT_EQ(m.GetFlattenedLength(), 37u);
  std::vector<uint8_t> expected = {37,  0, 0, 0,              // total
                                   0,   0, 0, 0, 0, 0, 0, 0,  // in-memory words, written as zero
                                   33,  0, 0, 0,              // record length
                                   4,   0, 0, 0,              // element size
                                   1,   0, 0, 0,              // count
                                   4,   0, 0, 0,              // kind
                                   1,   0, 0, 0,              // name length, unused
                                   'n', 5, 0, 0, 0};
  EXPECT_EQ(Flat(m), expected);
}

// Every kind's whole byte form, a field named "k" alone in its message: the
// record's words and its elements, little-endian, from the layout by hand.
TEST(Message, EveryKindHasTheExactByteForm) {
  using Bytes_t = std::vector<uint8_t>;
  // One way to fill a message and the header words and element bytes it must produce.
  struct Case_s {
    const char* m_pName;
    std::function<void(Message&)> m_Add;
    uint32_t m_eKind;
    uint32_t m_nElementSize;  // 0 for the kinds whose elements carry their own size
    uint32_t m_nCount;
    // The bytes after the name. Strings and nested messages include the length word before each
    // element.
    Bytes_t m_Data;
  };
  const uint8_t a4[4] = {1, 2, 3, 4};
  const uint8_t a8[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  // The bytes are written out by hand, so an error shared by writer and reader cannot hide. For
  // example -1600 is 0xF9C0 and is stored as C0 F9. The length word of a string counts the
  // terminator, so "hi" has 3, and an empty nested message has 4, followed by its own four bytes.
  const Case_s cases[] = {
      {"int8", [](Message& m) { m.AddInt8("k", -2); }, T_INT8, 1, 1, {0xFE}},
      {"int16", [](Message& m) { m.AddInt16("k", -1600); }, T_INT16, 2, 1, {0xC0, 0xF9}},
      {"int32", [](Message& m) { m.AddInt32("k", -320000); }, T_INT32, 4, 1, {0x00, 0x1E, 0xFB, 0xFF}},
      {"int64",
       [](Message& m) { m.AddInt64("k", -6400000000LL); },
       T_INT64,
       8,
       1,
       {0x00, 0xC0, 0x87, 0x82, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"bool", [](Message& m) { m.AddBool("k", true); }, T_BOOL, 1, 1, {0x01}},
      {"float", [](Message& m) { m.AddFloat("k", 1.5f); }, T_FLOAT, 4, 1, {0x00, 0x00, 0xC0, 0x3F}},
      {"double", [](Message& m) { m.AddDouble("k", -2.25); }, T_DOUBLE, 8, 1, {0, 0, 0, 0, 0, 0, 0x02, 0xC0}},
      {"string", [](Message& m) { m.AddString("k", "hi"); }, T_STRING, 0, 1, {3, 0, 0, 0, 'h', 'i', 0}},
      {"irect",
       [](Message& m) { m.AddIRect("k", IRect(1, -2, 0x01020304, 4)); },
       T_IRECT,
       16,
       1,
       {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 4, 0, 0, 0}},
      {"ipoint",
       [](Message& m) { m.AddIPoint("k", IPoint(-5, 6)); },
       T_IPOINT,
       8,
       1,
       {0xFB, 0xFF, 0xFF, 0xFF, 6, 0, 0, 0}},
      {"rect",
       [](Message& m) { m.AddRect("k", Rect(1.5f, 2.5f, 3.5f, 4.5f)); },
       T_RECT,
       16,
       1,
       {0, 0, 0xC0, 0x3F, 0, 0, 0x20, 0x40, 0, 0, 0x60, 0x40, 0, 0, 0x90, 0x40}},
      {"point",
       [](Message& m) { m.AddPoint("k", Point(-1.25f, 2.0f)); },
       T_POINT,
       8,
       1,
       {0, 0, 0xA0, 0xBF, 0, 0, 0, 0x40}},
      {"identity",
       [](Message& m) { m.AddIdentity("k", Identity(0x01020304, 9)); },
       T_IDENTITY,
       8,
       1,
       {4, 3, 2, 1, 9, 0, 0, 0}},
      {"vector3, its fourth word zero",
       [](Message& m) { m.AddVector3("k", Vector3(1, 2, 3)); },
       T_VECTOR3,
       16,
       1,
       {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40, 0, 0, 0, 0}},
      {"data4", [&](Message& m) { m.AddData4("k", a4); }, e_MessageData4, 4, 1, {1, 2, 3, 4}},
      {"data8", [&](Message& m) { m.AddData8("k", a8); }, e_MessageData8, 8, 1, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"archive of an empty message",
       [](Message& m) { m.AddMessage("k", Message()); },
       T_ARCHIVE,
       0,
       1,
       {4, 0, 0, 0, 4, 0, 0, 0}},
      {"strings appended to the field",
       [](Message& m) {
         m.AddString("k", "a");
         // Joins the existing field and raises its count to 2; the empty string adds length 1 and
         // a single zero byte.
         m.AddString("k", "");
       },
       T_STRING,
       0,
       2,
       {2, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 0}},
      {"the middle of three elements removed",
       [](Message& m) {
         m.AddInt16("k", 1);
         m.AddInt16("k", 2);
         m.AddInt16("k", 3);
         // The last element closes the gap, so the values 1 and 3 lie next to each other and the
         // count drops to 2.
         m.RemoveElement("k", 1);
       },
       T_INT16,
       2,
       2,
       {1, 0, 3, 0}},
      {"the first of two strings removed",
       [](Message& m) {
         m.AddString("k", "ab");
         m.AddString("k", "c");
         // Takes away the length word as well as the text, 4 + 3 bytes, so the data starts with
         // the length of "c".
         m.RemoveElement("k", 0);
       },
       T_STRING,
       0,
       1,
       {2, 0, 0, 0, 'c', 0}},
  };
  // Builds the word by shifts, independent of the host's byte order and of the ByteOrder_n
  // helpers.
  auto word = [](Bytes_t& b, uint32_t n) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(n >> (8 * i)));
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    // Header, one byte for the name "k" and the data: 30 for the int8 case, which makes a total of
    // 34.
    const uint32_t nRecord = 28 + 1 + static_cast<uint32_t>(c.m_Data.size());
    Bytes_t expected;
    word(expected, 4 + nRecord);
    expected.insert(expected.end(), 8, 0);  // the in-memory words
    word(expected, nRecord);
    word(expected, c.m_nElementSize);
    word(expected, c.m_nCount);
    word(expected, c.m_eKind);
    expected.insert(expected.end(), {1, 0, 0, 0, 'k'});
    expected.insert(expected.end(), c.m_Data.begin(), c.m_Data.end());
    Message m;
    c.m_Add(m);
    EXPECT_EQ(m.GetFlattenedLength(), expected.size());
    EXPECT_EQ(Flat(m), expected);
  }
}

TEST(Message, FieldOrderFollowsFrontInsertion) {
  Message m;
  m.AddInt32("a", 1);
  m.AddInt32("b", 2);
  std::vector<uint8_t> bytes = Flat(m);
  // The byte at 4 + 28 lies behind the total and the first header, so it is the first record's
  // name.
  EXPECT_EQ(bytes[4 + 28], 'b');  // b's record first
  Message r1(bytes.data(), static_cast<uint32_t>(bytes.size()));
  Message r2(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // Reading takes b first and then puts a in front of it, which turns the order round.
  EXPECT_EQ(r1.GetFieldName(0), String("a"));
  EXPECT_EQ(r1.GetFieldName(1), String("b"));
  // An index past the last field gives an empty name.
  EXPECT_EQ(r1.GetFieldName(2), String(""));
  EXPECT_TRUE(r1 == r2);
  Message copy(m);
  EXPECT_EQ(copy.GetFieldName(0), String("a"));
  // Equality depends on field order. The copy holds the same fields in reverse, so it differs from
  // its source although the lengths match.
  EXPECT_FALSE(copy == m);
  EXPECT_EQ(copy.GetFlattenedLength(), m.GetFlattenedLength());
  Message assigned;
  assigned = m;
  // Assignment reverses the order just as copying does, so the two results are equal.
  EXPECT_TRUE(assigned == copy);
}

TEST(Message, ElementsJoinTheFieldOfTheSameNameAndKind) {
  Message m;
  m.AddInt32("x", 1);
  m.AddString("other", "o");
  m.AddInt32("x", 2);
  // One int32 field under a one-letter name takes 37 bytes and its second element 4 more. The
  // string record adds its header, a 5-byte name, a length word and "o" with its terminator.
  EXPECT_EQ(m.GetFlattenedLength(), 37u + 4u + (28u + 5u + 4u + 2u));
  uint32_t eKind = 0, nCount = 0;
  ASSERT_EQ(m.GetFieldInfo("x", &eKind, &nCount), 0);
  EXPECT_EQ(eKind, uint32_t(T_INT32));
  EXPECT_EQ(nCount, 2u);
  EXPECT_EQ(m.GetFieldName(0), String("x"));  // the grown field moved to the front
  // The same name with another kind makes a field of its own, so there are now two fields named x.
  m.AddInt16("x", 3);
  EXPECT_EQ(m.GetFieldCount(), 3u);
  uint16_t n2 = 0;
  // Two bytes cannot be an int32 element, whose size is fixed at 4, so the call is refused.
  EXPECT_EQ(m.AddData("x", T_INT32, &n2, 2, true), -1);
  EXPECT_EQ(m.GetFieldInfo("missing", nullptr, nullptr), -1);
}

TEST(Message, RemoveElementAndField) {
  Message m;
  m.AddInt32("one", 1);
  // 4 + 28 + 3 + 4 = 39. Less the total word, this gives the 35 bytes of the record, used further
  // down.
  uint32_t nBefore = m.GetFlattenedLength();
  m.AddInt32("three", 10);
  m.AddInt32("three", 11);
  m.AddInt32("three", 12);
  m.AddString("s", "aa");
  m.AddString("s", "bbb");
  m.AddString("s", "c");
  uint32_t nWithAll = m.GetFlattenedLength();

  EXPECT_EQ(m.RemoveElement("three", 1), 0);
  int32_t n = 0;
  EXPECT_EQ(m.FindInt32("three", &n, 0), 0);
  EXPECT_EQ(n, 10);
  // Later elements move down by one, so index 1 now holds what was at index 2.
  EXPECT_EQ(m.FindInt32("three", &n, 1), 0);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(m.FindInt32("three", &n, 2), -1);
  EXPECT_EQ(m.GetFlattenedLength(), nWithAll - 4);

  EXPECT_EQ(m.RemoveElement("s", 1), 0);
  const char* pz = nullptr;
  EXPECT_EQ(m.FindString("s", &pz, 1), 0);
  EXPECT_STREQ(pz, "c");
  // "bbb" took a length word and four bytes with its terminator, 8 in all, on top of the 4 from
  // the int32.
  EXPECT_EQ(m.GetFlattenedLength(), nWithAll - 4 - 8);

  // Cleared before each call, so that the value seen was set by that call. A bad index in an
  // existing field gives EINVAL, an unknown name ENOENT.
  errno = 0;
  EXPECT_EQ(m.RemoveElement("three", 2), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(m.RemoveElement("nope", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(m.RemoveField("nope"), -1);
  EXPECT_EQ(errno, ENOENT);

  uint32_t nLength = m.GetFlattenedLength();
  // Removing the only element removes the field too, and the length drops by the whole record. A
  // field with no elements must not remain, since Unflatten refuses a count of zero.
  EXPECT_EQ(m.RemoveElement("one", 0), 0);
  EXPECT_EQ(m.GetFieldInfo("one", nullptr, nullptr), -1);
  EXPECT_EQ(m.GetFlattenedLength(), nLength - (nBefore - 4));
  EXPECT_EQ(m.RemoveField("three"), 0);
  EXPECT_EQ(m.RemoveField("s"), 0);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.GetFlattenedLength(), 4u);
}

TEST(Message, FindersConvertBetweenRelatedKinds) {
  Message m;
  m.AddDouble("d", -2.75);
  m.AddInt32("i", 0x1234);
  m.AddIRect("ir", IRect(1, 2, 3, 4));
  m.AddRect("r", Rect(1.9f, -2.9f, 3, 4));
  m.AddPoint("p", Point(1.5f, -1.5f));
  m.AddString("s", "x");
  int32_t n = 0;
  // The conversion drops the fraction: -2.75 gives -2, not -3.
  EXPECT_EQ(m.FindInt32("d", &n), 0);
  EXPECT_EQ(n, -2);
  int8_t n8 = 0;
  // Narrowing keeps the low byte of 0x1234 and reports no error.
  EXPECT_EQ(m.FindInt8("i", &n8), 0);
  EXPECT_EQ(n8, 0x34);
  bool b = false;
  EXPECT_EQ(m.FindBool("d", &b), 0);
  EXPECT_TRUE(b);
  float f = 0;
  EXPECT_EQ(m.FindFloat("i", &f), 0);
  EXPECT_EQ(f, 4660.0f);
  // Numbers convert among themselves, but a string does not turn into one.
  EXPECT_EQ(m.FindInt32("s", &n), -1);
  EXPECT_EQ(m.FindInt32("i", &n, 1), -1);
  Rect r;
  EXPECT_EQ(m.FindRect("ir", &r), 0);
  EXPECT_EQ(r, Rect(1, 2, 3, 4));
  IRect ir;
  // Each edge is truncated toward zero, so 1.9 gives 1 and -2.9 gives -2.
  EXPECT_EQ(m.FindIRect("r", &ir), 0);
  EXPECT_EQ(ir, IRect(1, -2, 3, 4));
  IPoint ip;
  EXPECT_EQ(m.FindIPoint("p", &ip), 0);
  EXPECT_EQ(ip, IPoint(1, -1));
  Vector3 v;
  // A matching name is not enough: a point does not widen to a vector, nor does a rectangle become
  // an identity.
  EXPECT_EQ(m.FindVector3("p", &v), -1);
  Identity id;
  EXPECT_EQ(m.FindIdentity("r", &id), -1);
  String s;
  EXPECT_EQ(m.FindString("s", &s), 0);
  EXPECT_EQ(s, String("x"));
}

TEST(Message, Vector3FieldElementsComeBackThroughFinderAndVariant) {
  Message m;
  m.AddVector3("v", Vector3(1, 2, 3));
  m.AddVector3("v", Vector3(4, 5, 6));
  m.AddVector3("v", Vector3(7, 8, 9));
  // Each element takes 16 bytes although a vector has three components, because a fourth word is
  // stored. Stepping by 12 would get every element after the first wrong.
  EXPECT_EQ(m.GetFlattenedLength(), 4u + 28u + 1u + 3u * 16u);
  for (uint32_t i = 0; i < 3; ++i) {
    Vector3 expected(float(3 * i + 1), float(3 * i + 2), float(3 * i + 3));
    Vector3 v;
    ASSERT_EQ(m.FindVector3("v", &v, i), 0);
    EXPECT_EQ(v, expected);
    Variant var;
    ASSERT_EQ(m.GetVariant("v", &var, i), 0);
    EXPECT_EQ(var.GetType(), T_VECTOR3);
    EXPECT_EQ(var.GetVector3(), expected);
  }
}

TEST(Message, GetVariantPastTheEndGivesTheKindsZeroValue) {
  Message m;
  m.AddRect("r", Rect(1, 2, 3, 4));
  m.AddInt16("i", 5);
  m.AddString("s", "t");
  uint8_t a4[4] = {};
  m.AddData4("d4", a4);
  Variant v;
  // Unlike the finders, which return -1 past the last element, GetVariant succeeds and gives the
  // default of the field's kind. For a rectangle that is the inverted empty one, not zeros.
  EXPECT_EQ(m.GetVariant("r", &v, 1), 0);
  EXPECT_EQ(v.GetType(), T_RECT);
  EXPECT_EQ(v.GetRect(), Rect());
  EXPECT_EQ(m.GetVariant("i", &v, 3), 0);
  EXPECT_EQ(v.GetType(), T_INT16);
  EXPECT_EQ(v.GetInt32(), 0);
  EXPECT_EQ(m.GetVariant("s", &v, 0), 0);
  EXPECT_STREQ(v.GetCString(), "t");
  EXPECT_EQ(m.GetVariant("s", &v, 1), 0);
  EXPECT_STREQ(v.GetCString(), "");
  Variant keep(int32_t(77));
  // The field exists, so the call returns 0, but raw data has no variant form and the target keeps
  // its 77.
  EXPECT_EQ(m.GetVariant("d4", &keep, 0), 0);
  EXPECT_EQ(keep, Variant(int32_t(77)));
  EXPECT_EQ(m.GetVariant("missing", &keep, 0), -1);
}

TEST(Message, AddVariantAddsUnderTheValuesKind) {
  testsupport::AssertRecorder_c asserts;
  Message m;
  ResourceID_t id(7, 9);
  id.m_anKey[0] = 123;
  // A resource id is stored as an identity of type and instance, so the key set above is not
  // carried along.
  EXPECT_EQ(m.AddVariant("res", Variant(id)), 0);
  Identity out;
  EXPECT_EQ(m.FindIdentity("res", &out), 0);
  EXPECT_EQ(out, Identity(7, 9));
  EXPECT_EQ(m.AddVariant("s", Variant("text")), 0);
  EXPECT_EQ(m.AddVariant("f", Variant(2.5f)), 0);
  Message inner;
  inner.AddBool("flag", true);
  EXPECT_EQ(m.AddVariant("m", Variant(inner)), 0);
  Message back;
  EXPECT_EQ(m.FindMessage("m", &back), 0);
  EXPECT_TRUE(back == inner);
  uint32_t nLength = m.GetFlattenedLength();

  // A void value is refused with an assertion; the unchanged length and the missing field show
  // that nothing was added halfway.
  EXPECT_EQ(m.AddVariant("void", Variant()), -1);
  EXPECT_EQ(m.GetFlattenedLength(), nLength);
  EXPECT_EQ(m.GetFieldInfo("void", nullptr, nullptr), -1);
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_NE(asserts.Calls()[0].message.find(
                "Cannot add variant 'void' of unsupported type 0. The value of the variant is 'void'."),
            std::string::npos);
}

TEST(Message, EveryKindSurvivesFlattenAndUnflatten) {
  Message m = EveryKind();
  std::vector<uint8_t> bytes = Flat(m);
  Message r;
  ASSERT_EQ(r.Unflatten(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  // Length and field count do not depend on order, so they can be compared although the fields of
  // r are reversed.
  EXPECT_EQ(r.GetFlattenedLength(), m.GetFlattenedLength());
  EXPECT_EQ(r.GetFieldCount(), m.GetFieldCount());
  // Read back twice, the order is restored and the bytes are the same.
  Message rr(r);
  EXPECT_EQ(Flat(rr), bytes);

  int8_t i8;
  int16_t i16;
  int32_t i32;
  int64_t i64;
  bool b;
  float f;
  double d;
  EXPECT_EQ(r.FindInt8("i8", &i8), 0);
  EXPECT_EQ(i8, -8);
  EXPECT_EQ(r.FindInt16("i16", &i16), 0);
  EXPECT_EQ(i16, -1600);
  EXPECT_EQ(r.FindInt32("i32", &i32), 0);
  EXPECT_EQ(i32, -320000);
  EXPECT_EQ(r.FindInt64("i64", &i64), 0);
  EXPECT_EQ(i64, -6400000000LL);
  EXPECT_EQ(r.FindBool("b", &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(r.FindFloat("f", &f), 0);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(r.FindDouble("d", &d), 0);
  EXPECT_EQ(d, -2.25);
  std::string s;
  EXPECT_EQ(r.FindString("s", &s, 0), 0);
  EXPECT_EQ(s, "hello");
  // An empty string is found with result 0, so callers can tell it from a missing element.
  EXPECT_EQ(r.FindString("s", &s, 1), 0);
  EXPECT_EQ(s, "");
  IRect ir;
  EXPECT_EQ(r.FindIRect("ir", &ir), 0);
  EXPECT_EQ(ir, IRect(1, 2, 3, 4));
  IPoint ip;
  EXPECT_EQ(r.FindIPoint("ip", &ip), 0);
  EXPECT_EQ(ip, IPoint(-5, 6));
  Rect rc;
  EXPECT_EQ(r.FindRect("r", &rc), 0);
  EXPECT_EQ(rc, Rect(1.5f, 2.5f, 3.5f, 4.5f));
  Point p;
  EXPECT_EQ(r.FindPoint("p", &p), 0);
  EXPECT_EQ(p, Point(-1.25f, 2.0f));
  Identity id;
  EXPECT_EQ(r.FindIdentity("id", &id), 0);
  EXPECT_EQ(id, Identity(7, 9));
  Vector3 v;
  EXPECT_EQ(r.FindVector3("v", &v), 0);
  EXPECT_EQ(v, Vector3(1, 2, 3));
  uint8_t a8[8] = {};
  EXPECT_EQ(r.FindData8("d8", a8), 0);
  // Checking the last byte shows that the full width was copied, not just the first few bytes.
  EXPECT_EQ(a8[7], 8);
  uint8_t a4[4] = {};
  EXPECT_EQ(r.FindData4("d4", a4), 0);
  EXPECT_EQ(a4[3], 4);
  Message inner;
  EXPECT_EQ(r.FindMessage("msg", &inner), 0);
  EXPECT_EQ(inner.FindInt32("inner", &i32), 0);
  EXPECT_EQ(i32, 42);
  EXPECT_EQ(inner.FindString("text", &s), 0);
  EXPECT_EQ(s, "nested");
  Variant var;
  EXPECT_EQ(r.GetVariant("msg", &var), 0);
  EXPECT_EQ(var.GetType(), T_ARCHIVE);
  // Rebuilt once more from bytes, so in the order of a message read from inner's bytes.
  std::vector<uint8_t> innerBytes = Flat(inner);
  EXPECT_TRUE(var.GetArchive() == Message(innerBytes.data(), static_cast<uint32_t>(innerBytes.size())));
}

TEST(Message, TruncatedInputsAreRefused) {
  std::vector<uint8_t> bytes = Flat(EveryKind());
  // Covers each shorter length, from no bytes at all up to one missing. The total word still names
  // the full size, or is itself cut when n is below 4.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Message r;
    // A field from before, so that the checks below show a failed read clears old contents as
    // well.
    r.AddInt32("old", 1);
    errno = 0;
    ASSERT_EQ(r.Unflatten(bytes.data(), static_cast<uint32_t>(n)), -1) << n;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(r.IsEmpty());
    EXPECT_EQ(r.GetFlattenedLength(), 4u);
  }
  // A larger buffer than the message is fine.
  bytes.resize(bytes.size() + 10, 0xEE);
  Message r;
  EXPECT_EQ(r.Unflatten(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
}

// A total that agrees with the cut buffer: only a cut between records leaves a message.
TEST(Message, ACutInsideARecordIsRefusedWhereverItFalls) {
  const std::vector<uint8_t> bytes = Flat(EveryKind());
  std::vector<size_t> ends;  // where each record ends
  // The record length lies 8 bytes into a record, behind the two in-memory words, and leads from
  // one record to the next.
  for (size_t at = 4; at < bytes.size(); at = ends.back()) ends.push_back(at + ByteOrder_n::ReadLE32(&bytes[at + 8]));
  // The walk must end exactly at the last byte, or the list of ends could not be relied on below.
  ASSERT_EQ(ends.back(), bytes.size());
  // Starts at 5 because 4 bytes with a total of 4 are a valid empty message.
  for (size_t n = 5; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
    // Makes the total agree with the cut, so the refusal has to come from the checks on the
    // records themselves.
    PutU32(cut, 0, static_cast<uint32_t>(n));
    const auto records = std::find(ends.begin(), ends.end(), n);
    Message r;
    errno = 0;
    if (records == ends.end()) {
      EXPECT_EQ(r.Unflatten(cut.data(), static_cast<uint32_t>(n)), -1) << n;
      EXPECT_EQ(errno, EINVAL) << n;
      EXPECT_TRUE(r.IsEmpty()) << n;
    } else {
      ASSERT_EQ(r.Unflatten(cut.data(), static_cast<uint32_t>(n)), 0) << n;
      // A cut at the end of the first record, index 0, leaves one field, and each further boundary
      // leaves one more.
      EXPECT_EQ(r.GetFieldCount(), uint32_t(records - ends.begin() + 1)) << n;
      EXPECT_EQ(r.GetFlattenedLength(), n) << n;
    }
  }
}

TEST(Message, MalformedRecordsAreRefused) {
  Message m;
  m.AddInt32("n", 5);
  m.AddString("s", "ab");
  // Layout: total; record s at 4 (28 + 1 + 4 + 3 = 36 bytes); record n at 40 (33 bytes).
  const std::vector<uint8_t> good = Flat(m);
  ASSERT_EQ(good.size(), 73u);
  // Each case overwrites a single word of a good form. Offset 12 is the record length of s, 4 + 29
  // the length word of its string, and 40 + 12 and 40 + 16 are the element size and count of n. A
  // record length of 28 covers the header but not the one-byte name, and a total of 60 ends inside
  // record n, which runs from 40 to 73.
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"total larger than the buffer", 0, 74},
      {"total below the header", 0, 3},
      {"total cutting a record", 0, 60},
      {"record length past the total", 12, 0x7FFFFFF0},
      {"record length below its header", 12, 20},
      {"record length below its name", 12, 28},
      {"string count past the record", 4 + 29, 50},
      {"string count of zero", 4 + 29, 0},
      {"fixed element size of the wrong kind", 40 + 12, 2},
      {"element count of zero", 40 + 16, 0},
      {"element count beyond the data", 40 + 16, 2},
      {"string with variable element size set", 4 + 12, 3},
  };
  // Must exist before the reads below, so that it receives their messages.
  testsupport::RecordingPrintBackend_c log;
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    PutU32(bad, c.at, c.value);
    Message r;
    errno = 0;
    EXPECT_EQ(r.Unflatten(bad.data(), static_cast<uint32_t>(bad.size())), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
    EXPECT_TRUE(r.IsEmpty()) << c.what;
  }
  // The refusals go to the log, not to stdout.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.Contains("Message::Unflatten() mismatch between size 73, and bytes read 4"));
  std::vector<uint8_t> noNul = good;
  // Behind the total, header, name, length word and "ab" this is the last byte of record s. The
  // length word still fits, so only the missing terminator can cause the refusal.
  noNul[4 + 28 + 1 + 4 + 2] = 'c';  // the string's terminator
  Message r;
  EXPECT_EQ(r.Unflatten(noNul.data(), static_cast<uint32_t>(noNul.size())), -1);
  // The unused in-memory words of a record are ignored.
  std::vector<uint8_t> junk = good;
  // Offsets 4 and 8 are the first two words of the first record. They are not kept either:
  // flattening the result writes zero there again.
  PutU32(junk, 4, 0xDEADBEEF);
  PutU32(junk, 8, 0xDEADBEEF);
  EXPECT_EQ(r.Unflatten(junk.data(), static_cast<uint32_t>(junk.size())), 0);
  EXPECT_EQ(Flat(r)[4], 0);
}

TEST(Message, FlattenRefusesASmallBuffer) {
  Message m;
  m.AddInt32("n", 5);
  std::vector<uint8_t> buffer(36);
  errno = 0;
  // The form needs 37 bytes, so this is one short; a buffer of 3 could not even hold the total.
  EXPECT_EQ(m.Flatten(buffer.data(), 36), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(m.Flatten(buffer.data(), 3), -1);
}

TEST(Message, NamesLongerThan255BytesAreRefused) {
  Message m;
  std::string name(256, 'x');
  errno = 0;
  EXPECT_EQ(m.AddInt32(name.c_str(), 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(m.IsEmpty());
  // One byte less reaches the limit exactly. The name then also has to come back whole from the
  // byte form.
  name.resize(255);
  EXPECT_EQ(m.AddInt32(name.c_str(), 1), 0);
  std::vector<uint8_t> bytes = Flat(m);
  Message r;
  EXPECT_EQ(r.Unflatten(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  EXPECT_EQ(r.GetFieldName(0).GetStdString(), name);
}
