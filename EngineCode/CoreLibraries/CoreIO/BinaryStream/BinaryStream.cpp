/*
 * Turns typed values into bytes at the tail of the inherited buffer chain and takes them back from
 * its head. Numbers go through Read and Write, which keep the sticky error flag, and the larger
 * values start with such a number as their length. A composite operation can therefore issue
 * several steps and test the flag once. The reader must use the same string kind and byte order as
 * the writer, because neither is recorded in the bytes.
 */
#include "CoreIO/BinaryStream/BinaryStream.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreString/String.h"
#include "CoreUtils/ByteOrder.h"

namespace {
constexpr uint32_t k_LongFormMarker = 0xFFFF;
constexpr uint32_t k_LongFormTag = 511;
// A short length stops at 0x7FFF, so a first word with its top bit set tells the reader to expect
// the long form.
constexpr uint32_t k_LongFormThreshold = 0x8000;
}  // namespace

BinaryStream::BinaryStream() = default;

BinaryStream::BinaryStream(const void* data, uint32_t count) : BinaryStreamData(data, count) {}

// Starts from an empty base, since the base's copy constructor would share the buffers instead of
// copying the bytes.
BinaryStream::BinaryStream(const BinaryStream& other) : BinaryStreamData() { *this = other; }

BinaryStream& BinaryStream::operator=(const BinaryStream& other) {
  if (&other == this) return *this;
  Assign(other);
  m_bNetworkByteOrder = other.m_bNetworkByteOrder;
  m_bSwapBytes = other.m_bSwapBytes;
  m_bError = other.m_bError;
  m_bEndReached = other.m_bEndReached;
  return *this;
}

BinaryStream::BinaryStream(const BinaryStreamData& data) : BinaryStreamData() { Assign(data); }

void BinaryStream::SetNetworkByteOrder(bool network) {
  m_bNetworkByteOrder = network;
  m_bSwapBytes = network;
}

bool BinaryStream::Read(void* dest, uint32_t count) {
  if (m_bError) return false;
  if (count == 0) return true;
  // Tested first because Consume would hand over a shorter run; past this test it fills all of
  // dest.
  if (GetSize() < count) {
    m_bError = true;
    return false;
  }
  Consume(dest, count);
  // Taking the last byte is no error; a further non-empty read fails unless bytes are appended
  // first.
  if (GetSize() == 0) m_bEndReached = true;
  return true;
}

bool BinaryStream::Write(const void* source, uint32_t count) {
  if (m_bError) return false;
  if (!Append(source, count)) {
    m_bError = true;
    return false;
  }
  return true;
}

uint16_t BinaryStream::ReadUint16() {
  uint8_t b[2];
  // A stored 0 and a failed read look the same here; HasError tells them apart.
  return Read(b, 2) ? ByteOrder_n::Read16(b, m_bSwapBytes) : 0;
}

uint32_t BinaryStream::ReadUint32() {
  uint8_t b[4];
  return Read(b, 4) ? ByteOrder_n::Read32(b, m_bSwapBytes) : 0;
}

bool BinaryStream::WriteUint16(uint16_t value) {
  uint8_t b[2];
  ByteOrder_n::Write16(b, value, m_bSwapBytes);
  return Write(b, 2);
}

bool BinaryStream::WriteUint32(uint32_t value) {
  uint8_t b[4];
  ByteOrder_n::Write32(b, value, m_bSwapBytes);
  return Write(b, 4);
}

bool BinaryStream::ReadLength16(uint32_t& length) {
  length = ReadUint16();
  return !m_bError;
}

bool BinaryStream::ReadLength32(uint32_t& length) {
  length = ReadUint32();
  return !m_bError;
}

bool BinaryStream::WriteString(const String& text, int kind) {
  const uint32_t nStringSize = static_cast<uint32_t>(text.GetLength());
  if (kind == k_String16) {
    vkAssertMsg(nStringSize <= 0xffff, "nStringSize <= 0xffff");
    // A cut length would leave bytes behind it that the reader takes for the next value.
    if (nStringSize > 0xffff) m_bError = true;
    // When the flag was set above, this write and the one for the text do nothing, so no partial
    // string is left.
    WriteUint16(static_cast<uint16_t>(nStringSize));
  } else if (kind == k_String32) {
    WriteUint32(nStringSize);
  } else if (nStringSize < k_LongFormThreshold) {
    WriteUint16(static_cast<uint16_t>(nStringSize));
  } else {
    // In network byte order a length of 0x7FFF goes out as 7F FF, while 0x8000 becomes FF FF, 01
    // FF, 00 00 80 00.
    WriteUint16(static_cast<uint16_t>(k_LongFormMarker));
    WriteUint16(static_cast<uint16_t>(k_LongFormTag));
    WriteUint32(nStringSize);
  }
  Write(text.GetStdString().data(), nStringSize);
  return !m_bError;
}

