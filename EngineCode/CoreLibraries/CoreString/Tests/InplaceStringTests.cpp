/*
 * Exercises InplaceString, a view of bytes given by pointer and size, together with its iterators.
 * The tests search, compare and decode at the edges of the view, where a character or an HTML
 * reference may be cut short, and shrink the view from the front. Exact_s supplies the bytes for
 * most of them, so a wrong result fails an expectation and an overread stops a run under
 * AddressSanitizer.
 */
#include <gtest/gtest.h>

#include <memory>

#include "CoreString/InplaceString.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// The view's bytes in a heap block of exactly their size, so that AddressSanitizer
// catches any read past the view.
struct Exact_s {
  // No terminator is copied, so for "Conte" index 5 is already outside the block. Empty bytes are
  // the exception to the exact size: they get a block of one byte.
  explicit Exact_s(const std::string& bytes) : m_Data(new char[bytes.size() ? bytes.size() : 1]) {
    memcpy(m_Data.get(), bytes.data(), bytes.size());
    m_View = InplaceString(m_Data.get(), static_cast<int32_t>(bytes.size()));
  }
  // The view points into this block, so it must not be used after its Exact_s is gone.
  std::unique_ptr<char[]> m_Data;
  InplaceString m_View;
};

TEST(InplaceString, StartsWithNoCaseStaysInsideTheView) {
  Exact_s header("content-length: 123");
  EXPECT_TRUE(header.m_View.StartsWithNoCase("Content-Length"));
  EXPECT_FALSE(header.m_View.StartsWithNoCase("Content-Type"));
  const char buffer[] = "Content-Length";
  InplaceString cut(buffer, 5);  // the bytes after the view must not count
  EXPECT_FALSE(cut.StartsWithNoCase("Content-Length"));
  EXPECT_TRUE(cut.StartsWithNoCase("CONTE"));
  Exact_s exact("Conte");
  EXPECT_FALSE(exact.m_View.StartsWithNoCase("Content-Length"));
  EXPECT_TRUE(exact.m_View.StartsWithNoCase(""));
}

// The reported length comes from the lead byte and can exceed the view: F0 9F gives 4 although
// only two bytes exist, and 0x1F shifted left by 12 makes 0x1F000.
TEST(InplaceString, BoundedDecodingNeverReadsPastTheView) {
  struct Case_s {
    std::string bytes;
    uint32_t cp;
    int32_t length;
  } cases[] = {
      {"&amp", '&', 1},          // reference cut by the end of the view
      {"&#65", '&', 1},          // numeric reference cut by the end
      {"&amp;", 38, 5},          // whole reference
      {"\xF0\x9F", 0x1F000, 4},  // sequence cut short: missing bytes read as 0
      {"\xC3", 0xC0, 2},
  };
  for (const Case_s& c : cases) {
    Exact_s e(c.bytes);
    int32_t length = 0;
    EXPECT_EQ(e.m_View.DecodeCharAt(0, &length), c.cp) << c.bytes;
    EXPECT_EQ(length, c.length) << c.bytes;
    // The result is not checked; the call is made for the bytes it reads near the end of the view.
    e.m_View.GetCharStart(static_cast<int32_t>(c.bytes.size()));
  }
  Exact_s text("x&amp;y");
  // "x" is byte 0, "&amp;" takes bytes 1 to 5 and "y" is byte 6, so byte 4 belongs to the
  // character that starts at 1.
  EXPECT_EQ(text.m_View.GetCharStart(4), 1);
  EXPECT_EQ(text.m_View.GetCharStart(6), 6);
  EXPECT_EQ(text.m_View.CharLengthAt(1), 5);
  EXPECT_EQ(text.m_View.CharLengthAt(1, true), 1);
  EXPECT_EQ(text.m_View.CharLengthAt(7), 0);
  EXPECT_EQ(text.m_View.GetByteAt(-1), 'y');
  EXPECT_EQ(text.m_View.GetByteAt(0), 'x');
  EXPECT_EQ(text.m_View.GetByteAt(7), '\0');
  Exact_s other("X&AMP;Y");
  EXPECT_NE(text.m_View.CompareNoCase(other.m_View), 0);  // &AMP; is no reference
  Exact_s amp("x&y");
  EXPECT_EQ(text.m_View.CompareNoCase(amp.m_View), 0);
}

