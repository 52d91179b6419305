#pragma once
// The engine's abstract byte stream: a size, a 64-bit position, byte transfers,
// typed values in the platform's byte order (reversed when SwapBytes is set),
// length-prefixed strings and text lines.
//
// Failures are sticky: subclasses set IOBASEFLAG_Failed when a transfer comes up
// short, and callers test HasFailed after a run of operations. Bits 8 and up of
// the flags word belong to the subclass.

#include <cstdint>
#include <string>

class String;

enum IOBaseFlags_e : uint32_t {
  IOBASEFLAG_Readable = 0x1,
  IOBASEFLAG_Writable = 0x2,
  IOBASEFLAG_Failed = 0x4,
  IOBASEFLAG_SwapBytes = 0x8,
};

class IOBase {
 public:
  IOBase() = default;
  IOBase(const IOBase& other) = default;
  IOBase& operator=(const IOBase& other) = default;
  virtual ~IOBase() = default;

  // Reads `count` bytes of this stream into `dest`; the count moved.
  virtual uint64_t ReadToStream(IOBase& dest, uint64_t count) = 0;
  virtual uint32_t Read(void* dest, uint32_t count) = 0;
  // Writes `count` bytes taken from `source`; the count moved.
  virtual uint64_t WriteFromStream(IOBase& source, uint64_t count) = 0;
  virtual uint32_t Write(const void* source, uint32_t count) = 0;
  virtual uint64_t GetSize() = 0;
  // Grows or truncates.
  virtual bool SetSize(uint64_t size) = 0;
  virtual uint64_t GetPos() = 0;
  // origin 0 from the start, 1 from the current position, 2 from the end.
  virtual bool Seek(int64_t offset, int origin) = 0;

  // Copies the rest of `source` (all of it with `fromStart`) here. On success the source
  // returns to where it was; a short read or write fails and leaves it where it stopped.
  virtual bool AppendStream(IOBase& source, bool fromStart);

  // Length-prefixed strings: a 16-bit length with `shortLength`, else 32-bit, then the bytes.
  // Into a buffer of `destSize` bytes, zero-terminated; a length that does not fit fails
  // and skips the string's bytes.
  virtual bool ReadStringBuffer(char* dest, uint32_t destSize, bool shortLength);
  virtual bool ReadStringObject(String& text, bool shortLength);
  // The text stops at the first zero byte read; all length bytes are consumed either way.
  virtual bool ReadString(std::string& text, bool shortLength);
  // A length that does not fit the length field writes nothing and fails.
  virtual bool WriteTextWithLength(const char* text, bool shortLength);
  virtual bool WriteString(const std::string& text, bool shortLength);
  // Long form: up to 0x7FFF a 16-bit length; beyond, 0xFFFF, 511 and a 32-bit length.
  virtual bool ReadLongString(std::string& text);
  virtual bool WriteLongString(const std::string& text);
  // Zero-terminated form; ReadCString appends to the text's current contents.
  virtual bool ReadCString(std::string& text);
  virtual bool WriteCString(const std::string& text);
  // One text line into a buffer of `destSize` bytes (CR, LF and CR LF end a line). With
  // `keepLineEnds` each line end is stored as LF and reading goes on until the buffer is
  // full. A line longer than the buffer returns the part that fits; the rest stays in the
  // stream. False at the end of the stream, on a failed read, or for a buffer below 2 bytes.
  virtual bool ReadLine(char* dest, uint32_t destSize, bool keepLineEnds);
  // Raw text, with its zero byte when `withTerminator`; a null or empty text writes nothing.
  virtual bool WriteText(const char* text, bool withTerminator);
  virtual bool WriteTextString(const std::string& text, bool withTerminator);
  // Exactly `width` bytes: the text cut at width, the rest zero bytes.
  virtual bool WriteFixedString(const char* text, uint32_t width);

  // Typed reads give 0 when fewer bytes than the width arrive.
  virtual bool ReadBool();
  virtual uint8_t ReadUint8();
  virtual uint16_t ReadUint16();
  virtual uint32_t ReadUint32();
  virtual uint64_t ReadUint64();
  virtual float ReadFloat();
  virtual double ReadDouble();
  // Typed writes are true when every byte was written.
  virtual bool WriteBool(bool value);
  virtual bool WriteUint8(uint8_t value);
  virtual bool WriteUint16(uint16_t value);
  virtual bool WriteUint32(uint32_t value);
  virtual bool WriteUint64(uint64_t value);
  virtual bool WriteFloat(float value);
  virtual bool WriteDouble(double value);

  // Moves up to `count` bytes from `source` here (CopyFrom) or from here to `dest` (CopyTo)
  // through one heap block; the count read (CopyFrom) or written (CopyTo).
  virtual uint64_t CopyFrom(IOBase& source, uint64_t count);
  virtual uint64_t CopyTo(IOBase& dest, uint64_t count);

  bool CanRead() const { return AllFlagsSet(IOBASEFLAG_Readable); }
  bool CanWrite() const { return AllFlagsSet(IOBASEFLAG_Writable); }
  bool HasFailed() const { return AllFlagsSet(IOBASEFLAG_Failed); }
  void SetFailed(bool failed) { failed ? SetFlags(IOBASEFLAG_Failed) : ClearFlags(IOBASEFLAG_Failed); }
  uint32_t GetFlags() const { return m_Flags; }
  bool AllFlagsSet(uint32_t flags) const { return (m_Flags & flags) == flags; }
  bool AnyFlagsSet(uint32_t flags) const { return (m_Flags & flags) != 0; }
  void SetFlags(uint32_t flags) { m_Flags |= flags; }
  void ClearFlags(uint32_t flags) { m_Flags &= ~flags; }
  void SetSwapBytes() { SetFlags(IOBASEFLAG_SwapBytes); }
  void ClearSwapBytes() { ClearFlags(IOBASEFLAG_SwapBytes); }

  uint64_t GetRemainingSize();
  // A malloc block of `count` bytes read from the stream, which the caller frees. A short
  // read returns the block and the count read when `pReadCount` is given, else nothing.
  void* ReadAllocated(uint64_t count, uint64_t* pReadCount = nullptr);
  uint64_t WriteRemainingFrom(IOBase& source);
  uint64_t ReadRemainingTo(IOBase& dest);
  bool WriteBytesWithLength(const void* data, uint32_t length, bool shortLength);

 protected:
  uint32_t m_Flags = 0;

 private:
  bool ReadLength(bool shortLength, uint32_t& length);
  bool WriteLength(uint64_t length, bool shortLength);
  bool ReadSwapped(void* value, uint32_t width);
  bool WriteSwapped(const void* value, uint32_t width);
};
