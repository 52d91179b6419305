#pragma once
// IOBuffer: the growable in-memory stream over one block, with a 64-bit position
// and size. The position may lie past the size after a seek; a write there fills
// the gap with zero bytes.
//
// The block comes from one of five sources, recorded as the block's kind: the
// aligned engine allocator (an alignment is set), committed pages (the
// PageAllocated choice), one 65536-byte element of the "IOBuffer Pool" (a
// capacity of exactly 64 KiB), the general heap, or somebody else's memory
// (External, never freed here). Capacity grows in 64 KiB units, geometrically
// once a block exists, so chunked appends copy the contents O(log n) times.
// Invariants: size <= capacity while the buffer owns its block; capacity is 0
// exactly when there is no block. Not locked: one thread at a time.

#include <cstdint>

#include "CoreIO/File/IOBase.h"

class MemoryPool_c;

enum IOBufferFlags_e : uint32_t {
  IOBUFFERFLAG_FixedSize = 0x100,      // Reserve beyond the capacity fails
  IOBUFFERFLAG_External = 0x200,       // the block belongs to somebody else
  IOBUFFERFLAG_PageAllocated = 0x400,  // new blocks are committed pages (the constructor's only flag)
  IOBUFFERFLAG_PoolAllocated = 0x800,  // the block is an "IOBuffer Pool" element
  IOBUFFERFLAG_Malloc = 0x1000,        // the block comes from the general heap
  IOBUFFERFLAG_Aligned = 0x4000,       // an alignment was assigned
};

class IOBuffer : public IOBase {
 public:
  static constexpr uint32_t k_nGrowStep = 65536;

  // Readable and writable; with `size`, that many (uncleared) bytes of contents.
  explicit IOBuffer(uint64_t size = 0, uint32_t flags = 0);
  IOBuffer(uint64_t size, uint32_t flags, uint32_t alignment);
  // A copy owning its own block: stream state, alignment, page choice, contents, position.
  IOBuffer(const IOBuffer& other);
  IOBuffer& operator=(const IOBuffer& other);
  ~IOBuffer() override;

  uint64_t ReadToStream(IOBase& dest, uint64_t count) override;
  // A short count does not set the failed bit.
  uint32_t Read(void* dest, uint32_t count) override;
  uint64_t WriteFromStream(IOBase& source, uint64_t count) override;
  // 0 when the reservation fails.
  uint32_t Write(const void* source, uint32_t count) override;
  uint64_t GetSize() override { return m_Size; }
  // New bytes are not cleared; the position does not move.
  bool SetSize(uint64_t size) override;
  uint64_t GetPos() override { return m_Position; }
  // No upper bound; below 0 becomes 0; always true.
  bool Seek(int64_t offset, int origin) override;
  bool AppendStream(IOBase& source, bool fromStart) override;

  // ReadUint8 at the end gives 0 and leaves the failed bit; the wider reads set it.
  uint8_t ReadUint8() override;
  uint16_t ReadUint16() override;
  uint32_t ReadUint32() override;
  uint64_t ReadUint64() override;
  float ReadFloat() override;
  double ReadDouble() override;
  // A failed reservation sets the failed bit and gives false.
  bool WriteUint8(uint8_t value) override;
  bool WriteUint16(uint16_t value) override;
  bool WriteUint32(uint32_t value) override;
  bool WriteUint64(uint64_t value) override;
  bool WriteFloat(float value) override;
  bool WriteDouble(double value) override;
  uint64_t CopyFrom(IOBase& source, uint64_t count) override;
  uint64_t CopyTo(IOBase& dest, uint64_t count) override;

  // Advances by `count`, not past the size.
  virtual void Skip(uint32_t count);
  // Advances position (and size) over `count` unset bytes; returns `count` (also when
  // the reservation fails, which leaves position and size as they were).
  virtual uint32_t Extend(uint32_t count);
  // Position and size 0 and the failed bit cleared; with `free` the block is released.
  virtual void Reset(bool free);

  // Ensures a capacity of at least `bytes`; false (buffer unchanged) when the buffer is
  // fixed-size or the allocation fails.
  bool Reserve(uint64_t bytes);
  uint8_t* GetData(bool atPosition = false) const { return atPosition ? m_Data + m_Position : m_Data; }
  uint64_t GetCapacity() const { return m_Capacity; }
  uint32_t GetAlignment() const { return m_Alignment; }
  void SetFixedSize() { SetFlags(IOBUFFERFLAG_FixedSize); }
  // Applies to blocks allocated from then on.
  void SetAlignment(uint32_t alignment);

  // The memory becomes the block (size = capacity = `size`, position 0); with
  // `takeOwnership` it is freed with free() later, else it is external. False for none.
  bool AttachMemory(void* memory, uint64_t size, bool takeOwnership);
  // With `move` the other's block passes here and the other is left empty; without it
  // this buffer becomes an external view of the other's block. False when it has none.
  bool TakeMemory(IOBuffer& other, bool move);
  // Hands the block out; the buffer is left empty and owning nothing. Ownership: External,
  // PoolAllocated or Malloc, PageAllocated for pages, 0 for an aligned block (whose
  // alignment goes to `pAlignment`; 0 for every other kind).
  void* DetachMemory(uint64_t* pSize, uint64_t* pCapacity, uint32_t* pOwnership, uint32_t* pAlignment);

  // Whole-file transfers; `flags` contributes only IOFILEFLAG_Absolute.
  bool LoadFromFile(const char* name, uint32_t flags);
  // False when the file does not open, a write comes up short or the close fails.
  bool SaveToFile(const char* name, uint32_t flags);

  void ZeroFill();
  // Drops the first `count` bytes; the position moves back with the contents.
  void RemoveFront(uint64_t count);
  // Removes a 12-byte header whose first two words are `a` and `b`.
  bool StripHeader(uint32_t a, uint32_t b);
  // Page blocks only: the whole capacity read-only or writable again.
  bool ProtectReadOnly();
  bool ProtectReadWrite();

  // Compression of the contents (IOCompression.cpp).
  bool IsCompressed();
  bool IsCodecCompressed();
  // The whole contents as "IOz1"; the buffer then holds it at position 0.
  bool Compress();
  // Decompresses from the current position in place; untagged bytes stay as they are.
  // A limit of 0 means none.
  bool Decompress(uint64_t limit);
  bool DecompressTo(IOBuffer& dest, uint64_t limit);

  bool IsValid() const { return true; }

  static MemoryPool_c& GetPool();
  static void TrimPool();

 protected:
  void ReleaseMemory();

  uint8_t* m_Data = nullptr;
  uint32_t m_Alignment = 0;
  uint64_t m_Position = 0;
  uint64_t m_Size = 0;
  uint64_t m_Capacity = 0;

 private:
  enum BlockKind_e : uint8_t { e_BlockNone, e_BlockAligned, e_BlockPages, e_BlockPool, e_BlockMalloc, e_BlockExternal };

  void SetBlock(uint8_t* data, uint64_t capacity, BlockKind_e kind);
  // Reserves position + width and fills any gap left by a seek past the size.
  uint8_t* PrepareWrite(uint64_t width);
  void FinishWrite(uint64_t width);
  template <class T>
  T ReadTyped();
  template <class T>
  bool WriteTyped(T value);

  BlockKind_e m_eKind = e_BlockNone;
};
