/*
 * Decodes a client-file list from memory field by field, and can check a whole one. All reads move
 * one shared cursor, so calls must follow the format's order: header, count, then entries. The
 * check descends through nested listings and keeps nothing; the file tree runs it on a downloaded
 * list before merging, so a malformed list never changes the tree.
 */
#include "UpdateManager/FileScan/CFHLReader.h"

#include <cstring>

bool IsValidCFHLName(const char* pData, size_t nSize) {
  if (nSize == 0) return false;
  if ((nSize == 1 && pData[0] == '.') || (nSize == 2 && pData[0] == '.' && pData[1] == '.')) return false;
  for (size_t i = 0; i < nSize; ++i) {
    // Unsigned, so bytes from 0x80 up, as in UTF-8 names, pass; as negative signed chars they
    // would fall below 0x20.
    const unsigned char c = static_cast<unsigned char>(pData[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

bool CFHLReader_c::ReadU8(uint8_t& o_nValue) {
  o_nValue = m_In.U8();
  return !m_In.HasFailed();
}

bool CFHLReader_c::ReadU16(uint16_t& o_nValue) {
  o_nValue = m_In.U16();
  return !m_In.HasFailed();
}

bool CFHLReader_c::ReadU32(uint32_t& o_nValue) {
  o_nValue = m_In.U32();
  return !m_In.HasFailed();
}

bool CFHLReader_c::ReadDigest(MD5Digest_t& o_Digest) { return m_In.Bytes(o_Digest.m_Digest, MD5Digest_t::k_Size); }

bool CFHLReader_c::ReadName(String& o_sName) {
  uint16_t nLength = 0;
  if (!ReadU16(nLength)) return false;
  const char* pName = reinterpret_cast<const char*>(m_In.Take(nLength));
  if (pName == nullptr || !IsValidCFHLName(pName, nLength)) {
    m_In.Fail();
    return false;
  }
  o_sName.Assign(pName, nLength);
  return true;
}

bool CFHLReader_c::ReadCount(uint16_t& o_nCount) {
  if (!ReadU16(o_nCount)) return false;
  // Three entries need at least 18 bytes: with 17 left, a count of 3 fails here, before a caller
  // loops over it.
  if (static_cast<size_t>(o_nCount) * k_nCFHLMinEntrySize > GetLeft()) {
    m_In.Fail();
    return false;
  }
  return true;
}

CFHLCheck_e CFHLReader_c::ReadHeader() {
  uint32_t nMagic = 0, nVersion = 0;
  // Fewer than four bytes count as a bad magic; the right magic with a truncated version is
  // malformed.
  if (!ReadU32(nMagic) || nMagic != k_nCFHLMagic) return e_CFHLBadMagic;
  if (!ReadU32(nVersion)) return e_CFHLMalformed;
  if (nVersion != k_nCFHLVersion) return e_CFHLBadVersion;
  return e_CFHLValid;
}

namespace {

bool CheckListing(CFHLReader_c& cReader, uint32_t nDepth) {
  if (nDepth > k_nCFHLMaxDepth) return false;
  uint16_t nCount = 0;
  if (!cReader.ReadCount(nCount)) return false;
  String sName;
  for (uint32_t i = 0; i < nCount; ++i) {
    uint8_t nFlags = 0;
    if (!cReader.ReadU8(nFlags) || !cReader.ReadName(sName)) return false;
    if (nFlags & k_nCFHLDirectoryFlag) {
      // A directory's listing stands inline, so the recursion leaves the cursor at the next entry.
      if (!CheckListing(cReader, nDepth + 1)) return false;
    } else {
      uint32_t nSize = 0;
      MD5Digest_t cDigest;
      if (!cReader.ReadU32(nSize) || !cReader.ReadDigest(cDigest)) return false;
    }
  }
  return true;
}

}  // namespace

CFHLCheck_e CheckCFHL(const uint8_t* pData, size_t nSize) {
  CFHLReader_c cReader(pData, nSize);
  const CFHLCheck_e eHeader = cReader.ReadHeader();
  if (eHeader != e_CFHLValid) return eHeader;
  return CheckListing(cReader, 0) ? e_CFHLValid : e_CFHLMalformed;
}
