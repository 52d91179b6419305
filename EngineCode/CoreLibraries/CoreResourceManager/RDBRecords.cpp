/*
 * Converts resource index and data records between structs and fixed byte layouts. Encode and
 * Decode place each field at an explicit offset, with numbers in little-endian order, so the
 * stored form depends neither on struct padding nor on the host's byte order. Write and Read pass
 * a record through a stack buffer and move it to or from the stream in one call. The offsets in an
 * Encode, its Decode and the matching size constant must change together.
 */
#include "CoreResourceManager/RDBRecords.h"

#include <cstring>

#include "CoreIO/File/IOBase.h"
#include "CoreUtils/ByteOrder.h"

namespace RDBRecords_n {

uint16_t GetU16(const uint8_t* p) { return ByteOrder_n::ReadLE16(p); }
uint32_t GetU32(const uint8_t* p) { return ByteOrder_n::ReadLE32(p); }
void PutU16(uint8_t* p, uint16_t v) { ByteOrder_n::WriteLE16(p, v); }
void PutU32(uint8_t* p, uint32_t v) { ByteOrder_n::WriteLE32(p, v); }

namespace {
void PutDigest(uint8_t* p, const MD5Digest_t& d) { memcpy(p, d.m_Digest, MD5Digest_t::k_Size); }
void GetDigest(const uint8_t* p, MD5Digest_t& d) { memcpy(d.m_Digest, p, MD5Digest_t::k_Size); }

// Encode gets a bare pointer and checks no bounds, so Size must cover the last byte it writes. A
// short write returns false and may leave part of a record in the stream.
template <uint32_t Size, class R>
bool WriteRecord(IOBase& stream, const R& r) {
  uint8_t bytes[Size];
  Encode(r, bytes);
  return stream.Write(bytes, Size) == Size;
}
// Decode runs only after a full read, so on failure r keeps its old values, though the stream
// position may have moved.
template <uint32_t Size, class R>
bool ReadRecord(IOBase& stream, R& r) {
  uint8_t bytes[Size];
  if (stream.Read(bytes, Size) != Size) return false;
  Decode(bytes, r);
  return true;
}
}  // namespace

void Encode(const RDBIndex_s& r, uint8_t* p) {
  PutU32(p, r.m_nType);
  PutU32(p + 4, r.m_nInstance);
}
void Decode(const uint8_t* p, RDBIndex_s& r) {
  r.m_nType = GetU32(p);
  r.m_nInstance = GetU32(p + 4);
}

// The digest starts at 12, after two single bytes, one 16-bit and two 32-bit numbers (1 + 1 + 2 +
// 4 + 4), and ends the record at byte 28.
void Encode(const RDBLocation& r, uint8_t* p) {
  p[0] = r.m_nRDBFile;
  p[1] = r.m_nFlags;
  PutU16(p + 2, r.m_Language);
  PutU32(p + 4, r.m_nOffset);
  PutU32(p + 8, r.m_nSize);
  PutDigest(p + 12, r.m_Hash);
}
void Decode(const uint8_t* p, RDBLocation& r) {
  r.m_nRDBFile = p[0];
  r.m_nFlags = p[1];
  r.m_Language = GetU16(p + 2);
  r.m_nOffset = GetU32(p + 4);
  r.m_nSize = GetU32(p + 8);
  GetDigest(p + 12, r.m_Hash);
}

void Encode(const RDBLocalHash& r, uint8_t* p) {
  PutDigest(p, r.m_StoredHash);
  PutDigest(p + 16, r.m_SourceHash);
}
void Decode(const uint8_t* p, RDBLocalHash& r) {
  GetDigest(p, r.m_StoredHash);
  GetDigest(p + 16, r.m_SourceHash);
}

// The 16-byte digest fills bytes 8 to 23, which puts the count at 24 and the end at 28.
void Encode(const RDBIndexFileHeader& r, uint8_t* p) {
  PutU32(p, r.m_nMagic);
  PutU32(p + 4, r.m_nVersion);
  PutDigest(p + 8, r.m_RootHash);
  PutU32(p + 24, r.m_ResourceCount);
}
void Decode(const uint8_t* p, RDBIndexFileHeader& r) {
  r.m_nMagic = GetU32(p);
  r.m_nVersion = GetU32(p + 4);
  GetDigest(p + 8, r.m_RootHash);
  r.m_ResourceCount = GetU32(p + 24);
}

void Encode(const RDBDataResourceHeader& r, uint8_t* p) {
  PutU32(p, r.m_nType);
  PutU32(p + 4, r.m_nInstance);
  PutU32(p + 8, r.m_nSize);
  PutU32(p + 12, r.m_nSpace);
}
void Decode(const uint8_t* p, RDBDataResourceHeader& r) {
  r.m_nType = GetU32(p);
  r.m_nInstance = GetU32(p + 4);
  r.m_nSize = GetU32(p + 8);
  r.m_nSpace = GetU32(p + 12);
}

bool Write(IOBase& stream, const RDBIndex_s& r) { return WriteRecord<k_nIndexSize>(stream, r); }
bool Read(IOBase& stream, RDBIndex_s& r) { return ReadRecord<k_nIndexSize>(stream, r); }
bool Write(IOBase& stream, const RDBLocation& r) { return WriteRecord<k_nLocationSize>(stream, r); }
bool Read(IOBase& stream, RDBLocation& r) { return ReadRecord<k_nLocationSize>(stream, r); }
bool Write(IOBase& stream, const RDBLocalHash& r) { return WriteRecord<k_nLocalHashSize>(stream, r); }
bool Read(IOBase& stream, RDBLocalHash& r) { return ReadRecord<k_nLocalHashSize>(stream, r); }
bool Write(IOBase& stream, const RDBIndexFileHeader& r) { return WriteRecord<k_nIndexFileHeaderSize>(stream, r); }
bool Read(IOBase& stream, RDBIndexFileHeader& r) { return ReadRecord<k_nIndexFileHeaderSize>(stream, r); }

}  // namespace RDBRecords_n
