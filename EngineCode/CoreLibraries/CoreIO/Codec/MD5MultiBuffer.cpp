// Multi-lane MD5, in sections marked "// ----" after the 64 steps as macros
// and the sine table:
//   AVX2        the 8x8 word transpose, the kernels on two register sets and
//               on one;
//   AVX-512F    the 16x16 transpose and its two kernels;
//   Scheduler   lanes and their padded tails, the scalar digest, the ladder
//               of narrower kernels, the lane refill loop (DigestLanes);
// then the path choice (with the scalar override) and MD5MultiBuffer_c's calls.

#include "CoreIO/Codec/MD5MultiBuffer.h"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

#include "Platform/Kernel/Environment.h"

namespace {

// The 64 steps of RFC 1321 as STEP(step, function, a, b, c, d, word, shift, constant).
#define MD5_ALL_STEPS(STEP)                   \
  STEP(0, F, a, b, c, d, 0, 7, 0xd76aa478)    \
  STEP(1, F, d, a, b, c, 1, 12, 0xe8c7b756)   \
  STEP(2, F, c, d, a, b, 2, 17, 0x242070db)   \
  STEP(3, F, b, c, d, a, 3, 22, 0xc1bdceee)   \
  STEP(4, F, a, b, c, d, 4, 7, 0xf57c0faf)    \
  STEP(5, F, d, a, b, c, 5, 12, 0x4787c62a)   \
  STEP(6, F, c, d, a, b, 6, 17, 0xa8304613)   \
  STEP(7, F, b, c, d, a, 7, 22, 0xfd469501)   \
  STEP(8, F, a, b, c, d, 8, 7, 0x698098d8)    \
  STEP(9, F, d, a, b, c, 9, 12, 0x8b44f7af)   \
  STEP(10, F, c, d, a, b, 10, 17, 0xffff5bb1) \
  STEP(11, F, b, c, d, a, 11, 22, 0x895cd7be) \
  STEP(12, F, a, b, c, d, 12, 7, 0x6b901122)  \
  STEP(13, F, d, a, b, c, 13, 12, 0xfd987193) \
  STEP(14, F, c, d, a, b, 14, 17, 0xa679438e) \
  STEP(15, F, b, c, d, a, 15, 22, 0x49b40821) \
  STEP(16, G, a, b, c, d, 1, 5, 0xf61e2562)   \
  STEP(17, G, d, a, b, c, 6, 9, 0xc040b340)   \
  STEP(18, G, c, d, a, b, 11, 14, 0x265e5a51) \
  STEP(19, G, b, c, d, a, 0, 20, 0xe9b6c7aa)  \
  STEP(20, G, a, b, c, d, 5, 5, 0xd62f105d)   \
  STEP(21, G, d, a, b, c, 10, 9, 0x02441453)  \
  STEP(22, G, c, d, a, b, 15, 14, 0xd8a1e681) \
  STEP(23, G, b, c, d, a, 4, 20, 0xe7d3fbc8)  \
  STEP(24, G, a, b, c, d, 9, 5, 0x21e1cde6)   \
  STEP(25, G, d, a, b, c, 14, 9, 0xc33707d6)  \
  STEP(26, G, c, d, a, b, 3, 14, 0xf4d50d87)  \
  STEP(27, G, b, c, d, a, 8, 20, 0x455a14ed)  \
  STEP(28, G, a, b, c, d, 13, 5, 0xa9e3e905)  \
  STEP(29, G, d, a, b, c, 2, 9, 0xfcefa3f8)   \
  STEP(30, G, c, d, a, b, 7, 14, 0x676f02d9)  \
  STEP(31, G, b, c, d, a, 12, 20, 0x8d2a4c8a) \
  STEP(32, H, a, b, c, d, 5, 4, 0xfffa3942)   \
  STEP(33, H, d, a, b, c, 8, 11, 0x8771f681)  \
  STEP(34, H, c, d, a, b, 11, 16, 0x6d9d6122) \
  STEP(35, H, b, c, d, a, 14, 23, 0xfde5380c) \
  STEP(36, H, a, b, c, d, 1, 4, 0xa4beea44)   \
  STEP(37, H, d, a, b, c, 4, 11, 0x4bdecfa9)  \
  STEP(38, H, c, d, a, b, 7, 16, 0xf6bb4b60)  \
  STEP(39, H, b, c, d, a, 10, 23, 0xbebfbc70) \
  STEP(40, H, a, b, c, d, 13, 4, 0x289b7ec6)  \
  STEP(41, H, d, a, b, c, 0, 11, 0xeaa127fa)  \
  STEP(42, H, c, d, a, b, 3, 16, 0xd4ef3085)  \
  STEP(43, H, b, c, d, a, 6, 23, 0x04881d05)  \
  STEP(44, H, a, b, c, d, 9, 4, 0xd9d4d039)   \
  STEP(45, H, d, a, b, c, 12, 11, 0xe6db99e5) \
  STEP(46, H, c, d, a, b, 15, 16, 0x1fa27cf8) \
  STEP(47, H, b, c, d, a, 2, 23, 0xc4ac5665)  \
  STEP(48, I, a, b, c, d, 0, 6, 0xf4292244)   \
  STEP(49, I, d, a, b, c, 7, 10, 0x432aff97)  \
  STEP(50, I, c, d, a, b, 14, 15, 0xab9423a7) \
  STEP(51, I, b, c, d, a, 5, 21, 0xfc93a039)  \
  STEP(52, I, a, b, c, d, 12, 6, 0x655b59c3)  \
  STEP(53, I, d, a, b, c, 3, 10, 0x8f0ccc92)  \
  STEP(54, I, c, d, a, b, 10, 15, 0xffeff47d) \
  STEP(55, I, b, c, d, a, 1, 21, 0x85845dd1)  \
  STEP(56, I, a, b, c, d, 8, 6, 0x6fa87e4f)   \
  STEP(57, I, d, a, b, c, 15, 10, 0xfe2ce6e0) \
  STEP(58, I, c, d, a, b, 6, 15, 0xa3014314)  \
  STEP(59, I, b, c, d, a, 13, 21, 0x4e0811a1) \
  STEP(60, I, a, b, c, d, 4, 6, 0xf7537e82)   \
  STEP(61, I, d, a, b, c, 11, 10, 0xbd3af235) \
  STEP(62, I, c, d, a, b, 2, 15, 0x2ad7d2bb)  \
  STEP(63, I, b, c, d, a, 9, 21, 0xeb86d391)

// The step constants, each repeated across the eight 32-bit places of a 256-bit
// load: read from memory, they cost no instruction of their own.
struct SineTable_t {
  alignas(32) uint32_t m_aWords[64][8];
  constexpr SineTable_t() : m_aWords{} {
#define MD5_CONSTANT(i, f, a, b, c, d, k, s, t) t,
    constexpr uint32_t k_aSine[64] = {MD5_ALL_STEPS(MD5_CONSTANT)};
#undef MD5_CONSTANT
    for (int i = 0; i < 64; ++i)
      for (int j = 0; j < 8; ++j) m_aWords[i][j] = k_aSine[i];
  }
};
constexpr SineTable_t k_SineTable;

// The least number of messages for which the lanes beat the scalar digest, two
// messages at a time (bench/md5's batch sweep; the narrowest kernel of the path
// decides: 1.14x at five messages of 64 KiB, 0.8x at four).
constexpr uint32_t k_nMinBatchAVX512 = 5;
constexpr uint32_t k_nMinBatchAVX2 = 5;

constexpr uint32_t k_aInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The state of N lanes is kept word-major: state[w * N + lane]. A kernel runs
// `blocks` consecutive 64-byte blocks of every lane, lane j reading from
// ptrs[j] on.
using Kernel_t = void (*)(uint32_t* state, const uint8_t* const* ptrs, size_t blocks);

// ---- AVX2: 8 lanes a register --------------------------------------------

// Round functions in forms whose path from b is two operations at most; the
// message word and constant are added to a first, off that path.
#define AVX2_F(x, y, z) _mm256_xor_si256((z), _mm256_and_si256((x), _mm256_xor_si256((y), (z))))
#define AVX2_G(x, y, z) _mm256_or_si256(_mm256_and_si256((x), (z)), _mm256_andnot_si256((z), (y)))
#define AVX2_H(x, y, z) _mm256_xor_si256((x), _mm256_xor_si256((y), (z)))
#define AVX2_I(x, y, z) _mm256_xor_si256((y), _mm256_or_si256((x), _mm256_xor_si256((z), ones)))
#define AVX2_STEP(W, i, f, a, b, c, d, k, s, t)                                                                      \
  (a) = _mm256_add_epi32((a), _mm256_add_epi32(W[k], _mm256_load_si256(reinterpret_cast<const __m256i*>(sine[i])))); \
  (a) = _mm256_add_epi32((a), AVX2_##f((b), (c), (d)));                                                              \
  (a) = _mm256_add_epi32(_mm256_or_si256(_mm256_slli_epi32((a), (s)), _mm256_srli_epi32((a), 32 - (s))), (b));
// One step of both register sets: a, b, c, d with words X and a2, b2, c2, d2 with Y.
#define AVX2_STEP2(i, f, a, b, c, d, k, s, t) \
  AVX2_STEP(X, i, f, a, b, c, d, k, s, t) AVX2_STEP(Y, i, f, a##2, b##2, c##2, d##2, k, s, t)

// Rows r[j] (lane j's words 0..7) become columns: r[i] holds word i of every lane.
// Each stage swaps the off-diagonal blocks of one size; their order does not matter.
__attribute__((target("avx2"))) inline void Swap4(__m256i& x, __m256i& y) {
  const __m256i lo = _mm256_permute2x128_si256(x, y, 0x20);
  y = _mm256_permute2x128_si256(x, y, 0x31);
  x = lo;
}
__attribute__((target("avx2"))) inline void Swap2(__m256i& x, __m256i& y) {
  const __m256i lo = _mm256_unpacklo_epi64(x, y);
  y = _mm256_unpackhi_epi64(x, y);
  x = lo;
}
__attribute__((target("avx2"))) inline void Swap1(__m256i& x, __m256i& y) {
  const __m256i lo = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xAA);
  y = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xAA);
  x = lo;
}
__attribute__((target("avx2"))) inline void Transpose8x8(__m256i* r) {
  Swap4(r[0], r[4]), Swap4(r[1], r[5]), Swap4(r[2], r[6]), Swap4(r[3], r[7]);
  Swap2(r[0], r[2]), Swap2(r[1], r[3]), Swap2(r[4], r[6]), Swap2(r[5], r[7]);
  Swap1(r[0], r[1]), Swap1(r[2], r[3]), Swap1(r[4], r[5]), Swap1(r[6], r[7]);
}

// Lanes 0-7 in one register set, 8-15 in the other: each step's chain of
// dependent operations is long, and two independent chains keep the vector unit busy.
__attribute__((target("avx2"))) void KernelAVX2(uint32_t* state, const uint8_t* const* ptrs, size_t blocks) {
  const __m256i ones = _mm256_set1_epi32(-1);
  const uint32_t(*sine)[8] = k_SineTable.m_aWords;
#define AVX2_LOAD(word, set) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 16 * (word) + 8 * (set)))
  __m256i a = AVX2_LOAD(0, 0), b = AVX2_LOAD(1, 0), c = AVX2_LOAD(2, 0), d = AVX2_LOAD(3, 0);
  __m256i a2 = AVX2_LOAD(0, 1), b2 = AVX2_LOAD(1, 1), c2 = AVX2_LOAD(2, 1), d2 = AVX2_LOAD(3, 1);
#undef AVX2_LOAD
  for (size_t offset = 0; blocks; --blocks, offset += 64) {
    __m256i X[16], Y[16];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      X[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[j] + offset));
      X[8 + j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[j] + offset + 32));
      Y[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[8 + j] + offset));
      Y[8 + j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[8 + j] + offset + 32));
    }
    Transpose8x8(X);
    Transpose8x8(X + 8);
    Transpose8x8(Y);
    Transpose8x8(Y + 8);
    const __m256i aa = a, bb = b, cc = c, dd = d, aa2 = a2, bb2 = b2, cc2 = c2, dd2 = d2;
    MD5_ALL_STEPS(AVX2_STEP2)
    a = _mm256_add_epi32(a, aa), b = _mm256_add_epi32(b, bb), c = _mm256_add_epi32(c, cc), d = _mm256_add_epi32(d, dd);
    a2 = _mm256_add_epi32(a2, aa2), b2 = _mm256_add_epi32(b2, bb2), c2 = _mm256_add_epi32(c2, cc2),
    d2 = _mm256_add_epi32(d2, dd2);
  }
