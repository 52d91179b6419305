/*
 * Keeps a byte stream in one contiguous block and moves data between it, caller memory, other
 * streams and whole files. Writes call PrepareWrite, which reserves room and fills any gap, then
 * copy the bytes, then call FinishWrite, which advances the position and raises the size; reads
 * are clipped to the size. Reserve chooses where a block comes from, and SetBlock records that
 * choice so that ReleaseMemory returns the block to the right allocator. A pointer into the block
 * holds only until a call that reserves, releases or hands it over.
 */
#include "CoreIO/File/IOBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreIO/File/IOFile.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryPool.h"

namespace {
// Aligned and page blocks have no bit here, so code that frees a block has to go by m_eKind, not
// by these flags.
constexpr uint32_t k_OwnershipFlags = IOBUFFERFLAG_External | IOBUFFERFLAG_PoolAllocated | IOBUFFERFLAG_Malloc;
// Largest capacity: 64 KiB units that fit in 32 bits.
constexpr uint64_t k_MaxCapacity = 0xFFFF0000ull;
// Largest single transfer handed to a stream.
constexpr uint64_t k_MaxChunk = 0x40000000ull;

// 1 gives 65536, 65536 stays as it is, 65537 gives 131072, and 0 stays 0.
uint64_t RoundUpToStep(uint64_t n) {
  return (n + IOBuffer::k_nGrowStep - 1) / IOBuffer::k_nGrowStep * IOBuffer::k_nGrowStep;
}

template <class T>
T ByteSwap(T value) {
  uint8_t bytes[sizeof(T)];
  memcpy(bytes, &value, sizeof(T));
  std::reverse(bytes, bytes + sizeof(T));
  memcpy(&value, bytes, sizeof(T));
  return value;
}
}  // namespace

IOBuffer::IOBuffer(uint64_t size, uint32_t flags) : IOBuffer(size, flags, 0) {}

IOBuffer::IOBuffer(uint64_t size, uint32_t flags, uint32_t alignment) {
  SetFlags(IOBASEFLAG_Readable | IOBASEFLAG_Writable | (flags & IOBUFFERFLAG_PageAllocated));
  // This has to come before the reservation, because Reserve picks the aligned allocator by
  // m_Alignment.
  if (alignment) {
    m_Alignment = alignment;
    SetFlags(IOBUFFERFLAG_Aligned);
  }
  // If the reservation fails the size stays 0 and the failed bit stays clear, so the size is what
  // tells the caller.
  if (size && Reserve(size)) m_Size = size;
}

IOBuffer::IOBuffer(const IOBuffer& other) : IOBase() {
  // Ownership bits stay behind because Reserve sets those of the new block. FixedSize stays behind
  // too: with a capacity of 0 it would make Reserve refuse the copy's first block.
  m_Flags = other.m_Flags & (IOBASEFLAG_Readable | IOBASEFLAG_Writable | IOBASEFLAG_Failed | IOBASEFLAG_SwapBytes |
                             IOBUFFERFLAG_PageAllocated | IOBUFFERFLAG_Aligned);
  m_Alignment = other.m_Alignment;
  if (other.m_Size && Reserve(other.m_Size)) {
    memcpy(m_Data, other.m_Data, other.m_Size);
    m_Size = other.m_Size;
  } else if (other.m_Size) {
    SetFailed(true);
  }
  m_Position = other.m_Position;
}

// Takes over contents and position but keeps this buffer's own block, alignment and page choice. A
// block that is already large enough is reused. The size drops to 0 first, so a move to a new
// block in Reserve carries no old bytes along.
IOBuffer& IOBuffer::operator=(const IOBuffer& other) {
  if (this == &other) return *this;
  Reset(false);
  if (other.m_Size && Reserve(other.m_Size)) {
    memcpy(m_Data, other.m_Data, other.m_Size);
    m_Size = other.m_Size;
  } else if (other.m_Size) {
    SetFailed(true);
  }
  m_Position = other.m_Position;
  return *this;
}

IOBuffer::~IOBuffer() {
  ReleaseMemory();
  ClearFlags(uint32_t(IOBUFFERFLAG_FixedSize) | IOBASEFLAG_Failed);
  m_Position = 0;
}

MemoryPool_c& IOBuffer::GetPool() { return GetSystemPool(e_SystemPool_IOBuffer); }

void IOBuffer::TrimPool() { GetPool().ReleaseEmptyBuckets(); }

