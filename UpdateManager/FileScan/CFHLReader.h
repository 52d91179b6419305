#pragma once
// Bounded reading of client-file lists ("CFHL"): the magic, version 1 and a
// root listing. A listing is a u16 entry count; an entry is a flag byte (bit 0:
// directory), a u16-counted name, then a directory's own listing or a file's
// u32 size and 16-byte MD5 digest. Integers are little-endian.
//
// Every read is checked against the bytes left; a failed read leaves the
// reader failed for good, so a caller checks once at the end of a run of reads.
// Names must be single path components (see IsValidCFHLName).

#include <cstddef>
#include <cstdint>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreString/String.h"
#include "CoreUtils/ByteReader.h"

constexpr uint32_t k_nCFHLMagic = 0x4C484643;  // "CFHL" read as a little-endian u32
constexpr uint32_t k_nCFHLVersion = 1;
constexpr uint8_t k_nCFHLDirectoryFlag = 0x1;
// Deepest nesting of listings accepted; the root listing is depth 0.
constexpr uint32_t k_nCFHLMaxDepth = 64;
// Fewest bytes an entry can take: flags, name length, a one-byte name and an empty listing.
constexpr size_t k_nCFHLMinEntrySize = 6;

enum CFHLCheck_e {
  e_CFHLValid = 0,
  e_CFHLBadMagic = 1,    // too short for a header, or another magic
  e_CFHLBadVersion = 2,  // the magic, but a version other than 1
  e_CFHLMalformed = 3,   // truncated, a count past the data, too deep, or a bad name
};

// A name that is one path component: not empty, not "." or "..", without '/',
// '\', ':', NUL or any control character (below 0x20, and 0x7F).
bool IsValidCFHLName(const char* pData, size_t nSize);

class CFHLReader_c {
 public:
  CFHLReader_c(const uint8_t* pData, size_t nSize) : m_In(pData, nSize) {}

  bool ReadU8(uint8_t& o_nValue);
  bool ReadU16(uint16_t& o_nValue);
  bool ReadU32(uint32_t& o_nValue);
  bool ReadDigest(MD5Digest_t& o_Digest);
  // A u16-counted name; fails for a name that IsValidCFHLName refuses.
  bool ReadName(String& o_sName);
  // An entry count, refused when that many entries cannot fit the bytes left.
  bool ReadCount(uint16_t& o_nCount);

  // Magic and version; e_CFHLValid leaves the reader at the root listing.
  CFHLCheck_e ReadHeader();

  bool HasFailed() const { return m_In.HasFailed(); }
  size_t GetPos() const { return m_In.GetPos(); }
  size_t GetSize() const { return m_In.GetSize(); }
  size_t GetLeft() const { return m_In.GetRemaining(); }

 private:
  ByteReader_c m_In;
};

// Checks a whole list without building anything.
CFHLCheck_e CheckCFHL(const uint8_t* pData, size_t nSize);
