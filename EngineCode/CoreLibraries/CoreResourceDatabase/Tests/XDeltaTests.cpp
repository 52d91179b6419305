#include <gtest/gtest.h>

#include <string>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/XDelta.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/XDeltaFixture.h"

namespace {
using testsupport::MakeVcdiffAddWindow;
using testsupport::MakeXDelta;
using testsupport::RandomBytes;

IOBuffer BufferOf(const std::string& bytes) {
  IOBuffer buffer;
  buffer.Write(bytes.data(), uint32_t(bytes.size()));
  buffer.Seek(0, 0);
  return buffer;
}

std::string Contents(IOBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), size_t(buffer.GetSize()));
}

// A new version of `old`: a block replaced, one removed, new bytes inserted and appended.
std::string Edited(const std::string& old) {
  std::string next = old;
  next.replace(next.size() / 3, 500, RandomBytes(500, 7));
  next.erase(next.size() / 2, 1000);
  next.insert(next.size() / 4, RandomBytes(3000, 8));
  next += RandomBytes(777, 9);
  return next;
}

struct Decoded_s {
  bool m_bOk;
  std::string m_Output;
};

Decoded_s Decode(const std::string& source, const std::string& delta, uint64_t limit) {
  IOBuffer in = BufferOf(source), patch = BufferOf(delta), out;
  const bool ok = XDeltaDecode(in, patch, out, limit);
  return {ok, Contents(out)};
}

