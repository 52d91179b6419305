#include "CoreResourceDatabase/RDBRecords.h"

#include <cstring>

#include "CoreIO/File/IOBase.h"
#include "CoreUtils/ByteOrder.h"

namespace RDBRecords_n {

namespace {
void PutDigest(uint8_t* p, const MD5Digest_t& d) { memcpy(p, d.m_Digest, MD5Digest_t::k_Size); }
void GetDigest(const uint8_t* p, MD5Digest_t& d) { memcpy(d.m_Digest, p, MD5Digest_t::k_Size); }

template <uint32_t Size, class R>
bool WriteRecord(IOBase& stream, const R& r) {
  uint8_t bytes[Size];
  Encode(r, bytes);
  return stream.Write(bytes, Size) == Size;
}
template <uint32_t Size, class R>
bool ReadRecord(IOBase& stream, R& r) {
  uint8_t bytes[Size];
  if (stream.Read(bytes, Size) != Size) return false;
  Decode(bytes, r);
  return true;
}
}  // namespace

void Encode(const RDBIndex_s& r, uint8_t* p) {
  ByteOrder_n::WriteLE32(p, r.m_nType);
  ByteOrder_n::WriteLE32(p + 4, r.m_nInstance);
}
void Decode(const uint8_t* p, RDBIndex_s& r) {
  r.m_nType = ByteOrder_n::ReadLE32(p);
  r.m_nInstance = ByteOrder_n::ReadLE32(p + 4);
}

void Encode(const RDBLocation& r, uint8_t* p) {
  p[0] = r.m_nRDBFile;
  p[1] = r.m_nFlags;
  ByteOrder_n::WriteLE16(p + 2, r.m_Language);
  ByteOrder_n::WriteLE32(p + 4, r.m_nOffset);
  ByteOrder_n::WriteLE32(p + 8, r.m_nSize);
  PutDigest(p + 12, r.m_Hash);
}
void Decode(const uint8_t* p, RDBLocation& r) {
  r.m_nRDBFile = p[0];
  r.m_nFlags = p[1];
  r.m_Language = ByteOrder_n::ReadLE16(p + 2);
  r.m_nOffset = ByteOrder_n::ReadLE32(p + 4);
  r.m_nSize = ByteOrder_n::ReadLE32(p + 8);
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

void Encode(const RDBIndexFileHeader& r, uint8_t* p) {
  ByteOrder_n::WriteLE32(p, r.m_nMagic);
  ByteOrder_n::WriteLE32(p + 4, r.m_nVersion);
  PutDigest(p + 8, r.m_RootHash);
  ByteOrder_n::WriteLE32(p + 24, r.m_ResourceCount);
}
void Decode(const uint8_t* p, RDBIndexFileHeader& r) {
  r.m_nMagic = ByteOrder_n::ReadLE32(p);
  r.m_nVersion = ByteOrder_n::ReadLE32(p + 4);
  GetDigest(p + 8, r.m_RootHash);
  r.m_ResourceCount = ByteOrder_n::ReadLE32(p + 24);
}

void Encode(const RDBDataResourceHeader& r, uint8_t* p) {
  ByteOrder_n::WriteLE32(p, r.m_nType);
  ByteOrder_n::WriteLE32(p + 4, r.m_nInstance);
  ByteOrder_n::WriteLE32(p + 8, r.m_nSize);
  ByteOrder_n::WriteLE32(p + 12, r.m_nSpace);
}
void Decode(const uint8_t* p, RDBDataResourceHeader& r) {
  r.m_nType = ByteOrder_n::ReadLE32(p);
  r.m_nInstance = ByteOrder_n::ReadLE32(p + 4);
  r.m_nSize = ByteOrder_n::ReadLE32(p + 8);
  r.m_nSpace = ByteOrder_n::ReadLE32(p + 12);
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
