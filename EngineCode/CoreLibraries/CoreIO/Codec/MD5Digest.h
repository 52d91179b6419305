#pragma once
// MD5 digests (RFC 1321): the 16-byte digest value with its text form, order and
// stream transfer, and the running digest over a sequence of blocks.
//
// MD5 catches accidents only; it does not authenticate.

#include <cstddef>
#include <cstdint>

class IOBase;
class String;

struct MD5Digest_t {
  static constexpr uint32_t k_Size = 16;

  // All zero.
  MD5Digest_t() = default;

  bool operator==(const MD5Digest_t& other) const;
  bool operator!=(const MD5Digest_t& other) const { return !(*this == other); }
  // Byte-wise from the first byte on, bytes unsigned: the order of sorted digest tables.
  bool operator<(const MD5Digest_t& other) const;

  // 32 lower-case hexadecimal digits, high nibble first.
  String ToHexString() const;
  // Exactly 32 characters, either case; a character that is no hex digit counts as 0.
  // Any other length returns false and leaves the digest unchanged.
  bool FromHexString(const String& text);
  bool FromHexString(const char* text);

  // 16 bytes through IOBase::Read / Write; a short transfer is not reported here.
  IOBase& ReadFromStream(IOBase& stream);
  IOBase& WriteToStream(IOBase& stream) const;
  void CopyTo(MD5Digest_t& out) const;

  // Digest of a file opened with IOFILEFLAG_Absolute | IOFILEFLAG_Read, read through one
  // 64 KiB block. False when the file does not open or a read fails before its end.
  static bool FromFile(const char* name, MD5Digest_t& out);
  static bool FromFileByName(const char* name, uint8_t out[k_Size]);
  // Digest of a memory block.
  static void FromBuffer(const void* data, size_t count, uint8_t out[k_Size]);
  static void FromBuffer(const void* data, size_t count, MD5Digest_t& out);

  uint8_t m_Digest[k_Size] = {};
};

// The running state of RFC 1321: chaining words, bit count (low, high) and the block
// buffer. Finishing a context (MD5Final) wipes it.
struct MD5Context_t {
  MD5Context_t();
  MD5Context_t(const void* data, size_t count);

  void Update(const void* data, size_t count);
  // Finishes a copy of the state: the context can take more bytes afterwards.
  void GetDigest(MD5Digest_t& out) const;
  MD5Digest_t GetDigest() const;

  uint32_t m_State[4];
  uint32_t m_Count[2];
  uint8_t m_Buffer[64];
};

void MD5Init(MD5Context_t* context);
void MD5Update(MD5Context_t* context, const void* data, size_t count);
// Writes the 16 digest bytes and wipes the context.
void MD5Final(uint8_t digest[MD5Digest_t::k_Size], MD5Context_t* context);
// Runs the compression function over `blocks` consecutive 64-byte blocks.
void MD5Transform(uint32_t state[4], const uint8_t* data, size_t blocks);
