/*
 * Answers lookups directly on the received bytes, without building an index. A binary search over
 * the type entries yields the place and number of the type's instance entries, and the digest
 * lookup then does a second binary search among those. Both searches rely on the ascending order
 * of the table.
 */
#include "CoreIO/Codec/TypeInstanceMd5Buffer.h"

#include <cstring>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreUtils/ByteOrder.h"

namespace {
constexpr uint64_t k_TypeEntrySize = 12;
constexpr uint64_t k_InstanceEntrySize = 20;
}  // namespace

TypeInstanceMd5Buffer::~TypeInstanceMd5Buffer() = default;

// Makes no range check: callers must have shown that offset + 4 lies within m_Size.
uint32_t TypeInstanceMd5Buffer::WordAt(uint64_t offset) const { return ByteOrder_n::ReadLE32(m_Data + offset); }

bool TypeInstanceMd5Buffer::FindType(uint32_t type, uint64_t& firstInstance, uint32_t& count) const {
  // Fewer than 4 bytes cannot hold the entry count, and m_Size - 4 below relies on this test.
  if (!m_Data || m_Size <= 3) return false;
  const uint64_t n = WordAt(0);
  if (n == 0) return false;
  // Only the entries that lie wholly in the buffer take part.
  const uint64_t fit = (m_Size - 4) / k_TypeEntrySize;
  const uint64_t entries = n < fit ? n : fit;
  uint64_t lo = 0, hi = entries;  // lower bound of `type`
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (WordAt(4 + mid * k_TypeEntrySize) < type)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == entries) return false;
  const uint64_t entry = 4 + lo * k_TypeEntrySize;
  if (WordAt(entry) != type) return false;
  const uint64_t first = entry + WordAt(entry + 4);
  const uint64_t instances = WordAt(entry + 8);
  // Comparing first with m_Size beforehand keeps the subtraction from wrapping. With m_Size 100
  // and first 40, at most 60 / 20 = 3 instance entries fit.
  if (first > m_Size || instances > (m_Size - first) / k_InstanceEntrySize) return false;
  firstInstance = first;
  count = uint32_t(instances);
  return true;
}

bool TypeInstanceMd5Buffer::FindDigest(uint32_t type, uint32_t instance, MD5Digest_t& digest) const {
  uint64_t first = 0;
  uint32_t count = 0;
  if (!FindType(type, first, count)) return false;
  uint64_t lo = 0, hi = count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (WordAt(first + mid * k_InstanceEntrySize) < instance)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == count) return false;
  const uint64_t entry = first + lo * k_InstanceEntrySize;
  if (WordAt(entry) != instance) return false;
  // The digest follows the 4-byte instance number; on the failing paths the caller's digest stays
  // as it was.
  memcpy(digest.m_Digest, m_Data + entry + 4, MD5Digest_t::k_Size);
  return true;
}

uint32_t TypeInstanceMd5Buffer::ListInstances(uint32_t type, IOBuffer& out) const {
  uint64_t first = 0;
  uint32_t count = 0;
  if (!FindType(type, first, count)) return 0;
  // A type that is present but has no instances also returns 0, though by then out has been
  // emptied.
  out.Reset(false);
  for (uint32_t i = 0; i < count; ++i) out.WriteUint32(WordAt(first + uint64_t(i) * k_InstanceEntrySize));
  out.Seek(0, 0);
  return uint32_t(out.GetSize() / 4);
}
