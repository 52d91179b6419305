#pragma once
// Many independent MD5 digests at once, one message per lane of the vector unit:
// 16 lanes of 32 bits with AVX-512F, 8 with AVX2, else one message after another
// with the scalar transform. Every digest equals MD5Context_t's over the same bytes.
// Each step of MD5 is a long chain of dependent operations, so two register sets
// run side by side: 32 messages are in flight with AVX-512F, 16 with AVX2.
//
// A lane whose message ends takes the next message of the batch, so lanes stay
// busy while messages of any lengths end at different times. Once every message
// is in a lane, a narrower kernel takes over as soon as the busy lanes fit it
// (32, 16, 8 lanes with AVX-512F; 16, 8 with AVX2), so idle lanes are not
// computed; a batch smaller than the path's least batch (GetMinBatch), and the
// last messages of a batch once fewer are left, run on the scalar code, which is
// faster for so few: two messages at a time, their steps interleaved (the scalar
// path hashes every batch so).
// The path is chosen once per process from the CPU's features; the environment
// setting VK_MD5_SCALAR=1 forces the scalar path. The vector code is compiled
// for its instruction set function by function, so the rest of the build keeps
// its baseline flags.

#include <cstddef>
#include <cstdint>

#include "CoreIO/Codec/MD5Digest.h"

// One message of a batch: `m_nSize` bytes at `m_pData` (null allowed when empty).
struct MD5Message_t {
  const void* m_pData = nullptr;
  size_t m_nSize = 0;
};

enum MD5Path_e : uint8_t {
  e_MD5PathScalar,
  e_MD5PathAVX2,    // 2 x 8 lanes
  e_MD5PathAVX512,  // 2 x 16 lanes
};

class MD5MultiBuffer_c {
 public:
  // Writes the digest of messages[i] into out[i] for every i < count, on the
  // process's path. The messages are only read and may overlap; any thread may
  // call it (no shared state). A batch of finished downloads is one call over
  // their bodies, each in its digest domain.
  static void Digest(const MD5Message_t* messages, size_t count, MD5Digest_t* out);
  // The same on `path`; a path the CPU lacks runs as scalar (tests and benchmarks).
  static void DigestOn(MD5Path_e path, const MD5Message_t* messages, size_t count, MD5Digest_t* out);
  // The same with another least batch (2 and up; benchmarks find where the lanes pay).
  static void DigestOn(MD5Path_e path, uint32_t minBatch, const MD5Message_t* messages, size_t count, MD5Digest_t* out);
  // The fewest messages `path` hashes side by side; 1 for scalar.
  static uint32_t GetMinBatch(MD5Path_e path);

  // The process's path: the widest the CPU has, scalar under VK_MD5_SCALAR=1.
  static MD5Path_e GetPath();
  // Whether this CPU can run `path` (scalar always).
  static bool IsAvailable(MD5Path_e path);
  // Messages hashed side by side on `path`.
  static uint32_t GetLanes(MD5Path_e path);
  static const char* GetPathName(MD5Path_e path);
};