// Frees nothing and leaves m_Size alone: the caller must first have released the previous block or
// passed it on, and sets the size afterwards.
void IOBuffer::SetBlock(uint8_t* data, uint64_t capacity, BlockKind_e kind) {
  m_Data = data;
  m_Capacity = capacity;
  m_eKind = kind;
  ClearFlags(k_OwnershipFlags);
  if (kind == e_BlockExternal) SetFlags(IOBUFFERFLAG_External);
  if (kind == e_BlockPool) SetFlags(IOBUFFERFLAG_PoolAllocated);
  if (kind == e_BlockMalloc) SetFlags(IOBUFFERFLAG_Malloc);
}

void IOBuffer::ReleaseMemory() {
  switch (m_eKind) {
    case e_BlockAligned:
      MemoryManager_n::Free(m_Data);
      break;
    case e_BlockPages:
      MemoryManager_n::FreePages(m_Data);
      break;
    case e_BlockPool:
      GetPool().Free(m_Data);
      break;
    case e_BlockMalloc:
      // Memory attached with takeOwnership also ends here, so it must have come from malloc.
      free(m_Data);
      break;
    case e_BlockExternal:
    case e_BlockNone:
      break;
  }
  SetBlock(nullptr, 0, e_BlockNone);
  m_Size = 0;
}

bool IOBuffer::Reserve(uint64_t bytes) {
  if (m_Capacity >= bytes) return true;
  if (AnyFlagsSet(IOBUFFERFLAG_FixedSize)) return false;
  // A full block of 262144 bytes that needs one more rounds to 327680, but the growth by half
  // below raises that to 393216.
  uint64_t rounded = RoundUpToStep(bytes);
  if (rounded > k_MaxCapacity) {
    vkAssertMsg(false, "bytes <= SIZE_MAX");
    return false;
  }
  // Geometric growth keeps chunked appends linear overall.
  if (m_Capacity) rounded = std::max(rounded, std::min(RoundUpToStep(m_Capacity + m_Capacity / 2), k_MaxCapacity));
  // The cap checked above keeps this cast exact; a rounded size of 4 GiB would turn into 0.
  const uint32_t size = static_cast<uint32_t>(rounded);
  // A heap block grows where it is: large blocks are remapped, not copied, so a
  // growing output never needs its old and new block at once.
  if (m_eKind == e_BlockMalloc && !m_Alignment && !AnyFlagsSet(IOBUFFERFLAG_PageAllocated)) {
    // On failure realloc leaves the old block valid, so m_Data is replaced only after the test.
    // Kind and flags stay right without SetBlock.
    uint8_t* grown = static_cast<uint8_t*>(realloc(m_Data, size));
    if (!grown) return false;
    m_Data = grown;
    m_Capacity = rounded;
    return true;
  }
  uint8_t* block = nullptr;
  BlockKind_e kind;
  if (m_Alignment) {
    block = static_cast<uint8_t*>(MemoryManager_n::AllocateAligned(size, m_Alignment, MemoryManager_n::k_nAllocNoFail));
    kind = e_BlockAligned;
  } else if (AnyFlagsSet(IOBUFFERFLAG_PageAllocated)) {
    block = static_cast<uint8_t*>(MemoryManager_n::AllocatePages(size, MemoryManager_n::k_nAllocNoFail));
    kind = e_BlockPages;
  } else if (size == k_nGrowStep) {
    // Pool elements are exactly one step long, so a request for 100 or 65536 bytes lands here and
    // one for 65537 goes to malloc.
    block = static_cast<uint8_t*>(GetPool().Allocate(size, GetSystemPoolBlocksPerBucket(e_SystemPool_IOBuffer)));
    kind = e_BlockPool;
  } else {
    block = static_cast<uint8_t*>(malloc(size));
    kind = e_BlockMalloc;
  }
  if (!block) return false;
  // The old contents must be copied before ReleaseMemory gives the old block back.
  const uint64_t keep = std::min(m_Size, m_Capacity);
  if (keep) memcpy(block, m_Data, keep);
  // ReleaseMemory zeroes m_Size, so it is carried across. An external block is not freed there;
  // from here on the buffer owns a copy instead of viewing foreign memory.
  const uint64_t size0 = m_Size;
  ReleaseMemory();
  SetBlock(block, rounded, kind);
  m_Size = size0;
  return true;
}

uint8_t* IOBuffer::PrepareWrite(uint64_t width) {
  // The first test stops the sum from wrapping to a small number that Reserve would accept. With
  // size 10 and position 16, bytes 10 to 15 are then zeroed.
  if (m_Position > UINT64_MAX - width || !Reserve(m_Position + width)) return nullptr;
  // Bytes skipped by a seek past the end read as zero, never as stale memory.
  if (m_Position > m_Size) memset(m_Data + m_Size, 0, m_Position - m_Size);
  return m_Data + m_Position;
}

