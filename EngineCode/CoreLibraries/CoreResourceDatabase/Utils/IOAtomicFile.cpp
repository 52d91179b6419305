/*
 * Groups small in-place overwrites so that they reach the file as one unit. Open settles any
 * leftover footer through RecoverFile, opens the base file and, for writing, lets BeginJournal
 * prepare an empty block. WriteRecordAt then appends to that block while updating the running
 * digest and chunk count that Commit later puts into the footer. Close must release the object's
 * own handle before Commit, which works through a separate exclusive one. Commit and RecoverFile
 * parse blocks with the same cursor, and both depend on the same block size and chunk order.
 */
#include "CoreResourceDatabase/Utils/IOAtomicFile.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreUtils/ByteOrder.h"

namespace {
// Header fields of a footer or journal block.
constexpr uint32_t k_nMagicOffset = 0;
// The header fields adjoin without gaps: 4 bytes of magic, digests at 4..19 and 20..35, the chunk
// count at 36..39 and the padding at 40..47, which gives the 48 bytes of k_nFooterHeaderSize.
// Moving one makes footers already on disk unreadable.
constexpr uint32_t k_nFooterDigestOffset = 4;
constexpr uint32_t k_nDataDigestOffset = 20;
constexpr uint32_t k_nChunkCountOffset = 36;
constexpr uint32_t k_nPaddingOffset = 40;

// Sector sizes outside this range are not believed.
constexpr uint64_t k_nMaxBlockSize = 65536;

// Handle of the commit and of a recovery that writes: nobody else may have the
// file open while a footer is on disk, and each write reaches the disk before
// the next one starts.
constexpr uint32_t k_nExclusiveFlags = IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_RandomAccess |
                                       IOFILEFLAG_WriteThrough | IOFILEFLAG_Exclusive | IOFILEFLAG_Absolute;

// The hook and the test settings below are shared by every IOAtomicFile in the process, not kept
// per object.
IOAtomicFile::CommitHook_t s_pCommitHook = nullptr;
void* s_pCommitHookUser = nullptr;
std::atomic<uint32_t> s_nBlockSizeForTests{0};
std::atomic<uint32_t> s_nSecureCloseFaults{0};

using ByteOrder_n::ReadLE32;
using ByteOrder_n::ReadLE64;
using ByteOrder_n::WriteLE32;
using ByteOrder_n::WriteLE64;

// MD5 of a block taken with its footer digest as zero.
MD5Digest_t BlockDigest(const uint8_t* block, uint64_t size) {
  // The digest field lies inside the block it covers, so it has to be hashed as zero both when
  // writing and when checking. Only the header is copied for that; the block stays untouched and
  // its remainder is hashed in place.
  uint8_t header[IOAtomicFile::k_nFooterHeaderSize];
  memcpy(header, block, sizeof header);
  memset(header + k_nFooterDigestOffset, 0, MD5Digest_t::k_Size);
  MD5Context_t context(header, sizeof header);
  context.Update(block + sizeof header, size_t(size - sizeof header));
  return context.GetDigest();
}

// Walks the chunks of a journal or footer block. Every step is checked against
// the block's size: a chunk never reaches beyond the block.
class ChunkCursor_c {
 public:
  // The chunk count is read once, here, so it must be in the block before a cursor is built. Next
  // also returns false for a chunk that does not fit, so a caller has to ask IsBroken after its
  // loop to tell damage from the normal end.
  ChunkCursor_c(const uint8_t* block, uint64_t size)
      : m_pBlock(block), m_nSize(size), m_nLeft(ReadLE32(block + k_nChunkCountOffset)) {}
  // The next chunk; false at the end or when the next chunk does not fit.
  bool Next(uint64_t& position, uint64_t& count, const uint8_t*& bytes) {
    if (m_nLeft == 0) return false;
    if (!vkCheckAt(m_nAt + IOAtomicFile::k_nChunkHeadSize <= m_nSize, "m_Buffer.GetPos() < m_Buffer.GetSize()",
                   __FILE__, __LINE__)) {
      m_bBroken = true;
      return false;
    }
    position = ReadLE64(m_pBlock + m_nAt);
    count = ReadLE64(m_pBlock + m_nAt + 8);
    const uint64_t start = m_nAt + IOAtomicFile::k_nChunkHeadSize;
    // The count comes from the block and may be any 64-bit value, so it is compared with the room
    // left instead of being added to start, where the sum could wrap. The check above guarantees
    // that start is not beyond m_nSize. With a block of 512 and a head at 480, start is 496 and at
    // most 16 bytes fit.
    if (!vkCheckAt(count <= m_nSize - start, "readSuccess", __FILE__, __LINE__)) {
      m_bBroken = true;
      return false;
    }
    bytes = m_pBlock + start;
    m_nAt = start + count;
    --m_nLeft;
    return true;
  }
  // A chunk did not fit the block.
  bool IsBroken() const { return m_bBroken; }

