#pragma once
// Fixed-width integers read from and written to unaligned byte addresses in a
// stated byte order, whatever the host's. Byte formats on disk and on the wire
// go through these, field by field; no struct is ever copied as bytes.
// ByteReader.h reads a run of such fields from a span without passing its end,
// ByteWriter.h writes one.

#include <cstdint>
#include <cstring>
#include <string>

namespace ByteOrder_n {

inline uint16_t ReadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t ReadLE64(const uint8_t* p) { return uint64_t(ReadLE32(p)) | uint64_t(ReadLE32(p + 4)) << 32; }

inline uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ReadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t ReadBE64(const uint8_t* p) { return uint64_t(ReadBE32(p)) << 32 | uint64_t(ReadBE32(p + 4)); }

inline void WriteLE16(uint8_t* p, uint16_t n) {
  p[0] = static_cast<uint8_t>(n);
  p[1] = static_cast<uint8_t>(n >> 8);
}
inline void WriteLE32(uint8_t* p, uint32_t n) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(n >> (8 * i));
}
inline void WriteLE64(uint8_t* p, uint64_t n) {
  WriteLE32(p, static_cast<uint32_t>(n));
  WriteLE32(p + 4, static_cast<uint32_t>(n >> 32));
}

inline void WriteBE16(uint8_t* p, uint16_t n) {
  p[0] = static_cast<uint8_t>(n >> 8);
  p[1] = static_cast<uint8_t>(n);
}
inline void WriteBE32(uint8_t* p, uint32_t n) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
}
inline void WriteBE64(uint8_t* p, uint64_t n) {
  WriteBE32(p, static_cast<uint32_t>(n >> 32));
  WriteBE32(p + 4, static_cast<uint32_t>(n));
}

// 32- and 16-bit reads in either order, for formats whose order is found at run time.
inline uint32_t Read32(const uint8_t* p, bool bigEndian) { return bigEndian ? ReadBE32(p) : ReadLE32(p); }
inline uint16_t Read16(const uint8_t* p, bool bigEndian) { return bigEndian ? ReadBE16(p) : ReadLE16(p); }
inline void Write32(uint8_t* p, uint32_t n, bool bigEndian) { bigEndian ? WriteBE32(p, n) : WriteLE32(p, n); }
inline void Write16(uint8_t* p, uint16_t n, bool bigEndian) { bigEndian ? WriteBE16(p, n) : WriteLE16(p, n); }

// Appends to a byte string.
inline void Append32(std::string& out, uint32_t n, bool bigEndian = false) {
  uint8_t b[4];
  Write32(b, n, bigEndian);
  out.append(reinterpret_cast<const char*>(b), 4);
}
inline void Append16(std::string& out, uint16_t n, bool bigEndian = false) {
  uint8_t b[2];
  Write16(b, n, bigEndian);
  out.append(reinterpret_cast<const char*>(b), 2);
}

// IEEE floats in little-endian order.
inline float ReadLEFloat(const uint8_t* p) {
  const uint32_t n = ReadLE32(p);
  float f;
  std::memcpy(&f, &n, 4);
  return f;
}
inline double ReadLEDouble(const uint8_t* p) {
  const uint64_t n = ReadLE64(p);
  double d;
  std::memcpy(&d, &n, 8);
  return d;
}
inline void WriteLEFloat(uint8_t* p, float f) {
  uint32_t n;
  std::memcpy(&n, &f, 4);
  WriteLE32(p, n);
}
inline void WriteLEDouble(uint8_t* p, double d) {
  uint64_t n;
  std::memcpy(&n, &d, 8);
  WriteLE64(p, n);
}

}  // namespace ByteOrder_n
