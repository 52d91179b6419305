/*
 * Builds typed values, strings and text lines on the few calls that subclasses supply: Read,
 * Write, Seek, GetPos and GetSize. Numbers pass through ReadSwapped and WriteSwapped, the one
 * place where byte order is handled, and length prefixes go through ReadLength and WriteLength on
 * top of them. Larger transfers move through bounded stack blocks or malloc blocks. Typed reads
 * have no error result and give 0 on a short read, so the failed flag is what tells that 0 from
 * real data.
 */
#include "CoreIO/File/IOBase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CoreDebug/Assert.h"
#include "CoreString/String.h"

namespace {
constexpr uint32_t k_LineBlockSize = 8192;
constexpr uint32_t k_AppendBlockSize = 65536;
constexpr uint32_t k_StackStringLimit = 65535;

struct FreeDeleter_s {
  void operator()(void* p) const { free(p); }
};
}  // namespace

// The width must be at most 8, the size of the local block. The value is zeroed on a short read,
// so the typed readers can ignore the result and still return a defined 0.
bool IOBase::ReadSwapped(void* value, uint32_t width) {
  uint8_t bytes[8];
  if (Read(bytes, width) != width) {
    memset(value, 0, width);
    return false;
  }
  if (AllFlagsSet(IOBASEFLAG_SwapBytes)) std::reverse(bytes, bytes + width);
  memcpy(value, bytes, width);
  return true;
}

bool IOBase::WriteSwapped(const void* value, uint32_t width) {
  uint8_t bytes[8];
  memcpy(bytes, value, width);
  // Reverses the copy and leaves the caller's value alone: with SwapBytes set, the bytes 12 34 go
  // out as 34 12. A single byte is unaffected.
  if (AllFlagsSet(IOBASEFLAG_SwapBytes)) std::reverse(bytes, bytes + width);
  return Write(bytes, width) == width;
}

bool IOBase::ReadLength(bool shortLength, uint32_t& length) {
  if (shortLength) {
    uint16_t value;
    bool ok = ReadSwapped(&value, sizeof value);
    length = value;
    return ok;
  }
  return ReadSwapped(&length, sizeof length);
}

// The range check comes before the write, so a length of 70000 for a 16-bit field leaves the
// stream untouched.
bool IOBase::WriteLength(uint64_t length, bool shortLength) {
  if (shortLength) return length <= 0xFFFF && WriteUint16(static_cast<uint16_t>(length));
  return length <= 0xFFFFFFFFu && WriteUint32(static_cast<uint32_t>(length));
}

bool IOBase::ReadBool() { return ReadUint8() != 0; }

uint8_t IOBase::ReadUint8() {
  uint8_t value;
  ReadSwapped(&value, sizeof value);
  return value;
}

uint16_t IOBase::ReadUint16() {
  uint16_t value;
  ReadSwapped(&value, sizeof value);
  return value;
}

uint32_t IOBase::ReadUint32() {
  uint32_t value;
  ReadSwapped(&value, sizeof value);
  return value;
}

uint64_t IOBase::ReadUint64() {
  uint64_t value;
  ReadSwapped(&value, sizeof value);
  return value;
}

float IOBase::ReadFloat() {
  float value;
  ReadSwapped(&value, sizeof value);
  return value;
}

double IOBase::ReadDouble() {
  double value;
  ReadSwapped(&value, sizeof value);
  return value;
}

bool IOBase::WriteBool(bool value) { return WriteUint8(value ? 1 : 0); }
bool IOBase::WriteUint8(uint8_t value) { return WriteSwapped(&value, sizeof value); }
bool IOBase::WriteUint16(uint16_t value) { return WriteSwapped(&value, sizeof value); }
bool IOBase::WriteUint32(uint32_t value) { return WriteSwapped(&value, sizeof value); }
bool IOBase::WriteUint64(uint64_t value) { return WriteSwapped(&value, sizeof value); }
bool IOBase::WriteFloat(float value) { return WriteSwapped(&value, sizeof value); }
bool IOBase::WriteDouble(double value) { return WriteSwapped(&value, sizeof value); }

uint64_t IOBase::GetRemainingSize() {
  uint64_t size = GetSize();
  uint64_t pos = GetPos();
  return size > pos ? size - pos : 0;
}

bool IOBase::AppendStream(IOBase& source, bool fromStart) {
  const uint64_t remembered = source.GetPos();
  if (fromStart) source.Seek(0, 0);
  uint64_t amount = source.GetRemainingSize();
  uint8_t block[k_AppendBlockSize];
  while (amount > 0) {
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(amount, k_AppendBlockSize));
    if (source.Read(block, chunk) != chunk) return false;
    if (Write(block, chunk) != chunk) return false;
    amount -= chunk;
  }
  source.Seek(static_cast<int64_t>(remembered), 0);
  return true;
}

