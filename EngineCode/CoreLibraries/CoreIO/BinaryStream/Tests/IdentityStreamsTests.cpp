/*
 * Checks the text and binary forms of identities, resource ids and digests, then lookups in a
 * table that maps a type and an instance to a digest. BuildTable lays out the table bytes, and
 * Fill loads and rewinds them. The damaged cases change a few bytes of a good table, so their
 * offsets depend on BuildTable's layout.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "CoreIO/BinaryStream/BinaryStream.h"
#include "CoreIO/BinaryStream/IdentityStreams.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Codec/TypeInstanceMd5Buffer.h"

namespace {

std::string Text(const ResourceID_t& id) {
  std::ostringstream out;
  out << id << " " << 255;  // the stream is decimal again after a key
  return out.str();
}

TEST(IdentityStreamsTest, TextForms) {
  ResourceID_t id(1000, 42);
  EXPECT_EQ(Text(id), "[ResourceID 1000:42] 255");
  // The key appears once one of its words is nonzero, in hexadecimal without leading zeros: 10
  // prints as a and 0x10 as 10.
  id.m_anKey[0] = 1;
  id.m_anKey[1] = 2;
  id.m_anKey[2] = 3;
  id.m_anKey[3] = 10;
  EXPECT_EQ(Text(id), "[ResourceID 1000:42 [key 1:2:3:a]] 255");
  id.m_anKey[0] = 0xDEADBEEF;
  id.m_anKey[1] = id.m_anKey[2] = 0;
  id.m_anKey[3] = 0x10;
  EXPECT_EQ(Text(id), "[ResourceID 1000:42 [key deadbeef:0:0:10]] 255");
  ResourceID_t big(4294967295u, 0);
  EXPECT_EQ(Text(big), "[ResourceID 4294967295:0] 255");

  std::ostringstream out;
  out << Identity(7, 4000000000u);
  EXPECT_EQ(out.str(), "[Identity 7:4000000000]");
  std::istringstream in("12 34 x");
  Identity read;
  in >> read;
  EXPECT_EQ(read, Identity(12, 34));
  // Reading takes two bare numbers, so the bracketed form that the output operator writes cannot
  // be read back.
  std::istringstream bad("[Identity 1:2]");
  bad >> read;
  EXPECT_TRUE(bad.fail());
}

TEST(IdentityStreamsTest, BinaryFormsKeepTheWordOrderInBothByteOrders) {
  for (bool network : {false, true}) {
    BinaryStream stream;
    stream.SetNetworkByteOrder(network);
    ResourceID_t id(0x01020304, 0x0A0B0C0D);
    // The key is not part of the binary form: the id takes 8 bytes despite this 99, and reading
    // resets the 7 placed in back to zero.
    id.m_anKey[2] = 99;
    MD5Digest_t digest;
    // Digest bytes 1, 2, 3, 4 form the little-endian word 0x04030201, which network order writes
    // with 04 first; the digest is stored as words, not as a plain run of bytes.
    for (int i = 0; i < 16; ++i) digest.m_Digest[i] = uint8_t(i + 1);
    stream << Identity(5, 6) << id << digest;
    ASSERT_EQ(stream.GetSize(), 8u + 8u + 16u);
    std::vector<uint8_t> bytes;
    stream.CopyToVector(&bytes);
    if (network) {
      EXPECT_EQ(bytes[8], 0x01);   // type first, big-endian
      EXPECT_EQ(bytes[16], 0x04);  // digest word 0 = 0x04030201
    } else {
      EXPECT_EQ(bytes[8], 0x04);
      EXPECT_EQ(bytes[16], 0x01);
    }
    Identity identity;
    ResourceID_t back;
    back.m_anKey[0] = 7;
    MD5Digest_t digestBack;
    stream >> identity >> back >> digestBack;
    EXPECT_EQ(identity, Identity(5, 6));
    EXPECT_EQ(back.m_nType, 0x01020304u);
    EXPECT_EQ(back.m_nInstance, 0x0A0B0C0Du);
    EXPECT_EQ(back.m_anKey[0] | back.m_anKey[1] | back.m_anKey[2] | back.m_anKey[3], 0u);
    EXPECT_EQ(digestBack, digest);
  }
}

// Builds a table: types with their instances; the digest of (t, i) is bytes t+i, t+i+1, ...
struct TableType_s {
  uint32_t type;
  std::vector<uint32_t> instances;
};

void PutWord(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The table is a count, then 12-byte entries (type, offset, instance count), then 20-byte records
// (instance, digest). An offset counts from the start of its own entry: for {1, {1, 2}}, {2, {3}}
// the entries sit at 4 and 16, the records at 28 and 68, and the offsets are 24 and 52.
std::vector<uint8_t> BuildTable(const std::vector<TableType_s>& types) {
  std::vector<uint8_t> b;
  PutWord(b, uint32_t(types.size()));
  uint64_t instanceAt = 4 + 12 * types.size();
  for (size_t t = 0; t < types.size(); ++t) {
    const uint64_t entryAt = 4 + 12 * t;
    PutWord(b, types[t].type);
    PutWord(b, uint32_t(instanceAt - entryAt));
    PutWord(b, uint32_t(types[t].instances.size()));
    instanceAt += 20 * types[t].instances.size();
  }
  for (const TableType_s& t : types) {
    for (uint32_t i : t.instances) {
      PutWord(b, i);
      for (int k = 0; k < 16; ++k) b.push_back(uint8_t(t.type + i + k));
    }
  }
  return b;
}

void Fill(TypeInstanceMd5Buffer& table, const std::vector<uint8_t>& bytes) {
  table.Reset(false);
  table.Write(bytes.data(), uint32_t(bytes.size()));
  table.Seek(0, 0);
}

TEST(TypeInstanceMd5BufferTest, FindsDigestsAndListsInstances) {
  TypeInstanceMd5Buffer table;
  Fill(table, BuildTable({{3, {1, 5, 9}}, {10, {}}, {20, {2, 4}}, {40, {7}}}));
  MD5Digest_t digest;
  ASSERT_TRUE(table.FindDigest(20, 4, digest));
  EXPECT_EQ(digest.m_Digest[0], 24);
  EXPECT_EQ(digest.m_Digest[15], 39);
  ASSERT_TRUE(table.FindDigest(40, 7, digest));  // the last type entry
  EXPECT_EQ(digest.m_Digest[0], 47);
  EXPECT_TRUE(table.FindDigest(3, 1, digest));
  EXPECT_TRUE(table.FindDigest(3, 9, digest));
  // Instances below, between and above those of type 3, a type without instances, and types below,
  // between and above those in the table.
  const std::pair<uint32_t, uint32_t> absent[] = {{3, 0}, {3, 6}, {3, 10}, {10, 1}, {2, 1}, {21, 2}, {41, 7}};
  for (const auto& [type, instance] : absent) EXPECT_FALSE(table.FindDigest(type, instance, digest)) << type;

  IOBuffer out;
  out.WriteUint32(0xFFFFFFFF);
  EXPECT_EQ(table.ListInstances(3, out), 3u);
  EXPECT_EQ(out.GetPos(), 0u);
  EXPECT_EQ(out.GetSize(), 12u);
  EXPECT_EQ(out.ReadUint32(), 1u);
  EXPECT_EQ(out.ReadUint32(), 5u);
  EXPECT_EQ(out.ReadUint32(), 9u);
  // The result is 0 here and for the absent type below; only the state of out tells the two apart.
  EXPECT_EQ(table.ListInstances(10, out), 0u);  // present without instances: emptied
  EXPECT_EQ(out.GetSize(), 0u);

  out.WriteUint32(77);
  EXPECT_EQ(table.ListInstances(11, out), 0u);  // absent: untouched
  EXPECT_EQ(out.GetSize(), 4u);
}

TEST(TypeInstanceMd5BufferTest, ShortOrDamagedTablesFindNothing) {
  MD5Digest_t digest;
  IOBuffer out;
  TypeInstanceMd5Buffer table;
  EXPECT_FALSE(table.FindDigest(1, 1, digest));  // empty
  Fill(table, {1, 0, 0});                        // 3 bytes
  EXPECT_FALSE(table.FindDigest(1, 1, digest));
  Fill(table, BuildTable({}));  // N = 0
  EXPECT_FALSE(table.FindDigest(0, 0, digest));

  std::vector<uint8_t> good = BuildTable({{1, {1, 2}}, {2, {3}}});
  // An instance array cut short, a count past the end, an offset past the end, and N
  // larger than the entries present.
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  Fill(table, cut);
  EXPECT_TRUE(table.FindDigest(1, 2, digest));
  EXPECT_FALSE(table.FindDigest(2, 3, digest));
  std::vector<uint8_t> count = good;
  // Low byte of the first entry's count: 200 records of 20 bytes from 28 run far past the 88
  // bytes, so even an intact record is refused.
  count[4 + 8] = 200;
  Fill(table, count);
  EXPECT_FALSE(table.FindDigest(1, 1, digest));
  EXPECT_EQ(table.ListInstances(1, out), 0u);
  std::vector<uint8_t> offset = good;
  // Top byte of the first entry's offset; type 2 has its own offset and stays reachable.
  offset[4 + 4 + 3] = 0xFF;
  Fill(table, offset);
  EXPECT_FALSE(table.FindDigest(1, 1, digest));
  EXPECT_TRUE(table.FindDigest(2, 3, digest));
  std::vector<uint8_t> many = good;
  many[3] = 0xFF;  // N = 0xFF000002
  Fill(table, many);
  EXPECT_FALSE(table.FindDigest(7, 1, digest));
}

}  // namespace
