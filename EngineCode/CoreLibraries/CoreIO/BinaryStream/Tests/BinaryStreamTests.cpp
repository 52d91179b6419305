/*
 * Exercises a byte chain kept in 256-byte buffers and the typed stream built on it. The chain
 * tests make data with Pattern and FromString, read or append across buffer edges, and compare
 * through Bytes, which consumes nothing. Several stream tests compare the exact bytes written
 * before reading them back, so a writer and a reader that share one mistake still fail. Copies
 * share buffers, and used ones are recycled through a common free queue, so the buffer counts
 * depend on what ran before.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "BinaryStreamTestMessage.pb.h"
#include "CoreIO/BinaryStream/BinaryStream.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreString/String.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {
std::string Bytes(const BinaryStreamData& data) {
  std::string bytes;
  data.CopyToString(&bytes);
  return bytes;
}

// Byte i is seed + 7 * i modulo 256, so Pattern(300, 1) starts 1, 8, 15 and passes through zero
// bytes as well.
std::string Pattern(size_t size, uint8_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

BinaryStreamData FromString(const std::string& s) {
  return BinaryStreamData(s.data(), static_cast<uint32_t>(s.size()));
}
}  // namespace

TEST(BinaryStreamDataTest, BuffersAreFilledWholeAndRecycled) {
  // Emptying the free queue first forces new buffers to be allocated; leftovers from an earlier
  // test would serve the chain and the count would not rise by two.
  BinaryStreamData::ReleaseFreeBuffers();
  const int32_t before = BinaryStreamData::GetBufferCount();
  const std::string data = Pattern(300, 1);
  BinaryStreamData chain = FromString(data);
  BinaryStreamData::Segment_t segments[2];
  uint32_t count = 0;
  ASSERT_TRUE(chain.GetSegments(segments, 2, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(segments[0].m_nLength, 256u);
  EXPECT_EQ(segments[1].m_nLength, 44u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(segments[1].m_pData), 44), data.substr(256));
  EXPECT_FALSE(chain.GetSegments(segments, 1, &count));
  EXPECT_EQ(BinaryStreamData::GetBufferCount(), before + 2);

  // The used-up first buffer goes to the free queue and serves the next new buffer.
  EXPECT_EQ(chain.Skip(256), 256u);
  EXPECT_TRUE(chain.Append("x", 1));  // fills the tail
  std::string more(300, 'y');
  // The tail holds 44 + 1 bytes, so 211 of these 300 fill it and the other 89 need one new buffer.
  EXPECT_TRUE(chain.Append(more.data(), 300));
  EXPECT_EQ(BinaryStreamData::GetBufferCount(), before + 2) << "the new tail came from the free queue";
  EXPECT_EQ(Bytes(chain), data.substr(256) + "x" + more);

  EXPECT_EQ(chain.Skip(1000), 345u);
  EXPECT_EQ(chain.GetSize(), 0u);
  EXPECT_FALSE(chain.GetSegments(segments, 0, &count) && count != 0);
  BinaryStreamData::ReleaseFreeBuffers();
  EXPECT_EQ(BinaryStreamData::GetBufferCount(), before);
}

TEST(BinaryStreamDataTest, ReadingOperationsAcrossBufferBoundaries) {
  const std::string data = Pattern(1000, 3) + "END!" + Pattern(100, 9);
  BinaryStreamData chain = FromString(data);
  chain.Skip(10);
  const std::string unread = data.substr(10);

  EXPECT_EQ(std::string(chain.begin(), chain.end()), unread);
  // Find returns the offset just past the match: END! starts at 1000 - 10 = 990 of the unread
  // bytes and ends at 994. That leaves 0 free to mean not found, which an empty search text gives
  // too.
  EXPECT_EQ(chain.Find("END!"), 994u);
  EXPECT_EQ(chain.Find("nope"), 0u);
  EXPECT_EQ(chain.Find(""), 0u);

  std::string peeked(600, '\0');
  EXPECT_EQ(chain.Peek(peeked.data(), 600), 600u);
  EXPECT_EQ(peeked, unread.substr(0, 600));
  EXPECT_EQ(chain.GetSize(), unread.size());

  std::vector<uint8_t> vec{1, 2, 3};
  chain.CopyToVector(&vec);
  EXPECT_EQ(std::string(vec.begin(), vec.end()), unread);

  BinaryStreamData target = FromString("ab");
  EXPECT_EQ(chain.MoveTo(target, 5000), unread.size());
  EXPECT_EQ(Bytes(target), "ab" + unread);
  EXPECT_EQ(chain.GetSize(), 0u);
  EXPECT_EQ(chain.MoveTo(target, 10), 0u);
  EXPECT_TRUE(chain.begin() == chain.end());
}

TEST(BinaryStreamDataTest, SharedCopiesReadTheirOwnBytesAndAppendsStayPrivate) {
  // Tail partly filled (300 bytes) and tail full (512 bytes): both ways of appending.
  for (size_t size : {size_t{300}, size_t{512}}) {
    // At 300 bytes the tail buffer holds 44 and has room that both copies could write into; at 512
    // both buffers are full and an append needs a new one.
    const std::string data = Pattern(size, 5);
    BinaryStreamData original = FromString(data);
    const int32_t buffers = BinaryStreamData::GetBufferCount();
    BinaryStreamData copy(original);
    EXPECT_EQ(BinaryStreamData::GetBufferCount(), buffers) << "a copy shares, it does not copy";

    EXPECT_TRUE(original.Append("tail", 4));
    EXPECT_EQ(Bytes(copy), data) << size;
    EXPECT_EQ(Bytes(original), data + "tail");
    EXPECT_TRUE(copy.Append("other", 5));
    EXPECT_EQ(Bytes(original), data + "tail");
    EXPECT_EQ(Bytes(copy), data + "other");

    // Each consumes its own copy; buffers that one side released are not reused under the other.
    BinaryStreamData second(copy);
    std::string first(size + 5, '\0');
    EXPECT_EQ(copy.Consume(first.data(), static_cast<uint32_t>(first.size())), first.size());
    EXPECT_EQ(first, data + "other");
    // 2000 bytes take eight buffers, enough to pick up ones freed by the Consume above. If a
    // buffer still used by second or original had been queued as free, its bytes would turn into
    // n.
    const std::string noise(2000, 'n');
    BinaryStreamData reuse = FromString(noise);
    EXPECT_EQ(Bytes(second), data + "other");
    EXPECT_EQ(Bytes(original), data + "tail");
  }
}

TEST(BinaryStreamDataTest, AssignCopiesDeeply) {
  BinaryStreamData a = FromString(Pattern(400, 2));
  BinaryStreamData b = FromString("old");
  b = a;
  a.Skip(400);
  a.Append("new", 3);
  EXPECT_EQ(Bytes(b), Pattern(400, 2));
  EXPECT_EQ(Bytes(a), "new");
}

TEST(BinaryStreamTest, NetworkByteOrderByDefault) {
  BinaryStream stream;
  EXPECT_TRUE(stream.WriteUint32(1));
  EXPECT_TRUE(stream.WriteUint16(0x0102));
  EXPECT_EQ(Bytes(stream), std::string("\x00\x00\x00\x01\x01\x02", 6));
  stream.SetNetworkByteOrder(false);
  EXPECT_FALSE(stream.IsNetworkByteOrder());
  EXPECT_TRUE(stream.WriteUint32(1));
  EXPECT_EQ(Bytes(stream).substr(6), std::string("\x01\x00\x00\x00", 4));

  // The bytes carry no mark of their order, so the reader has to switch where the writer did: six
  // bytes in network order, then four in little-endian.
  stream.SetNetworkByteOrder(true);
  EXPECT_EQ(stream.ReadUint32(), 1u);
  EXPECT_EQ(stream.ReadUint16(), 0x0102u);
  stream.SetNetworkByteOrder(false);
  EXPECT_FALSE(stream.IsEndReached());
  EXPECT_EQ(stream.ReadUint32(), 1u);
  EXPECT_TRUE(stream.IsEndReached());
  EXPECT_FALSE(stream.HasError());
}

TEST(BinaryStreamTest, ShortReadConsumesNothingAndTheErrorSticks) {
  BinaryStream stream("abc", 3);
  EXPECT_EQ(stream.ReadUint32(), 0u);
  EXPECT_TRUE(stream.HasError());
  EXPECT_EQ(stream.GetSize(), 3u);
  EXPECT_FALSE(stream.Write("d", 1));
  uint8_t byte;
  EXPECT_FALSE(stream.Read(&byte, 1));
  EXPECT_EQ(Bytes(stream), "abc");

  // Copies carry the flags; a stream made from plain data starts clean.
  BinaryStream copy(stream);
  EXPECT_TRUE(copy.HasError());
  // The cast picks the constructor for plain data; without it this would be the copy constructor,
  // which carries the error over.
  BinaryStream fresh(static_cast<const BinaryStreamData&>(stream));
  EXPECT_FALSE(fresh.HasError());
  EXPECT_EQ(Bytes(fresh), "abc");
}

TEST(BinaryStreamTest, StringKindsRoundTrip) {
  struct Case_s {
    int kind;
    size_t length;
    std::string header;
  };
  // Lengths up to 0x7FFF take two bytes in the k_StringLong form. Longer ones write 0xFFFF and
  // 0x01FF and then a 32-bit length, so 40000 gives 00 00 9C 40 after the four marker bytes.
  const Case_s cases[] = {
      {BinaryStream::k_StringLong, 0, std::string("\x00\x00", 2)},
      {BinaryStream::k_StringLong, 0x7FFF, "\x7F\xFF"},
      {BinaryStream::k_StringLong, 40000, std::string("\xFF\xFF\x01\xFF\x00\x00\x9C\x40", 8)},
      {BinaryStream::k_String16, 65535, "\xFF\xFF"},
      {BinaryStream::k_String32, 5, std::string("\x00\x00\x00\x05", 4)},
  };
  for (const Case_s& c : cases) {
    const std::string text = Pattern(c.length, 11);
    BinaryStream stream;
    ASSERT_TRUE(stream.WriteString(String(text), c.kind));
    const std::string bytes = Bytes(stream);
    EXPECT_EQ(bytes.substr(0, c.header.size()), c.header) << c.length;
    EXPECT_EQ(bytes.size(), c.header.size() + c.length);
    String back("junk");
    EXPECT_TRUE(stream.ReadString(back, c.kind));
    EXPECT_EQ(back.GetStdString(), text);
    EXPECT_EQ(stream.GetSize(), 0u);
  }
}

TEST(BinaryStreamTest, BadStringLengthsGiveAnErrorAndAnEmptyText) {
  struct Case_s {
    int kind;
    std::string bytes;
    bool logsTooLong;
  };
  // The first three rows have a first word other than 0xFFFF, a second word other than 0x01FF, and
  // the long form for 0x7FFF, which fits the short one. The next two claim 0x1000000 bytes, over
  // the limit, and only they log the message. The rest promise more bytes than follow, or end
  // inside the length.
  const Case_s cases[] = {
      {BinaryStream::k_StringLong, std::string("\x80\x01\x01\xFF\x00\x00\x90\x00", 8) + std::string(0x9000, 'a'),
       false},
      {BinaryStream::k_StringLong, std::string("\xFF\xFF\x01\xFE\x00\x00\x90\x00", 8), false},
      {BinaryStream::k_StringLong, std::string("\xFF\xFF\x01\xFF\x00\x00\x7F\xFF", 8) + std::string(0x7FFF, 'a'),
       false},
      {BinaryStream::k_StringLong, std::string("\xFF\xFF\x01\xFF\x01\x00\x00\x00", 8), true},
      {BinaryStream::k_String32, std::string("\x01\x00\x00\x00", 4), true},
      {BinaryStream::k_String32, std::string("\x00\xFF\xFF\xFF", 4) + "short", false},
      {BinaryStream::k_String16, std::string("\x00\x09", 2) + "short", false},
      {BinaryStream::k_String16, std::string("\x00", 1), false},
  };
  for (const Case_s& c : cases) {
    testsupport::RecordingPrintBackend_c log;
    BinaryStream stream(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    String text("junk");
    EXPECT_FALSE(stream.ReadString(text, c.kind));
    EXPECT_TRUE(stream.HasError());
    EXPECT_TRUE(text.GetStdString().empty());
    EXPECT_EQ(log.Contains("string size is too long"), c.logsTooLong);
    if (c.logsTooLong) {
      EXPECT_EQ(log.Calls()[0].level, DB_ERROR);
      EXPECT_EQ(log.Calls()[0].type, "BinaryStream::ReadString");
    }
  }
  // Just under the limit is taken.
  BinaryStream stream;
  const std::string big(0xFFFFFF, 'b');
  ASSERT_TRUE(stream.WriteString(String(big), BinaryStream::k_String32));
  String text;
  EXPECT_TRUE(stream.ReadString(text, BinaryStream::k_String32));
  EXPECT_EQ(text.GetLength(), 0xFFFFFF);
}

TEST(BinaryStreamTest, OverlongShortStringWritesNothing) {
  testsupport::AssertRecorder_c asserts;
  BinaryStream stream;
  // 70000 does not fit a 16-bit length, and the final size of 0 shows that not even the length was
  // written.
  EXPECT_FALSE(stream.WriteString(String(std::string(70000, 'x')), BinaryStream::k_String16));
  EXPECT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(asserts.Calls()[0].message, "nStringSize <= 0xffff");
  EXPECT_TRUE(stream.HasError());
  EXPECT_EQ(stream.GetSize(), 0u);
}

TEST(BinaryStreamTest, NestedStreams) {
  BinaryStream inner;
  inner.WriteUint32(7);
  inner.Write("payload", 7);
  BinaryStream outer;
  outer.SetNetworkByteOrder(false);
  ASSERT_TRUE(outer.WriteStream(inner));
  // Writing copies, so inner keeps its 4 + 7 bytes. The length in front, 11 or 0B, follows outer's
  // byte order, while inner's own bytes go in as they are.
  EXPECT_EQ(inner.GetSize(), 11u);
  EXPECT_EQ(Bytes(outer).substr(0, 4), std::string("\x0B\x00\x00\x00", 4));
  outer.WriteUint16(5);

  // The old contents and error give ReadStream something to replace and clear. The target also
  // ends up little-endian like outer, though the nested 7 was written in network order and needs a
  // switch before it is read.
  BinaryStream target("old", 3);
  target.SetError();
  ASSERT_TRUE(outer.ReadStream(target));
  EXPECT_FALSE(target.HasError());
  EXPECT_FALSE(target.IsNetworkByteOrder());
  EXPECT_EQ(Bytes(target), Bytes(inner));
  EXPECT_EQ(outer.ReadUint16(), 5u);

  // A length beyond the bytes left fails and moves nothing.
  BinaryStream truncated(std::string("\x00\x00\x00\x10"
                                     "abc",
                                     7)
                             .data(),
                         7);
  // The length claims 16 bytes and 3 follow. The four length bytes stay consumed, and target loses
  // the contents it had from the read before.
  EXPECT_FALSE(truncated.ReadStream(target));
  EXPECT_TRUE(truncated.HasError());
  EXPECT_EQ(target.GetSize(), 0u);
  EXPECT_EQ(truncated.GetSize(), 3u);

  BinaryStream self("ab", 2);
  // Source and destination are one chain, so the append has to stop at the two bytes present at
  // the start instead of following its own growth.
  EXPECT_TRUE(self.AppendStreamData(self));
  EXPECT_EQ(Bytes(self), "abab");
}

TEST(BinaryStreamTest, ProtobufMessages) {
  vktest::TestRequest request;
  request.set_id(0xDEADBEEF);
  request.set_name("patch");
  request.add_chunks(Pattern(1000, 4));
  request.add_chunks("");

  BinaryStream stream;
  ASSERT_TRUE(stream.WriteMessage(request));
  EXPECT_EQ(stream.GetSize(), 4 + request.ByteSizeLong());
  EXPECT_EQ(stream.ReadUint32(), request.ByteSizeLong());

  BinaryStream copy;
  copy.WriteMessage(request);
  // A value behind the message shows that ReadMessage stops at the stored length and does not run
  // on into these four bytes.
  copy.WriteUint32(42);
  vktest::TestRequest back;
  ASSERT_TRUE(copy.ReadMessage(back));
  EXPECT_EQ(back.id(), 0xDEADBEEFu);
  EXPECT_EQ(back.name(), "patch");
  ASSERT_EQ(back.chunks_size(), 2);
  EXPECT_EQ(back.chunks(0), Pattern(1000, 4));
  EXPECT_EQ(copy.ReadUint32(), 42u);

  // Truncated: the length promises more than is there.
  std::string bytes = Bytes(stream);
  BinaryStream cut;
  cut.WriteUint32(static_cast<uint32_t>(request.ByteSizeLong()));
  cut.Write(bytes.data(), 10);
  vktest::TestRequest untouched;
  untouched.set_id(5);
  EXPECT_FALSE(cut.ReadMessage(untouched));
  EXPECT_TRUE(cut.HasError());
  EXPECT_EQ(untouched.id(), 5u);

  // Bytes that are no message.
  BinaryStream garbage;
  garbage.WriteUint32(3);
  // The length is right here, so the failure has to come from parsing: each FF says that another
  // varint byte follows, and after the third none does.
  garbage.Write("\xFF\xFF\xFF", 3);
  EXPECT_FALSE(garbage.ReadMessage(untouched));
  EXPECT_TRUE(garbage.HasError());
}

TEST(BinaryStreamTest, IOBufferTransfer) {
  IOBuffer source;
  const std::string data = Pattern(70000, 8);
  source.Write(data.data(), static_cast<uint32_t>(data.size()));
  BinaryStream stream;
  ASSERT_TRUE(stream.WriteIOBuffer(source));
  EXPECT_EQ(Bytes(stream).substr(0, 4), std::string("\x00\x01\x11\x70", 4));
  EXPECT_EQ(stream.GetSize(), 70004u);

  IOBuffer target;
  target.Write("xy", 2);
  // ReadIOBuffer replaces "xy" from the start of the buffer but leaves the position at 2, so a
  // caller has to seek before reading the data from its beginning.
  ASSERT_TRUE(stream.ReadIOBuffer(target));
  EXPECT_EQ(target.GetSize(), data.size());
  EXPECT_EQ(target.GetPos(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.GetData()), data.size()), data);

  // A length beyond the bytes left.
  BinaryStream cut(std::string("\x00\x00\x01\x00"
                               "abc",
                               7)
                       .data(),
                   7);
  IOBuffer small;
  EXPECT_FALSE(cut.ReadIOBuffer(small));
  EXPECT_TRUE(cut.HasError());
  EXPECT_EQ(small.GetSize(), 0u);
}

TEST(BinaryStreamThreadTest, SharingCopiesOnSeveralThreads) {
  const std::string data = Pattern(5000, 6);
  BinaryStreamData original = FromString(data);
  std::vector<BinaryStreamData> copies(4, original);
  std::vector<std::string> results(copies.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < copies.size(); ++t) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // keeps to its own element of copies and results, so what they share is the buffers.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        BinaryStreamData mine(copies[t]);
        // The copies share a tail buffer with 5000 - 19 * 256 = 136 bytes in it, and each round
        // appends behind those same bytes, so each thread needs a private place for its "+".
        mine.Append("+", 1);
        std::string bytes(mine.GetSize(), '\0');
        mine.Consume(bytes.data(), mine.GetSize());
        if (round == 0) results[t] = bytes;
      }
      copies[t].Skip(copies[t].GetSize());
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, data + "+");
  EXPECT_EQ(Bytes(original), data);
}