// Overwriting inside the contents leaves the size alone: size 100, position 10 and width 4 give
// position 14 and size 100.
void IOBuffer::FinishWrite(uint64_t width) {
  m_Position += width;
  if (m_Size < m_Position) m_Size = m_Position;
}

uint64_t IOBuffer::ReadToStream(IOBase& dest, uint64_t count) {
  if (count == 0) return 0;
  vkAssertMsg(m_Position + count < uint64_t(SIZE_MAX), "m_Position + byteCount < uint64( SIZE_MAX )");
  if (m_Position >= m_Size) return 0;
  count = std::min(count, m_Size - m_Position);
  uint64_t moved = 0;
  while (moved < count) {
    const uint32_t chunk = static_cast<uint32_t>(std::min(count - moved, k_MaxChunk));
    const uint32_t put = dest.Write(m_Data + m_Position + moved, chunk);
    moved += put;
    if (put < chunk) break;
  }
  // Only what dest accepted is passed over, so a later call resumes at the first byte not taken.
  m_Position += moved;
  return moved;
}

uint32_t IOBuffer::Read(void* dest, uint32_t count) {
  // Testing the position first keeps the subtraction below from wrapping when a seek went past the
  // end.
  if (m_Position >= m_Size || !dest || count == 0) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, m_Size - m_Position));
  memcpy(dest, m_Data + m_Position, n);
  m_Position += n;
  return n;
}

uint64_t IOBuffer::WriteFromStream(IOBase& source, uint64_t count) {
  if (count == 0) return 0;
  // The whole count is reserved before the source is touched, so a lack of memory consumes no
  // source bytes. The pointer is kept through the loop, so the source must not make this buffer
  // reserve again.
  uint8_t* at = PrepareWrite(count);
  if (!at) return 0;
  uint64_t got = 0;
  while (got < count) {
    const uint32_t chunk = static_cast<uint32_t>(std::min(count - got, k_MaxChunk));
    const uint32_t n = source.Read(at + got, chunk);
    got += n;
    if (n < chunk) break;
  }
  // Only bytes that arrived count. Even with none, a position past the old size becomes the new
  // size, over the zeroed gap.
  FinishWrite(got);
  return got;
}

uint32_t IOBuffer::Write(const void* source, uint32_t count) {
  if (!source || count == 0) return 0;
  // This may move the block, so the source must not point into this buffer.
  uint8_t* at = PrepareWrite(count);
  if (!at) return 0;
  memcpy(at, source, count);
  FinishWrite(count);
  return count;
}

bool IOBuffer::SetSize(uint64_t size) {
  if (size >= m_Capacity && !Reserve(size)) return false;
  // Shrinking keeps the block. The position may now lie past the size; reads then give nothing and
  // the next write zeroes the gap.
  m_Size = size;
  return true;
}

bool IOBuffer::Seek(int64_t offset, int origin) {
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = static_cast<int64_t>(m_Position);
      break;
    case 2:
      base = static_cast<int64_t>(m_Size);
      break;
    default:
      // An unknown origin leaves the position where it is and still reports success.
      return true;
  }
  int64_t target;
  // Position 10 moved by INT64_MAX from origin 1 stops at INT64_MAX; moved by -20 it gives -10,
  // which becomes 0 below.
  if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? 0 : INT64_MAX;
  m_Position = target < 0 ? 0 : static_cast<uint64_t>(target);
  return true;
}

bool IOBuffer::AppendStream(IOBase& source, bool fromStart) {
  // Room for the whole source is reserved at once, so a lack of memory shows before the base class
  // starts copying.
  if (!Reserve(m_Size + source.GetSize())) return false;
  return IOBase::AppendStream(source, fromStart);
}

// All or nothing: with 3 bytes left a 4-byte read takes none of them and the position stays. The
// memcpy allows a position that is not aligned for T.
template <class T>
T IOBuffer::ReadTyped() {
  if (m_Position >= m_Size || m_Size - m_Position < sizeof(T)) {
    SetFailed(true);
    return T(0);
  }
  T value;
  memcpy(&value, m_Data + m_Position, sizeof(T));
  m_Position += sizeof(T);
  return AllFlagsSet(IOBASEFLAG_SwapBytes) ? ByteSwap(value) : value;
}

