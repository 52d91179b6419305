/*
 * Builds byte images in memory for tests: an index that starts with "IBDR", and a data file of
 * slots at chosen offsets. The small writers append to a string in little-endian order, whatever
 * the host, and Bytes() strings them together in file order. Optional declared counts and lengths
 * replace only the number written, so an image can contradict its own contents. The offset methods
 * repeat the layout arithmetic, so they must change together with the writers.
 */
#include "TestSupport/LeIdxFixture.h"

namespace testsupport {
namespace {
void U8(std::string& out, uint8_t v) { out.push_back(char(v)); }
void U16(std::string& out, uint16_t v) {
  U8(out, uint8_t(v));
  U8(out, uint8_t(v >> 8));
}
void U32(std::string& out, uint32_t v) {
  U16(out, uint16_t(v));
  U16(out, uint16_t(v >> 16));
}
void U64(std::string& out, uint64_t v) {
  U32(out, uint32_t(v));
  U32(out, uint32_t(v >> 32));
}
void Hash(std::string& out, const Digest16_t& d) { out.append(reinterpret_cast<const char*>(d.data()), d.size()); }

// Four bytes of file, flags and a version-dependent pair, then offset, size and digest: 28 bytes,
// or 44 for versions 4 to 6 with the extra digest. With language 0x6505 and filler 0x7777 the pair
// is 77 77 in version 3, 05 65 in version 7 and 05 77 otherwise.
void Location(std::string& out, uint32_t version, const LeIdxEntry_s& e) {
  U8(out, e.m_nFile);
  U8(out, e.m_nFlags);
  if (version == 3) {
    U16(out, e.m_nFiller);
  } else if (version == 7) {
    U16(out, e.m_nLanguage);
  } else {
    U8(out, uint8_t(e.m_nLanguage));
    U8(out, uint8_t(e.m_nFiller >> 8));
  }
  U32(out, e.m_nOffset);
  U32(out, e.m_nSize);
  if (version >= 4 && version <= 6) Hash(out, e.m_IgnoredHash);
  Hash(out, e.m_Hash);
}

void Bundles(std::string& out, const LeIdxFixture_s& f) {
  U32(out, f.m_nDeclaredBundleCount.value_or(uint32_t(f.m_Bundles.size())));
  for (const LeIdxBundle_s& b : f.m_Bundles) {
    U32(out, b.m_nDeclaredNameLength.value_or(uint32_t(b.m_sName.size())));
    out += b.m_sName;
    U8(out, b.m_nAlwaysSelected);
    U32(out, b.m_nDeclaredMembers.value_or(uint32_t(b.m_Members.size())));
    for (const auto& m : b.m_Members) {
      U32(out, m.first);
      U32(out, m.second);
    }
  }
}
}  // namespace

Digest16_t FilledDigest(uint8_t b) {
  Digest16_t d;
  d.fill(b);
  return d;
}

std::string SeededBytes(uint32_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    // Unsigned wrap-around makes the sequence repeatable for a seed; the top byte is taken because
    // the low bits of such a generator have short periods.
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return bytes;
}

LeIdxEntry_s SeededLeIdxEntry(uint32_t type, uint32_t instance, uint8_t file, uint8_t flags, uint8_t seed) {
  LeIdxEntry_s e;
  e.m_nType = type;
  e.m_nInstance = instance;
  e.m_nFile = file;
  e.m_nFlags = flags;
  e.m_nLanguage = uint16_t(0x6500 + seed);
  e.m_nFiller = 0x7777;
  // Seed 1 gives offset 120 and size 11; ranges of different seeds stay disjoint up to seed 90,
  // whose size is 100.
  e.m_nOffset = 20 + seed * 100u;
  e.m_nSize = 10 + seed;
  e.m_Hash = FilledDigest(uint8_t(0x10 + seed));
  e.m_IgnoredHash = FilledDigest(uint8_t(0x20 + seed));
  e.m_StoredHash = FilledDigest(uint8_t(0x30 + seed));
  e.m_SourceHash = FilledDigest(uint8_t(0x40 + seed));
  return e;
}

std::string LeIdxFixture_s::Bytes() const {
  std::string out = "IBDR";
  U32(out, m_nVersion);
  Hash(out, m_RootHash);
  U32(out, m_nDeclaredCount.value_or(uint32_t(m_Entries.size())));
  for (const LeIdxEntry_s& e : m_Entries) {
    U32(out, e.m_nType);
    U32(out, e.m_nInstance);
  }
  for (const LeIdxEntry_s& e : m_Entries) Location(out, m_nVersion, e);
  if (m_nVersion >= 5) Bundles(out, *this);
  // These 20 zero bytes are the constant 20 in LocalHashOffset.
  U64(out, 0);
  U64(out, 0);
  U32(out, 0);
  if (m_nVersion == 7) {
    for (const LeIdxEntry_s& e : m_Entries) {
      Hash(out, e.m_StoredHash);
      Hash(out, e.m_SourceHash);
    }
  }
  return out + m_sTrailing;
}

// 28 bytes of header, 8 per type and instance pair, then 28-byte records, so it fits versions
// without the extra digest.
uint64_t LeIdxFixture_s::LocationOffset(uint32_t i) const { return 28 + 8 * m_Entries.size() + 28ull * i; }

// Fits version 7 only; serializes the bundles again to learn their size.
uint64_t LeIdxFixture_s::LocalHashOffset(uint32_t i) const {
  std::string bundles;
  Bundles(bundles, *this);
  return 28 + 36 * m_Entries.size() + bundles.size() + 20 + 32ull * i;
}

std::string RDBDataFileBytes(const std::vector<RDBDataSlot_s>& slots, uint32_t magic, uint64_t minSize) {
  std::string out;
  U32(out, magic);
  for (const RDBDataSlot_s& slot : slots) {
    const uint64_t end = uint64_t(slot.m_nHeaderOffset) + 16 + slot.m_Data.size();
    // Only grows, so slots may come in any order; gaps are zero and a later slot overwrites an
    // overlapping one.
    if (out.size() < end) out.resize(end, '\0');
    std::string header;
    U32(header, slot.m_nType);
    U32(header, slot.m_nInstance);
    U32(header, slot.m_nDeclaredSize.value_or(uint32_t(slot.m_Data.size())));
    // Rounds up to a multiple of 4 (5 becomes 8), but no padding is written.
    U32(header, slot.m_nSpace.value_or(uint32_t((slot.m_Data.size() + 3) & ~size_t(3))));
    out.replace(slot.m_nHeaderOffset, 16, header);
    out.replace(slot.m_nHeaderOffset + 16, slot.m_Data.size(), slot.m_Data);
  }
  if (out.size() < minSize) out.resize(minSize, '\0');
  return out;
}

}  // namespace testsupport