 private:
  const uint8_t* m_pBlock;
  uint64_t m_nSize;
  uint32_t m_nLeft;
  uint64_t m_nAt = IOAtomicFile::k_nFooterHeaderSize;
  bool m_bBroken = false;
};
}  // namespace

void IOAtomicFile::SetCommitHook(CommitHook_t hook, void* user) {
  s_pCommitHook = hook;
  s_pCommitHookUser = user;
}

void IOAtomicFile::SetBlockSizeForTests(uint32_t bytes) { s_nBlockSizeForTests = bytes; }

void IOAtomicFile::SetSecureCloseFaultsForTests(uint32_t count) { s_nSecureCloseFaults = count; }

IOAtomicFile::~IOAtomicFile() { Close(); }

uint64_t IOAtomicFile::GetFileSystemBlockSize() {
  // Zero means not queried yet. Open and Close reset the cache, so the size is asked for again for
  // the next file and also for the commit that follows a close.
  if (m_nBlockSize != 0) return m_nBlockSize;
  vkAssertMsg(!m_FileName.empty(), "!m_FileName.empty()");
  // The test override passes through the same range check as a queried size: 4096 is kept, while
  // 100 or 131072 becomes 512.
  uint64_t size = s_nBlockSizeForTests;
  if (size == 0 && !m_FileName.empty())
    size = IOFile::GetBytesPerSector((m_bSecure ? m_FileName + ".tmp" : m_FileName).c_str());
  // A failed query answers 0; the journal needs a real block.
  if (size < k_nDefaultBlockSize || size > k_nMaxBlockSize) size = k_nDefaultBlockSize;
  m_nBlockSize = size;
  return size;
}

bool IOAtomicFile::Open(const char* name, uint32_t flags, bool& corrupt, int* pError) {
  corrupt = false;
  if (!vkCheckAt(!((flags & IOFILEFLAG_Secure) && (flags & IOFILEFLAG_AtomicUpdate)),
                 "!(AllBitsSet( flags, IOFILEFLAG_Secure ) && AllBitsSet( flags, IOFILEFLAG_AtomicUpdate ))", __FILE__,
                 __LINE__))
    return false;
  if (!vkCheckAt(name != nullptr, "fileName != NULL", __FILE__, __LINE__)) return false;
  // A journal still pending from the previous file is committed here, so this has to come before
  // the names and mode flags are replaced.
  Close();
  // RecoverFile needs the block size, which is derived from m_FileName and m_bSecure, so these are
  // set and the cached size is cleared before it runs.
  m_FileName = name;
  m_nBlockSize = 0;
  m_bSecure = (flags & IOFILEFLAG_Secure) && (flags & IOFILEFLAG_Write);
  m_bAtomic = false;
  // Recovery runs before the base class opens the file, because it may need an exclusive handle
  // and may shorten the file.
  if (!RecoverFile(name, flags, corrupt) || corrupt) return false;
  if (!IOFile::Open(name, flags, pError)) return false;
  m_ResolvedName = GetFileName();
  m_bOpened = true;
  m_bFooterClosed = false;
  m_bAtomic = (flags & IOFILEFLAG_AtomicUpdate) && (flags & IOFILEFLAG_Write);
  if ((flags & IOFILEFLAG_Write) && !BeginJournal()) {
    // With atomic mode switched off first, a later Close does not try to commit a journal that was
    // never set up.
    m_bAtomic = false;
    ClearFlags(IOFILEFLAG_AtomicUpdate);
    IOFile::Close();
    m_bOpened = false;
    m_bFooterClosed = true;
    return false;
  }
  return true;
}