template <class T>
bool IOBuffer::WriteTyped(T value) {
  uint8_t* at = PrepareWrite(sizeof(T));
  if (!at) {
    SetFailed(true);
    return false;
  }
  // Swapping here mirrors ReadTyped, so a value written and read back under the same flag comes
  // out unchanged.
  if (AllFlagsSet(IOBASEFLAG_SwapBytes)) value = ByteSwap(value);
  memcpy(at, &value, sizeof(T));
  FinishWrite(sizeof(T));
  return true;
}

uint8_t IOBuffer::ReadUint8() {
  if (m_Position >= m_Size) return 0;
  return m_Data[m_Position++];
}
uint16_t IOBuffer::ReadUint16() { return ReadTyped<uint16_t>(); }
uint32_t IOBuffer::ReadUint32() { return ReadTyped<uint32_t>(); }
uint64_t IOBuffer::ReadUint64() { return ReadTyped<uint64_t>(); }
float IOBuffer::ReadFloat() { return ReadTyped<float>(); }
double IOBuffer::ReadDouble() { return ReadTyped<double>(); }
bool IOBuffer::WriteUint8(uint8_t value) { return WriteTyped(value); }
bool IOBuffer::WriteUint16(uint16_t value) { return WriteTyped(value); }
bool IOBuffer::WriteUint32(uint32_t value) { return WriteTyped(value); }
bool IOBuffer::WriteUint64(uint64_t value) { return WriteTyped(value); }
bool IOBuffer::WriteFloat(float value) { return WriteTyped(value); }
bool IOBuffer::WriteDouble(double value) { return WriteTyped(value); }

// IOFile::ReadToStream arrives here when its target is a buffer, and the file is then read
// straight into the block.
uint64_t IOBuffer::CopyFrom(IOBase& source, uint64_t count) { return WriteFromStream(source, count); }

uint64_t IOBuffer::CopyTo(IOBase& dest, uint64_t count) { return ReadToStream(dest, count); }

void IOBuffer::Skip(uint32_t count) {
  // Position 8 of 10 skipped by 5 stops at 10, while a position already past the size is not
  // pulled back.
  if (m_Position < m_Size) m_Position = std::min(m_Position + count, m_Size);
}

uint32_t IOBuffer::Extend(uint32_t count) {
  if (count == 0) return 0;
  if (m_Position > UINT64_MAX - count || !Reserve(m_Position + count)) return count;
  FinishWrite(count);
  return count;
}

void IOBuffer::Reset(bool free) {
  if (free) {
    ReleaseMemory();
    // FixedSize has to go with the block, or the empty buffer could never reserve one again.
    ClearFlags(IOBUFFERFLAG_FixedSize | k_OwnershipFlags);
  }
  ClearFlags(IOBASEFLAG_Failed);
  m_Position = 0;
  m_Size = 0;
}

void IOBuffer::SetAlignment(uint32_t alignment) {
  vkAssertMsg(AnyFlagsSet(IOBUFFERFLAG_Malloc | IOBUFFERFLAG_PoolAllocated) || alignment > 0,
              "AnyFlagsSet( IOBUFFERFLAG_Malloc | IOBUFFERFLAG_PoolAllocated ) || ( alignment > 0 )");
  // The present block keeps its kind and is freed accordingly. With an alignment set, the next
  // growth bypasses realloc and moves the contents to an aligned block.
  if (alignment != m_Alignment) {
    m_Alignment = alignment;
    SetFlags(IOBUFFERFLAG_Aligned);
  }
}

bool IOBuffer::AttachMemory(void* memory, uint64_t size, bool takeOwnership) {
  // The old block is gone even when the arguments are then refused.
  Reset(true);
  if (!memory || size == 0) return false;
  SetBlock(static_cast<uint8_t*>(memory), size, takeOwnership ? e_BlockMalloc : e_BlockExternal);
  m_Size = size;
  m_Alignment = 0;
  return true;
}

bool IOBuffer::TakeMemory(IOBuffer& other, bool move) {
  if (!other.m_Data || other.m_Capacity == 0) return false;
  if (&other == this) {
    // Releasing first would free the very block to be taken, so taking from itself only rewinds.
    m_Position = 0;
    return true;
  }
  ReleaseMemory();
  if (move) {
    // The kind travels with the block, so it is later freed by the allocator that made it.
    SetBlock(other.m_Data, other.m_Capacity, other.m_eKind);
    m_Size = other.m_Size;
    m_Alignment = other.m_Alignment;
    other.SetBlock(nullptr, 0, e_BlockNone);
    other.m_Size = 0;
    other.m_Position = 0;
  } else {
    // The other buffer still owns the block, so it must outlive this view and not move or release
    // the block. If this buffer grows, it copies the bytes and the view ends.
    SetBlock(other.m_Data, other.m_Capacity, e_BlockExternal);
    m_Size = other.m_Size;
  }
  m_Position = 0;
  return true;
}

