#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CoreUtils/ByteReader.h"
#include "CoreUtils/ByteWriter.h"

namespace {

using Bytes_t = std::vector<uint8_t>;
constexpr uint8_t k_nFill = 0xEE;  // what the span held before the writes

enum Op_e { e_U8, e_U16, e_U32, e_U64, e_Float, e_Double, e_Bytes3, e_Zeros2, e_Skip2 };

bool Apply(ByteWriter_c& w, Op_e op) {
  const uint8_t three[3] = {0xA1, 0xA2, 0xA3};
  switch (op) {
    case e_U8:
      return w.U8(0x01);
    case e_U16:
      return w.U16(0x0302);
    case e_U32:
      return w.U32(0x07060504);
    case e_U64:
      return w.U64(0x0F0E0D0C0B0A0908);
    case e_Float:
      return w.Float(1.5f);  // 0x3FC00000
    case e_Double:
      return w.Double(-2.25);  // 0xC002000000000000
    case e_Bytes3:
      return w.Bytes(three, sizeof three);
    case e_Zeros2:
      return w.Zeros(2);
    case e_Skip2:
      return w.Skip(2);
  }
  return false;
}

struct Step_s {
  Op_e m_eOp;
  size_t m_nPos;  // the position after the step
  bool m_bFailed;
};

struct Case_s {
  const char* m_pName;
  size_t m_nSize;  // the span the writer sees; one guard byte follows it
  std::vector<Step_s> m_Steps;
  Bytes_t m_Expected;  // the span afterwards
};

TEST(ByteWriter, WritesInOrderAndLatchesTheFirstFailure) {
  const uint8_t E = k_nFill;
  const Case_s cases[] = {
      {"every integer width in little-endian order, to the end",
       15,
       {{e_U8, 1, false}, {e_U16, 3, false}, {e_U32, 7, false}, {e_U64, 15, false}, {e_U8, 15, true}},
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"floats as their bit patterns",
       12,
       {{e_Float, 4, false}, {e_Double, 12, false}},
       {0x00, 0x00, 0xC0, 0x3F, 0, 0, 0, 0, 0, 0, 0x02, 0xC0}},
      {"bytes, zeros, and a skip that leaves its bytes",
       7,
       {{e_Bytes3, 3, false}, {e_Skip2, 5, false}, {e_Zeros2, 7, false}},
       {0xA1, 0xA2, 0xA3, E, E, 0x00, 0x00}},
      // A write that does not fit writes nothing; the smaller write after it fails too.
      {"a wide write past the end latches",
       5,
       {{e_U16, 2, false}, {e_U32, 2, true}, {e_U8, 2, true}},
       {0x02, 0x03, E, E, E}},
      {"bytes and zeros past the end write nothing", 2, {{e_Bytes3, 0, true}, {e_Zeros2, 0, true}}, {E, E}},
      {"a skip past the end latches", 3, {{e_Skip2, 2, false}, {e_Skip2, 2, true}, {e_U8, 2, true}}, {E, E, E}},
      {"an empty span", 0, {{e_U8, 0, true}, {e_Zeros2, 0, true}}, {}},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    Bytes_t span(c.m_nSize + 1, k_nFill);
    ByteWriter_c w(span.data(), c.m_nSize);
    for (size_t i = 0; i < c.m_Steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step_s& s = c.m_Steps[i];
      EXPECT_EQ(Apply(w, s.m_eOp), !s.m_bFailed);
      EXPECT_EQ(w.GetPos(), s.m_nPos);
      EXPECT_EQ(w.GetRemaining(), c.m_nSize - s.m_nPos);
      EXPECT_EQ(w.HasFailed(), s.m_bFailed);
    }
    EXPECT_EQ(Bytes_t(span.begin(), span.end() - 1), c.m_Expected);
    EXPECT_EQ(span.back(), k_nFill);
  }
}

// IsFull is the check of a record of fixed size: exactly its bytes, nothing failed.
TEST(ByteWriter, IsFullOnlyAtTheEndOfASoundRun) {
  uint8_t b[6] = {};
  ByteWriter_c w(b, sizeof b);
  w.U32(1);
  EXPECT_FALSE(w.IsFull());
  w.U16(2);
  EXPECT_TRUE(w.IsFull());
  w.U8(3);
  EXPECT_FALSE(w.IsFull());
  EXPECT_TRUE(ByteWriter_c().IsFull());
}

TEST(ByteWriter, TakeAndFail) {
  uint8_t b[8] = {};
  ByteWriter_c w(b, sizeof b);
  EXPECT_EQ(w.Take(4), b);
  EXPECT_EQ(w.Take(0), b + 4);
  EXPECT_EQ(w.Take(5), nullptr);
  EXPECT_TRUE(w.HasFailed());

  // A value refused by the caller fails the writer as an overrun would.
  ByteWriter_c refused(b, sizeof b);
  refused.Fail();
  EXPECT_FALSE(refused.U8(1));
  EXPECT_FALSE(refused.Skip(0));
  EXPECT_EQ(refused.GetPos(), 0u);
  EXPECT_EQ(b[0], 0);
}

// What the writer writes, the reader reads back, field for field.
TEST(ByteWriter, TheReaderReadsBackWhatItWrote) {
  uint8_t b[15];
  ByteWriter_c w(b, sizeof b);
  w.U8(0xFE);
  w.U16(0xBEEF);
  w.U32(0xDEADBEEF);
  w.U64(0x0123456789ABCDEFull);
  ASSERT_TRUE(w.IsFull());
  ByteReader_c r(b, sizeof b);
  EXPECT_EQ(r.U8(), 0xFEu);
  EXPECT_EQ(r.U16(), 0xBEEFu);
  EXPECT_EQ(r.U32(), 0xDEADBEEFu);
  EXPECT_EQ(r.U64(), 0x0123456789ABCDEFull);
  EXPECT_FALSE(r.HasFailed());
}

}  // namespace