bool BinaryStream::ReadString(String& text, int kind) {
  uint32_t length = 0;
  if (kind == k_String16) {
    ReadLength16(length);
  } else if (kind == k_String32) {
    ReadLength32(length);
  } else if (ReadLength16(length) && (length & 0x8000)) {
    // Keeps the first word, since length is reused for the 32-bit value. A first word such as
    // 0x8001 is refused, and so is a long form holding less than 0x8000, which leaves one valid
    // encoding for each length.
    const uint32_t first = length;
    uint32_t tag = 0;
    if (!ReadLength16(tag) || tag != k_LongFormTag || first != k_LongFormMarker || !ReadLength32(length) ||
        length < k_LongFormThreshold) {
      m_bError = true;
    }
  }
  // Tested before the resize, so a corrupt length such as 0xFFFFFFFF causes no huge allocation.
  if (!m_bError && length >= k_MaxStringSize) {
    dbPrint(DB_ERROR, "BinaryStream::ReadString", "string size is too long: %ul\n", length);
    m_bError = true;
  }
  std::string bytes;
  if (!m_bError) {
    bytes.resize(length);
    Read(bytes.data(), length);
  }
  // Read fails when fewer bytes are left than the length says; the resized string then holds only
  // zeros and is dropped.
  if (m_bError) bytes.clear();
  text = String(std::move(bytes));
  return !m_bError;
}

bool BinaryStream::WriteStream(const BinaryStream& other) {
  vkAssertMsg(this != &other, "this != &cOther");
  if (this == &other) return false;
  // If this fails, the sticky flag makes AppendStreamData return false at once.
  WriteUint32(other.GetSize());
  return AppendStreamData(other);
}

bool BinaryStream::ReadStream(BinaryStream& other) {
  vkAssertMsg(this != &other, "this != &cOther");
  if (this == &other) return false;
  // The target is reset before the length is read, so a bad length leaves it empty rather than
  // with its old bytes.
  other.ReleaseChain();
  other.SetNetworkByteOrder(m_bNetworkByteOrder);
  other.m_bSwapBytes = m_bSwapBytes;
  other.m_bError = false;
  other.m_bEndReached = false;
  const uint32_t length = ReadUint32();
  if (m_bError) return false;
  if (length > GetSize()) {
    m_bError = true;
    return false;
  }
  // MoveTo bypasses Read, so the error and end flags are kept up here. The length was checked
  // above, so a short count means the target could not get a buffer.
  if (MoveTo(other, length) != length) m_bError = true;
  if (GetSize() == 0) m_bEndReached = true;
  return !m_bError;
}

bool BinaryStream::AppendStreamData(const BinaryStreamData& other) {
  if (m_bError) return false;
  // A sharing copy gives the bytes up piece by piece and leaves the other as it is.
  BinaryStreamData reader(other);
  // The copy keeps the size it had at the start, so appending a stream to itself doubles it and
  // the loop still ends.
  uint8_t block[k_MoveBlockSize];
  while (reader.GetSize()) {
    const uint32_t n = reader.Consume(block, k_MoveBlockSize);
    if (!Write(block, n)) return false;
  }
  return true;
}

bool BinaryStream::WriteIOBuffer(IOBuffer& cIOBuffer) {
  const uint64_t size = cIOBuffer.GetSize();
  vkAssertMsg(size < UINT_MAX, "cIOBuffer.GetSize() < UINT_MAX");
  if (size >= UINT_MAX) {
    m_bError = true;
    return false;
  }
  WriteUint32(static_cast<uint32_t>(size));
  Write(cIOBuffer.GetData(false), static_cast<uint32_t>(size));
  return !m_bError;
}

bool BinaryStream::ReadIOBuffer(IOBuffer& cIOBuffer) {
  const uint32_t length = ReadUint32();
  if (m_bError) return false;
  // The length is tested before SetSize, so one beyond the bytes left does not resize the buffer.
  if (length > GetSize() || !cIOBuffer.SetSize(length)) {
    m_bError = true;
    return false;
  }
  return Read(cIOBuffer.GetData(false), length);
}

bool BinaryStream::WriteMessage(const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  // SerializeToArray takes the size as an int, hence the limit.
  if (size > 0x7FFFFFFFu) {
    m_bError = true;
    return false;
  }
  // Serialising into a separate block first means a failure leaves no length in the stream without
  // its bytes.
  std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
  if (!message.SerializeToArray(block.get(), static_cast<int>(size))) {
    m_bError = true;
    return false;
  }
  WriteUint32(static_cast<uint32_t>(size));
  Write(block.get(), static_cast<uint32_t>(size));
  return !m_bError;
}

bool BinaryStream::ReadMessage(google::protobuf::MessageLite& message) {
  const uint32_t length = ReadUint32();
  if (m_bError) return false;
  if (length > GetSize()) {
    m_bError = true;
    return false;
  }
  std::unique_ptr<uint8_t[]> block(new uint8_t[length ? length : 1]);
  Read(block.get(), length);
  // The bytes are already consumed at this point, even when they do not parse.
  if (!message.ParseFromArray(block.get(), static_cast<int>(length))) m_bError = true;
  return !m_bError;
}
