#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOStreamReader.h"

namespace {

// A buffer holding `bytes`, read from `start`.
void Fill(IOBuffer& stream, const std::string& bytes, int64_t start = 0) {
  ASSERT_EQ(stream.Write(bytes.data(), uint32_t(bytes.size())), bytes.size());
  ASSERT_TRUE(stream.Seek(start, 0));
}

TEST(IOStreamReaderTest, ReadsBlocksFromWhereTheStreamStands) {
  IOBuffer stream;
  // A skipped prefix, u32 7, u8 9, "abc", 2 bytes skipped, three 2-byte records.
  Fill(stream,
       std::string("xx\x07\x00\x00\x00\x09"
                   "abc"
                   "--"
                   "\x01\x02\x03\x04\x05\x06",
                   18),
       2);
  IOStreamReader_c in(stream);
  EXPECT_EQ(in.Pos(), 2u);
  EXPECT_EQ(in.Size(), 18u);
  EXPECT_EQ(in.U32(), 7u);
  EXPECT_EQ(in.U8(), 9u);
  char text[3];
  EXPECT_TRUE(in.Bytes(text, 3));
  EXPECT_EQ(std::string(text, 3), "abc");
  EXPECT_TRUE(in.Skip(2));
  EXPECT_TRUE(in.Fits(3, 2));
  EXPECT_FALSE(in.Fits(7, 1));
  std::vector<uint32_t> seen;
  // Two records per read: the decoder sees every one, numbered in order.
  EXPECT_TRUE(in.Records(3, 2, 2, [&](uint32_t i, const uint8_t* p) {
    seen.push_back(i * 1000 + p[0] * 10 + p[1]);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<uint32_t>{12, 1034, 2056}));
  EXPECT_EQ(in.Left(), 0u);
  EXPECT_FALSE(in.Failed());
  EXPECT_FALSE(stream.HasFailed());
  EXPECT_EQ(in.Next(0).GetSize(), 0u);  // nothing left is still nothing to read
  EXPECT_FALSE(in.Failed());
}

// Every way a read fails latches the reader, empties every later block and marks the stream.
TEST(IOStreamReaderTest, AFailureLatchesTheReaderAndMarksTheStream) {
  const struct {
    const char* name;
    std::function<void(IOStreamReader_c&)> fail;
  } cases[] = {
      {"block past the end", [](IOStreamReader_c& in) { in.Next(9); }},
      {"skip past the end", [](IOStreamReader_c& in) { EXPECT_FALSE(in.Skip(9)); }},
      {"value refused", [](IOStreamReader_c& in) { in.Fail(); }},
      {"records past the end",
       [](IOStreamReader_c& in) { EXPECT_FALSE(in.Records(5, 2, 4, [](uint32_t, const uint8_t*) { return true; })); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IOBuffer stream;
    Fill(stream, "12345678");
    IOStreamReader_c in(stream);
    c.fail(in);
    EXPECT_TRUE(in.Failed());
    EXPECT_TRUE(stream.HasFailed());
    ByteReader_c& later = in.Next(1);
    EXPECT_TRUE(later.HasFailed());
    EXPECT_EQ(later.GetSize(), 0u);
    EXPECT_EQ(in.U32(), 0u);
  }
  // A field read past its block fails the reader for the next block.
  IOBuffer stream;
  Fill(stream, "12345678");
  IOStreamReader_c in(stream);
  EXPECT_EQ(in.Next(2).U32(), 0u);
  EXPECT_TRUE(in.Failed());
  EXPECT_TRUE(in.Next(1).HasFailed());
  // A stream that failed before fails the reader from the start.
  IOBuffer failed;
  Fill(failed, "12345678");
  failed.SetFailed(true);
  IOStreamReader_c late(failed);
  EXPECT_TRUE(late.Failed());
  EXPECT_TRUE(late.Next(1).HasFailed());
}

TEST(IOStreamReaderTest, ARecordTheDecoderRefusesStopsTheReadWithoutFailingIt) {
  IOBuffer stream;
  Fill(stream, "aabbccdd");
  IOStreamReader_c in(stream);
  uint32_t decoded = 0;
  EXPECT_FALSE(in.Records(4, 2, 4, [&](uint32_t i, const uint8_t*) {
    ++decoded;
    return i < 1;
  }));
  EXPECT_EQ(decoded, 2u);
  EXPECT_FALSE(in.Failed());
  EXPECT_FALSE(stream.HasFailed());
}

}  // namespace
