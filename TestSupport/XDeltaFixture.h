#pragma once
// VCDIFF deltas for fixtures: real ones from xdelta3's encoder, and hand-made
// windows whose header says what a test needs it to say.

#include <cstdint>
#include <string>

namespace testsupport {
// The delta that turns `source` into `target` (xd3_encode_memory); empty when
// the encoder fails.
std::string MakeXDelta(const std::string& source, const std::string& target);

// A delta without a source of one window: one ADD of `data`, with
// `declaredTargetLength` written as the window's target length.
std::string MakeVcdiffAddWindow(const std::string& data, uint32_t declaredTargetLength);

// Pseudo-random bytes (a fixed generator seeded with `seed`), compressible
// enough for deltas to matter when mixed with copies.
std::string RandomBytes(size_t count, uint64_t seed);
}  // namespace testsupport
