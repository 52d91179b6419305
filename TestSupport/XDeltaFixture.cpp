/*
 * Builds deltas in the VCDIFF format in two ways. MakeXDelta runs xdelta3's encoder over a real
 * source and target, while MakeVcdiffAddWindow writes each field by hand, so its declared target
 * length need not match its data. RandomBytes supplies repeatable input for either. All results
 * are byte strings that may hold zeros.
 */
#include "TestSupport/XDeltaFixture.h"

#include <vector>

#include "ThirdParty/XDelta3.h"

namespace testsupport {
namespace {
// VCDIFF integer: base-128, most significant group first, high bit on all but the last.
void PutVarint(std::string& out, uint32_t value) {
  // Five groups of 7 bits cover all 32 bits. They are collected lowest first and written in
  // reverse: 300 splits into 0x2C and 2, and comes out as 0x82 0x2C.
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = uint8_t(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out += char(groups[--n] | 0x80);
  out += char(groups[0]);
}

size_t VarintSize(uint32_t value) {
  std::string s;
  PutVarint(s, value);
  return s.size();
}
}  // namespace

std::string MakeXDelta(const std::string& source, const std::string& target) {
  std::vector<uint8_t> out(target.size() + target.size() / 2 + 4096);
  // Only ENOSPC is worth another try, with twice the room; the fourth and last attempt has eight
  // times the first capacity.
  for (int attempt = 0; attempt < 4; ++attempt) {
    usize_t size = 0;
    const int result = xd3_encode_memory(reinterpret_cast<const uint8_t*>(target.data()), usize_t(target.size()),
                                         reinterpret_cast<const uint8_t*>(source.data()), usize_t(source.size()),
                                         out.data(), &size, usize_t(out.size()), 0);
    if (result == 0) return std::string(reinterpret_cast<const char*>(out.data()), size);
    if (result != ENOSPC) break;
    out.resize(out.size() * 2);
  }
  return std::string();
}

std::string MakeVcdiffAddWindow(const std::string& data, uint32_t declaredTargetLength) {
  std::string inst;
  inst += char(1);  // ADD, size in the instruction section
  PutVarint(inst, uint32_t(data.size()));
  // Counts what follows the length field itself: the delta indicator (the 1), four integers, data
  // and instructions. Any field added below must be added here too.
  const uint32_t enclen = uint32_t(1 + VarintSize(declaredTargetLength) + VarintSize(uint32_t(data.size())) +
                                   VarintSize(uint32_t(inst.size())) + VarintSize(0) + data.size() + inst.size());
  // The explicit length keeps the fourth byte, a zero that would otherwise end the literal.
  std::string out("\xD6\xC3\xC4\x00", 4);
  out += char(0);  // header indicator
  out += char(0);  // window indicator: no source
  PutVarint(out, enclen);
  PutVarint(out, declaredTargetLength);
  out += char(0);  // delta indicator
  PutVarint(out, uint32_t(data.size()));
  PutVarint(out, uint32_t(inst.size()));
  PutVarint(out, 0);
  out += data;
  out += inst;
  return out;
}

std::string RandomBytes(size_t count, uint64_t seed) {
  std::string out(count, '\0');
  // Adding 1 gives seed 0 a nonzero state; xorshift never leaves zero.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = char(x >> 24);
  }
  return out;
}
}  // namespace testsupport
