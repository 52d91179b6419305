/*
 * Turns bytes into 16-byte MD5 digests and moves finished digests to and from hex text and
 * streams. The work runs through one context: MD5Init sets the chaining words, MD5Update passes
 * complete 64-byte blocks to MD5Transform and keeps the remainder, and MD5Final pads, writes the
 * digest and wipes the context. The context methods and the file and memory helpers are built on
 * these routines. How many bytes wait in the block buffer is not stored but derived from the bit
 * count, so the two must change together. A context has no lock, so calls on the same one must be
 * serialized.
 */
#include "CoreIO/Codec/MD5Digest.h"

#include <string.h>

#include <bit>
#include <cstring>
#include <memory>

#include "CoreIO/File/IOBase.h"
#include "CoreIO/File/IOFile.h"
#include "CoreString/String.h"

namespace {
// A multiple of 64, so each full read is hashed straight from the read block (1024 MD5 blocks) and
// nothing is left over in the context's buffer.
constexpr uint32_t k_FileBlockSize = 65536;
constexpr char k_HexDigits[] = "0123456789abcdef";

// Load32 copies bytes without swapping them, so another byte order would give wrong digests.
static_assert(std::endian::native == std::endian::little, "MD5 words are loaded in little-endian order");

// Goes through memcpy because the caller's data may have any alignment.
inline uint32_t Load32(const uint8_t* p) {
  uint32_t value;
  memcpy(&value, p, sizeof value);
  return value;
}

// `n` must be 1 to 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// strchr also finds the terminating zero, at index 16, so a zero character needs its own test to
// count as 0. 'F' is folded to 'f' and gives 15; 'G' is not found and gives 0.
int HexValue(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const char* p = strchr(k_HexDigits, c);
  return (c != 0 && p) ? static_cast<int>(p - k_HexDigits) : 0;
}
}  // namespace

// ---- Transform ---------------------------------------------------------------

// The four round functions in forms that need the fewest operations.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same bit selection as MD5_F with the roles moved: where a bit of z is 1 it takes x,
// otherwise y.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Reads the message words from a local array that must be named X, and overwrites its first
// argument.
#define MD5_STEP(f, a, b, c, d, k, s, t)  \
  do {                                    \
    (a) += f((b), (c), (d)) + X[k] + (t); \
    (a) = Rotl((a), (s)) + (b);           \
  } while (0)

// `data` must hold 64 * `blocks` bytes; zero blocks leave the state as it was.
void MD5Transform(uint32_t state[4], const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t X[16];
  for (; blocks; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) X[i] = Load32(data + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // The variables shift one place per step instead of being moved around, so after four steps
    // each has been updated once. This round takes the words in order.
    MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
    MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
    MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
    MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
    MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
    MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
    MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
    MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
    MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
    MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
    MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
    MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
    MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
    MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
    MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
    MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);

    // Word index (5i + 1) mod 16 for step i: 1, 6, 11, 0 and so on.
    MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562);
    MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340);
    MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51);
    MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
    MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d);
    MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453);
    MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681);
    MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
    MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6);
    MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6);
    MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87);
    MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed);
    MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905);
    MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8);
    MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9);
    MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a);

    // Word index (3i + 5) mod 16: 5, 8, 11, 14 and so on.
    MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
    MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
    MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
    MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
    MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
    MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
    MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
    MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
    MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
    MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
    MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
    MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
    MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
    MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
    MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
    MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);

    // Word index 7i mod 16: 0, 7, 14, 5 and so on.
    MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
    MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
    MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
    MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
    MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
    MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
    MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
    MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
    MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
    MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
    MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
    MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
    MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
    MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
    MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
    MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);

    // Adding the block's starting values keeps the steps from being simply run backwards; the sums
    // are the input of the next block.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

// ---- Running digest ----------------------------------------------------------

void MD5Init(MD5Context_t* context) {
  context->m_State[0] = 0x67452301;
  context->m_State[1] = 0xefcdab89;
  context->m_State[2] = 0x98badcfe;
  context->m_State[3] = 0x10325476;
  context->m_Count[0] = context->m_Count[1] = 0;
  memset(context->m_Buffer, 0, sizeof context->m_Buffer);
}

void MD5Update(MD5Context_t* context, const void* data, size_t count) {
  // Lets a null pointer through when there is nothing to add, as memcpy must not get one.
  if (count == 0) return;
  const uint8_t* input = static_cast<const uint8_t*>(data);
  // Taken before the count changes. After 70 bytes the count is 560 bits, and 70 & 63 gives 6
  // waiting bytes.
  const uint32_t used = (context->m_Count[0] >> 3) & 63;

  // Summed in 64 bits so that a carry out of the low word reaches the high one; the total wraps
  // modulo 2^64, as MD5 defines.
  const uint64_t bits =
      (static_cast<uint64_t>(context->m_Count[1]) << 32 | context->m_Count[0]) + (static_cast<uint64_t>(count) << 3);
  context->m_Count[0] = static_cast<uint32_t>(bits);
  context->m_Count[1] = static_cast<uint32_t>(bits >> 32);

  if (used) {
    const size_t room = 64 - used;
    if (count < room) {
      memcpy(context->m_Buffer + used, input, count);
      return;
    }
    // With 60 bytes waiting and 100 new ones, 4 complete the buffer, 64 of the other 96 are hashed
    // in place and 32 are stored.
    memcpy(context->m_Buffer + used, input, room);
    MD5Transform(context->m_State, context->m_Buffer, 1);
    input += room;
    count -= room;
  }
  // Whole blocks straight from the caller's memory.
  if (count >= 64) {
    MD5Transform(context->m_State, input, count / 64);
    input += count & ~size_t{63};
    count &= 63;
  }
  // The buffer is empty at this point, so the tail starts at its first byte.
  if (count) memcpy(context->m_Buffer, input, count);
}