bool IOAtomicFile::BeginJournal() {
  const uint64_t size = GetFileSystemBlockSize();
  if (!m_Journal.SetSize(size)) return false;
  // The zeros matter beyond the header: whatever the chunks do not fill must be zero. Seeking past
  // the header makes the first record land at offset 48, where ChunkCursor_c starts.
  m_Journal.ZeroFill();
  const bool footerWritten = m_Journal.Seek(k_nFooterHeaderSize, 0) && m_Journal.GetPos() == k_nFooterHeaderSize;
  vkAssertMsg(footerWritten, "footerWritten");
  m_JournalDigest = MD5Context_t();
  m_nChunkCount = 0;
  m_bFooterClosed = false;
  return footerWritten;
}

void IOAtomicFile::AbandonJournal() {
  // Close returns true without calling Commit once m_bFooterClosed is set, so the collected bytes
  // never reach the file.
  m_nChunkCount = 0;
  m_bFooterClosed = true;
}

bool IOAtomicFile::WriteRecordAt(const void* record, uint32_t size, uint64_t position) {
  // Outside atomic mode the record goes straight to the file, and only a complete write counts as
  // success.
  if (!m_bAtomic) return IOFile::WriteAt(record, position, size) == size;
  vkAssertMsg(false == m_bFooterClosed, "false == m_FooterClosed");
  const uint64_t blockSize = GetFileSystemBlockSize();
  const uint64_t at = m_Journal.GetPos();
  // The sum has to stay strictly below the block size. With 512-byte blocks, 4-byte records take
  // 20 bytes each: 23 of them end at 48 + 460 = 508, and the next would need 528 and is refused. A
  // refused record leaves the journal as it was.
  if (at + k_nChunkHeadSize + size >= blockSize) return false;
  // Only bytes the file already has can be overwritten.
  if (position > IOFile::GetSize() || size > IOFile::GetSize() - position) return false;
  uint8_t head[k_nChunkHeadSize];
  WriteLE64(head, position);
  WriteLE64(head + 8, size);
  if (m_Journal.Write(head, sizeof head) != sizeof head) return false;
  if (m_Journal.Write(record, size) != size) return false;
  // Only the record's bytes enter the digest, not its head. RecoverFile hashes the bytes it reads
  // back in the same chunk order, so both sides have to change together.
  m_JournalDigest.Update(record, size);
  ++m_nChunkCount;
  return true;
}

uint32_t IOAtomicFile::Read(void* dest, uint32_t count) { return IOFile::Read(dest, count); }

uint32_t IOAtomicFile::Write(const void* source, uint32_t count) {
  // A direct write would change the file at once, outside the journal, and could not be undone by
  // a footer.
  if (m_bAtomic) {
    vkAssertMsg(false, "!AllFlagsSet( IOFILEFLAG_AtomicUpdate )");
    return 0;
  }
  return IOFile::Write(source, count);
}

uint64_t IOAtomicFile::GetSize() {
  // Code in this class that needs the real size in atomic mode has to call IOFile::GetSize
  // explicitly, as WriteRecordAt does; this override would mark the file as failed.
  if (m_bAtomic) {
    vkAssertMsg(false, "!AllFlagsSet( IOFILEFLAG_AtomicUpdate )");
    SetFailed(true);
    return 0;
  }
  return IOFile::GetSize();
}

bool IOAtomicFile::SetSize(uint64_t size) {
  if (m_bAtomic) {
    vkAssertMsg(false, "!AllFlagsSet( IOFILEFLAG_AtomicUpdate )");
    SetFailed(true);
    return false;
  }
  return IOFile::SetSize(size);
}

bool IOAtomicFile::Close() {
  m_bOpened = false;
  m_nBlockSize = 0;
  // A simulated fault marks the file as failed before the base class closes it, and uses up one
  // count.
  if (IsOpen() && m_bSecure && s_nSecureCloseFaults.load() != 0) {
    s_nSecureCloseFaults.fetch_sub(1);
    SetFailed(true);
  }
  // The object's own handle must be gone before Commit, which opens the same file exclusively.
  const bool closed = IOFile::Close();
  if (!m_bAtomic) return closed;
  // The atomic handle itself never writes: only the commit decides.
  return m_bFooterClosed || Commit();
}