bool IOBase::ReadStringBuffer(char* dest, uint32_t destSize, bool shortLength) {
  uint32_t length;
  if (!ReadLength(shortLength, length)) return false;
  // The length must be below destSize to leave room for the zero byte: a buffer of 8 bytes holds
  // at most 7 characters.
  if (length >= destSize || !dest) {
    vkAssertMsg(false, "nLength < nDestSize");
    // Skip the string so that the stream stays on the next field.
    uint64_t remaining = GetRemainingSize();
    // Clamped to the bytes that exist, so the seek goes no further than the end of the stream. A
    // length beyond that also marks the stream as failed, since the string is incomplete.
    Seek(static_cast<int64_t>(std::min<uint64_t>(length, remaining)), 1);
    if (length > remaining) SetFailed(true);
    return false;
  }
  uint32_t got = length ? Read(dest, length) : 0;
  dest[got] = 0;
  return got == length;
}

bool IOBase::ReadStringObject(String& text, bool shortLength) {
  return ReadString(text.GetMutableStdString(), shortLength);
}

bool IOBase::ReadString(std::string& text, bool shortLength) {
  uint32_t length;
  if (!ReadLength(shortLength, length)) return false;
  if (length == 0) {
    text.clear();
    return true;
  }
  char* bytes;
  char stackBlock[k_StackStringLimit];
  std::unique_ptr<void, FreeDeleter_s> heapBlock;
  if (length < k_StackStringLimit) {
    bytes = stackBlock;
  } else {
    // Compared with the bytes left before allocating, so a damaged length does not cause a huge
    // allocation.
    if (GetRemainingSize() < length) return false;
    heapBlock.reset(malloc(length));
    if (!heapBlock) return false;
    bytes = static_cast<char*>(heapBlock.get());
  }
  if (Read(bytes, length) != length) return false;
  text.assign(bytes, strnlen(bytes, length));
  return true;
}

bool IOBase::WriteTextWithLength(const char* text, bool shortLength) {
  return WriteBytesWithLength(text, text ? static_cast<uint32_t>(std::min<size_t>(strlen(text), 0xFFFFFFFFu)) : 0,
                              shortLength);
}

bool IOBase::WriteString(const std::string& text, bool shortLength) {
  if (text.size() > 0xFFFFFFFFu) return false;
  return WriteBytesWithLength(text.data(), static_cast<uint32_t>(text.size()), shortLength);
}

bool IOBase::WriteBytesWithLength(const void* data, uint32_t length, bool shortLength) {
  if (!WriteLength(length, shortLength)) return false;
  if (length == 0) return true;
  return data && Write(data, length) == length;
}

bool IOBase::ReadLongString(std::string& text) {
  text.clear();
  uint16_t shortLength;
  if (!ReadSwapped(&shortLength, sizeof shortLength)) return false;
  if (shortLength == 0) return true;
  uint32_t length = shortLength;
  // 0xFFFF is not a length but announces the long form: the marker 511, then the 32-bit length. A
  // text of 40000 bytes thus has an 8-byte head. Plain lengths up to 0xFFFE are accepted, though
  // WriteLongString uses them only up to 0x7FFF.
  if (shortLength == 0xFFFF) {
    uint16_t marker;
    if (!ReadSwapped(&marker, sizeof marker) || marker != 511) return false;
    if (!ReadSwapped(&length, sizeof length)) return false;
  }
  if (length > GetRemainingSize()) return false;
  text.resize(length);
  if (Read(text.data(), length) != length) {
    text.clear();
    return false;
  }
  return true;
}

bool IOBase::WriteLongString(const std::string& text) {
  if (text.size() > 0xFFFFFFFFu) return false;
  const uint32_t length = static_cast<uint32_t>(text.size());
  if (length <= 0x7FFF) {
    WriteUint16(static_cast<uint16_t>(length));
  } else {
    WriteUint16(0xFFFF);
    WriteUint16(511);
    WriteUint32(length);
  }
  if (length) Write(text.data(), length);
  // True says only that the length fits 32 bits; a failed write has to be looked for with
  // HasFailed.
  return true;
}

