/*
 * Turns the five record types of the local resource database into their packed byte form and back,
 * in memory or through a stream. Each Encode lists the fields in disk order and its Decode must
 * read them in the same order and widths, since the pair alone defines the layout. A closing check
 * compares the fields' total with the record's size constant. The stream functions go through a
 * stack buffer of that size and call the byte codec, so both routes give the same bytes.
 */
#include "CoreResourceDatabase/RDBRecords.h"

#include "CoreDebug/Assert.h"
#include "CoreIO/File/IOBase.h"
#include "CoreUtils/ByteReader.h"
#include "CoreUtils/ByteWriter.h"

namespace RDBRecords_n {

namespace {
// Each record is encoded into and decoded from exactly its size; fields that do
// not add up to it are a fault of this file.
void CheckFilled(const ByteWriter_c& out) { vkAssertMsg(out.IsFull(), "a record's fields fill its size"); }
// Catches both mismatches: fields that ask for more than the size make the reader fail, fields
// that ask for less leave bytes over.
void CheckEmptied(const ByteReader_c& in) {
  vkAssertMsg(!in.HasFailed() && in.GetRemaining() == 0, "a record's fields fill its size");
}
void PutDigest(ByteWriter_c& out, const MD5Digest_t& d) { out.Bytes(d.m_Digest, MD5Digest_t::k_Size); }
void GetDigest(ByteReader_c& in, MD5Digest_t& d) { in.Bytes(d.m_Digest, MD5Digest_t::k_Size); }

// Size must be the constant that Encode uses for R: Encode bounds its writer by its own constant,
// not by this buffer, so a smaller Size would be overrun.
template <uint32_t Size, class R>
bool WriteRecord(IOBase& stream, const R& r) {
  uint8_t bytes[Size];
  Encode(r, bytes);
  return stream.Write(bytes, Size) == Size;
}
template <uint32_t Size, class R>
bool ReadRecord(IOBase& stream, R& r) {
  uint8_t bytes[Size];
  // Decoding only after a full read is what keeps `r` unchanged on a short one; the stream is not
  // moved back.
  if (stream.Read(bytes, Size) != Size) return false;
  Decode(bytes, r);
  return true;
}
}  // namespace

void Encode(const RDBIndex_s& r, uint8_t* p) {
  ByteWriter_c out(p, k_nIndexSize);
  out.U32(r.m_nType);
  out.U32(r.m_nInstance);
  CheckFilled(out);
}
void Decode(const uint8_t* p, RDBIndex_s& r) {
  ByteReader_c in(p, k_nIndexSize);
  r.m_nType = in.U32();
  r.m_nInstance = in.U32();
  CheckEmptied(in);
}

// 1 + 1 + 2 + 4 + 4 + 16 = 28 bytes, which puts the digest at byte 12.
void Encode(const RDBLocation& r, uint8_t* p) {
  ByteWriter_c out(p, k_nLocationSize);
  out.U8(r.m_nRDBFile);
  out.U8(r.m_nFlags);
  out.U16(r.m_Language);
  out.U32(r.m_nOffset);
  out.U32(r.m_nSize);
  PutDigest(out, r.m_Hash);
  CheckFilled(out);
}
// Takes the values as they come: neither IsValid nor the transient flag mask is applied here.
void Decode(const uint8_t* p, RDBLocation& r) {
  ByteReader_c in(p, k_nLocationSize);
  r.m_nRDBFile = in.U8();
  r.m_nFlags = in.U8();
  r.m_Language = in.U16();
  r.m_nOffset = in.U32();
  r.m_nSize = in.U32();
  GetDigest(in, r.m_Hash);
  CheckEmptied(in);
}

// Both digests have the same type and length, so the size check cannot notice a swapped order.
void Encode(const RDBLocalHash& r, uint8_t* p) {
  ByteWriter_c out(p, k_nLocalHashSize);
  PutDigest(out, r.m_StoredHash);
  PutDigest(out, r.m_SourceHash);
  CheckFilled(out);
}
void Decode(const uint8_t* p, RDBLocalHash& r) {
  ByteReader_c in(p, k_nLocalHashSize);
  GetDigest(in, r.m_StoredHash);
  GetDigest(in, r.m_SourceHash);
  CheckEmptied(in);
}

void Encode(const RDBIndexFileHeader& r, uint8_t* p) {
  ByteWriter_c out(p, k_nIndexFileHeaderSize);
  out.U32(r.m_nMagic);
  out.U32(r.m_nVersion);
  PutDigest(out, r.m_RootHash);
  out.U32(r.m_ResourceCount);
  CheckFilled(out);
}
// The magic and version are handed over uncompared, so judging them is up to the caller.
void Decode(const uint8_t* p, RDBIndexFileHeader& r) {
  ByteReader_c in(p, k_nIndexFileHeaderSize);
  r.m_nMagic = in.U32();
  r.m_nVersion = in.U32();
  GetDigest(in, r.m_RootHash);
  r.m_ResourceCount = in.U32();
  CheckEmptied(in);
}

void Encode(const RDBDataResourceHeader& r, uint8_t* p) {
  ByteWriter_c out(p, k_nDataResourceHeaderSize);
  out.U32(r.m_nType);
  out.U32(r.m_nInstance);
  out.U32(r.m_nSize);
  out.U32(r.m_nSpace);
  CheckFilled(out);
}
void Decode(const uint8_t* p, RDBDataResourceHeader& r) {
  ByteReader_c in(p, k_nDataResourceHeaderSize);
  r.m_nType = in.U32();
  r.m_nInstance = in.U32();
  r.m_nSize = in.U32();
  r.m_nSpace = in.U32();
  CheckEmptied(in);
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
