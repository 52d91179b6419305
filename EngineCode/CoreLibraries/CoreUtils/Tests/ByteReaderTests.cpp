#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CoreUtils/ByteReader.h"

namespace {

const uint8_t k_Bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

enum Op_e { e_U8, e_U16, e_U32, e_U64, e_Bytes3, e_Skip2 };

struct Step_s {
  Op_e m_eOp;
  uint64_t m_nValue;  // the value read; for e_Bytes3 the three bytes as a little-endian number
  size_t m_nPos;      // the position after the step
  bool m_bFailed;     // whether the reader has failed after the step
};

uint64_t Apply(ByteReader_c& r, Op_e op) {
  switch (op) {
    case e_U8:
      return r.U8();
    case e_U16:
      return r.U16();
    case e_U32:
      return r.U32();
    case e_U64:
      return r.U64();
    case e_Bytes3: {
      uint8_t b[3] = {0xEE, 0xEE, 0xEE};
      r.Bytes(b, sizeof b);
      return uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16;
    }
    case e_Skip2:
      return r.Skip(2) ? 1 : 0;
  }
  return 0;
}

struct Case_s {
  const char* m_pName;
  size_t m_nSize;  // how many of k_Bytes the reader sees
  std::vector<Step_s> m_Steps;
};

TEST(ByteReader, ReadsInOrderAndLatchesTheFirstFailure) {
  const Case_s cases[] = {
      {"every width in little-endian order",
       11,
       {{e_U8, 0x01, 1, false},
        {e_U16, 0x0302, 3, false},
        {e_U32, 0x07060504, 7, false},
        {e_Bytes3, 0x0A0908, 10, false},
        {e_U8, 0x0B, 11, false},
        {e_U8, 0, 11, true}}},
      {"a u64 and a skip", 11, {{e_Skip2, 1, 2, false}, {e_U64, 0x0A09080706050403, 10, false}}},
      // A read that does not fit takes nothing; the smaller read after it fails too.
      {"a wide read past the end latches", 3, {{e_U16, 0x0201, 2, false}, {e_U32, 0, 2, true}, {e_U8, 0, 2, true}}},
      {"bytes past the end are zero-filled", 2, {{e_Bytes3, 0, 0, true}, {e_Skip2, 0, 0, true}}},
      {"an empty span", 0, {{e_U8, 0, 0, true}, {e_U64, 0, 0, true}}},
      {"exactly to the end", 8, {{e_U64, 0x0807060504030201, 8, false}, {e_Skip2, 0, 8, true}}},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    ByteReader_c r(k_Bytes, c.m_nSize);
    for (size_t i = 0; i < c.m_Steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step_s& s = c.m_Steps[i];
      EXPECT_EQ(Apply(r, s.m_eOp), s.m_nValue);
      EXPECT_EQ(r.GetPos(), s.m_nPos);
      EXPECT_EQ(r.GetRemaining(), c.m_nSize - s.m_nPos);
      EXPECT_EQ(r.HasFailed(), s.m_bFailed);
    }
  }
}

TEST(ByteReader, TakeAndFail) {
  ByteReader_c r(k_Bytes, sizeof k_Bytes);
  const uint8_t* p = r.Take(4);
  ASSERT_EQ(p, k_Bytes);
  EXPECT_EQ(r.Take(0), k_Bytes + 4);
  EXPECT_EQ(r.Take(8), nullptr);
  EXPECT_TRUE(r.HasFailed());

  // A value refused by the caller fails the reader as a short read would.
  ByteReader_c refused(k_Bytes, sizeof k_Bytes);
  refused.Fail();
  EXPECT_EQ(refused.U8(), 0u);
  EXPECT_FALSE(refused.Skip(0));
  EXPECT_EQ(refused.GetPos(), 0u);
}

}  // namespace
