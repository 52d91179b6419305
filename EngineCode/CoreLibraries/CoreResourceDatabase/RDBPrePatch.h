#pragma once
// Prepatch files ("prepatches/*.prepatch") and resource packs ("RSPK"): their
// on-disk constants and the record of one prepatch being imported.
//
// Prepatch file, little-endian: "PRPA", version (1 or 2), expiry time (seconds
// since 1970-01-01 UTC), offset L of the resource list. At L: "PPRL", resource
// count R, patch count P (version 2 only), R resource records of 32 bytes, then
// P patch records of 48 bytes. The data the records name lies anywhere in the file.
//
// Resource pack, little-endian (the body may be in a compressed-buffer form):
// "RSPK", version (0-2), type, member count, then per member the instance, the
// length (u16 in versions 0 and 1, u32 in version 2) and that many bytes.

#include <cstdint>
#include <utility>

#include "CoreContainers/vkVector.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreString/String.h"

constexpr uint32_t k_nPrePatchMagic = 0x41505250;      // "PRPA"
constexpr uint32_t k_nPrePatchListMagic = 0x4C525050;  // "PPRL"
constexpr uint32_t k_nPrePatchMaxRecords = 500000;     // ceiling of R and of P
constexpr uint32_t k_nPrePatchResourceSize = 32;
constexpr uint32_t k_nPrePatchPatchSize = 48;

constexpr uint32_t k_nResourcePackMagic = 0x4B505352;  // "RSPK"
constexpr uint32_t k_nResourcePackMaxVersion = 2;
// Largest decompressed pack body taken in.
constexpr uint64_t k_nResourcePackSizeLimit = 1ull << 30;

struct RDBPrePatchResource_t {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;
  uint32_t m_nOffset = 0;  // file offset of the resource data
  uint32_t m_nSize = 0;
  MD5Digest_t m_Hash;  // MD5 of the resource data
};

struct RDBPrePatchPatch_t {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;
  uint32_t m_nOffset = 0;  // file offset of the delta
  uint32_t m_nSize = 0;
  MD5Digest_t m_FromHash;  // MD5 of the copy the delta applies to
  MD5Digest_t m_ToHash;    // MD5 of the data it produces
};

// One prepatch between LocalRDBSource_c::ReadPrePatch and the end of its
// import; the file stays open in between. The location pointers point into the
// source's index, which is not resized during an import. Members are declared
// so that destruction frees the patches, then the resources, then closes the
// file and frees the path.
struct RDBPrePatch_t {
  String m_sPath;
  IOFile m_File;
  uint32_t m_nExpiryTime = 0;
  vkVector_x<std::pair<RDBPrePatchResource_t, RDBLocation*>> m_cResources;
  uint64_t m_nResourceBytes = 0;  // sum of the sizes in m_cResources
  vkVector_x<std::pair<RDBPrePatchPatch_t, RDBLocation*>> m_cPatches;
  uint64_t m_nPatchBytes = 0;  // sum of the sizes in m_cPatches
};
