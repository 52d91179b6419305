#pragma once
// The records of the local resource database and their on-disk codec. In memory
// they are plain structs; on disk every integer is little-endian and the records
// are packed (a location is 28 bytes, and records follow each other without
// alignment), so they are always encoded and decoded field by field, never
// copied as structs. The index file, the data files and the test fixture
// writers all share this codec.

#include <cstdint>

#include "CoreIO/Codec/MD5Digest.h"

class IOBase;

// Data file numbers: 0-249 name data files; 250-254 name no file (special
// entries); 255 means the resource is not stored locally.
constexpr uint8_t RDBLOCATIONFILEINDEX_FirstSpecial = 250;
constexpr uint8_t RDBLOCATIONFILEINDEX_Invalid = 255;
constexpr uint32_t k_nRDBMaxDataFiles = 250;

// A data file starts with a 4-byte header; each stored resource has a 16-byte
// header in front of its bytes, so a stored resource's data offset is at least 20.
constexpr uint32_t k_nRDBDataFileHeaderSize = 4;
constexpr uint32_t k_nRDBDataResourceHeaderSize = 16;
constexpr uint32_t k_nRDBMinDataOffset = k_nRDBDataFileHeaderSize + k_nRDBDataResourceHeaderSize;

// Magic of le.idx: the bytes "IBDR".
constexpr uint32_t k_nRDBIndexFileMagic = 0x52444249;
// Magic of a data file: the bytes "RDB0".
constexpr uint32_t k_nRDBDataFileMagic = 0x30424452;

// RDBLocation::m_nFlags.
enum RDBLocationFlags_e : uint8_t {
  RDBLOCATIONFLAG_Unnamed01 = 0x01,  // copied from the hash index entry; only these are downloaded whole
  RDBLOCATIONFLAG_Duplicate = 0x02,  // another local source holds the copy to use
  RDBLOCATIONFLAG_NoHashCheck = 0x04,
  RDBLOCATIONFLAG_OutOfDate = 0x08,
  RDBLOCATIONFLAG_Fallback = 0x10,   // special file number: m_nSize names the instance to serve instead
  RDBLOCATIONFLAG_Unnamed20 = 0x20,  // copied from the hash index entry
  RDBLOCATIONFLAG_DownloadFailed = 0x40,
  RDBLOCATIONFLAG_DownloadRequested = 0x80,
};
// Hash-index bits that make a stored or merged entry out of date.
constexpr uint8_t k_nRDBLocationFlagsMarkOutOfDate = RDBLOCATIONFLAG_Unnamed01 | RDBLOCATIONFLAG_Unnamed20;
// Bits an insertion clears: OutOfDate, Duplicate, Fallback, DownloadFailed, DownloadRequested.
constexpr uint8_t k_nRDBLocationFlagsClearedByInsert = RDBLOCATIONFLAG_OutOfDate | RDBLOCATIONFLAG_Duplicate |
                                                       RDBLOCATIONFLAG_Fallback | RDBLOCATIONFLAG_DownloadFailed |
                                                       RDBLOCATIONFLAG_DownloadRequested;
static_assert(k_nRDBLocationFlagsClearedByInsert == 0xDA);
// Bits that never survive a load of the index file.
constexpr uint8_t k_nRDBLocationFlagsTransient =
    RDBLOCATIONFLAG_Duplicate | RDBLOCATIONFLAG_DownloadFailed | RDBLOCATIONFLAG_DownloadRequested;

// Key of an index entry; 8 bytes on disk. Ordered by type, then instance, unsigned.
struct RDBIndex_s {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;

  bool operator==(const RDBIndex_s& o) const { return m_nType == o.m_nType && m_nInstance == o.m_nInstance; }
  bool operator!=(const RDBIndex_s& o) const { return !(*this == o); }
  bool operator<(const RDBIndex_s& o) const {
    return m_nType != o.m_nType ? m_nType < o.m_nType : m_nInstance < o.m_nInstance;
  }
};

// Where an entry's bytes lie and the digest they must have; 28 bytes on disk.
// Ordered by file, then offset, so absent locations (255) sort last.
struct RDBLocation {
  uint8_t m_nRDBFile = 0;
  uint8_t m_nFlags = 0;
  uint16_t m_Language = 0;  // two-character language code; 0 = all languages
  uint32_t m_nOffset = 0;   // data offset behind the resource header; >= 20 when stored
  uint32_t m_nSize = 0;
  MD5Digest_t m_Hash;

