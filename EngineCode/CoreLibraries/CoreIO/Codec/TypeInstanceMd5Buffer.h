#pragma once
// The server's table from (type, instance) to MD5 digest, held as received, from
// the buffer's first byte, little-endian:
//   uint32 N; N type entries {uint32 type; uint32 offset of its first instance entry,
//   counted from the start of this type entry; uint32 instance count}, ascending by
//   type; per type, instance entries {uint32 instance; 16 bytes digest}, ascending.
// The table comes from outside: entries that reach past the buffer are absent.

#include <cstdint>

#include "CoreIO/File/IOBuffer.h"

struct MD5Digest_t;

class TypeInstanceMd5Buffer : public IOBuffer {
 public:
  using IOBuffer::IOBuffer;
  ~TypeInstanceMd5Buffer() override;

  // The digest of (type, instance); false when the table does not hold it.
  bool FindDigest(uint32_t type, uint32_t instance, MD5Digest_t& digest) const;
  // Replaces `out` with the type's instance numbers (uint32 each, table order) and
  // seeks it to 0; the count. An absent type returns 0 and leaves `out` untouched.
  uint32_t ListInstances(uint32_t type, IOBuffer& out) const;

 private:
  // The type's instance entries; false when the type is absent or they lie outside.
  bool FindType(uint32_t type, uint64_t& firstInstance, uint32_t& count) const;
  uint32_t WordAt(uint64_t offset) const;
};
