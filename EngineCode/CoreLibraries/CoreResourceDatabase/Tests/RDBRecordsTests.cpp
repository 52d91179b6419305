#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBRecords.h"

namespace {

// Bytes as written by hand from the file layout: little-endian, packed.
TEST(RDBRecords, ByteLayoutIsPackedLittleEndian) {
  RDBLocation loc;
  loc.m_nRDBFile = 0xF9;
  loc.m_nFlags = 0x88;
  loc.m_Language = 0x6E65;  // "en"
  loc.m_nOffset = 0x04030201;
  loc.m_nSize = 0xA0B0C0D0;
  for (int i = 0; i < 16; ++i) loc.m_Hash.m_Digest[i] = uint8_t(0xE0 + i);
  uint8_t bytes[RDBRecords_n::k_nLocationSize + 1];
  bytes[28] = 0x55;  // guard
  RDBRecords_n::Encode(loc, bytes);
  const uint8_t expected[12] = {0xF9, 0x88, 0x65, 0x6E, 0x01, 0x02, 0x03, 0x04, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(memcmp(bytes, expected, 12), 0);
  EXPECT_EQ(bytes[12], 0xE0);
  EXPECT_EQ(bytes[27], 0xEF);
  EXPECT_EQ(bytes[28], 0x55);
  RDBLocation back;
  RDBRecords_n::Decode(bytes, back);
  EXPECT_EQ(back.m_nRDBFile, loc.m_nRDBFile);
  EXPECT_EQ(back.m_nFlags, loc.m_nFlags);
  EXPECT_EQ(back.m_Language, loc.m_Language);
  EXPECT_EQ(back.m_nOffset, loc.m_nOffset);
  EXPECT_EQ(back.m_nSize, loc.m_nSize);
  EXPECT_EQ(back.m_Hash, loc.m_Hash);

  RDBIndexFileHeader header;
  header.m_nMagic = k_nRDBIndexFileMagic;
  header.m_nVersion = 7;
  header.m_RootHash.m_Digest[0] = 0x11;
  header.m_ResourceCount = 0x00ABCDEF;
  uint8_t h[RDBRecords_n::k_nIndexFileHeaderSize];
  RDBRecords_n::Encode(header, h);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), "IBDR");
  EXPECT_EQ(h[4], 7);
  EXPECT_EQ(h[8], 0x11);
  EXPECT_EQ(h[24], 0xEF);
  EXPECT_EQ(h[26], 0xAB);
  EXPECT_EQ(h[27], 0x00);
}

// Records follow each other without padding through a stream, and a short read fails
// without touching the record.
TEST(RDBRecords, StreamsCarryRecordsBackToBack) {
  IOBuffer buffer;
  RDBIndex_s index{0x80000001u, 9};
  RDBLocalHash hash;
  hash.m_StoredHash.m_Digest[15] = 1;
  hash.m_SourceHash.m_Digest[0] = 2;
  RDBLocation loc;
  loc.m_nOffset = 20;
  ASSERT_TRUE(RDBRecords_n::Write(buffer, index));
  ASSERT_TRUE(RDBRecords_n::Write(buffer, loc));
  ASSERT_TRUE(RDBRecords_n::Write(buffer, hash));
  EXPECT_EQ(buffer.GetSize(), 8u + 28u + 32u);
  buffer.Seek(0, 0);
  RDBIndex_s index2;
  RDBLocation loc2;
  RDBLocalHash hash2;
  ASSERT_TRUE(RDBRecords_n::Read(buffer, index2));
  ASSERT_TRUE(RDBRecords_n::Read(buffer, loc2));
  ASSERT_TRUE(RDBRecords_n::Read(buffer, hash2));
  EXPECT_EQ(index2, index);
  EXPECT_EQ(loc2.m_nOffset, 20u);
  EXPECT_EQ(hash2.m_StoredHash, hash.m_StoredHash);
  EXPECT_EQ(hash2.m_SourceHash, hash.m_SourceHash);
  buffer.Seek(-4, 2);
  RDBIndex_s untouched{3, 4};
  EXPECT_FALSE(RDBRecords_n::Read(buffer, untouched));
  EXPECT_EQ(untouched, (RDBIndex_s{3, 4}));
}

TEST(RDBRecords, OrderingAndValidity) {
  EXPECT_LT((RDBIndex_s{1, 0xFFFFFFFF}), (RDBIndex_s{2, 0}));
  EXPECT_LT((RDBIndex_s{0x7FFFFFFF, 0}), (RDBIndex_s{0x80000000u, 0}));
  RDBLocation stored, absent;
  stored.m_nRDBFile = 249;
  stored.m_nOffset = 0xFFFFFFF0u;
  absent.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
  EXPECT_LT(stored, absent);  // absent locations sort last
  EXPECT_TRUE(absent.IsValid());
  stored.m_nOffset = 19;
  EXPECT_FALSE(stored.IsValid());
  stored.m_nOffset = 20;
  EXPECT_TRUE(stored.IsValid());
}

}  // namespace
