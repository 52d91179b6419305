/*
 * Prints identities as bracketed text and carries identities and digests through BinaryStream as
 * 32-bit words, reading the fields in the order they were written; the binary operators do not
 * test the stream, so the caller checks HasError after a run of them.
 */
#include "CoreIO/BinaryStream/IdentityStreams.h"

#include "CoreIO/BinaryStream/BinaryStream.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreUtils/ByteOrder.h"

std::ostream& PrintResourceKey(std::ostream& stream, const uint32_t (&key)[4]) {
  // std::hex stays set on a stream, so std::dec must end it or later numbers would print in
  // hexadecimal. With default formatting the words 255, 1, 0, 16 give "[key ff:1:0:10]".
  stream << "[key " << std::hex << key[0] << ":" << key[1] << ":" << key[2] << ":" << key[3] << std::dec << "]";
  return stream;
}

std::ostream& PrintResourceID(std::ostream& stream, const ResourceID_t& id) {
  stream << "[ResourceID " << id.m_nType << ":" << id.m_nInstance;
  if (id.m_anKey[0] || id.m_anKey[1] || id.m_anKey[2] || id.m_anKey[3]) {
    stream << " ";
    PrintResourceKey(stream, id.m_anKey);
  }
  return stream << "]";
}

std::ostream& operator<<(std::ostream& stream, const ResourceID_t& id) { return PrintResourceID(stream, id); }

std::ostream& operator<<(std::ostream& stream, const Identity& id) {
  return stream << "[Identity " << id.m_nType << ":" << id.m_nInstance << "]";
}

// Takes bare numbers such as "7 42", not the bracketed text printed above.
std::istream& operator>>(std::istream& stream, Identity& id) { return stream >> id.m_nType >> id.m_nInstance; }

BinaryStream& operator<<(BinaryStream& stream, const Identity& id) {
  stream.WriteUint32(id.m_nType);
  stream.WriteUint32(id.m_nInstance);
  return stream;
}

BinaryStream& operator>>(BinaryStream& stream, Identity& id) {
  id.m_nType = stream.ReadUint32();
  id.m_nInstance = stream.ReadUint32();
  return stream;
}

BinaryStream& operator<<(BinaryStream& stream, const ResourceID_t& id) {
  stream.WriteUint32(id.m_nType);
  stream.WriteUint32(id.m_nInstance);
  return stream;
}

BinaryStream& operator>>(BinaryStream& stream, ResourceID_t& id) {
  id.m_nType = stream.ReadUint32();
  id.m_nInstance = stream.ReadUint32();
  // Without this the target's old key would stay beside the new type and instance.
  for (uint32_t& word : id.m_anKey) word = 0;
  return stream;
}

BinaryStream& operator<<(BinaryStream& stream, const MD5Digest_t& digest) {
  // Digest bytes 01 02 03 04 form the word 0x04030201, which network byte order sends as 04 03 02
  // 01; reading reverses this.
  for (int w = 0; w < 4; ++w) stream.WriteUint32(ByteOrder_n::ReadLE32(digest.m_Digest + 4 * w));
  return stream;
}

BinaryStream& operator>>(BinaryStream& stream, MD5Digest_t& digest) {
  for (int w = 0; w < 4; ++w) ByteOrder_n::WriteLE32(digest.m_Digest + 4 * w, stream.ReadUint32());
  return stream;
}