bool IOBase::ReadCString(std::string& text) {
  for (;;) {
    uint8_t c = ReadUint8();
    // ReadUint8 also gives 0 when no byte arrives, so a text without a zero byte ends at the end
    // of the stream.
    if (c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return true;
}

bool IOBase::WriteCString(const std::string& text) {
  if (!text.empty()) Write(text.data(), static_cast<uint32_t>(std::min<size_t>(text.size(), 0xFFFFFFFFu)));
  WriteUint8(0);
  return true;
}

// Reads ahead in blocks, scans for a line end and then seeks back to just after the bytes used, so
// the rest stays in the stream. With a 4-byte buffer and the text abc CR LF d, the first block is
// abc and fills the buffer; the second is CR LF, which ends the line and leaves the position on d.
bool IOBase::ReadLine(char* dest, uint32_t destSize, bool keepLineEnds) {
  if (!dest || destSize == 0) return false;
  // Without room for one character no call could make progress.
  dest[0] = 0;
  if (destSize < 2) return false;
  const uint64_t size = GetSize();
  if (GetPos() >= size) return false;
  uint32_t stored = 0;
  bool complete = false;
  uint8_t block[k_LineBlockSize];
  while (!complete) {
    const uint64_t pos = GetPos();
    const uint64_t remaining = size > pos ? size - pos : 0;
    if (remaining == 0) break;
    // At least two bytes, so that a full buffer still sees the line end that follows it.
    const uint64_t room = std::max<uint64_t>(destSize - 1 - stored, 2);
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>({remaining, room, k_LineBlockSize}));
    const uint32_t got = Read(block, want);
    if (HasFailed()) {
      dest[stored] = 0;
      return false;
    }
    uint32_t used = 0;
    while (used < got) {
      const uint8_t c = block[used];
      if (c == '\r' || c == '\n') {
        uint32_t endLength = 1;
        if (c == '\r') {
          if (used + 1 < got) {
            if (block[used + 1] == '\n') endLength = 2;
          } else if (pos + got < size) {
            // Stopping before the CR makes the seek below return to it. More of the stream
            // follows, so the next block asks for at least two bytes and shows whether an LF
            // belongs to this line end.
            break;  // read this CR again with the byte after it
          }
        }
        if (!keepLineEnds) {
          used += endLength;
          complete = true;
          break;
        }
        if (stored + 1 >= destSize) {
          complete = true;
          break;
        }
        dest[stored++] = '\n';
        used += endLength;
      } else {
        if (stored + 1 >= destSize) {
          complete = true;  // the buffer is full: the rest of the line stays in the stream
          break;
        }
        dest[stored++] = static_cast<char>(c);
        ++used;
      }
    }
    Seek(static_cast<int64_t>(pos + used), 0);
    // A short read ends the line with what has arrived, and a block that moved nothing would
    // otherwise be read again forever.
    if (got < want || (used == 0 && !complete)) break;
  }
  dest[stored] = 0;
  return true;
}

bool IOBase::WriteText(const char* text, bool withTerminator) {
  if (!text || !*text) return true;
  const size_t length = strlen(text) + (withTerminator ? 1 : 0);
  if (length > 0xFFFFFFFFu) return false;
  return Write(text, static_cast<uint32_t>(length)) == length;
}

bool IOBase::WriteTextString(const std::string& text, bool withTerminator) {
  return WriteText(text.c_str(), withTerminator);
}

bool IOBase::WriteFixedString(const char* text, uint32_t width) {
  // strnlen looks at no more than width bytes, so a text that fills the field needs no zero byte,
  // and none is written after it.
  const uint32_t length = text ? static_cast<uint32_t>(strnlen(text, width)) : 0;
  bool ok = length == 0 || Write(text, length) == length;
  static const uint8_t zeros[256] = {};
  // Pads in pieces of up to 256 bytes: abc in a width of 300 is followed by 256 and then 41 zero
  // bytes. A failed write ends the loop.
  for (uint32_t left = width - length; left > 0 && ok;) {
    uint32_t chunk = std::min<uint32_t>(left, sizeof zeros);
    ok = Write(zeros, chunk) == chunk;
    left -= chunk;
  }
  return ok;
}

uint64_t IOBase::CopyFrom(IOBase& source, uint64_t count) {
  if (count >= 0xFFFFFFFFu) {
    vkAssertMsg(false, "byteCount < uint32( ~0 )");
    return 0;
  }
  if (count == 0) return 0;
  std::unique_ptr<void, FreeDeleter_s> block(malloc(count));
  if (!block) return 0;
  uint32_t got = source.Read(block.get(), static_cast<uint32_t>(count));
  if (got) Write(block.get(), got);
  return got;
}

uint64_t IOBase::CopyTo(IOBase& dest, uint64_t count) {
  if (count >= 0xFFFFFFFFu) {
    vkAssertMsg(false, "byteCount < uint32( ~0 )");
    return 0;
  }
  if (count == 0) return 0;
  std::unique_ptr<void, FreeDeleter_s> block(malloc(count));
  if (!block) return 0;
  uint32_t got = Read(block.get(), static_cast<uint32_t>(count));
  return got ? dest.Write(block.get(), got) : 0;
}

void* IOBase::ReadAllocated(uint64_t count, uint64_t* pReadCount) {
  if (pReadCount) *pReadCount = 0;
  if (count == 0) return nullptr;
  std::unique_ptr<void, FreeDeleter_s> block(malloc(count));
  if (!block) return nullptr;
  uint64_t done = 0;
  while (done < count) {
    // Read takes a 32-bit count, so a larger request is split into pieces of 1 GiB; 2.5 GiB takes
    // three reads.
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count - done, 1u << 30));
    uint32_t got = Read(static_cast<uint8_t*>(block.get()) + done, chunk);
    done += got;
    if (got < chunk) break;
  }
  // Without pReadCount the caller could not tell a short block from a full one, so it gets nothing
  // and the block is freed on return.
  if (done < count && !pReadCount) return nullptr;
  if (pReadCount) *pReadCount = done;
  return block.release();
}

// The remaining size is taken first; the subclass's own transfer then does the moving.
uint64_t IOBase::WriteRemainingFrom(IOBase& source) { return WriteFromStream(source, source.GetRemainingSize()); }

uint64_t IOBase::ReadRemainingTo(IOBase& dest) { return ReadToStream(dest, GetRemainingSize()); }