void* IOBuffer::DetachMemory(uint64_t* pSize, uint64_t* pCapacity, uint32_t* pOwnership, uint32_t* pAlignment) {
  void* block = m_Data;
  // Read before SetBlock clears these bits.
  uint32_t ownership = m_Flags & k_OwnershipFlags;
  // Goes by the kind, because the PageAllocated flag only says how new blocks are to be made, not
  // how this one was.
  if (m_eKind == e_BlockPages) ownership |= IOBUFFERFLAG_PageAllocated;
  if (pSize) *pSize = m_Size;
  if (pCapacity) *pCapacity = m_Capacity;
  if (pOwnership) *pOwnership = ownership;
  if (pAlignment) *pAlignment = m_eKind == e_BlockAligned ? m_Alignment : 0;
  SetBlock(nullptr, 0, e_BlockNone);
  m_Size = 0;
  m_Position = 0;
  return block;
}

bool IOBuffer::LoadFromFile(const char* name, uint32_t flags) {
  IOFile file;
  if (!file.Open(name, IOFILEFLAG_Read | (flags & IOFILEFLAG_Absolute))) return false;
  const uint64_t size = file.GetSize();
  // GetSize also gives 0 on an error; the failed bit tells that from an empty file, which loads
  // successfully with size 0.
  if (file.HasFailed() || !Reserve(size)) return false;
  uint64_t got = 0;
  while (got < size) {
    const uint32_t chunk = static_cast<uint32_t>(std::min(size - got, k_MaxChunk));
    const uint32_t n = file.Read(m_Data + got, chunk);
    got += n;
    if (n < chunk) break;
  }
  if (got < size) return false;
  m_Size = size;
  m_Position = 0;
  return true;
}

bool IOBuffer::SaveToFile(const char* name, uint32_t flags) {
  vkAssertMsg(m_Size < 0x00000000FFFFFFFFull, "size < 0x00000000FFFFFFFF");
  IOFile file;
  if (!file.Open(name, IOFILEFLAG_Write | IOFILEFLAG_Truncate | (flags & IOFILEFLAG_Absolute))) return false;
  bool ok = true;
  for (uint64_t put = 0; put < m_Size && ok;) {
    const uint32_t chunk = static_cast<uint32_t>(std::min(m_Size - put, k_MaxChunk));
    ok = file.Write(m_Data + put, chunk) == chunk;
    // Advancing by the full chunk is harmless after a short write, since ok ends the loop.
    put += chunk;
  }
  // A short write or a failed close loses data: both fail the save.
  const bool closed = file.Close();
  return ok && closed;
}

void IOBuffer::ZeroFill() {
  if (m_Data && m_Size) memset(m_Data, 0, std::min(m_Size, m_Capacity));
}

void IOBuffer::RemoveFront(uint64_t count) {
  if (count >= m_Size) {
    m_Size = 0;
  } else {
    // The ranges may overlap, hence memmove. Size 100, position 30 and count 12 move 88 bytes and
    // leave position 18.
    memmove(m_Data, m_Data + count, m_Size - count);
    m_Size -= count;
  }
  m_Position = m_Position > count ? m_Position - count : 0;
}

bool IOBuffer::StripHeader(uint32_t a, uint32_t b) {
  if (m_Size <= 11) return false;
  uint32_t first, second;
  // The words are compared in the machine's byte order, whatever the SwapBytes flag says. The
  // third word is dropped unchecked.
  memcpy(&first, m_Data, 4);
  memcpy(&second, m_Data + 4, 4);
  if (first != a || second != b) return false;
  RemoveFront(12);
  return true;
}

bool IOBuffer::ProtectReadOnly() {
  // The cast is exact because page blocks are made by Reserve, which caps the capacity. Until
  // ProtectReadWrite succeeds, nothing may write into the block.
  return m_eKind == e_BlockPages && MemoryManager_n::ProtectPagesReadOnly(m_Data, static_cast<uint32_t>(m_Capacity));
}

bool IOBuffer::ProtectReadWrite() {
  return m_eKind == e_BlockPages && MemoryManager_n::ProtectPagesReadWrite(m_Data, static_cast<uint32_t>(m_Capacity));
}
