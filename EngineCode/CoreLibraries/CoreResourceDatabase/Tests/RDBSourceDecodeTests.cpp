/*
 * Feeds byte strings to RDBSource_c::Decode and checks the result code, what the buffer holds
 * afterwards, and what was logged or asserted. The inputs are plain bytes and enciphered
 * envelopes, some compressed inside, outside or both, and some damaged at one chosen place. Decode
 * works in place on the buffer, starting at its current position, and takes the key from the
 * resource's identity. The cipher itself is tested separately against a reference encipherer,
 * since the envelope cases depend on the two being exact inverses.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "CoreIO/Codec/TeaCipher.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBSource.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

using Key_t = std::array<uint32_t, 4>;
constexpr Key_t k_Key = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
constexpr Key_t k_NoKey = {0, 0, 0, 0};

// The key travels inside the id, which is how Decode receives it; the numbers 1000001 and 42
// reappear in the expected messages as 1000001:42.
ResourceID_t Identity(const Key_t& key) {
  ResourceID_t id(1000001, 42);
  const uint32_t words[4] = {key[0], key[1], key[2], key[3]};
  id.SetDecryptionKey(words);
  return id;
}

// Writing moves the position to the end, so it is set back to 0; otherwise Decode would start
// behind the bytes. An empty string skips the write and gives an empty buffer.
IOBuffer BufferOf(const std::string& bytes) {
  IOBuffer buf;
  if (!bytes.empty()) buf.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  buf.Seek(0, 0);
  return buf;
}

// Takes the whole buffer from its first byte, wherever the position stands.
std::string Contents(IOBuffer& buf) { return std::string(reinterpret_cast<const char*>(buf.GetData()), buf.GetSize()); }

// The low four bits of flags choose the encryption: 0xFFFFFFF1 counts as 1 and 0xF0 as 0. Without
// a realSize the envelope states the content's true size; cut shortens the payload by that many
// bytes.
testsupport::EnvelopeOptions_s Options(uint32_t version, uint32_t flags, std::optional<uint32_t> realSize = {},
                                       size_t cut = 0) {
  testsupport::EnvelopeOptions_s o;
  o.version = version;
  o.flags = flags;
  o.realSize = realSize;
  o.cutPayload = cut;
  return o;
}

// 37 is not a multiple of the cipher's 8-byte block, so the content needs a fifth, partly filled
// block. The stated real size must cut the result back to 37, and a stated 41 is one more than the
// five blocks (40 bytes) can give.
const std::string k_Content = testsupport::TextBytes(37);
const std::string k_Big = testsupport::TextBytes(20000);

std::string Envelope(const std::string& content, const testsupport::EnvelopeOptions_s& o = {}) {
  return testsupport::MakeTeaEnvelope(content, k_Key, o);
}

class RDBSourceDecodeTest : public ::testing::Test {
 protected:
  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::AssertRecorder_c m_Asserts;
};

// Runs each row through Decode from a clean log. Rows with result 0 name the bytes left in the
// buffer; rows with result 2 name the one error line expected and the number of asserts.
TEST_F(RDBSourceDecodeTest, EnvelopeTable) {
  struct Case_s {
    const char* name;
    std::string input;
    Key_t key;
    uint32_t flags;
    uint32_t result;
    std::optional<std::string> bytes;  // the buffer's contents after a result of 0 (unset: not the content)
    const char* log;                   // a line the decoder logs, or null for none
    size_t asserts;
  };
  // 16 bytes fill exactly two cipher blocks, so the three bytes appended next form an incomplete
  // third block that the real size does not cover.
  std::string pastPartialBlock = Envelope(testsupport::TextBytes(16));
  pastPartialBlock += "xyz";  // a partial block beyond the real size
  const std::string zlibEnvelope = testsupport::MakeZlibBuffer(Envelope(k_Content));
  // Rows for a failure differ from a working envelope in one respect, which ties the message to
  // its cause. Cutting the envelope to 8 bytes leaves magic and version but no flags word, and
  // this is reported as encryption 0.
  const Case_s cases[] = {
      {"plain bytes", "plain resource bytes", k_Key, 0, 0, "plain resource bytes", nullptr, 0},
      {"plain bytes, no key", "plain resource bytes", k_NoKey, 0, 0, "plain resource bytes", nullptr, 0},
      {"envelope", Envelope(k_Content), k_Key, 0, 0, k_Content, nullptr, 0},
      {"upper flag bits ignored", Envelope(k_Content, Options(1, 0xFFFFFFF1)), k_Key, 0, 0, k_Content, nullptr, 0},
      {"compressed outside", zlibEnvelope, k_Key, 0, 0, k_Content, nullptr, 0},
      {"compressed inside", Envelope(testsupport::MakeZlibBuffer(k_Big)), k_Key, 0, 0, k_Big, nullptr, 0},
      {"compressed inside and outside", testsupport::MakeLzmaBuffer(Envelope(testsupport::MakeZlibBuffer(k_Big))),
       k_Key, 0, 0, k_Big, nullptr, 0},
      {"raw keeps the outer compression", zlibEnvelope, k_Key, RESMNGRFLAG_Raw, 0, zlibEnvelope, nullptr, 0},
      {"raw still deciphers", Envelope(k_Content), k_Key, RESMNGRFLAG_Raw, 0, k_Content, nullptr, 0},
      {"empty record", Envelope(""), k_Key, 0, 0, "", nullptr, 0},
      {"payload longer than the real size", Envelope(k_Content, Options(1, 1, 5)), k_Key, 0, 0, k_Content.substr(0, 5),
       nullptr, 0},
      {"partial block past the real size dropped", pastPartialBlock, k_Key, 0, 0, testsupport::TextBytes(16), nullptr,
       0},
      {"wrong version", Envelope(k_Content, Options(2, 1)), k_Key, 0, 2, {}, "has unknown RDBH version 2", 0},
      {"no encryption", Envelope(k_Content, Options(1, 0xF0)), k_Key, 0, 2, {}, "has unknown encryption 0", 0},
      {"unknown encryption", Envelope(k_Content, Options(1, 2)), k_Key, 0, 2, {}, "has unknown encryption 2", 0},
      {"missing key", Envelope(k_Content), k_NoKey, 0, 2, {}, "Failed to decrypt resources 1000001:42", 1},
      {"real size larger than the payload",
       Envelope(k_Content, Options(1, 1, 41)),
       k_Key,
       0,
       2,
       {},
       "Failed to decrypt resources",
       1},
      {"payload not whole blocks",
       Envelope(k_Content, Options(1, 1, {}, 3)),
       k_Key,
       0,
       2,
       {},
       "Failed to decrypt resources",
       0},
      {"header cut short", Envelope(k_Content).substr(0, 18), k_Key, 0, 2, {}, "Failed to decrypt resources", 0},
      {"flags word missing", Envelope(k_Content).substr(0, 8), k_Key, 0, 2, {}, "has unknown encryption 0", 0},
      {"outer compression damaged",
       testsupport::CorruptBuffer(zlibEnvelope, testsupport::Corruption_e::TruncatedStream),
       k_Key,
       0,
       2,
       {},
       "Failed decompressing resource 1000001:42",
       0},
      {"inner compression damaged",
       Envelope(
           testsupport::CorruptBuffer(testsupport::MakeZlibBuffer(k_Big), testsupport::Corruption_e::TruncatedStream)),
       k_Key,
       0,
       2,
       {},
       "Failed to decrypt resources",
       0},
      {"wrong key", Envelope(testsupport::MakeZlibBuffer(k_Big)), {1, 2, 3, 4}, 0, 0, {}, nullptr, 0},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    m_Asserts.Clear();
    // Several rows run into an assert, so the state of the assert sites is reset along with the
    // recorder to let each row count from zero.
    AssertResetSites();
    IOBuffer buf = BufferOf(c.input);
    EXPECT_EQ(RDBSource_c::Decode(Identity(c.key), buf, c.flags), c.result);
    if (c.result == 0) {
      EXPECT_EQ(buf.GetPos(), 0u);
      // TEA has no integrity check, so a wrong key still gives result 0 with meaningless bytes.
      // That row leaves bytes unset, and all that can be asked is that the true content did not
      // appear.
      if (c.bytes)
        EXPECT_EQ(Contents(buf), *c.bytes);
      else
        EXPECT_NE(Contents(buf), k_Big) << "a wrong key yields no content";
    } else {
      // Eight characters are one cipher block, so even a single block deciphered before the
      // failure would be found here.
      EXPECT_EQ(Contents(buf).find(k_Content.substr(0, 8)), std::string::npos)
          << "no deciphered byte is presented as content";
    }
    EXPECT_EQ(m_Asserts.Count(), c.asserts);
    if (c.log) {
      size_t lines = 0;
      for (const auto& call : m_Log.Calls()) {
        // Other components may log on the way, for example about damaged compression; the limit of
        // one line holds for the decoder's own messages.
        if (call.type != "RDBSource") continue;
        ++lines;
        EXPECT_EQ(call.level, DB_ERROR);
        EXPECT_NE(call.text.find(c.log), std::string::npos) << call.text;
      }
      EXPECT_EQ(lines, 1u) << c.log;
    } else {
      EXPECT_TRUE(m_Log.Calls().empty());
    }
  }
}

TEST_F(RDBSourceDecodeTest, MissingKeyReportsTheIdentity) {
  IOBuffer buf = BufferOf(Envelope(k_Content));
  EXPECT_EQ(RDBSource_c::Decode(Identity(k_NoKey), buf, 0), 2u);
  ASSERT_EQ(m_Asserts.Count(), 1u);
  // The message starts with the text of the failed condition and then names the resource, so the
  // missing key can be traced to its id.
  EXPECT_EQ(m_Asserts.Calls()[0].message,
            "!cID.GetDecryptionKey().IsNull()\nResource 1000001:42 does not have a decryption key\n");
  EXPECT_EQ(buf.GetSize(), 0u) << "no enciphered bytes stay behind";
}

TEST_F(RDBSourceDecodeTest, BytesWithoutEnvelopeKeepTheirPosition) {
  // Shorter than the magic: unchanged, the short read's mark stays.
  IOBuffer shortBuf = BufferOf("RD");
  EXPECT_EQ(RDBSource_c::Decode(Identity(k_Key), shortBuf, 0), 0u);
  // Looking for the magic must not use up the bytes: after two of four were available, the
  // position is back at 0.
  EXPECT_EQ(shortBuf.GetPos(), 0u);
  EXPECT_EQ(Contents(shortBuf), "RD");
  EXPECT_TRUE(shortBuf.HasFailed());
  // A failed buffer is refused before anything is read.
  EXPECT_EQ(RDBSource_c::Decode(Identity(k_Key), shortBuf, 0), 2u);
  EXPECT_TRUE(m_Log.Contains("Tried to Decode a failed resource buffer 1000001:42"));

  // Decoding starts at the position; plain bytes leave it there.
  IOBuffer offset = BufferOf("headplain bytes");
  // Skips "head", so Decode looks for the magic at byte 4. The position afterwards is 4 and not 0,
  // unlike after an envelope was opened.
  offset.Seek(4, 0);
  EXPECT_EQ(RDBSource_c::Decode(Identity(k_Key), offset, 0), 0u);
  EXPECT_EQ(offset.GetPos(), 4u);
  EXPECT_FALSE(offset.HasFailed());

  IOBuffer enveloped = BufferOf("head" + Envelope(k_Content));
  enveloped.Seek(4, 0);
  EXPECT_EQ(RDBSource_c::Decode(Identity(k_Key), enveloped, 0), 0u);
  // Opening an envelope replaces the whole buffer, so the four bytes in front of the starting
  // position are gone too.
  EXPECT_EQ(Contents(enveloped), k_Content);
}

TEST(RDBSourceTeaTest, DecipherUndoesTheClassicCipher) {
  // The all-zero key and block of the algorithm's published vectors.
  uint32_t block[2] = {0, 0};
  const uint32_t zero[4] = {0, 0, 0, 0};
  // Checks the reference encipherer against known values first; only then does it say something
  // about TeaDecipher.
  testsupport::ReferenceTeaEncipher(block, zero);
  EXPECT_EQ(block[0], 0x41ea3a0au);
  EXPECT_EQ(block[1], 0x94baa940u);
  TeaDecipher(block, zero);
  EXPECT_EQ(block[0], 0u);
  EXPECT_EQ(block[1], 0u);

  uint32_t x = 0x9E3779B9;
  // A linear congruential generator modulo 2^32 with a fixed start, so each run tests the same 100
  // keys and blocks and a failure can be repeated.
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  for (int i = 0; i < 100; ++i) {
    // Elements of a braced list are evaluated from left to right, so the sequence of calls, and
    // with it the data, is well defined.
    const uint32_t key[4] = {next(), next(), next(), next()};
    const uint32_t plain[2] = {next(), next()};
    // Both cipher functions work in place, so a copy is enciphered and plain stays as the value to
    // compare with.
    uint32_t v[2] = {plain[0], plain[1]};
    testsupport::ReferenceTeaEncipher(v, key);
    TeaDecipher(v, key);
    ASSERT_EQ(v[0], plain[0]);
    ASSERT_EQ(v[1], plain[1]);
  }
}

}  // namespace
