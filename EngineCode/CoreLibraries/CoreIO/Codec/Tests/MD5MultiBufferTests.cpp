#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Codec/MD5MultiBuffer.h"
#include "CoreString/String.h"

namespace {
std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

MD5Digest_t Reference(const std::vector<uint8_t>& data) { return MD5Context_t(data.data(), data.size()).GetDigest(); }

// Every path this CPU has, scalar first.
std::vector<MD5Path_e> Paths() {
  std::vector<MD5Path_e> paths;
  for (MD5Path_e path : {e_MD5PathScalar, e_MD5PathAVX2, e_MD5PathAVX512})
    if (MD5MultiBuffer_c::IsAvailable(path)) paths.push_back(path);
  return paths;
}

// Digests of the batch on `path`, checked message by message against MD5Context_t.
void ExpectBatchMatches(MD5Path_e path, const std::vector<std::vector<uint8_t>>& batch) {
  std::vector<MD5Message_t> messages;
  for (const auto& data : batch) messages.push_back({data.empty() ? nullptr : data.data(), data.size()});
  std::vector<MD5Digest_t> digests(batch.size());
  MD5MultiBuffer_c::DigestOn(path, messages.data(), messages.size(), digests.data());
  for (size_t i = 0; i < batch.size(); ++i)
    ASSERT_EQ(digests[i].ToHexString().AsStdString(), Reference(batch[i]).ToHexString().AsStdString())
        << MD5MultiBuffer_c::GetPathName(path) << ", message " << i << " of " << batch[i].size() << " bytes";
}
}  // namespace

