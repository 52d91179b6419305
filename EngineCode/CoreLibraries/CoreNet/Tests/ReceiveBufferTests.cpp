/*
 * Checks that ReceiveBuffer keeps unread bytes intact and in order when its source memory is
 * reused. A test string plays the connection's read buffer: bytes are appended from it,
 * KeepRemainder is called, and the string is then overwritten. Pending rebuilds the unread bytes
 * through begin and end, so comparisons with it test the iterators as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "CoreNet/ReceiveBuffer.h"

namespace {

// The pointer is borrowed from the string, which must stay alive and unchanged while the bytes are
// current.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Text(BinaryStream stream) {
  std::string out;
  stream.CopyToString(&out);
  return out;
}

std::string Pending(const net::ReceiveBuffer& buf) { return std::string(buf.begin(), buf.end()); }

TEST(ReceiveBufferTest, RemaindersSurviveLaterReads) {
  net::ReceiveBuffer buf;
  std::string read = "HEAD1234";  // stands for the connection's read buffer
  buf.Append(Bytes(read), 8);
  EXPECT_EQ(Text(buf.Extract(4)), "HEAD");
  buf.KeepRemainder();
  read = "xxxxxxxx";  // the next read overwrites the read buffer
  EXPECT_EQ(Pending(buf), "1234");

  read = "56789";
  buf.Append(Bytes(read), 5);
  buf.KeepRemainder();  // the saved chunk stays first, the whole read follows
  read = "zzzzz";
  EXPECT_EQ(buf.GetPendingSize(), 9u);
  EXPECT_EQ(Pending(buf), "123456789");
  // The 6 sits at offset 5, so the match ends at 8; offsets count from the first pending byte.
  EXPECT_EQ(buf.Find("678", 3, 0), 8u);
  EXPECT_EQ(buf.Find("12", 2, 1), 0u) << "a match before the start offset does not count";
  EXPECT_EQ(buf.Find("9x", 2, 0), 0u);

  char out[4] = {};
  EXPECT_EQ(buf.CopyOut(out, 3), 3u);
  EXPECT_EQ(std::string(out, 3), "123");
  EXPECT_EQ(buf.Read(nullptr, 2), 2u);  // skips
  EXPECT_EQ(buf.Read(out, 4), 4u);      // crosses into the second saved chunk
  EXPECT_EQ(std::string(out, 4), "3456");

  read = "AB";
  buf.Append(Bytes(read), 2);
  EXPECT_EQ(Pending(buf), "789AB");
  EXPECT_EQ(Text(buf.Extract(100)), "789AB") << "at most the pending bytes";
  EXPECT_EQ(buf.GetPendingSize(), 0u);
  EXPECT_EQ(buf.begin(), buf.end());
  buf.KeepRemainder();  // nothing current: nothing to keep
  EXPECT_EQ(buf.GetPendingSize(), 0u);
}

TEST(ReceiveBufferTest, PartlyConsumedCurrentChunkKeepsOnlyItsRest) {
  net::ReceiveBuffer buf;
  const std::string a = "abcdef";
  buf.Append(Bytes(a), 6);
  EXPECT_EQ(buf.Read(nullptr, 2), 2u);
  buf.KeepRemainder();
  const std::string b = "gh";
  buf.Append(Bytes(b), 2);
  EXPECT_EQ(Text(buf.Extract(3)), "cde");
  EXPECT_EQ(Pending(buf), "fgh");
  // The match runs from the saved chunk's last byte into the current chunk.
  EXPECT_EQ(buf.Find("fg", 2, 0), 2u);
}

}  // namespace
