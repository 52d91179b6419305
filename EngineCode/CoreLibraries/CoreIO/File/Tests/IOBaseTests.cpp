/*
 * Checks the helpers that IOBase builds on a few virtual calls: length-prefixed strings, typed
 * values with optional byte swapping, line reading and copies between streams. MemoryStream_c
 * supplies those calls over a std::string, so a test can hand in exact input bytes or compare the
 * exact bytes written. Reading and writing share one position, which is why the tests seek back to
 * the start before they read their own output. The failed flag is raised by a short Read, and
 * tests on truncated input depend on that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CoreIO/File/IOBase.h"
#include "CoreString/String.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// A byte stream in memory; a short read sets the failed flag, as files do.
class MemoryStream_c : public IOBase {
 public:
  explicit MemoryStream_c(std::string bytes = "") : m_Bytes(std::move(bytes)) {
    SetFlags(IOBASEFLAG_Readable | IOBASEFLAG_Writable);
  }
  uint64_t ReadToStream(IOBase& dest, uint64_t count) override { return dest.CopyFrom(*this, count); }
  // Hands out what is left when asked for more, and fails the stream for it. The subtraction needs
  // a position at or before the end, which Seek keeps.
  uint32_t Read(void* dest, uint32_t count) override {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, m_Bytes.size() - m_nPos));
    memcpy(dest, m_Bytes.data() + m_nPos, n);
    m_nPos += n;
    if (n < count) SetFailed(true);
    return n;
  }
  uint64_t WriteFromStream(IOBase& source, uint64_t count) override { return source.CopyTo(*this, count); }
  uint32_t Write(const void* source, uint32_t count) override {
    // Writes overwrite in place and grow the string only for the part that passes its end.
    if (m_nPos + count > m_Bytes.size()) m_Bytes.resize(m_nPos + count);
    memcpy(m_Bytes.data() + m_nPos, source, count);
    m_nPos += count;
    return count;
  }
  uint64_t GetSize() override { return m_Bytes.size(); }
  bool SetSize(uint64_t size) override {
    m_Bytes.resize(size);
    return true;
  }
  uint64_t GetPos() override { return m_nPos; }
  bool Seek(int64_t offset, int origin) override {
    // Origin 0 counts from the start, 1 from the current position, and other values from the end;
    // a target outside the data is refused and the position stays.
    int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(m_nPos) : static_cast<int64_t>(m_Bytes.size());
    if (base + offset < 0 || base + offset > static_cast<int64_t>(m_Bytes.size())) return false;
    m_nPos = static_cast<uint64_t>(base + offset);
    return true;
  }
  const std::string& Bytes() const { return m_Bytes; }

 private:
  std::string m_Bytes;
  uint64_t m_nPos = 0;
};

// Collects lines until ReadLine answers false. The guard ends the loop, and so lets the test fail,
// if ReadLine kept answering true without moving forward.
std::vector<std::string> ReadLines(const std::string& bytes, uint32_t bufferSize, bool keep) {
  MemoryStream_c s(bytes);
  std::vector<std::string> lines;
  std::vector<char> buffer(bufferSize);
  for (int guard = 0; guard < 100000 && s.ReadLine(buffer.data(), bufferSize, keep); ++guard)
    lines.emplace_back(buffer.data());
  return lines;
}

}  // namespace

TEST(IOBase, LongStringFormsAndRoundTrips) {
  MemoryStream_c s;
  EXPECT_TRUE(s.WriteLongString(std::string(40000, 'x')));
  // The long form is a four-byte marker followed by a 32-bit length: 40000 is 0x9C40, stored low
  // byte first as 40 9C 00 00.
  EXPECT_EQ(s.Bytes().substr(0, 8), std::string("\xFF\xFF\xFF\x01\x40\x9C\x00\x00", 8));
  MemoryStream_c plain;
  plain.WriteLongString(std::string(32767, 'y'));
  // 32767 is 0x7FFF and still goes out as a plain 16-bit length, FF 7F.
  EXPECT_EQ(plain.Bytes().substr(0, 2), "\xFF\x7F");

  // The lengths lie on both sides of the switch from the plain to the long form, and 70000 also
  // exceeds 16 bits.
  for (size_t length : {0u, 1u, 32767u, 32768u, 40000u, 70000u}) {
    for (bool swap : {false, true}) {
      MemoryStream_c rt;
      if (swap) rt.SetSwapBytes();
      std::string text(length, 'a');
      if (length > 2) text[1] = '\0';  // the long form keeps zero bytes
      ASSERT_TRUE(rt.WriteLongString(text));
      // The second argument selects a 16-bit length, which 70000 does not fit, so that case uses
      // the 32-bit one.
      ASSERT_TRUE(rt.WriteString(text, length <= 0xFFFF));
      rt.Seek(0, 0);
      std::string back = "old";
      EXPECT_TRUE(rt.ReadLongString(back));
      EXPECT_EQ(back, text) << length;
      EXPECT_TRUE(rt.ReadString(back, length <= 0xFFFF));
      EXPECT_EQ(back, text.substr(0, length > 2 ? 1 : length));  // stops at the first zero byte
      // Nothing is left over, so ReadString consumed the bytes after the zero as well, although it
      // did not return them.
      EXPECT_EQ(rt.GetRemainingSize(), 0u);
    }
  }
}

TEST(IOBase, MalformedStringsFailCleanly) {
  std::string text = "old";
  // The third marker byte is 02 instead of FF, so this is not the long form. The read fails and
  // clears the old text.
  MemoryStream_c badMarker(std::string("\xFF\xFF\x02\x01\x05\x00\x00\x00hello", 13));
  EXPECT_FALSE(badMarker.ReadLongString(text));
  EXPECT_EQ(text, "");
  MemoryStream_c plainHigh(std::string("\x00\x80", 2) + std::string(0x8000, 'z'));
  EXPECT_TRUE(plainHigh.ReadLongString(text));  // 0x8000..0xFFFE is a plain length
  EXPECT_EQ(text.size(), 0x8000u);

  // Lengths beyond the data: no read past the end, no huge allocation.
  MemoryStream_c longForm(std::string("\xFF\xFF\xFF\x01\xFF\xFF\xFF\x7F", 8) + "abc");
  // The length says 0x7FFFFFFF, but three bytes follow.
  EXPECT_FALSE(longForm.ReadLongString(text));
  MemoryStream_c huge(std::string("\xF0\xFF\xFF\xFF", 4) + "abc");
  EXPECT_FALSE(huge.ReadString(text, false));
  MemoryStream_c small(std::string("\x10\x00", 2) + "abc");
  EXPECT_FALSE(small.ReadString(text, true));
  MemoryStream_c noLength("\x01");
  // One byte cannot hold the four-byte length.
  EXPECT_FALSE(noLength.ReadString(text, false));

  // Embedded zero: the text stops there, all bytes are consumed.
  MemoryStream_c embedded(
      std::string("\x05\x00\x00\x00"
                  "ab\0cdX",
                  10));
  EXPECT_TRUE(embedded.ReadString(text, false));
  EXPECT_EQ(text, "ab");
  // Four length bytes and five text bytes make 9; the X stays unread.
  EXPECT_EQ(embedded.GetPos(), 9u);

  // A string too long for the caller's buffer is skipped, the next field stays readable.
  testsupport::AssertRecorder_c asserts;
  MemoryStream_c buffered(
      std::string("\x06\x00"
                  "abcdef"
                  "\x02\x00"
                  "gh",
                  12));
  char buffer[4] = "zz";
  // Six characters and a terminator do not fit in four bytes: the buffer keeps its old text and
  // one assert is recorded.
  EXPECT_FALSE(buffered.ReadStringBuffer(buffer, sizeof buffer, true));
  EXPECT_STREQ(buffer, "zz");
  EXPECT_EQ(asserts.Count(), 1u);
  // The refused field took 2 + 6 bytes, so this read starts at the next length, at byte 8.
  EXPECT_TRUE(buffered.ReadStringBuffer(buffer, sizeof buffer, true));
  EXPECT_STREQ(buffer, "gh");

  // A 16-bit length cannot describe 70000 bytes: nothing is written.
  MemoryStream_c tooLong;
  EXPECT_FALSE(tooLong.WriteString(std::string(70000, 'q'), true));
  EXPECT_EQ(tooLong.GetSize(), 0u);

  String object("x");
  MemoryStream_c obj(
      std::string("\x03\x00"
                  "abc",
                  5));
  EXPECT_TRUE(obj.ReadStringObject(object, true));
  EXPECT_EQ(object.GetStdString(), "abc");
}

TEST(IOBase, TypedValuesAndSwapping) {
  MemoryStream_c s;
  s.SetSwapBytes();
  s.WriteUint32(0x01020304);
  s.WriteUint64(0x0102030405060708ull);
  s.WriteUint16(0xA1B2);
  s.WriteFloat(1.5f);
  s.WriteDouble(-2.25);
  s.WriteBool(true);
  // Swapped values appear high byte first. The 14 bytes are 4 + 8 + 2 for the integers; the float,
  // double and bool are checked only by reading them back.
  EXPECT_EQ(s.Bytes().substr(0, 14), std::string("\x01\x02\x03\x04\x01\x02\x03\x04\x05\x06\x07\x08\xA1\xB2", 14));
  s.Seek(0, 0);
  EXPECT_EQ(s.ReadUint32(), 0x01020304u);
  EXPECT_EQ(s.ReadUint64(), 0x0102030405060708ull);
  EXPECT_EQ(s.ReadUint16(), 0xA1B2);
  EXPECT_EQ(s.ReadFloat(), 1.5f);
  EXPECT_EQ(s.ReadDouble(), -2.25);
  EXPECT_TRUE(s.ReadBool());
  // The short read yields 0 and sets the failed flag, which tells this 0 from a stored one.
  EXPECT_EQ(s.ReadUint32(), 0u);  // nothing left
  EXPECT_TRUE(s.HasFailed());

  MemoryStream_c native;
  native.WriteUint32(0x01020304);
  EXPECT_EQ(native.Bytes(), std::string("\x04\x03\x02\x01", 4));
}

TEST(IOBase, ZeroTerminatedRawAndFixedText) {
  MemoryStream_c s(std::string("yz\0rest", 7));
  std::string text = "x";
  // ReadCString appends to the text it is given, so the x stays in front, and it stops at the
  // zero.
  EXPECT_TRUE(s.ReadCString(text));
  EXPECT_EQ(text, "xyz");
  MemoryStream_c unterminated("ab");
  text.clear();
  // The end of the stream ends the text just as a zero would.
  EXPECT_TRUE(unterminated.ReadCString(text));
  EXPECT_EQ(text, "ab");

  MemoryStream_c out;
  // Empty and null text succeed without writing even the requested terminator: the output below
  // starts directly with ab.
  EXPECT_TRUE(out.WriteText("", true));
  EXPECT_TRUE(out.WriteText(nullptr, true));
  EXPECT_TRUE(out.WriteText("ab", true));
  EXPECT_TRUE(out.WriteTextString("cd", false));
  EXPECT_TRUE(out.WriteCString("e"));
  // A fixed field is cut or zero-padded to its width: fghij becomes fgh, and k becomes k and two
  // zeros.
  EXPECT_TRUE(out.WriteFixedString("fghij", 3));
  EXPECT_TRUE(out.WriteFixedString("k", 3));
  EXPECT_TRUE(out.WriteTextWithLength("lm", true));
  EXPECT_EQ(out.Bytes(), std::string("ab\0cde\0fghk\0\0\x02\0lm", 17));
}

TEST(IOBase, ReadLineEndsAndLongLines) {
  // One input, the buffer size including the terminator, whether line ends are kept, and the
  // expected pieces.
  struct Case_s {
    std::string bytes;
    uint32_t bufferSize;
    bool keep;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\rc\nd", 64, false, {"a", "b", "c", "d"}},
      {"a\r\nb", 64, true, {"a\nb"}},
      {"a\r\n\r\nb\r", 64, false, {"a", "", "b"}},
      {"", 64, false, {}},
      // Longer than the buffer: the part that fits, then the rest.
      {"abcdef\nxy", 4, false, {"abc", "def", "xy"}},
      // A line that exactly fills the buffer takes its line end with it.
      {"abc\r\nz", 4, false, {"abc", "z"}},
      {"abc\rz", 4, false, {"abc", "z"}},
      {"a\nb\nc\nd", 4, true, {"a\nb", "\nc\n", "d"}},
      {"ab", 1, false, {}},
  };
  // With keep set, a piece runs on across line ends, each stored as a single LF, until the buffer
  // is full or the data ends; a buffer of 4 therefore gives pieces of three characters. A buffer
  // of 1 has room only for the terminator and yields no line.
  for (const Case_s& c : cases) EXPECT_EQ(ReadLines(c.bytes, c.bufferSize, c.keep), c.lines) << c.bytes;

  // A CR LF pair split across the 8192-byte pass counts as one line end.
  std::string edge = std::string(8191, 'x') + "\r\n" + "y";
  // The CR is byte 8192, the last of the first pass, and the LF opens the next one.
  EXPECT_EQ(ReadLines(edge, 10000, false), (std::vector<std::string>{std::string(8191, 'x'), "y"}));
  std::string lone = std::string(8191, 'x') + "\r";
  // A CR with nothing after it ends the line without adding an empty one.
  EXPECT_EQ(ReadLines(lone, 10000, false), (std::vector<std::string>{std::string(8191, 'x')}));
  // A line longer than one pass.
  std::string big = std::string(20000, 'q') + "\nend";
  EXPECT_EQ(ReadLines(big, 30000, false), (std::vector<std::string>{std::string(20000, 'q'), "end"}));
}

TEST(IOBase, AppendCopyAndAllocatedReads) {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
  MemoryStream_c source(bytes);
  source.Seek(10, 0);
  MemoryStream_c dest;
  // False copies from the source's current position and true from its start; both put the source
  // back at 10 afterwards.
  EXPECT_TRUE(dest.AppendStream(source, false));
  EXPECT_EQ(dest.Bytes(), bytes.substr(10));
  EXPECT_EQ(source.GetPos(), 10u);
  MemoryStream_c whole;
  EXPECT_TRUE(whole.AppendStream(source, true));
  EXPECT_EQ(whole.Bytes(), bytes);
  EXPECT_EQ(source.GetPos(), 10u);

  MemoryStream_c copy;
  EXPECT_EQ(copy.CopyFrom(source, 100), 100u);
  EXPECT_EQ(copy.Bytes(), bytes.substr(10, 100));
  source.Seek(-5, 2);
  // Five bytes remain before the end, so the count comes back as 5. They land after the 100
  // already in the copy.
  EXPECT_EQ(source.CopyTo(copy, 100), 5u);
  EXPECT_EQ(copy.GetSize(), 105u);
  EXPECT_EQ(copy.CopyFrom(source, 0), 0u);

  MemoryStream_c shortStream("abcd");
  uint64_t got = 99;
  // With a size pointer a short read still returns its block and reports the 4 bytes it got. The
  // caller frees the block.
  void* block = shortStream.ReadAllocated(10, &got);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(static_cast<char*>(block), 4), "abcd");
  free(block);
  shortStream.Seek(0, 0);
  // Without a size pointer the caller could not learn of the short read, so the result is null.
  EXPECT_EQ(shortStream.ReadAllocated(10), nullptr);
  EXPECT_EQ(shortStream.ReadAllocated(0, &got), nullptr);
  EXPECT_EQ(got, 0u);
}
