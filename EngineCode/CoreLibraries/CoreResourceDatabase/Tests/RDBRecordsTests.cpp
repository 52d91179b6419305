/*
 * Checks the byte form of the database's records in both directions. Encoders and decoders are run
 * on plain memory against bytes spelled out by hand, and the stream forms are run through one
 * in-memory buffer, where record sizes and the short-read rule show. A separate test pins down how
 * keys and locations sort and which locations count as valid. The last test drives each record
 * kind through one table of expected bytes, an encoder and a decoder, so a change to the file
 * layout shows up as a mismatch of a named row.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBRecords.h"

namespace {

// Bytes as written by hand from the file layout: little-endian, packed.
TEST(RDBRecords, ByteLayoutIsPackedLittleEndian) {
  // Each byte of a multi-byte field differs, so a swapped byte order or two exchanged fields
  // cannot pass unnoticed.
  RDBLocation loc;
  loc.m_nRDBFile = 0xF9;
  loc.m_nFlags = 0x88;
  loc.m_Language = 0x6E65;  // "en"
  loc.m_nOffset = 0x04030201;
  loc.m_nSize = 0xA0B0C0D0;
  for (int i = 0; i < 16; ++i) loc.m_Hash.m_Digest[i] = uint8_t(0xE0 + i);
  uint8_t bytes[RDBRecords_n::k_nLocationSize + 1];
  // One byte more than a location takes. It must still be 0x55 after encoding, which shows that
  // the encoder stops after 28 bytes.
  bytes[28] = 0x55;  // guard
  RDBRecords_n::Encode(loc, bytes);
  const uint8_t expected[12] = {0xF9, 0x88, 0x65, 0x6E, 0x01, 0x02, 0x03, 0x04, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(memcmp(bytes, expected, 12), 0);
  // The digest follows the 12 bytes of fixed fields and is copied in order: byte 0 (0xE0) lands at
  // 12 and byte 15 (0xEF) at 27.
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
  // A top byte of zero shows that the count is written as a full 32-bit word: EF CD AB 00 at
  // offsets 24 to 27, behind magic (4), version (4) and digest (16).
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
  // The type has its top bit set, so a detour through a signed or narrower integer would show in
  // the comparison after reading.
  RDBIndex_s index{0x80000001u, 9};
  RDBLocalHash hash;
  hash.m_StoredHash.m_Digest[15] = 1;
  hash.m_SourceHash.m_Digest[0] = 2;
  RDBLocation loc;
  loc.m_nOffset = 20;
  ASSERT_TRUE(RDBRecords_n::Write(buffer, index));
  ASSERT_TRUE(RDBRecords_n::Write(buffer, loc));
  ASSERT_TRUE(RDBRecords_n::Write(buffer, hash));
  // Index 8, location 28 and local hash 32 bytes, 68 together; any padding between records would
  // make the sum larger.
  EXPECT_EQ(buffer.GetSize(), 8u + 28u + 32u);
  // Writing left the position at the end, so it goes back to the start before the records are read
  // in the order they were written.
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
  // Four bytes before the end, half of the 8 an index record needs, so the read has to come up
  // short.
  buffer.Seek(-4, 2);
  RDBIndex_s untouched{3, 4};
  EXPECT_FALSE(RDBRecords_n::Read(buffer, untouched));
  EXPECT_EQ(untouched, (RDBIndex_s{3, 4}));
}

TEST(RDBRecords, OrderingAndValidity) {
  // The first key part decides before the second: 1 sorts below 2 even with the largest second
  // part against the smallest.
  EXPECT_LT((RDBIndex_s{1, 0xFFFFFFFF}), (RDBIndex_s{2, 0}));
  // The comparison is unsigned. Taken as signed, 0x80000000 would be negative and sort in front of
  // 0x7FFFFFFF.
  EXPECT_LT((RDBIndex_s{0x7FFFFFFF, 0}), (RDBIndex_s{0x80000000u, 0}));
  RDBLocation stored, absent;
  // File 249 with an offset near the 32-bit limit is a late place for a stored location, yet it
  // must still sort before an absent one.
  stored.m_nRDBFile = 249;
  stored.m_nOffset = 0xFFFFFFF0u;
  absent.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
  EXPECT_LT(stored, absent);  // absent locations sort last
  EXPECT_TRUE(absent.IsValid());
  // Resource bytes cannot begin before offset 20, behind the 4-byte file tag and the first 16-byte
  // resource header; 19 is the last offset refused.
  stored.m_nOffset = 19;
  EXPECT_FALSE(stored.IsValid());
  stored.m_nOffset = 20;
  EXPECT_TRUE(stored.IsValid());
}

// Every record's whole byte form, field by field from the file layout, and its decode.
TEST(RDBRecords, EveryRecordHasItsExactBytes) {
  using Bytes_t = std::vector<uint8_t>;
  // Sixteen consecutive values, so a shifted or reversed digest is noticed; the highest start
  // used, 0xF0, ends at 0xFF without wrapping.
  auto digest = [](uint8_t first) {
    MD5Digest_t d;
    for (int i = 0; i < 16; ++i) d.m_Digest[i] = uint8_t(first + i);
    return d;
  };
  auto digestBytes = [](uint8_t first) {
    Bytes_t b;
    for (int i = 0; i < 16; ++i) b.push_back(uint8_t(first + i));
    return b;
  };
  auto join = [](std::initializer_list<Bytes_t> parts) {
    Bytes_t out;
    for (const Bytes_t& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case_s {
    const char* m_pName;
    Bytes_t m_Expected;
    // The record types differ, so each row wraps its own Encode and Decode overload in a lambda
    // and the loop below can treat the rows alike.
    std::function<void(uint8_t*)> m_Encode;
    std::function<bool(const uint8_t*)> m_DecodesBack;
  };
  const RDBIndex_s index{0x80000001u, 0x0A0B0C0D};
  RDBLocation loc;
  loc.m_nRDBFile = 3;
  loc.m_nFlags = 0x21;
  loc.m_Language = 0x6564;  // "de"
  loc.m_nOffset = 0x00012345;
  loc.m_nSize = 0xFEDCBA98;
  loc.m_Hash = digest(0x40);
  RDBLocalHash hash;
  hash.m_StoredHash = digest(0x10);
  hash.m_SourceHash = digest(0xF0);
  RDBIndexFileHeader header;
  header.m_nMagic = k_nRDBIndexFileMagic;
  header.m_nVersion = 7;
  header.m_RootHash = digest(0x80);
  header.m_ResourceCount = 0x01020304;
  // Four words without a repeated byte; their order in the expected bytes proves the order of the
  // fields as well as the order within a word.
  const RDBDataResourceHeader slot{0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  const Case_s cases[] = {
      {"index",
       {0x01, 0x00, 0x00, 0x80, 0x0D, 0x0C, 0x0B, 0x0A},
       [&](uint8_t* p) { RDBRecords_n::Encode(index, p); },
       [&](const uint8_t* p) {
         RDBIndex_s r;
         RDBRecords_n::Decode(p, r);
         return r == index;
       }},
      {"location", join({{0x03, 0x21, 0x64, 0x65, 0x45, 0x23, 0x01, 0x00, 0x98, 0xBA, 0xDC, 0xFE}, digestBytes(0x40)}),
       [&](uint8_t* p) { RDBRecords_n::Encode(loc, p); },
       [&](const uint8_t* p) {
         RDBLocation r;
         RDBRecords_n::Decode(p, r);
         return r.m_nRDBFile == 3 && r.m_nFlags == 0x21 && r.m_Language == loc.m_Language &&
                r.m_nOffset == loc.m_nOffset && r.m_nSize == loc.m_nSize && r.m_Hash == loc.m_Hash;
       }},
      {"local hash", join({digestBytes(0x10), digestBytes(0xF0)}), [&](uint8_t* p) { RDBRecords_n::Encode(hash, p); },
       [&](const uint8_t* p) {
         RDBLocalHash r;
         RDBRecords_n::Decode(p, r);
         return r.m_StoredHash == hash.m_StoredHash && r.m_SourceHash == hash.m_SourceHash;
       }},
      {"index file header",
       join({{'I', 'B', 'D', 'R', 0x07, 0x00, 0x00, 0x00}, digestBytes(0x80), {0x04, 0x03, 0x02, 0x01}}),
       [&](uint8_t* p) { RDBRecords_n::Encode(header, p); },
       [&](const uint8_t* p) {
         RDBIndexFileHeader r;
         RDBRecords_n::Decode(p, r);
         return r.m_nMagic == header.m_nMagic && r.m_nVersion == 7 && r.m_RootHash == header.m_RootHash &&
                r.m_ResourceCount == header.m_ResourceCount;
       }},
      {"data resource header",
       {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD},
       [&](uint8_t* p) { RDBRecords_n::Encode(slot, p); },
       [&](const uint8_t* p) {
         RDBDataResourceHeader r;
         RDBRecords_n::Decode(p, r);
         return r == slot;
       }},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    // One guard byte behind the record, which no encoder may touch.
    Bytes_t bytes(c.m_Expected.size() + 1, 0xA5);
    c.m_Encode(bytes.data());
    EXPECT_EQ(Bytes_t(bytes.begin(), bytes.end() - 1), c.m_Expected);
    EXPECT_EQ(bytes.back(), 0xA5);
    // Decoding starts from the hand-written bytes and not from the encoder's output, so matching
    // mistakes in encoder and decoder cannot cancel out.
    EXPECT_TRUE(c.m_DecodesBack(c.m_Expected.data()));
  }
}

}  // namespace
