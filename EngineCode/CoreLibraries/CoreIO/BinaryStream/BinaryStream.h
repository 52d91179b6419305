#pragma once
// The serialisation stream for messages and packets: a BinaryStreamData queue
// with values in network byte order (big-endian) unless switched off, and a
// sticky error flag. A read that asks for more than is there sets the flag and
// consumes nothing; once it is set every read and write fails, so a run of
// operations is tested once at the end.
//
// Strings carry their length in one of three forms (the kind): 1 a 16-bit length,
// 2 a 32-bit length, any other (0 is used) the long form: 16 bits up to 0x7FFF,
// else 0xFFFF, 511 and a 32-bit length. Lengths of 16 MiB or more are refused.

#include <cstdint>

#include "CoreIO/BinaryStream/BinaryStreamData.h"

class IOBuffer;
class String;
namespace google::protobuf {
class MessageLite;
}

class BinaryStream : public BinaryStreamData {
 public:
  static constexpr int k_StringLong = 0;
  static constexpr int k_String16 = 1;
  static constexpr int k_String32 = 2;
  static constexpr uint32_t k_MaxStringSize = 0x1000000;

  BinaryStream();
  BinaryStream(const void* data, uint32_t count);
  // Copies of the unread bytes (deep) with the other's byte order and flags.
  BinaryStream(const BinaryStream& other);
  BinaryStream& operator=(const BinaryStream& other);
  // A copy of the unread bytes; network byte order, flags clear.
  explicit BinaryStream(const BinaryStreamData& data);

  void SetNetworkByteOrder(bool network);
  bool IsNetworkByteOrder() const { return m_bNetworkByteOrder; }

  // All `count` bytes or none (which sets the error flag).
  bool Read(void* dest, uint32_t count);
  bool Write(const void* source, uint32_t count);

  // 0 when the read fails.
  uint16_t ReadUint16();
  uint32_t ReadUint32();
  bool WriteUint16(uint16_t value);
  bool WriteUint32(uint32_t value);

  // A kind-1 text over 65535 bytes writes nothing and sets the error flag.
  bool WriteString(const String& text, int kind);
  // The text is empty whenever the error flag is set afterwards.
  bool ReadString(String& text, int kind);

  // A 32-bit length, then the other's unread bytes (the other keeps them).
  bool WriteStream(const BinaryStream& other);
  // The target takes this stream's byte order, clear flags and the bytes; a length
  // larger than the bytes left sets the error flag, consumes nothing more and leaves
  // the target empty.
  bool ReadStream(BinaryStream& other);
  // The other's unread bytes, without a length.
  bool AppendStreamData(const BinaryStreamData& other);

  // A 32-bit length, then the buffer's whole contents.
  bool WriteIOBuffer(IOBuffer& cIOBuffer);
  // Sets the buffer's size to the length and fills it from its start; its position
  // stays. A length beyond the bytes left, or a buffer that cannot grow, sets the error flag.
  bool ReadIOBuffer(IOBuffer& cIOBuffer);

  // A 32-bit length, then the message's serialised bytes.
  bool WriteMessage(const google::protobuf::MessageLite& message);
  // Missing bytes or bytes that do not parse set the error flag.
  bool ReadMessage(google::protobuf::MessageLite& message);

  bool HasError() const { return m_bError; }
  void SetError() { m_bError = true; }
  bool IsEndReached() const { return m_bEndReached; }

 private:
  bool ReadLength16(uint32_t& length);
  bool ReadLength32(uint32_t& length);

  bool m_bNetworkByteOrder = true;
  bool m_bEndReached = false;
  bool m_bError = false;
  bool m_bSwapBytes = true;
};
