/*
 * Checks the MD5 digest type against published test values and against itself: one block against
 * many pieces, file against memory, binary against hex text and stream. Most tests reduce a digest
 * to lower-case hex and compare the text, so a fault in ToHexString would show up in many of them
 * at once. File tests write into a temporary folder and pass the path in the engine's backslash
 * form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOFile.h"
#include "CoreString/String.h"
#include "TestSupport/TempDir.h"

namespace {
std::string Hex(const std::string& data) {
  MD5Digest_t digest;
  MD5Digest_t::FromBuffer(data.data(), data.size(), digest);
  return digest.ToHexString().AsStdString();
}

// A generator with a fixed start value, so each run sees the same bytes. The multiplication wraps
// at 32 bits, and the top byte is taken because the low bits of such a generator repeat after
// short periods.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// Engine form of an absolute path.
std::string EnginePath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}
}  // namespace

TEST(MD5DigestTest, RfcSuite) {
  // The lengths matter as well: 62 bytes leave too little room in a 64-byte block for the padding
  // byte and the 8-byte length, so a second block is needed, and 80 bytes span two blocks by
  // themselves.
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : cases) EXPECT_EQ(Hex(text), hex) << '"' << text << '"';
}

TEST(MD5DigestTest, PiecewiseUpdatesMatchOneBlockAndContextGoesOn) {
  // One million 'a' fed in uneven pieces crosses every block-buffer state.
  const std::string million(1000000, 'a');
  MD5Context_t context;
  size_t done = 0;
  // The step runs 1, 4, 13, 40, 121, 107 and so on, staying between 1 and 257, so it is never 0
  // and the loop ends.
  for (size_t step = 1; done < million.size(); step = step * 3 % 257 + 1) {
    const size_t n = std::min(step, million.size() - done);
    context.Update(million.data() + done, n);
    done += n;
  }
  EXPECT_EQ(context.GetDigest().ToHexString().AsStdString(), "7707d6ae4e027c70eea2a935c2296f21");

  MD5Context_t running("ab", 2);
  MD5Digest_t first;
  // Taking a digest must not finish the context: "c" is added afterwards and the result has to be
  // that of "abc".
  running.GetDigest(first);
  running.Update("c", 1);
  EXPECT_EQ(first.ToHexString().AsStdString(), Hex("ab"));
  EXPECT_EQ(running.GetDigest().ToHexString().AsStdString(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5DigestTest, FinalWipesTheContext) {
  MD5Context_t context("abc", 3);
  uint8_t digest[16];
  MD5Final(digest, &context);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&context);
  // Looks at the raw bytes of the object, so no part of the hashing state may remain, whichever
  // member holds it.
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof context, [](uint8_t b) { return b == 0; }));
  MD5Digest_t expected;
  ASSERT_TRUE(expected.FromHexString("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(memcmp(digest, expected.m_Digest, 16), 0);
}

TEST(MD5DigestTest, FileDigestEqualsMemoryDigest) {
  testsupport::TempDir_c dir;
  // Includes the empty file and one byte either side of 64 KiB.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    const std::string data = Pattern(size);
    const std::string name = dir.File("f" + std::to_string(size) + ".bin");
    ASSERT_TRUE(testsupport::WriteFile(name, data));
    MD5Digest_t fromFile, fromMemory;
    ASSERT_TRUE(MD5Digest_t::FromFile(EnginePath(name).c_str(), fromFile)) << size;
    MD5Digest_t::FromBuffer(data.data(), data.size(), fromMemory);
    EXPECT_EQ(fromFile, fromMemory) << size;
    uint8_t raw[16];
    ASSERT_TRUE(MD5Digest_t::FromFileByName(EnginePath(name).c_str(), raw));
    EXPECT_EQ(memcmp(raw, fromMemory.m_Digest, 16), 0);
  }
  MD5Digest_t empty;
  ASSERT_TRUE(MD5Digest_t::FromFile(EnginePath(dir.File("f0.bin")).c_str(), empty));
  EXPECT_EQ(empty.ToHexString().AsStdString(), "d41d8cd98f00b204e9800998ecf8427e");

  MD5Digest_t untouched;
  EXPECT_FALSE(MD5Digest_t::FromFile(EnginePath(dir.File("missing.bin")).c_str(), untouched));
  // A failed call must leave the digest as it was, here the all-zero default.
  EXPECT_EQ(untouched, MD5Digest_t());
  // A folder is no file to digest.
  EXPECT_FALSE(MD5Digest_t::FromFile(EnginePath(dir.Str()).c_str(), untouched));
  EXPECT_EQ(untouched, MD5Digest_t());
}

TEST(MD5DigestTest, OrderIsUnsignedBytewiseFromTheFirstByte) {
  MD5Digest_t low, high;
  low.m_Digest[0] = 0x01;
  // With the rest of low at 0xFF, a comparison that read little-endian words would put it above
  // high: 0xFFFFFF01 against 0x00000080. Comparing signed bytes would fail too, as 0x80 would be
  // negative.
  std::fill(std::begin(low.m_Digest) + 1, std::end(low.m_Digest), 0xFF);
  high.m_Digest[0] = 0x80;
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
  EXPECT_FALSE(low < low);
  EXPECT_NE(low, high);

  MD5Digest_t a, b;
  a.m_Digest[15] = 1;
  EXPECT_TRUE(b < a);
  // a has first byte 0, low 0x01 and high 0x80, so the map must order them as 0, 1, 2.
  std::map<MD5Digest_t, int> table{{high, 2}, {low, 1}, {a, 0}};
  EXPECT_EQ(table.begin()->second, 0);
  EXPECT_EQ(table.rbegin()->second, 2);
}

TEST(MD5DigestTest, HexForms) {
  MD5Digest_t digest;
  EXPECT_EQ(digest.ToHexString().AsStdString(), std::string(32, '0'));
  // Gives 0A, 1B, 2C and so on; the last, 15 * 17 + 10 = 265, wraps to 09. Every hex digit occurs.
  for (uint32_t i = 0; i < 16; ++i) digest.m_Digest[i] = static_cast<uint8_t>(i * 17 + 0x0A);
  const std::string hex = digest.ToHexString().AsStdString();
  EXPECT_EQ(hex, "0a1b2c3d4e5f708192a3b4c5d6e7f809");

  MD5Digest_t parsed;
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_TRUE(parsed.FromHexString(String(upper)));
  EXPECT_EQ(parsed, digest);

  // Wrong lengths leave the digest alone; a character that is no digit counts as 0.
  EXPECT_FALSE(parsed.FromHexString(hex.substr(0, 31).c_str()));
  EXPECT_FALSE(parsed.FromHexString((hex + "0").c_str()));
  EXPECT_EQ(parsed, digest);
  // The length is right, so the text is accepted: "zz" becomes byte 0 and the next pair is still
  // read from its own place.
  ASSERT_TRUE(parsed.FromHexString(("zz" + hex.substr(2)).c_str()));
  EXPECT_EQ(parsed.m_Digest[0], 0);
  EXPECT_EQ(parsed.m_Digest[1], 0x1b);

  MD5Digest_t copy;
  digest.CopyTo(copy);
  EXPECT_EQ(copy, digest);
}

TEST(MD5DigestTest, StreamTransferOfTheSixteenBytes) {
  testsupport::TempDir_c dir;
  const std::string name = EnginePath(dir.File("digest.bin"));
  MD5Digest_t digest;
  MD5Digest_t::FromBuffer("abc", 3, digest);
  {
    // The inner scope ends the writer's life before the file is opened for reading.
    IOFile out;
    ASSERT_TRUE(out.Open(name.c_str(), IOFILEFLAG_Absolute | IOFILEFLAG_Write | IOFILEFLAG_Truncate));
    EXPECT_EQ(&digest.WriteToStream(out), &out);
    ASSERT_TRUE(out.Close());
  }
  IOFile in;
  ASSERT_TRUE(in.Open(name.c_str(), IOFILEFLAG_Absolute | IOFILEFLAG_Read));
  // The stream form is the bare digest, with no length or tag around it.
  EXPECT_EQ(in.GetSize(), 16u);
  MD5Digest_t back;
  EXPECT_EQ(&back.ReadFromStream(in), &in);
  EXPECT_EQ(back, digest);
}
