#pragma once
// Writers of index files ("le.idx") in every version the database reads (3-7)
// and of data files, byte by byte and independent of the engine's own codec,
// for fixtures.
//
// Per version, after the 28-byte header ("IBDR", version, root hash, N):
//   3:    N x 8 keys, N x 28 locations, 20 reserved bytes
//   4:    N x 8 keys, N x 44 locations, 20 reserved bytes
//   5, 6: N x 8 keys, N x 44 locations, bundles, 20 reserved bytes
//   7:    N x 8 keys, N x 28 locations, bundles, 20 reserved bytes, N x 32 local hashes
// Location of version 3: file, flags, 2 bytes, offset, size, hash. Versions 4-6:
// file, flags, language byte, 1 byte, offset, size, 16 bytes, hash. Version 7:
// file, flags, u16 language, offset, size, hash.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Digest16_t = std::array<uint8_t, 16>;
// Sixteen bytes of `b`.
Digest16_t FilledDigest(uint8_t b);
// `size` bytes of a linear congruential sequence started from `seed`: resource
// contents that differ from seed to seed.
std::string SeededBytes(uint32_t size, uint32_t seed);

struct LeIdxEntry_s {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;
  uint8_t m_nFile = 255;
  uint8_t m_nFlags = 0;
  uint16_t m_nLanguage = 0;  // version 7; the low byte in versions 4-6; unused in 3
  uint16_t m_nFiller = 0;    // the ignored bytes of versions 3 (both) and 4-6 (high byte)
  uint32_t m_nOffset = 0;
  uint32_t m_nSize = 0;
  Digest16_t m_Hash{};         // the hash the entry keeps (versions 4-6: the second one)
  Digest16_t m_IgnoredHash{};  // versions 4-6: the first, ignored hash
  Digest16_t m_StoredHash{};   // version 7
  Digest16_t m_SourceHash{};   // version 7
};

// An entry of the key, file and flags given whose other fields all differ by
// `seed`: language 0x6500 + seed, offset 20 + 100 seed, size 10 + seed, and
// the four digests filled with 0x10, 0x20, 0x30, 0x40 + seed.
LeIdxEntry_s SeededLeIdxEntry(uint32_t type, uint32_t instance, uint8_t file, uint8_t flags, uint8_t seed);

struct LeIdxBundle_s {
  std::string m_sName;
  uint8_t m_nAlwaysSelected = 0;
  std::vector<std::pair<uint32_t, uint32_t>> m_Members;  // type, instance
  std::optional<uint32_t> m_nDeclaredNameLength;         // written in place of the name's length
  std::optional<uint32_t> m_nDeclaredMembers;            // written in place of the member count
};

struct LeIdxFixture_s {
  uint32_t m_nVersion = 7;
  Digest16_t m_RootHash{};
  std::vector<LeIdxEntry_s> m_Entries;
  std::vector<LeIdxBundle_s> m_Bundles;            // versions 5-7
  std::optional<uint32_t> m_nDeclaredCount;        // written in place of N
  std::optional<uint32_t> m_nDeclaredBundleCount;  // written in place of the bundle count
  std::string m_sTrailing;                         // appended after the end

  // The file's bytes.
  std::string Bytes() const;
  // Offset of entry i's location record, and of its local-hash record (version 7).
  uint64_t LocationOffset(uint32_t i) const;
  uint64_t LocalHashOffset(uint32_t i) const;
};

// A slot of a data file ("%s%02d.rdbdata"): the 16-byte header (type,
// instance, size, space) at m_nHeaderOffset and the bytes behind it.
struct RDBDataSlot_s {
  uint32_t m_nHeaderOffset = 4;
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;
  std::string m_Data;
  std::optional<uint32_t> m_nDeclaredSize;  // written in place of the data's length
  std::optional<uint32_t> m_nSpace;         // default: the length rounded up to 4
};

// A data file: the magic ("RDB0" unless given), then the slots, zero-filled
// between them and up to at least `minSize` bytes.
std::string RDBDataFileBytes(const std::vector<RDBDataSlot_s>& slots, uint32_t magic = 0x30424452,
                             uint64_t minSize = 0);

}  // namespace testsupport