TEST(MD5MultiBufferTest, TableOfLengthsInOneBatch) {
  // Lengths around the padding edges (55/56, 63/64/65, 119/120), page sizes and odd
  // sizes, several times so that lanes end at different blocks and are refilled.
  const size_t lengths[] = {0,    1,    55,   56,    57,    63, 64,     65,    119, 120, 127, 128, 4095,
                            4096, 4097, 1000, 12345, 77777, 3,  200000, 65536, 31,  191, 192, 255};
  std::vector<std::vector<uint8_t>> batch;
  for (uint32_t round = 0; round < 3; ++round)
    for (size_t i = 0; i < std::size(lengths); ++i)
      batch.push_back(Bytes(lengths[(i + 7 * round) % std::size(lengths)], round * 100 + uint32_t(i)));
  for (MD5Path_e path : Paths()) ExpectBatchMatches(path, batch);
  // The empty message's published digest on every path.
  for (MD5Path_e path : Paths()) {
    MD5Message_t none[2] = {{nullptr, 0}, {"a", 1}};
    MD5Digest_t out[2];
    MD5MultiBuffer_c::DigestOn(path, none, 2, out);
    EXPECT_EQ(out[0].ToHexString().AsStdString(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(out[1].ToHexString().AsStdString(), "0cc175b9c0f1b6a831c399e269772661");
  }
}

TEST(MD5MultiBufferTest, RandomBatchOfTwoThousand) {
  std::mt19937 random(53);
  std::vector<std::vector<uint8_t>> batch;
  for (uint32_t i = 0; i < 2000; ++i) {
    // Mostly short, some up to 64 KiB: a long message outlives many short ones.
    const size_t size = random() % 8 == 0 ? random() % 65536 : random() % 700;
    batch.push_back(Bytes(size, i));
  }
  for (MD5Path_e path : Paths()) ExpectBatchMatches(path, batch);
}

TEST(MD5MultiBufferTest, MessagesMayShareBytesAndBatchesOfOneOrNone) {
  const std::vector<uint8_t> data = Bytes(10000, 9);
  std::vector<MD5Message_t> messages;
  for (size_t i = 0; i < 40; ++i) messages.push_back({data.data() + i * 13, 10000 - i * 200});
  for (MD5Path_e path : Paths()) {
    std::vector<MD5Digest_t> digests(messages.size());
    MD5MultiBuffer_c::DigestOn(path, messages.data(), messages.size(), digests.data());
    for (size_t i = 0; i < messages.size(); ++i)
      EXPECT_EQ(digests[i], MD5Context_t(messages[i].m_pData, messages[i].m_nSize).GetDigest()) << i;
    MD5Digest_t one;
    MD5MultiBuffer_c::DigestOn(path, messages.data(), 1, &one);
    EXPECT_EQ(one, digests[0]);
    MD5MultiBuffer_c::DigestOn(path, nullptr, 0, nullptr);
  }
}

// Every batch size around the least batch and the kernels' widths (8, 16, 32), each
// with the path's own least batch and with lanes down to two messages: the scalar
// cut-over, the narrowing to fewer lanes (also while lanes are in their padded
// tails) and the refilled lanes all give the scalar digest.
TEST(MD5MultiBufferTest, EveryBatchSizeAcrossTheKernels) {
  for (MD5Path_e path : Paths()) {
    for (uint32_t minBatch : {MD5MultiBuffer_c::GetMinBatch(path), 2u}) {
      for (uint32_t n = 1; n <= 33; ++n) {
        std::vector<std::vector<uint8_t>> batch;
        for (uint32_t i = 0; i < n; ++i) {
          // Short, padding-edge and long messages mixed, so that lanes end at different blocks.
          const size_t lengths[] = {0, 55, 64, 119, 1000 + 37 * i, 20000 + 511 * n, 3 * i, 70000};
          batch.push_back(Bytes(lengths[(i * 5 + n) % std::size(lengths)], n * 100 + i));
        }
        std::vector<MD5Message_t> messages;
        for (const auto& data : batch) messages.push_back({data.data(), data.size()});
        std::vector<MD5Digest_t> digests(n);
        MD5MultiBuffer_c::DigestOn(path, minBatch, messages.data(), n, digests.data());
        for (uint32_t i = 0; i < n; ++i)
          ASSERT_EQ(digests[i], Reference(batch[i])) << MD5MultiBuffer_c::GetPathName(path) << ", least batch "
                                                     << minBatch << ", batch of " << n << ", message " << i;
      }
    }
  }
}

// Two messages hashed side by side on the scalar steps (a batch of two, and the
// last two of a batch's lanes): every pair of lengths around the padding edges,
// the shorter first and last, ends as each alone.
TEST(MD5MultiBufferTest, PairsOfEveryLengthAroundThePaddingEdges) {
  const size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4097};
  for (MD5Path_e path : Paths())
    for (size_t a : lengths)
      for (size_t b : lengths) ExpectBatchMatches(path, {Bytes(a, uint32_t(a)), Bytes(b, uint32_t(b + 1))});
  // Three left in the lanes of a batch: a pair and one alone.
  for (MD5Path_e path : Paths()) ExpectBatchMatches(path, {Bytes(70000, 1), Bytes(65, 2), Bytes(5000, 3)});
}

// Run once as is and once by CTest with VK_MD5_SCALAR=1.
TEST(MD5MultiBufferTest, ProcessPathFollowsEnvironment) {
  const char* forced = std::getenv("VK_MD5_SCALAR");
  if (forced != nullptr && strcmp(forced, "1") == 0) {
    EXPECT_EQ(MD5MultiBuffer_c::GetPath(), e_MD5PathScalar);
  } else {
    const MD5Path_e widest = MD5MultiBuffer_c::IsAvailable(e_MD5PathAVX512) ? e_MD5PathAVX512
                             : MD5MultiBuffer_c::IsAvailable(e_MD5PathAVX2) ? e_MD5PathAVX2
                                                                            : e_MD5PathScalar;
    EXPECT_EQ(MD5MultiBuffer_c::GetPath(), widest);
  }
  // Whatever the path, the digests hold.
  std::vector<std::vector<uint8_t>> batch;
  for (uint32_t i = 0; i < 50; ++i) batch.push_back(Bytes(i * 97, i));
  std::vector<MD5Message_t> messages;
  for (const auto& data : batch) messages.push_back({data.data(), data.size()});
  std::vector<MD5Digest_t> digests(batch.size());
  MD5MultiBuffer_c::Digest(messages.data(), messages.size(), digests.data());
  for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(digests[i], Reference(batch[i])) << i;
}