IOAtomicFile::CommitAction_e IOAtomicFile::AtCommitPoint(CommitPoint_e point, uint32_t chunk) {
  return s_pCommitHook ? s_pCommitHook(point, chunk, s_pCommitHookUser) : e_CommitAction_GoOn;
}

bool IOAtomicFile::Commit() {
  const uint64_t blockSize = GetFileSystemBlockSize();
  IOFile file;
  // Any failure before the cut ends the journal: the file is unchanged or
  // carries a footer that the next open resolves.
  auto fail = [&] {
    m_bFooterClosed = true;
    file.Close();
    return false;
  };
  if (!file.Open(m_ResolvedName.c_str(), k_nExclusiveFlags)) return fail();
  if (AtCommitPoint(e_CommitPoint_Reopened) != e_CommitAction_GoOn) return fail();

  // The footer: the journal's layout with the bytes now in the file.
  vkAssertMsg(m_Journal.GetSize() == blockSize, "sourceData.GetSize() == GetFileSystemBlockSize()");
  // Close cleared the cached block size, so it was queried afresh above. If it no longer matches
  // the journal, the commit ends before anything is written.
  if (m_Journal.GetSize() != blockSize) return fail();
  uint8_t* journal = m_Journal.GetData();
  // The count is kept only in m_nChunkCount while records are collected, so it is stored now,
  // before the cursor below reads it.
  WriteLE32(journal + k_nChunkCountOffset, m_nChunkCount);
  std::vector<uint8_t> footer(blockSize, 0);
  const uint64_t fileSize = file.GetSize();
  {
    ChunkCursor_c cursor(journal, blockSize);
    // This offset advances exactly as the cursor does, by 16 plus the chunk's bytes. The footer is
    // as large as the journal, so the cursor's bounds checks cover the writes into it too.
    uint64_t at = k_nFooterHeaderSize;
    uint64_t position, count;
    const uint8_t* bytes;
    while (cursor.Next(position, count, bytes)) {
      vkAssertMsg(count <= blockSize, "chunk->m_ByteCount <= GetFileSystemBlockSize()");
      const bool inside = position <= fileSize && count <= fileSize - position;
      vkAssertMsg(inside, "chunk->m_Position + chunk->m_ByteCount <= file.GetSize()");
      if (!inside) return fail();
      WriteLE64(&footer[at], position);
      WriteLE64(&footer[at + 8], count);
      at += k_nChunkHeadSize;
      if (file.ReadAt(&footer[at], position, uint32_t(count)) != count) return fail();
      at += count;
    }
    if (cursor.IsBroken()) return fail();
  }

  // For a file of 1300 bytes and blocks of 512, the remainder is 276, the padding 236 and the new
  // size 2048. The footer then starts at 1536, a block boundary, where ReadFooterFromFile looks
  // for it.
  const uint64_t remainder = fileSize % blockSize;
  const uint64_t padding = remainder == 0 ? 0 : blockSize - remainder;
  const uint64_t newSize = fileSize + padding + blockSize;
  vkAssertMsg(newSize % blockSize == 0, "newSize % GetFileSystemBlockSize() == 0");
  WriteLE32(&footer[k_nMagicOffset], k_nFooterMagic);
  const MD5Digest_t dataDigest = m_JournalDigest.GetDigest();
  memcpy(&footer[k_nDataDigestOffset], dataDigest.m_Digest, MD5Digest_t::k_Size);
  WriteLE32(&footer[k_nChunkCountOffset], m_nChunkCount);
  WriteLE64(&footer[k_nPaddingOffset], padding);
  // Computed last, because it covers all the other header fields and the saved chunks.
  const MD5Digest_t footerDigest = BlockDigest(footer.data(), blockSize);
  memcpy(&footer[k_nFooterDigestOffset], footerDigest.m_Digest, MD5Digest_t::k_Size);

  // Padding and footer go out in one write, so that no stop leaves padding
  // without its footer. Write-through: the footer is on disk before any chunk.
  std::vector<uint8_t> tail(padding, 0);
  tail.insert(tail.end(), footer.begin(), footer.end());
  const uint32_t written = file.WriteAt(tail.data(), fileSize, uint32_t(tail.size()));
  vkAssertMsg(written == tail.size() || written == 0, "bytesWritten == 0");
  if (written != tail.size()) return fail();
  vkAssertMsg(file.GetSize() % blockSize == 0, "file.GetSize() % GetFileSystemBlockSize() == 0");
  if (AtCommitPoint(e_CommitPoint_FooterAppended) != e_CommitAction_GoOn) return fail();

  {
    ChunkCursor_c cursor(journal, blockSize);
    uint64_t position, count;
    const uint8_t* bytes;
    for (uint32_t chunk = 0; cursor.Next(position, count, bytes); ++chunk) {
      // From the first of these writes until the last, the file holds a mix of old and new bytes,
      // and the footer's saved bytes are the way back.
      if (file.WriteAt(bytes, position, uint32_t(count)) != count) return fail();
      if (AtCommitPoint(e_CommitPoint_ChunkWritten, chunk) != e_CommitAction_GoOn) return fail();
    }
  }

  // A failed close or reopen keeps the journal: the next Close commits again
  // over the footer still on disk (see the header).
  if (!file.Close()) return false;
  const CommitAction_e closed = AtCommitPoint(e_CommitPoint_Closed);
  if (closed == e_CommitAction_Stop) return fail();
  if (closed == e_CommitAction_FailReopen || !file.Open(m_ResolvedName.c_str(), k_nExclusiveFlags)) return false;

  // All new bytes are in place, so the journal counts as finished even if the cut fails. A footer
  // that stays behind is then recognised as up to date by the next Open and removed there.
  m_bFooterClosed = true;
  const bool cut = TruncateFooter(file, padding, true);
  if (AtCommitPoint(e_CommitPoint_FooterCut) != e_CommitAction_GoOn) return fail();
  return file.Close() && cut;
}

