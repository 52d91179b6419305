#pragma once
// A file whose positioned record writes can be made crash-safe.
//
// Every Open first resolves a journal footer left at the end of the file by an
// interrupted update: the update is kept when all of its new bytes are in
// place, otherwise the saved old bytes are written back; then the footer and
// its padding are cut off, before the caller sees the file.
//
// In atomic mode (IOFILEFLAG_AtomicUpdate, with IOFILEFLAG_Write) WriteAt only
// collects records in a journal of one block in memory; Close commits them:
// the bytes about to be overwritten go into a footer block appended behind the
// file (padded to a block boundary) through a write-through handle, the new
// bytes are written in place, and the footer is cut off again. A process killed
// at any moment of a commit leaves a file that the next Open turns into exactly
// the old or exactly the new bytes.
//
// Footer block (B bytes, little-endian), the last block of a file with a
// pending update: "ATMF", the MD5 of the block with these 16 bytes zero, the MD5
// of all chunks' new bytes, u32 chunk count, u64 padding count, then per chunk
// u64 position, u64 count and the old bytes; zero up to B. The journal in memory
// has the same layout with the new bytes.
//
// Atomic mode excludes IOFILEFLAG_Secure. Without IOFILEFLAG_AtomicUpdate the
// class is an IOFile that recovers on open. No locking of its own: one object
// serves one thread; the commit and a recovery that writes hold the file
// exclusively.

#include <cstdint>
#include <string>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"

class IOAtomicFile : public IOFile {
 public:
  static constexpr uint32_t k_nFooterMagic = 0x464D5441;  // "ATMF"
  static constexpr uint32_t k_nFooterHeaderSize = 48;
  static constexpr uint32_t k_nChunkHeadSize = 16;
  // Block size when the volume's sector size is unknown or out of range.
  static constexpr uint32_t k_nDefaultBlockSize = 512;

  IOAtomicFile() = default;
  // Closes, which commits a pending journal.
  ~IOAtomicFile() override;

  // Resolves a pending footer, then opens as IOFile::Open does. `corrupt` is set
  // when the footer's chunks cannot be read back or restored; any other failure
  // to recover (the file cannot be opened, read, reopened or cut) fails with
  // `corrupt` false. Refuses Secure together with AtomicUpdate.
  bool Open(const char* name, uint32_t flags, bool& corrupt, int* pError = nullptr);
  // Closes the file; in atomic mode then commits the journal and gives the
  // commit's result, otherwise the close's (false when a Secure save failed).
  bool Close();

  // Writes a fixed-size record at `position`. In atomic mode the record is
  // journaled; false when it does not fit the journal (position in the journal
  // + 16 + size must stay below B) or does not lie inside the file.
  template <uint32_t N>
  bool WriteAt(const uint8_t (&record)[N], uint64_t position) {
    return WriteRecordAt(record, N, position);
  }
  bool WriteRecordAt(const void* record, uint32_t size, uint64_t position);

  // Drops the journaled records: the next Close writes nothing.
  void AbandonJournal();

  // Reading passes through and sees the file as it is on disk. Write, GetSize
  // and SetSize are refused in atomic mode (0, 0 and false; failed set).
  uint32_t Read(void* dest, uint32_t count) override;
  uint32_t Write(const void* source, uint32_t count) override;
  uint64_t GetSize() override;
  bool SetSize(uint64_t size) override;

  bool IsAtomic() const { return m_bAtomic; }
  bool IsOpened() const { return m_bOpened; }
  uint32_t GetChunkCount() const { return m_nChunkCount; }
  // Bytes per sector of the file's volume, cached until Close; never 0.
  uint64_t GetFileSystemBlockSize();

  // Looks at the last block of `file`: true when it could be examined (valid
  // and invalid both false when there is no footer), false when it could not be
  // read. A footer with a wrong digest is reported and ignored (invalid).
  bool ReadFooterFromFile(IOFile& file, IOBuffer& footer, bool& valid, bool& invalid);

  // Test seams (tests only; set them while no file commits).
  // Points of a commit at which the file on disk has a defined state.
  enum CommitPoint_e : uint32_t {
    e_CommitPoint_Reopened,        // opened exclusively; nothing written yet
    e_CommitPoint_FooterAppended,  // padding and footer are on disk
    e_CommitPoint_ChunkWritten,    // chunk `chunk` is written in place
    e_CommitPoint_Closed,          // closed before the reopen for the cut
    e_CommitPoint_FooterCut,       // footer and padding are cut off
  };
  enum CommitAction_e : uint32_t {
    e_CommitAction_GoOn,
    e_CommitAction_Stop,        // the commit ends here as if the process had died
    e_CommitAction_FailReopen,  // at e_CommitPoint_Closed: the reopen fails
  };
  using CommitHook_t = CommitAction_e (*)(CommitPoint_e point, uint32_t chunk, void* user);
  static void SetCommitHook(CommitHook_t hook, void* user);
  // Block size used instead of the volume's; 0 restores the volume's.
  static void SetBlockSizeForTests(uint32_t bytes);
  // The next `count` closes of a Secure file fail (the temporary file is dropped).
  static void SetSecureCloseFaultsForTests(uint32_t count);

 private:
  bool BeginJournal();
  bool RecoverFile(const char* name, uint32_t flags, bool& corrupt);
  bool Commit();
  bool TruncateFooter(IOFile& file, uint64_t padding, bool rereadFooter);
  // The commit ends at `point` when the test hook asks for it.
  CommitAction_e AtCommitPoint(CommitPoint_e point, uint32_t chunk = 0);

  std::string m_FileName;      // the name given to Open
  std::string m_ResolvedName;  // the file as opened (the target in Secure mode)
  uint64_t m_nBlockSize = 0;   // 0 until queried
  IOBuffer m_Journal;
  MD5Context_t m_JournalDigest;
  uint32_t m_nChunkCount = 0;
  bool m_bFooterClosed = true;
  bool m_bOpened = false;
  bool m_bAtomic = false;
  bool m_bSecure = false;
};
