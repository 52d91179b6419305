#pragma once
// Identities through streams: the text forms of resource identities, their keys and
// object identities for log messages, and their binary stream forms (32-bit words
// through BinaryStream, so byte-swapped in network byte order).

#include <cstdint>
#include <istream>
#include <ostream>

#include "CoreUtils/GeometricTypes.h"
#include "CoreUtils/ResourceID.h"

class BinaryStream;
struct MD5Digest_t;

// "[ResourceID type:instance]", with " [key ...]" before the "]" when any key word is set.
std::ostream& PrintResourceID(std::ostream& stream, const ResourceID_t& id);
// "[key a:b:c:d]": the four words in lower-case hexadecimal; the stream is left decimal.
std::ostream& PrintResourceKey(std::ostream& stream, const uint32_t (&key)[4]);
std::ostream& operator<<(std::ostream& stream, const ResourceID_t& id);
// "[Identity type:instance]".
std::ostream& operator<<(std::ostream& stream, const Identity& id);
// Two unsigned numbers, type first, with the stream's number extraction.
std::istream& operator>>(std::istream& stream, Identity& id);

// Type, then instance.
BinaryStream& operator<<(BinaryStream& stream, const Identity& id);
BinaryStream& operator>>(BinaryStream& stream, Identity& id);
// Type, then instance; the key is not written, and reading clears it.
BinaryStream& operator<<(BinaryStream& stream, const ResourceID_t& id);
BinaryStream& operator>>(BinaryStream& stream, ResourceID_t& id);
// The 16 bytes as four little-endian 32-bit words, in order.
BinaryStream& operator<<(BinaryStream& stream, const MD5Digest_t& digest);
BinaryStream& operator>>(BinaryStream& stream, MD5Digest_t& digest);