bool IOAtomicFile::TruncateFooter(IOFile& file, uint64_t padding, bool rereadFooter) {
  const uint64_t blockSize = GetFileSystemBlockSize();
  // The reread only confirms that a footer is there. RecoverFile skips it because it has just
  // validated the footer itself.
  if (rereadFooter) {
    IOBuffer footer;
    bool valid = false, invalid = false;
    if (!ReadFooterFromFile(file, footer, valid, invalid)) return false;
    vkAssertMsg(valid, "hasValidFooter");
  }
  const uint64_t size = file.GetSize();
  // Keeps the unsigned subtraction below from wrapping. In the example of 2048 bytes with 236 of
  // padding, the cut falls at 2048 - 512 - 236 = 1300, the original size.
  if (size < blockSize + padding) return false;
  const uint64_t cut = size - blockSize - padding;
  vkAssertMsg((cut + padding) % blockSize == 0, "(file.GetPos() + padSize) % GetFileSystemBlockSize() == 0");
  return file.SetSize(cut);
}

bool IOAtomicFile::ReadFooterFromFile(IOFile& file, IOBuffer& footer, bool& valid, bool& invalid) {
  vkAssertMsg(footer.GetPos() == 0, "footer.GetPos() == 0");
  valid = invalid = false;
  const uint64_t blockSize = GetFileSystemBlockSize();
  const uint64_t size = file.GetSize();
  // A non-empty file padded to a block boundary and followed by a footer has at least two blocks.
  // Returning true with both flags false means that there is no footer, while false is kept for
  // failed reads and allocations.
  if (size < 2 * blockSize) return true;
  const uint64_t at = size - blockSize;
  if (at % blockSize != 0) return true;
  if (!footer.SetSize(blockSize)) return false;
  if (file.ReadAt(footer.GetData(), at, uint32_t(blockSize)) != blockSize) return false;
  const uint8_t* block = footer.GetData();
  if (ReadLE32(block + k_nMagicOffset) != k_nFooterMagic) return true;
  const MD5Digest_t digest = BlockDigest(block, blockSize);
  // The magic alone could be ordinary data or a partly written footer; the digest decides. As
  // chunks are written only after the complete footer, a footer cut short means that no chunk was
  // overwritten yet.
  if (memcmp(digest.m_Digest, block + k_nFooterDigestOffset, MD5Digest_t::k_Size) == 0) {
    valid = true;
  } else {
    invalid = true;
    vkAssertMsg(false, "IOAtomicFile::ReadFooterFromFile, found invalid footer, ignoring it");
  }
  return true;
}