  bool IsStored() const { return m_nRDBFile != RDBLOCATIONFILEINDEX_Invalid; }
  // Absent, or at a data offset behind both headers.
  bool IsValid() const { return !IsStored() || m_nOffset >= k_nRDBMinDataOffset; }
  bool operator<(const RDBLocation& o) const {
    return m_nRDBFile != o.m_nRDBFile ? m_nRDBFile < o.m_nRDBFile : m_nOffset < o.m_nOffset;
  }
};

// New place of an entry, as an insert or a rebuild gives it.
struct RDBEntryPlace_t {
  uint32_t m_nOffset = 0;
  uint32_t m_nSize = 0;
  uint8_t m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
};

// Digests of the stored copy and the hash index's source digest; 32 bytes on disk.
struct RDBLocalHash {
  MD5Digest_t m_StoredHash;
  MD5Digest_t m_SourceHash;
};

// The first 28 bytes of le.idx.
struct RDBIndexFileHeader {
  uint32_t m_nMagic = 0;
  uint32_t m_nVersion = 0;
  MD5Digest_t m_RootHash;
  uint32_t m_ResourceCount = 0;
};

// The 16 bytes in front of a stored resource's bytes. A slot reserved but not
// yet filled has type and instance 0. m_nSpace counts the bytes from the end of
// the header to the next slot (at least m_nSize rounded up to 4).
struct RDBDataResourceHeader {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;
  uint32_t m_nSize = 0;
  uint32_t m_nSpace = 0;
  bool operator==(const RDBDataResourceHeader&) const = default;
};

// A free region of a data file (memory only).
struct RDBFreeSpace {
  uint8_t m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
  uint32_t m_nOffset = 0;      // where a slot header would be written
  uint32_t m_nSize = 0;        // length of the region
  uint32_t m_nPrecOffset = 0;  // data offset of the resource before it; 0 behind the file header
  // In memory only, what the file holds there: unknown (a gap a scan found), the free
  // header of exactly the region that the split which made it wrote, or nothing but
  // zeros (the tail of a file made in this run, in the file or behind its end). In the
  // last two the slot before the region ends where it begins.
  enum class State_e : uint8_t { e_Unknown, e_HeaderWritten, e_Untouched };
  State_e m_eState = State_e::e_Unknown;
};

// One entry of the index in memory: its key, its location and its local hash.
// An entry without a local copy has m_nRDBFile 255.
struct GeneratedResource_t {
  RDBIndex_s m_Index;
  RDBLocation m_Location;
  RDBLocalHash m_LocalHash;
};

namespace RDBRecords_n {
constexpr uint32_t k_nIndexSize = 8;
constexpr uint32_t k_nLocationSize = 28;
constexpr uint32_t k_nLocalHashSize = 32;
constexpr uint32_t k_nIndexFileHeaderSize = 28;
constexpr uint32_t k_nDataResourceHeaderSize = 16;

// Byte codec: `p` points at exactly the record's size.
void Encode(const RDBIndex_s& r, uint8_t* p);
void Decode(const uint8_t* p, RDBIndex_s& r);
void Encode(const RDBLocation& r, uint8_t* p);
void Decode(const uint8_t* p, RDBLocation& r);
void Encode(const RDBLocalHash& r, uint8_t* p);
void Decode(const uint8_t* p, RDBLocalHash& r);
void Encode(const RDBIndexFileHeader& r, uint8_t* p);
void Decode(const uint8_t* p, RDBIndexFileHeader& r);
void Encode(const RDBDataResourceHeader& r, uint8_t* p);
void Decode(const uint8_t* p, RDBDataResourceHeader& r);

// Stream codec: true only when the whole record was transferred; a short read
// leaves the record unchanged.
bool Write(IOBase& stream, const RDBIndex_s& r);
bool Read(IOBase& stream, RDBIndex_s& r);
bool Write(IOBase& stream, const RDBLocation& r);
bool Read(IOBase& stream, RDBLocation& r);
bool Write(IOBase& stream, const RDBLocalHash& r);
bool Read(IOBase& stream, RDBLocalHash& r);
bool Write(IOBase& stream, const RDBIndexFileHeader& r);
bool Read(IOBase& stream, RDBIndexFileHeader& r);
}  // namespace RDBRecords_n