#define AVX2_STORE(word, set, v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 16 * (word) + 8 * (set)), (v))
  AVX2_STORE(0, 0, a), AVX2_STORE(1, 0, b), AVX2_STORE(2, 0, c), AVX2_STORE(3, 0, d);
  AVX2_STORE(0, 1, a2), AVX2_STORE(1, 1, b2), AVX2_STORE(2, 1, c2), AVX2_STORE(3, 1, d2);
#undef AVX2_STORE
}

// Lanes 0-7 in one register set: a batch down to a few messages computes no more
// lanes than it has.
__attribute__((target("avx2"))) void KernelAVX2One(uint32_t* state, const uint8_t* const* ptrs, size_t blocks) {
  const __m256i ones = _mm256_set1_epi32(-1);
  const uint32_t(*sine)[8] = k_SineTable.m_aWords;
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 8));
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 16));
  __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 24));
  for (size_t offset = 0; blocks; --blocks, offset += 64) {
    __m256i X[16];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      X[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[j] + offset));
      X[8 + j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[j] + offset + 32));
    }
    Transpose8x8(X);
    Transpose8x8(X + 8);
    const __m256i aa = a, bb = b, cc = c, dd = d;
#define AVX2_STEP1(i, f, a, b, c, d, k, s, t) AVX2_STEP(X, i, f, a, b, c, d, k, s, t)
    MD5_ALL_STEPS(AVX2_STEP1)