void MD5Final(uint8_t digest[MD5Digest_t::k_Size], MD5Context_t* context) {
  // The length is saved first, because the padding goes through MD5Update and would be counted
  // too.
  uint8_t lengthBytes[8];
  for (int i = 0; i < 4; ++i) {
    lengthBytes[i] = static_cast<uint8_t>(context->m_Count[0] >> (8 * i));
    lengthBytes[4 + i] = static_cast<uint8_t>(context->m_Count[1] >> (8 * i));
  }
  static const uint8_t k_Padding[64] = {0x80};
  const uint32_t used = (context->m_Count[0] >> 3) & 63;
  // Pads to 56 bytes modulo 64, always by at least one byte: 3 waiting bytes get 53, while 60 get
  // 60 and spill into a second block.
  MD5Update(context, k_Padding, used < 56 ? 56 - used : 120 - used);
  // These 8 bytes complete the block, so the last transform runs here and the state is final.
  MD5Update(context, lengthBytes, sizeof lengthBytes);
  for (int i = 0; i < 4; ++i) {
    // Low byte first: a word 0x67452301 is written as 01 23 45 67.
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(context->m_State[i] >> (8 * j));
  }
  // Unlike a plain memset, this clearing is not optimized away. The context needs MD5Init before
  // it is used again.
  explicit_bzero(context, sizeof *context);
}

MD5Context_t::MD5Context_t() { MD5Init(this); }

MD5Context_t::MD5Context_t(const void* data, size_t count) {
  MD5Init(this);
  MD5Update(this, data, count);
}

void MD5Context_t::Update(const void* data, size_t count) { MD5Update(this, data, count); }

void MD5Context_t::GetDigest(MD5Digest_t& out) const {
  // MD5Final pads and wipes what it is given, so it gets a copy.
  MD5Context_t copy = *this;
  MD5Final(out.m_Digest, &copy);
}

MD5Digest_t MD5Context_t::GetDigest() const {
  MD5Digest_t digest;
  GetDigest(digest);
  return digest;
}

// ---- Digest value ------------------------------------------------------------

bool MD5Digest_t::operator==(const MD5Digest_t& other) const { return memcmp(m_Digest, other.m_Digest, k_Size) == 0; }

bool MD5Digest_t::operator<(const MD5Digest_t& other) const { return memcmp(m_Digest, other.m_Digest, k_Size) < 0; }

String MD5Digest_t::ToHexString() const {
  char text[2 * k_Size];
  for (uint32_t i = 0; i < k_Size; ++i) {
    text[2 * i] = k_HexDigits[m_Digest[i] >> 4];
    text[2 * i + 1] = k_HexDigits[m_Digest[i] & 15];
  }
  // The array has no terminating zero, so the length is passed along.
  return String(text, static_cast<int32_t>(sizeof text));
}

bool MD5Digest_t::FromHexString(const String& text) {
  if (text.GetLength() != 2 * static_cast<int32_t>(k_Size)) return false;
  const char* p = text.GetStdString().data();
  for (uint32_t i = 0; i < k_Size; ++i) {
    // "7f" gives 7 * 16 + 15 = 127.
    m_Digest[i] = static_cast<uint8_t>(HexValue(p[2 * i]) * 16 + HexValue(p[2 * i + 1]));
  }
  return true;
}

bool MD5Digest_t::FromHexString(const char* text) { return FromHexString(String(text)); }

IOBase& MD5Digest_t::ReadFromStream(IOBase& stream) {
  stream.Read(m_Digest, k_Size);
  return stream;
}

IOBase& MD5Digest_t::WriteToStream(IOBase& stream) const {
  stream.Write(m_Digest, k_Size);
  return stream;
}

void MD5Digest_t::CopyTo(MD5Digest_t& out) const { memcpy(out.m_Digest, m_Digest, k_Size); }

bool MD5Digest_t::FromFile(const char* name, MD5Digest_t& out) { return FromFileByName(name, out.m_Digest); }

bool MD5Digest_t::FromFileByName(const char* name, uint8_t out[k_Size]) {
  IOFile file;
  if (!file.Open(name, IOFILEFLAG_Absolute | IOFILEFLAG_Read)) return false;
  const uint64_t size = file.GetSize();
  std::unique_ptr<uint8_t[]> block(new uint8_t[k_FileBlockSize]);
  MD5Context_t context;
  uint64_t total = 0;
  uint32_t got;
  // A short read ends the loop. A file of exactly 131072 bytes takes a third read that returns 0,
  // which Update ignores.
  do {
    got = file.Read(block.get(), k_FileBlockSize);
    context.Update(block.get(), got);
    total += got;
  } while (got == k_FileBlockSize);
  // A read that failed before the end would otherwise pass for the digest of the whole file.
  if (total < size) return false;
  // `out` is written only on success, so a failed call leaves it unchanged.
  MD5Final(out, &context);
  return true;
}

void MD5Digest_t::FromBuffer(const void* data, size_t count, uint8_t out[k_Size]) {
  MD5Context_t context(data, count);
  MD5Final(out, &context);
}

void MD5Digest_t::FromBuffer(const void* data, size_t count, MD5Digest_t& out) {
  FromBuffer(data, count, out.m_Digest);
}