TEST(InplaceString, Find) {
  Exact_s e("a&amp;b");
  InplaceString& v = e.m_View;
  EXPECT_EQ(v.Find('&', v.Begin()).GetPosition(), 1);
  EXPECT_EQ(v.Find('b', v.Begin()).GetPosition(), 6);
  // The search also sees the letters inside a reference: from byte 1 it finds the "a" of "&amp;"
  // at 2.
  EXPECT_EQ(v.Find('a', v.IteratorAt(1)).GetPosition(), 2);
  EXPECT_EQ(v.Find('z', v.Begin()), v.End());
  EXPECT_EQ(v.Find(0xE9, v.Begin()), v.End());
  Exact_s tail(std::string("ab\xC3"));  // a sequence's lead byte at the very end
  EXPECT_EQ(tail.m_View.Find(0xE9, tail.m_View.Begin()), tail.m_View.End());
  InplaceString empty;
  EXPECT_EQ(empty.Find('a', empty.Begin()), empty.End());
  Exact_s zero(std::string("a\0b", 3));
  EXPECT_EQ(zero.m_View.Find(0, zero.m_View.Begin()).GetPosition(), 1);
}

TEST(InplaceString, EraseThroughAndCuts) {
  Exact_s e("abc");
  InplaceString& v = e.m_View;
  InplaceString::Iterator it = v.Find('b', v.Begin());
  // Drops everything up to and including the iterator's character, then leaves the iterator at the
  // new start of the view.
  v.EraseThrough(it);
  EXPECT_EQ(v.GetLength(), 1);
  EXPECT_EQ(v.GetSize(), 1);
  EXPECT_EQ(v.GetByteAt(0), 'c');
  EXPECT_EQ(it.GetPosition(), 0);
  EXPECT_EQ(it.GetChar(), static_cast<uint32_t>('c'));
  InplaceString::Iterator end = v.End();
  v.EraseThrough(end);  // the end state never moves past the view
  EXPECT_TRUE(v.IsEmpty());

  Exact_s words("key: value");
  InplaceString& w = words.m_View;
  InplaceString::Iterator colon = w.Find(':', w.Begin());
  InplaceString key(w.Begin(), colon);
  EXPECT_TRUE(key == String("key"));
  String copy("old");
  key.CopyTo(copy);
  EXPECT_EQ(copy, "key");

  testsupport::AssertRecorder_c rec;
  Exact_s other("xyz");
  InplaceString::Iterator foreign = other.m_View.Begin();
  w.EraseThrough(foreign);
  ASSERT_GE(rec.Count(), 1u);
  EXPECT_EQ(rec.Calls()[0].message, "lastChar.m_String.m_Buffer == m_Buffer");
  EXPECT_EQ(rec.Calls()[0].file, "CoreString\\InplaceString");
  EXPECT_EQ(rec.Calls()[0].line, 26);
}

TEST(InplaceString, Equality) {
  Exact_s a("abc"), b("abc"), ab("ab");
  EXPECT_TRUE(a.m_View == b.m_View);
  EXPECT_FALSE(ab.m_View == String("abc"));
  EXPECT_TRUE(a.m_View == String("abc"));
  EXPECT_TRUE(InplaceString() == String());
  std::vector<uint32_t> chars;
  Exact_s mixed("a&lt;\xC3\xA9");
  // Seven bytes give three characters, because the iterator decodes both the reference and the
  // two-byte sequence.
  for (InplaceString::Iterator it = mixed.m_View.Begin(); !it.IsEnd(); it.Advance()) chars.push_back(it.GetChar());
  EXPECT_EQ(chars, (std::vector<uint32_t>{'a', '<', 0xE9}));
}

}  // namespace