TEST(XDeltaDecode, RoundTripsRealDeltasUpToTheExactLimit) {
  const struct {
    const char* m_pName;
    std::string m_Source;
    std::string m_Target;
  } cases[] = {
      {"edited 256 KiB", RandomBytes(256 << 10, 1), Edited(RandomBytes(256 << 10, 1))},
      {"edited 3 MiB", RandomBytes(3 << 20, 2), Edited(RandomBytes(3 << 20, 2))},
      {"empty source", std::string(), RandomBytes(5000, 3)},
      {"empty target", RandomBytes(5000, 4), std::string()},
      {"identical", RandomBytes(70000, 5), RandomBytes(70000, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    const std::string delta = MakeXDelta(c.m_Source, c.m_Target);
    ASSERT_FALSE(delta.empty());
    const Decoded_s exact = Decode(c.m_Source, delta, c.m_Target.size());
    EXPECT_TRUE(exact.m_bOk);
    EXPECT_TRUE(exact.m_Output == c.m_Target);
    if (!c.m_Target.empty()) {
      EXPECT_FALSE(Decode(c.m_Source, delta, c.m_Target.size() - 1).m_bOk);
    }
  }
}

// Not a plain IOBuffer: takes the result through Write.
class DerivedBuffer_c : public IOBuffer {};

TEST(XDeltaDecode, AppendsAfterWhatTheOutputHolds) {
  // Two windows against one source, the second smaller: the windows of two
  // deltas after the first one's header (magic and an indicator of 0).
  const std::string source = RandomBytes(3 << 20, 21);
  const std::string first = Edited(source), second = Edited(source.substr(0, 256 << 10));
  const std::string a = MakeXDelta(source, first), b = MakeXDelta(source, second);
  ASSERT_GT(a.size(), 5u);
  ASSERT_GT(b.size(), 5u);
  ASSERT_EQ(a[4], 0);
  ASSERT_EQ(b[4], 0);
  const std::string delta = a + b.substr(5), target = first + second;
  const std::string prefix = RandomBytes(1000, 22);
  IOBuffer in = BufferOf(source), patch = BufferOf(delta);

  // At its end, a plain buffer receives the windows in place; growing it
  // between windows must not lose one.
  IOBuffer plain;
  plain.Write(prefix.data(), uint32_t(prefix.size()));
  EXPECT_TRUE(XDeltaDecode(in, patch, plain, target.size()));
  EXPECT_TRUE(Contents(plain) == prefix + target);
  EXPECT_EQ(plain.GetPos(), plain.GetSize());

  // Away from its end, or of a derived kind, a buffer is written at its position.
  IOBuffer inside = BufferOf(prefix + prefix);
  inside.Seek(int64_t(prefix.size()), 0);
  EXPECT_TRUE(XDeltaDecode(in, patch, inside, target.size()));
  EXPECT_TRUE(Contents(inside) == prefix + target);
  DerivedBuffer_c derived;
  derived.Write(prefix.data(), uint32_t(prefix.size()));
  EXPECT_TRUE(XDeltaDecode(in, patch, derived, target.size()));
  EXPECT_TRUE(Contents(derived) == prefix + target);

  // A fixed-size buffer too small for the result fails the write.
  testsupport::RecordingPrintBackend_c log;
  IOBuffer fixed(64 << 10);
  fixed.Seek(0, 2);
  fixed.SetFixedSize();
  EXPECT_FALSE(XDeltaDecode(in, patch, fixed, target.size()));
  EXPECT_TRUE(log.Contains("writing "));
  EXPECT_EQ(fixed.GetSize(), 64u << 10);
}

TEST(XDeltaDecode, EveryTruncationAndDamageFailsCleanly) {
  const std::string source = RandomBytes(20000, 11);
  const std::string target = Edited(source);
  const std::string delta = MakeXDelta(source, target);
  ASSERT_GT(delta.size(), 16u);
  testsupport::RecordingPrintBackend_c log;
  // The first five bytes alone (magic and header indicator) are a whole delta
  // of no windows, an empty result.
  for (size_t n = 0; n < delta.size(); ++n) {
    SCOPED_TRACE(n);
    const Decoded_s result = Decode(source, delta.substr(0, n), 1 << 20);
    if (n == 5) {
      EXPECT_TRUE(result.m_Output.empty());
    } else {
      EXPECT_FALSE(result.m_bOk);
    }
  }
  EXPECT_TRUE(log.Contains("xd3_close_stream failed with ") || log.Contains("xd3_decode_input failed with "));

  // Damaged copies either fail or produce bytes within the limit; none may crash.
  for (size_t at = 0; at < delta.size(); at += 3) {
    std::string damaged = delta;
    damaged[at] = char(damaged[at] ^ 0x5A);
    const Decoded_s result = Decode(source, damaged, target.size());
    EXPECT_LE(result.m_Output.size(), target.size());
  }
  const std::string garbage[] = {std::string(),
                                 std::string("\xD6\xC3\xC4", 3),
                                 std::string("\xD6\xC3\xC4\x00", 4),
                                 std::string("\xD6\xC3\xC4\x01\x00", 5),
                                 RandomBytes(300, 12),
                                 std::string("\xD6\xC3\xC4\x00\x00", 5) + RandomBytes(300, 13)};
  for (const std::string& bytes : garbage) EXPECT_FALSE(Decode(source, bytes, 1 << 20).m_bOk);
}

TEST(XDeltaDecode, RefusesADeltaThatClaimsMoreThanTheLimit) {
  testsupport::RecordingPrintBackend_c log;
  // Sound form of the hand-made window, decoded as the check of the fixture.
  EXPECT_TRUE(Decode(std::string(), MakeVcdiffAddWindow("abc", 3), 3).m_Output == "abc");

  // A window claiming 16 MiB (the decoder's own ceiling) with a limit of 64 KiB.
  const Decoded_s huge = Decode(std::string(), MakeVcdiffAddWindow("abc", 1u << 24), 64 << 10);
  EXPECT_FALSE(huge.m_bOk);
  EXPECT_TRUE(huge.m_Output.empty());
  EXPECT_TRUE(log.Contains("exceeds the output limit"));
  // Beyond the decoder's ceiling.
  EXPECT_FALSE(Decode(std::string(), MakeVcdiffAddWindow("abc", 0xFFFFFFFFu), UINT32_MAX).m_bOk);
}
}  // namespace