#undef AVX2_STEP1
    a = _mm256_add_epi32(a, aa), b = _mm256_add_epi32(b, bb), c = _mm256_add_epi32(c, cc), d = _mm256_add_epi32(d, dd);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 8), b);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 16), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 24), d);
}

// ---- AVX-512F: 16 lanes a register ---------------------------------------

// Ternary-logic tables of the round functions (operands x, y, z).
#define AVX512_F(x, y, z) _mm512_ternarylogic_epi32((x), (y), (z), 0xCA)
#define AVX512_G(x, y, z) _mm512_ternarylogic_epi32((x), (y), (z), 0xE4)
#define AVX512_H(x, y, z) _mm512_ternarylogic_epi32((x), (y), (z), 0x96)
#define AVX512_I(x, y, z) _mm512_ternarylogic_epi32((x), (y), (z), 0x39)
#define AVX512_STEP(W, i, f, a, b, c, d, k, s, t)                                              \
  (a) = _mm512_add_epi32((a), _mm512_add_epi32(W[k], _mm512_set1_epi32(static_cast<int>(t)))); \
  (a) = _mm512_add_epi32((a), AVX512_##f((b), (c), (d)));                                      \
  (a) = _mm512_add_epi32(_mm512_rol_epi32((a), (s)), (b));
#define AVX512_STEP2(i, f, a, b, c, d, k, s, t) \
  AVX512_STEP(X, i, f, a, b, c, d, k, s, t) AVX512_STEP(Y, i, f, a##2, b##2, c##2, d##2, k, s, t)

// Index vectors of one transpose stage of block size B: the row with bit B clear
// keeps its columns without bit B and takes the partner's columns (shifted down)
// where bit B is set; the partner the other way round.
struct TransposeIndex_t {
  alignas(64) int32_t m_aLow[4][16];
  alignas(64) int32_t m_aHigh[4][16];
  constexpr TransposeIndex_t() : m_aLow{}, m_aHigh{} {
    for (int stage = 0; stage < 4; ++stage) {
      const int size = 8 >> stage;
      for (int col = 0; col < 16; ++col) {
        m_aLow[stage][col] = (col & size) ? 16 + col - size : col;
        m_aHigh[stage][col] = (col & size) ? 16 + col : col + size;
      }
    }
  }
};
constexpr TransposeIndex_t k_TransposeIndex;

__attribute__((target("avx512f"))) inline void Transpose16x16(__m512i r[16]) {
#pragma GCC unroll 4
  for (int stage = 0; stage < 4; ++stage) {
    const int size = 8 >> stage;
    const __m512i low = _mm512_load_si512(k_TransposeIndex.m_aLow[stage]);
    const __m512i high = _mm512_load_si512(k_TransposeIndex.m_aHigh[stage]);
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      if (j & size) continue;
      const __m512i lo = _mm512_permutex2var_epi32(r[j], low, r[j + size]);
      const __m512i hi = _mm512_permutex2var_epi32(r[j], high, r[j + size]);
      r[j] = lo;
      r[j + size] = hi;
    }
  }
}

// GCC 12 takes the "undefined" source operand inside _mm512_rol_epi32 for an
// uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Lanes 0-15 in one register set, 16-31 in the other, as for AVX2.
__attribute__((target("avx512f"))) void KernelAVX512(uint32_t* state, const uint8_t* const* ptrs, size_t blocks) {
  __m512i a = _mm512_loadu_si512(state), b = _mm512_loadu_si512(state + 32);
  __m512i c = _mm512_loadu_si512(state + 64), d = _mm512_loadu_si512(state + 96);
  __m512i a2 = _mm512_loadu_si512(state + 16), b2 = _mm512_loadu_si512(state + 48);
  __m512i c2 = _mm512_loadu_si512(state + 80), d2 = _mm512_loadu_si512(state + 112);
  for (size_t offset = 0; blocks; --blocks, offset += 64) {
    __m512i X[16], Y[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      X[j] = _mm512_loadu_si512(ptrs[j] + offset);
      Y[j] = _mm512_loadu_si512(ptrs[16 + j] + offset);
    }
    Transpose16x16(X);
    Transpose16x16(Y);
    const __m512i aa = a, bb = b, cc = c, dd = d, aa2 = a2, bb2 = b2, cc2 = c2, dd2 = d2;
    MD5_ALL_STEPS(AVX512_STEP2)
    a = _mm512_add_epi32(a, aa), b = _mm512_add_epi32(b, bb), c = _mm512_add_epi32(c, cc), d = _mm512_add_epi32(d, dd);
    a2 = _mm512_add_epi32(a2, aa2), b2 = _mm512_add_epi32(b2, bb2), c2 = _mm512_add_epi32(c2, cc2),
    d2 = _mm512_add_epi32(d2, dd2);
  }
  _mm512_storeu_si512(state, a), _mm512_storeu_si512(state + 32, b);
  _mm512_storeu_si512(state + 64, c), _mm512_storeu_si512(state + 96, d);
  _mm512_storeu_si512(state + 16, a2), _mm512_storeu_si512(state + 48, b2);
  _mm512_storeu_si512(state + 80, c2), _mm512_storeu_si512(state + 112, d2);
}

// Lanes 0-15 in one register set.
__attribute__((target("avx512f"))) void KernelAVX512One(uint32_t* state, const uint8_t* const* ptrs, size_t blocks) {
  __m512i a = _mm512_loadu_si512(state), b = _mm512_loadu_si512(state + 16);
  __m512i c = _mm512_loadu_si512(state + 32), d = _mm512_loadu_si512(state + 48);
  for (size_t offset = 0; blocks; --blocks, offset += 64) {
    __m512i X[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) X[j] = _mm512_loadu_si512(ptrs[j] + offset);
    Transpose16x16(X);
    const __m512i aa = a, bb = b, cc = c, dd = d;
#define AVX512_STEP1(i, f, a, b, c, d, k, s, t) AVX512_STEP(X, i, f, a, b, c, d, k, s, t)
    MD5_ALL_STEPS(AVX512_STEP1)
#undef AVX512_STEP1
    a = _mm512_add_epi32(a, aa), b = _mm512_add_epi32(b, bb), c = _mm512_add_epi32(c, cc), d = _mm512_add_epi32(d, dd);
  }
  _mm512_storeu_si512(state, a), _mm512_storeu_si512(state + 16, b);
  _mm512_storeu_si512(state + 32, c), _mm512_storeu_si512(state + 48, d);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// ---- Scheduler ---------------------------------------------------------------

// One message in a lane: first its whole blocks in place, then its padded tail.
struct Lane_t {
  const uint8_t* m_pNext = nullptr;  // next block of the current part
  size_t m_nLeft = 0;                // blocks left in the current part
  size_t m_nMessage = 0;
  size_t m_nTailBlocks = 0;
  bool m_bInTail = false;
  bool m_bActive = false;
  alignas(64) uint8_t m_aTail[128];
};

// The last size % 64 bytes, the 0x80 marker, zeros and the bit count: one or two blocks.
void BuildTail(const MD5Message_t& message, Lane_t& lane) {
  const size_t rest = message.m_nSize & 63;
  memset(lane.m_aTail, 0, sizeof lane.m_aTail);
  if (rest) memcpy(lane.m_aTail, static_cast<const uint8_t*>(message.m_pData) + (message.m_nSize - rest), rest);
  lane.m_aTail[rest] = 0x80;
  lane.m_nTailBlocks = rest < 56 ? 1 : 2;
  const uint64_t bits = static_cast<uint64_t>(message.m_nSize) << 3;
  uint8_t* length = lane.m_aTail + 64 * lane.m_nTailBlocks - 8;
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Two messages' blocks at once with the scalar steps, interleaved: each step of MD5
// waits for the one before, so one message leaves most of the core idle, and a
// second chain fills it (about 1.9x the pace of one after the other, above the
// vector kernels' with a few lanes busy).
#define MD5_PAIR_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_PAIR_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_PAIR_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_PAIR_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_PAIR_ROTL(x, s) (((x) << (s)) | ((x) >> (32 - (s))))
#define MD5_PAIR_STEP(i, f, a, b, c, d, k, s, t)                \
  a##0 += MD5_PAIR_##f(b##0, c##0, d##0) + x0[k] + uint32_t(t); \
  a##1 += MD5_PAIR_##f(b##1, c##1, d##1) + x1[k] + uint32_t(t); \
  a##0 = MD5_PAIR_ROTL(a##0, s) + b##0;                         \
  a##1 = MD5_PAIR_ROTL(a##1, s) + b##1;

void TransformPair(uint32_t s0[4], const uint8_t* p0, uint32_t s1[4], const uint8_t* p1, size_t blocks) {
  uint32_t a0 = s0[0], b0 = s0[1], c0 = s0[2], d0 = s0[3];
  uint32_t a1 = s1[0], b1 = s1[1], c1 = s1[2], d1 = s1[3];
  uint32_t x0[16], x1[16];
  for (; blocks; --blocks, p0 += 64, p1 += 64) {
    // Little-endian words, as the scalar transform loads them.
    for (int i = 0; i < 16; ++i) {
      x0[i] = uint32_t(p0[4 * i]) | uint32_t(p0[4 * i + 1]) << 8 | uint32_t(p0[4 * i + 2]) << 16 |
              uint32_t(p0[4 * i + 3]) << 24;
      x1[i] = uint32_t(p1[4 * i]) | uint32_t(p1[4 * i + 1]) << 8 | uint32_t(p1[4 * i + 2]) << 16 |
              uint32_t(p1[4 * i + 3]) << 24;
    }
    const uint32_t aa0 = a0, bb0 = b0, cc0 = c0, dd0 = d0, aa1 = a1, bb1 = b1, cc1 = c1, dd1 = d1;
    MD5_ALL_STEPS(MD5_PAIR_STEP)
    a0 += aa0, b0 += bb0, c0 += cc0, d0 += dd0;
    a1 += aa1, b1 += bb1, c1 += cc1, d1 += dd1;
  }
  s0[0] = a0, s0[1] = b0, s0[2] = c0, s0[3] = d0;
  s1[0] = a1, s1[1] = b1, s1[2] = c1, s1[3] = d1;
}
#undef MD5_PAIR_STEP
#undef MD5_PAIR_ROTL
#undef MD5_PAIR_I
#undef MD5_PAIR_H
#undef MD5_PAIR_G
#undef MD5_PAIR_F

// The lane at the start of `message`: its whole blocks, else its tail at once.
void StartLane(const MD5Message_t& message, size_t index, Lane_t& lane) {
  lane.m_bActive = true;
  lane.m_nMessage = index;
  BuildTail(message, lane);
  lane.m_pNext = static_cast<const uint8_t*>(message.m_pData);
  lane.m_nLeft = message.m_nSize / 64;
  lane.m_bInTail = lane.m_nLeft == 0;
  if (lane.m_bInTail) {
    lane.m_pNext = lane.m_aTail;
    lane.m_nLeft = lane.m_nTailBlocks;
  }
}

// Moves the lane `run` blocks on (into its tail when its blocks end); true once its message is done.
bool AdvanceLane(Lane_t& lane, size_t run) {
  lane.m_pNext += 64 * run;
  lane.m_nLeft -= run;
  if (lane.m_nLeft != 0) return false;
  if (lane.m_bInTail) return true;
  lane.m_bInTail = true;
  lane.m_pNext = lane.m_aTail;
  lane.m_nLeft = lane.m_nTailBlocks;
  return false;
}

// Two lanes on the scalar steps, in the kernels' form (state word-major, 2 wide).
void KernelPair(uint32_t* state, const uint8_t* const* ptrs, size_t blocks) {
  uint32_t s0[4], s1[4];
  for (int w = 0; w < 4; ++w) s0[w] = state[2 * w], s1[w] = state[2 * w + 1];
  TransformPair(s0, ptrs[0], s1, ptrs[1], blocks);
  for (int w = 0; w < 4; ++w) state[2 * w] = s0[w], state[2 * w + 1] = s1[w];
}

void WriteDigest(const uint32_t words[4], MD5Digest_t& out) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out.m_Digest[4 * i + j] = static_cast<uint8_t>(words[i] >> (8 * j));
}

void DigestScalar(const MD5Message_t& message, MD5Digest_t& out) {
  Lane_t lane;
  BuildTail(message, lane);
  uint32_t state[4] = {k_aInitialState[0], k_aInitialState[1], k_aInitialState[2], k_aInitialState[3]};
  if (message.m_nSize >= 64) MD5Transform(state, static_cast<const uint8_t*>(message.m_pData), message.m_nSize / 64);
  MD5Transform(state, lane.m_aTail, lane.m_nTailBlocks);
  WriteDigest(state, out);
}

// The kernels of a path, widest first; a batch narrows to the next one once all
// its messages are in lanes and no more lanes are busy than it has.
struct Ladder_t {
  uint32_t m_nSteps;
  uint32_t m_aWidths[3];
  Kernel_t m_apKernels[3];
};
constexpr uint32_t k_nMaxLanes = 32;

// Moves the busy lanes to the first places of a state `to` lanes wide (from `from`).
void Narrow(uint32_t* state, Lane_t* lanes, uint32_t from, uint32_t to) {
  alignas(64) uint32_t narrowed[4 * k_nMaxLanes];
  uint32_t place = 0;
  for (uint32_t j = 0; j < from; ++j) {
    if (!lanes[j].m_bActive) continue;
    for (int w = 0; w < 4; ++w) narrowed[w * to + place] = state[w * from + j];
    if (place != j) {
      Lane_t& lane = lanes[place];
      lane = lanes[j];
      // A tail is read from the lane's own copy.
      if (lane.m_bInTail) lane.m_pNext = lane.m_aTail + (lanes[j].m_pNext - lanes[j].m_aTail);
      lanes[j].m_bActive = false;
    }
    ++place;
  }
  for (uint32_t j = place; j < to; ++j) lanes[j].m_bActive = false;
  memcpy(state, narrowed, sizeof(uint32_t) * 4 * to);
}

// Finishes a lane's message with the scalar transform.
void FinishScalar(const uint32_t* state, uint32_t width, uint32_t j, Lane_t& lane, MD5Digest_t& out) {
  uint32_t words[4];
  for (int w = 0; w < 4; ++w) words[w] = state[w * width + j];
  MD5Transform(words, lane.m_pNext, lane.m_nLeft);
  if (!lane.m_bInTail) MD5Transform(words, lane.m_aTail, lane.m_nTailBlocks);
  WriteDigest(words, out);
  lane.m_bActive = false;
}

// Finishes two lanes' messages from states `w0` and `w1`, side by side while both
// have blocks left, then the longer one alone.
void FinishPair(Lane_t& x, uint32_t w0[4], Lane_t& y, uint32_t w1[4], MD5Digest_t* out) {
  bool xDone = false, yDone = false;
  while (!xDone && !yDone) {
    const size_t run = x.m_nLeft < y.m_nLeft ? x.m_nLeft : y.m_nLeft;
    TransformPair(w0, x.m_pNext, w1, y.m_pNext, run);
    xDone = AdvanceLane(x, run);
    yDone = AdvanceLane(y, run);
  }
  const auto finish = [out](Lane_t& lane, uint32_t words[4], bool done) {
    if (!done) {
      MD5Transform(words, lane.m_pNext, lane.m_nLeft);
      if (!lane.m_bInTail) MD5Transform(words, lane.m_aTail, lane.m_nTailBlocks);
    }
    WriteDigest(words, out[lane.m_nMessage]);
    lane.m_bActive = false;
  };
  finish(x, w0, xDone);
  finish(y, w1, yDone);
}

// Finishes the few busy lanes of a state `width` lanes wide on the scalar steps, two at a time.
void FinishFew(const uint32_t* state, uint32_t width, Lane_t* lanes, MD5Digest_t* out) {
  uint32_t busy[k_nMaxLanes], n = 0;
  for (uint32_t j = 0; j < width; ++j)
    if (lanes[j].m_bActive) busy[n++] = j;
  uint32_t k = 0;
  for (; k + 1 < n; k += 2) {
    uint32_t w0[4], w1[4];
    for (int w = 0; w < 4; ++w) w0[w] = state[w * width + busy[k]], w1[w] = state[w * width + busy[k + 1]];
    FinishPair(lanes[busy[k]], w0, lanes[busy[k + 1]], w1, out);
  }
  if (k < n) FinishScalar(state, width, busy[k], lanes[busy[k]], out[lanes[busy[k]].m_nMessage]);
}

void DigestLanes(const Ladder_t& ladder, uint32_t minBatch, const MD5Message_t* messages, size_t count,
                 MD5Digest_t* out) {
  alignas(64) uint32_t state[4 * k_nMaxLanes];
  Lane_t lanes[k_nMaxLanes];
  uint32_t step = 0;
  uint32_t width = ladder.m_aWidths[0];
  size_t next = 0;

  auto take = [&](uint32_t j) {
    Lane_t& lane = lanes[j];
    lane.m_bActive = next < count;
    if (!lane.m_bActive) return;
    for (int w = 0; w < 4; ++w) state[w * width + j] = k_aInitialState[w];
    StartLane(messages[next], next, lane);
    ++next;
  };

  // A batch that fits a narrower kernel starts on it.
  while (step + 1 < ladder.m_nSteps && count <= ladder.m_aWidths[step + 1]) width = ladder.m_aWidths[++step];
  for (uint32_t j = 0; j < width; ++j) take(j);
  for (;;) {
    uint32_t active = 0, last = 0;
    for (uint32_t j = 0; j < width; ++j)
      if (lanes[j].m_bActive) ++active, last = j;
    if (active == 0) return;
    if (next == count) {
      // Too few messages left for the lanes to pay: one after another.
      if (active < minBatch) {
        FinishFew(state, width, lanes, out);
        return;
      }
      if (step + 1 < ladder.m_nSteps && active <= ladder.m_aWidths[step + 1]) {
        uint32_t to = step + 1;
        while (to + 1 < ladder.m_nSteps && active <= ladder.m_aWidths[to + 1]) ++to;
        Narrow(state, lanes, width, ladder.m_aWidths[to]);
        step = to;
        width = ladder.m_aWidths[step];
        continue;
      }
    }
    size_t run = SIZE_MAX;
    for (uint32_t j = 0; j < width; ++j)
      if (lanes[j].m_bActive && lanes[j].m_nLeft < run) run = lanes[j].m_nLeft;
    // An idle lane reads along with a busy one; its state is thrown away.
    const uint8_t* ptrs[k_nMaxLanes];
    for (uint32_t j = 0; j < width; ++j) ptrs[j] = lanes[j].m_bActive ? lanes[j].m_pNext : lanes[last].m_pNext;
    ladder.m_apKernels[step](state, ptrs, run);
    for (uint32_t j = 0; j < width; ++j) {
      Lane_t& lane = lanes[j];
      if (!lane.m_bActive || !AdvanceLane(lane, run)) continue;
      uint32_t words[4];
      for (int w = 0; w < 4; ++w) words[w] = state[w * width + j];
      WriteDigest(words, out[lane.m_nMessage]);
      take(j);
    }
  }
}

constexpr Ladder_t k_LadderAVX512 = {3, {32, 16, 8}, {KernelAVX512, KernelAVX512One, KernelAVX2One}};
constexpr Ladder_t k_LadderAVX2 = {2, {16, 8}, {KernelAVX2, KernelAVX2One}};
// Below the least batch, and on the scalar path: two lanes, refilled as the others.
constexpr Ladder_t k_LadderPair = {1, {2}, {KernelPair}};

bool ScalarForced() {
  const char* value = vkKernel_n::GetEnvironmentValue("VK_MD5_SCALAR");
  return value != nullptr && strcmp(value, "1") == 0;
}

}  // namespace

bool MD5MultiBuffer_c::IsAvailable(MD5Path_e path) {
  // Safe even before the runtime's own initialisation has run (static constructors).
  __builtin_cpu_init();
  switch (path) {
    case e_MD5PathAVX2:
      return __builtin_cpu_supports("avx2");
    case e_MD5PathAVX512:
      return __builtin_cpu_supports("avx512f");
    default:
      return true;
  }
}

MD5Path_e MD5MultiBuffer_c::GetPath() {
  static const MD5Path_e s_ePath = [] {
    if (ScalarForced()) return e_MD5PathScalar;
    if (IsAvailable(e_MD5PathAVX512)) return e_MD5PathAVX512;
    if (IsAvailable(e_MD5PathAVX2)) return e_MD5PathAVX2;
    return e_MD5PathScalar;
  }();
  return s_ePath;
}

uint32_t MD5MultiBuffer_c::GetLanes(MD5Path_e path) {
  return path == e_MD5PathAVX512 ? 32 : path == e_MD5PathAVX2 ? 16 : 1;
}

const char* MD5MultiBuffer_c::GetPathName(MD5Path_e path) {
  return path == e_MD5PathAVX512 ? "AVX-512F" : path == e_MD5PathAVX2 ? "AVX2" : "scalar";
}

void MD5MultiBuffer_c::Digest(const MD5Message_t* messages, size_t count, MD5Digest_t* out) {
  DigestOn(GetPath(), messages, count, out);
}

uint32_t MD5MultiBuffer_c::GetMinBatch(MD5Path_e path) {
  return path == e_MD5PathAVX512 ? k_nMinBatchAVX512 : path == e_MD5PathAVX2 ? k_nMinBatchAVX2 : 1;
}

void MD5MultiBuffer_c::DigestOn(MD5Path_e path, const MD5Message_t* messages, size_t count, MD5Digest_t* out) {
  DigestOn(path, GetMinBatch(path), messages, count, out);
}

void MD5MultiBuffer_c::DigestOn(MD5Path_e path, uint32_t minBatch, const MD5Message_t* messages, size_t count,
                                MD5Digest_t* out) {
  minBatch = minBatch < 2 ? 2 : minBatch;
  if (count >= minBatch && path == e_MD5PathAVX512 && IsAvailable(path))
    return DigestLanes(k_LadderAVX512, minBatch, messages, count, out);
  if (count >= minBatch && path == e_MD5PathAVX2 && IsAvailable(path))
    return DigestLanes(k_LadderAVX2, minBatch, messages, count, out);
  if (count == 1) return DigestScalar(messages[0], out[0]);
  if (count > 1) DigestLanes(k_LadderPair, 2, messages, count, out);
}
