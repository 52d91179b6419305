#pragma once
// Decoding of VCDIFF deltas (RFC 3284) with xdelta3, entirely in memory: the
// whole source is handed to the decoder as one loaded block, so it never asks
// for source blocks and decoding touches no file.

#include <cstdint>

class IOBase;
class IOBuffer;

// Decodes the whole contents of `patch` against the whole contents of `source`
// and appends the result to `output`. False (after logging on "XDelta") for a
// delta that does not decode, a write to `output` that comes up short, or a
// result that would exceed `maxOutput` bytes; `output` may then hold part of
// the result. The decoder's own memory is bounded by a budget derived from
// `maxOutput` and the patch size, so no delta makes it allocate without bound.
bool XDeltaDecode(IOBuffer& source, IOBuffer& patch, IOBase& output, uint64_t maxOutput);