bool IOAtomicFile::RecoverFile(const char* name, uint32_t flags, bool& corrupt) {
  corrupt = false;
  char resolved[k_OpenPathSize];
  if (!ResolvePath(resolved, sizeof resolved, name, flags & IOFILEFLAG_Absolute)) return true;  // no file yet

  // Looked for through a shared read-only handle: a file without a footer (the
  // usual case) opens even when it is read-only or read by others.
  IOFile file;
  if (!file.Open(resolved, IOFILEFLAG_Read | IOFILEFLAG_RandomAccess | IOFILEFLAG_Absolute)) return false;
  IOBuffer footer;
  bool valid = false, invalid = false;
  if (!ReadFooterFromFile(file, footer, valid, invalid)) return false;
  if (!valid) return true;
  file.Close();
  // Repairing needs write access and sole use of the file. The footer is read again because
  // another process may have changed or resolved it between the two handles.
  if (!file.Open(resolved, k_nExclusiveFlags)) return false;
  footer.Reset(false);
  if (!ReadFooterFromFile(file, footer, valid, invalid)) return false;
  if (!valid) return true;

  const uint64_t blockSize = GetFileSystemBlockSize();
  const uint8_t* block = footer.GetData();
  const uint64_t fileSize = file.GetSize();
  const uint64_t padding = ReadLE64(block + k_nPaddingOffset);
  // The file's own bytes end where the padding starts.
  if (padding >= blockSize || fileSize < blockSize + padding) {
    corrupt = true;
    return false;
  }
  // Chunks must lie within the file's own bytes, so the padding and the footer can never be taken
  // as their targets.
  const uint64_t ownSize = fileSize - blockSize - padding;

  // One block is enough for any chunk, since the cursor only yields chunks that fit inside the
  // footer block.
  std::vector<uint8_t> scratch(blockSize);
  vkAssertMsg(!scratch.empty(), "m_Memory != 0");
  MD5Context_t digest;
  bool matchesOld = true;
  {
    ChunkCursor_c cursor(block, blockSize);
    uint64_t position, count;
    const uint8_t* saved;
    while (cursor.Next(position, count, saved)) {
      const bool inside = position <= ownSize && count <= ownSize - position;
      vkAssertMsg(inside, "chunk->m_Position + chunk->m_ByteCount < fileSize");
      if (!inside || file.ReadAt(scratch.data(), position, uint32_t(count)) != count) {
        corrupt = true;
        return false;
      }
      digest.Update(scratch.data(), size_t(count));
      if (memcmp(scratch.data(), saved, size_t(count)) != 0) matchesOld = false;
    }
    if (cursor.IsBroken()) {
      corrupt = true;
      return false;
    }
  }
  // Three outcomes follow. If the bytes on disk hash to the new data, the update is kept; if every
  // chunk equals its saved copy, nothing needs restoring; otherwise it stopped in between. With
  // two chunks of which only the first was written, neither test holds and both are restored.
  const bool upToDate = memcmp(digest.GetDigest().m_Digest, block + k_nDataDigestOffset, MD5Digest_t::k_Size) == 0;
  vkAssertMsg(!(upToDate && matchesOld), "!(fileIsUpToDate && fileMatchesOldData)");

  if (!upToDate && !matchesOld) {
    // Interrupted part-way: every chunk gets its old bytes back.
    ChunkCursor_c cursor(block, blockSize);
    uint64_t position, count;
    const uint8_t* saved;
    while (cursor.Next(position, count, saved)) {
      // The footer stays on disk during the restore, so if this is interrupted too, the next Open
      // can repeat it from the same saved bytes.
      if (file.WriteAt(saved, position, uint32_t(count)) != count) {
        corrupt = true;
        return false;
      }
    }
  }
  if (!file.Close()) return false;
  if (!file.Open(resolved, k_nExclusiveFlags)) return false;
  // The cut comes last, after the restoring handle was closed successfully. Removing the footer
  // earlier would discard the only copy of the old bytes while they might still be needed.
  const bool cut = TruncateFooter(file, padding, false);
  return file.Close() && cut;
}
