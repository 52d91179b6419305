#pragma once
// The published hash index: for every resource (type, instance) the digest,
// size and flags the server publishes, the packs and bundles, and the index of
// binary patches the server offers. It arrives over plain HTTP, so every count
// read here has a ceiling and is checked against the bytes left before anything
// is allocated, and a difference is applied into a copy that replaces the table
// only when the whole stream parsed.
//
// "RDHI" (versions 2-7 read, version 2 written), all little-endian:
//   magic, version, entry count (<= 9,999,999), type count (<= 9,999), then per
//   type: type, instance count (<= 999,999), records of instance, size, aux,
//   hash, flag byte [, language (5+)] [, source hash (7)]: 29, 31 or 47 bytes.
//   Version 3+: packs (<= 999,999; type [, size (4+)], hash, instances (<= 999,999)).
//   Version 6+: bundles (< 1000; name (< 64 KiB), mandatory byte, members (< 1,000,000)).
// "RDDF" version 2: magic, version, one ignored u32, deletions (type, instance),
//   groups of additions (type, count, records of instance, size, aux, hash, flags).
//   Every count is at most 9,999,999.
// "DIFX" version 1: magic, version, count (< 0x500000), records of from-hash,
//   to-hash, size.
//
// No internal locking: one thread uses the object at a time.

#include <cstdint>
#include <set>

#include "CoreContainers/vkVector.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreString/String.h"
#include "CoreUtils/ResourceID.h"

class IOBase;

// Bits of RDBHashEntry_t::m_nFlags beside the flag byte of the file.
enum RDBHashEntryFlags_e : uint32_t {
  RDBHASHENTRYFLAG_Changed = 0x08,   // set on entries a difference changed or added; never written
  RDBHASHENTRYFLAG_Deleted = 0x100,  // memory only, while a difference is applied
};

struct RDBHashEntry_t {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;
  uint32_t m_nFlags = 0;
  uint32_t m_nAux = 0;
  uint32_t m_nSize = 0;
  MD5Digest_t m_Hash;
  uint16_t m_Language = 0;  // two ASCII characters, first in the low byte; 0 for every language
  MD5Digest_t m_SourceHash;
};

struct RDBHashPack_t {
  uint32_t m_nType = 0;
  uint32_t m_nSize = 0;
  MD5Digest_t m_Hash;
  vkPODVector_x<uint32_t> m_cInstances;
};

struct RDBHashBundle_t {
  String m_sName;
  bool m_bMandatory = false;
  vkVector_x<ResourceID_t> m_cResources;
};

struct RDBDiffEntry_t {
  MD5Digest_t m_FromHash;
  MD5Digest_t m_ToHash;
  uint32_t m_nSize = 0;
};

class RDBHashIndex_c {
 public:
  static constexpr uint32_t k_nMagic = 0x49484452;           // "RDHI"
  static constexpr uint32_t k_nDiffMagic = 0x46444452;       // "RDDF"
  static constexpr uint32_t k_nDiffIndexMagic = 0x58464944;  // "DIFX"
  static constexpr uint32_t k_nMinVersion = 2;
  static constexpr uint32_t k_nMaxVersion = 7;
  static constexpr uint32_t k_nDiffVersion = 2;
  static constexpr uint32_t k_nDiffIndexVersion = 1;
  static constexpr uint32_t k_nMaxEntries = 9999999;
  static constexpr uint32_t k_nMaxTypes = 9999;
  static constexpr uint32_t k_nMaxInstances = 999999;
  static constexpr uint32_t k_nMaxPacks = 999999;
  static constexpr uint32_t k_nMaxPackInstances = 999999;
  static constexpr uint32_t k_nMaxBundles = 999;
  static constexpr uint32_t k_nMaxBundleNameLength = 0xFFFF;
  static constexpr uint32_t k_nMaxBundleMembers = 999999;
  static constexpr uint32_t k_nMaxDiffCount = 9999999;
  static constexpr uint32_t k_nMaxDiffIndexCount = 0x4FFFFF;
  // The largest images ApplyDiff and LoadDiffIndex take: an "RDDF" of the most
  // deletions and groups with the most additions (about 450 MB), and a "DIFX" of the
  // most records (about 189 MB). Their downloads are bounded by these.
  static constexpr uint64_t k_nMaxDiffSize =
      20 + 8ull * k_nMaxDiffCount + 8ull * k_nMaxDiffCount + 29ull * k_nMaxEntries;
  static constexpr uint64_t k_nMaxDiffIndexSize = 12 + 36ull * k_nMaxDiffIndexCount;

  RDBHashIndex_c() = default;

  // Parses an "RDHI" image from the stream's position and replaces entries,
  // packs and bundles; the root hash and the patch index stay. A refused magic,
  // version or header count changes nothing; a later failure leaves the entry
  // table empty. Records must be strictly ascending with nonzero types, and
  // their number must equal the header's count.
  bool Read(IOBase& stream);
  // Read through the search paths, then the file's MD5 becomes the root hash.
  bool LoadFromFile(const char* path);
  // The version 2 image (no packs, bundles, languages or source hashes; the
  // Changed bit cleared). False when a write came up short.
  bool Write(IOBase& stream) const;
  // Written through a temporary file that replaces `path` on a good close.
  bool SaveToFile(const char* path) const;
  // Applies an "RDDF" image. The table changes only when the whole stream
  // parsed: false for a wrong magic or version, a truncated or damaged stream.
  // Changed and added entries carry RDBHASHENTRYFLAG_Changed.
  bool ApplyDiff(IOBase& stream);
  // Adds the records of a "DIFX" file to the patch index (the first record of
  // a pair stays). False, silently, when the file does not open.
  bool LoadDiffIndex(const char* path);
  // The same from a stream; `name` appears in the warnings.
  bool ReadDiffIndex(IOBase& stream, const char* name);

  // True when every difference leads to the digest of an entry not deleted:
  // the patch index belongs to this index's level (or to none that differs
  // from it in the resources it patches).
  bool DiffsLeadToEntries() const;
  void ClearDiffs() { m_cDiffs.clear(); }

  RDBHashEntry_t* FindEntry(uint32_t type, uint32_t instance);
  const RDBDiffEntry_t* FindDiff(const MD5Digest_t& fromHash, const MD5Digest_t& toHash) const;

  uint32_t GetNoOfEntries() const { return m_cEntries.Size(); }
  uint32_t GetNoOfPacks() const { return m_cPacks.Size(); }
  uint32_t GetNoOfBundles() const { return m_cBundles.Size(); }
  uint32_t GetNoOfDiffs() const { return uint32_t(m_cDiffs.size()); }
  // Null past the end.
  RDBHashEntry_t* GetEntryAt(uint32_t position);
  const RDBHashEntry_t* GetEntryAt(uint32_t position) const;
  RDBHashPack_t* GetPackAt(uint32_t position);
  RDBHashBundle_t* GetBundleAt(uint32_t position);
  const RDBHashBundle_t* GetBundleAt(uint32_t position) const;

  MD5Digest_t m_RootHash;

 private:
  struct DiffOrder {
    bool operator()(const RDBDiffEntry_t& a, const RDBDiffEntry_t& b) const;
  };

  vkPODVector_x<RDBHashEntry_t> m_cEntries;
  vkVector_x<RDBHashPack_t> m_cPacks;
  std::set<RDBDiffEntry_t, DiffOrder> m_cDiffs;
  vkVector_x<RDBHashBundle_t> m_cBundles;
};

// The 32-character lower-case hex form.
String HashToHexString(const MD5Digest_t& digest);
