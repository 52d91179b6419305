#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreResourceDatabase/Utils/IOAtomicFile.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir_c;
using testsupport::WriteFile;

namespace {

// Bytes 0..size-1 of a recognisable pattern.
std::string Pattern(size_t size, uint8_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char(uint8_t(seed + i * 7));
  return s;
}

template <uint32_t N>
void Fill(uint8_t (&record)[N], uint8_t b) {
  memset(record, b, N);
}

// Stops the commit at one point, or makes the reopen fail there.
struct StopAt_s {
  IOAtomicFile::CommitPoint_e m_Point;
  uint32_t m_nChunk;
  IOAtomicFile::CommitAction_e m_Action;
  int m_nHits = 0;
};

IOAtomicFile::CommitAction_e StopHook(IOAtomicFile::CommitPoint_e point, uint32_t chunk, void* user) {
  auto* stop = static_cast<StopAt_s*>(user);
  if (point != stop->m_Point || chunk != stop->m_nChunk) return IOAtomicFile::e_CommitAction_GoOn;
  ++stop->m_nHits;
  return stop->m_Action;
}

// Dies at the named point: the commit ends as a killed process's would.
IOAtomicFile::CommitAction_e KillHook(IOAtomicFile::CommitPoint_e point, uint32_t chunk, void* user) {
  auto* stop = static_cast<StopAt_s*>(user);
  if (point == stop->m_Point && chunk == stop->m_nChunk) raise(SIGKILL);
  return IOAtomicFile::e_CommitAction_GoOn;
}

class IOAtomicFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    IOAtomicFile::SetCommitHook(nullptr, nullptr);
    IOAtomicFile::SetBlockSizeForTests(0);
  }
  std::string Name() const { return m_Dir.File("file.bin"); }

  // Journals a 32-byte record at `a` and a 28-byte record at `b` and closes.
  bool CommitTwoRecords(uint64_t a, uint8_t va, uint64_t b, uint8_t vb) {
    IOAtomicFile file;
    bool corrupt = false;
    if (!file.Open(Name().c_str(), IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_AtomicUpdate | IOFILEFLAG_Absolute,
                   corrupt))
      return false;
    uint8_t hash[32], location[28];
    Fill(hash, va);
    Fill(location, vb);
    if (!file.WriteAt(hash, a) || !file.WriteAt(location, b)) return false;
    return file.Close();
  }
  // Opens for reading, which resolves any footer; the file's bytes afterwards.
  std::string Recovered() {
    IOAtomicFile file;
    bool corrupt = false;
    EXPECT_TRUE(file.Open(Name().c_str(), IOFILEFLAG_Read | IOFILEFLAG_Absolute, corrupt));
    EXPECT_FALSE(corrupt);
    file.Close();
    return ReadFile(Name());
  }

  TempDir_c m_Dir;
  testsupport::AssertRecorder_c m_Asserts;
  testsupport::RecordingPrintBackend_c m_Log;
};

std::string Updated(std::string s, uint64_t a, uint8_t va, uint64_t b, uint8_t vb) {
  memset(&s[a], va, 32);
  memset(&s[b], vb, 28);
  return s;
}

// A commit stopped at every point leaves, after the next open, exactly the old
// or exactly the new bytes, without padding or footer.
TEST_F(IOAtomicFileTest, StopAtEveryCommitPointRecoversOldOrNew) {
  using F = IOAtomicFile;
  const struct {
    F::CommitPoint_e point;
    uint32_t chunk;
    bool isNew;         // the recovered file has the new bytes
    bool footerOnDisk;  // padding and footer are still there before the recovery
  } stops[] = {
      {F::e_CommitPoint_Reopened, 0, false, false},    {F::e_CommitPoint_FooterAppended, 0, false, true},
      {F::e_CommitPoint_ChunkWritten, 0, false, true}, {F::e_CommitPoint_ChunkWritten, 1, true, true},
      {F::e_CommitPoint_Closed, 0, true, true},        {F::e_CommitPoint_FooterCut, 0, true, false},
  };
  for (uint32_t block : {512u, 4096u}) {
    // Already a multiple of B (no padding), one byte over (B - 1 bytes of padding), in between.
    for (uint64_t size : {uint64_t(2 * block), uint64_t(block + 1), uint64_t(3 * block + 100)}) {
      for (const auto& s : stops) {
        SCOPED_TRACE(testing::Message() << "B " << block << " size " << size << " point " << s.point << "/" << s.chunk);
        IOAtomicFile::SetBlockSizeForTests(block);
        const std::string old = Pattern(size, uint8_t(size));
        ASSERT_TRUE(WriteFile(Name(), old));
        const uint64_t a = 0, b = size - 28;  // the first and the last bytes of the file
        StopAt_s stop{s.point, s.chunk, F::e_CommitAction_Stop};
        IOAtomicFile::SetCommitHook(StopHook, &stop);
        EXPECT_FALSE(CommitTwoRecords(a, 0xA1, b, 0xB2));
        IOAtomicFile::SetCommitHook(nullptr, nullptr);
        EXPECT_EQ(stop.m_nHits, 1);
        const uint64_t padding = size % block ? block - size % block : 0;
        EXPECT_EQ(ReadFile(Name()).size(), s.footerOnDisk ? size + padding + block : size);
        EXPECT_EQ(Recovered(), s.isNew ? Updated(old, a, 0xA1, b, 0xB2) : old);
      }
    }
  }
}

// The same points, with the commit in a child process that is killed there.
TEST_F(IOAtomicFileTest, ChildKilledAtEveryCommitPointRecoversOldOrNew) {
  using F = IOAtomicFile;
  const struct {
    F::CommitPoint_e point;
    uint32_t chunk;
    bool isNew;
  } stops[] = {
      {F::e_CommitPoint_Reopened, 0, false},     {F::e_CommitPoint_FooterAppended, 0, false},
      {F::e_CommitPoint_ChunkWritten, 0, false}, {F::e_CommitPoint_ChunkWritten, 1, true},
      {F::e_CommitPoint_Closed, 0, true},        {F::e_CommitPoint_FooterCut, 0, true},
  };
  const uint64_t size = 5000;
  for (const auto& s : stops) {
    SCOPED_TRACE(testing::Message() << "point " << s.point << "/" << s.chunk);
    const std::string old = Pattern(size, 3);
    ASSERT_TRUE(WriteFile(Name(), old));
    StopAt_s stop{s.point, s.chunk, F::e_CommitAction_GoOn};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      IOAtomicFile::SetCommitHook(KillHook, &stop);
      CommitTwoRecords(600, 0xC3, 1200, 0xD4);
      _exit(0);  // not reached: the hook kills the child
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(Recovered(), s.isNew ? Updated(old, 600, 0xC3, 1200, 0xD4) : old);
  }
}

// A child commits two records over and over, alternating their values, and is
// killed at an arbitrary moment: the two records always agree afterwards.
TEST_F(IOAtomicFileTest, ChildKilledAtArbitraryMomentsNeverLeavesAMix) {
  const uint64_t size = 3000;
  const std::string old = Updated(Pattern(size, 9), 100, 0, 2000, 0);
  for (int round = 0; round < 25; ++round) {
    ASSERT_TRUE(WriteFile(Name(), old));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (uint8_t v = 1;; v = uint8_t(v + 1)) CommitTwoRecords(100, v, 2000, v);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300 + round * 397));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string got = Recovered();
    ASSERT_EQ(got.size(), size) << "round " << round;
    const uint8_t v = uint8_t(got[100]);
    EXPECT_EQ(got, Updated(old, 100, v, 2000, v)) << "round " << round;
  }
}

// A failed reopen before the cut keeps the journal; the next Close commits
// again behind the first footer, and the next open removes the first.
TEST_F(IOAtomicFileTest, FailedReopenCommitsAgainOverTheFirstFooter) {
  IOAtomicFile::SetBlockSizeForTests(512);
  const std::string old = Pattern(1000, 5);
  ASSERT_TRUE(WriteFile(Name(), old));
  StopAt_s stop{IOAtomicFile::e_CommitPoint_Closed, 0, IOAtomicFile::e_CommitAction_FailReopen};
  IOAtomicFile::SetCommitHook(StopHook, &stop);
  {
    IOAtomicFile file;
    bool corrupt = false;
    ASSERT_TRUE(file.Open(Name().c_str(), IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_AtomicUpdate, corrupt));
    uint8_t record[28];
    Fill(record, 0xEE);
    ASSERT_TRUE(file.WriteAt(record, 10));
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(ReadFile(Name()).size(), 1024u + 512);  // first footer on disk
    IOAtomicFile::SetCommitHook(nullptr, nullptr);
    EXPECT_TRUE(file.Close());  // second commit: its own footer comes and goes
    EXPECT_EQ(ReadFile(Name()).size(), 1024u + 512);
    EXPECT_TRUE(file.Close());  // nothing left to commit
  }
  std::string expected = old;
  memset(&expected[10], 0xEE, 28);
  EXPECT_EQ(Recovered(), expected);
}

TEST_F(IOAtomicFileTest, JournalTakesRecordsWhileTheyFitTheBlock) {
  IOAtomicFile::SetBlockSizeForTests(512);
  ASSERT_TRUE(WriteFile(Name(), Pattern(2048, 1)));
  IOAtomicFile file;
  bool corrupt = false;
  ASSERT_TRUE(file.Open(Name().c_str(), IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_AtomicUpdate, corrupt));
  EXPECT_EQ(file.GetFileSystemBlockSize(), 512u);
  uint8_t hash[32] = {}, location[28] = {};
  EXPECT_TRUE(file.WriteAt(hash, 0));       // 48 + 48
  EXPECT_TRUE(file.WriteAt(location, 32));  // + 44 = 140
  std::vector<uint8_t> big(356);
  EXPECT_FALSE(file.WriteRecordAt(big.data(), 356, 0));  // 140 + 16 + 356 reaches 512
  EXPECT_TRUE(file.WriteRecordAt(big.data(), 355, 0));   // 511
  EXPECT_FALSE(file.WriteRecordAt(big.data(), 0, 0));    // nothing more fits
  EXPECT_EQ(file.GetChunkCount(), 3u);
  file.AbandonJournal();
  EXPECT_TRUE(file.Close());

  ASSERT_TRUE(file.Open(Name().c_str(), IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_AtomicUpdate, corrupt));
  EXPECT_TRUE(file.WriteAt(location, 2048 - 28));
  EXPECT_FALSE(file.WriteAt(location, 2048 - 27));  // would grow the file
  file.AbandonJournal();
}

TEST_F(IOAtomicFileTest, CommitWithoutChunksLeavesTheFileAsItWas) {
  IOAtomicFile::SetBlockSizeForTests(512);
  const std::string old = Pattern(700, 2);
  ASSERT_TRUE(WriteFile(Name(), old));
  StopAt_s stop{IOAtomicFile::e_CommitPoint_FooterAppended, 0, IOAtomicFile::e_CommitAction_GoOn};
  IOAtomicFile::SetCommitHook(StopHook, &stop);
  IOAtomicFile file;
  bool corrupt = false;
  ASSERT_TRUE(file.Open(Name().c_str(), IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_AtomicUpdate, corrupt));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(stop.m_nHits, 1);  // a footer was appended, and removed again
  EXPECT_EQ(ReadFile(Name()), old);
}

TEST_F(IOAtomicFileTest, AtomicModeRefusesStreamWritesAndSizes) {
  ASSERT_TRUE(WriteFile(Name(), Pattern(100, 4)));
  IOAtomicFile file;
  bool corrupt = false;
  EXPECT_FALSE(file.Open(Name().c_str(), IOFILEFLAG_Write | IOFILEFLAG_Secure | IOFILEFLAG_AtomicUpdate, corrupt));
  ASSERT_TRUE(file.Open(Name().c_str(), IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_AtomicUpdate, corrupt));
  EXPECT_EQ(file.Write("x", 1), 0u);
  EXPECT_EQ(file.GetSize(), 0u);
  EXPECT_TRUE(file.HasFailed());
  EXPECT_FALSE(file.SetSize(10));
  char head[4];
  EXPECT_EQ(file.ReadAt(head, 0, 4), 4u);  // reads see the file
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(Name()), Pattern(100, 4));
  EXPECT_GE(m_Asserts.Count(), 4u);
}

// Builds a file carrying a footer with a correct digest (unless `breakDigest`)
// over one chunk at `position` with `count` saved bytes.
std::string WithFooter(const std::string& own, uint64_t position, uint64_t count, bool breakDigest) {
  const uint64_t block = 512;
  const uint64_t padding = own.size() % block ? block - own.size() % block : 0;
  std::string footer(block, '\0');
  auto put = [&](size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) footer[at + i] = char(uint8_t(v >> (8 * i)));
  };
  memcpy(&footer[0], "ATMF", 4);
  put(36, 1, 4);
  put(40, padding, 8);
  put(48, position, 8);
  put(56, count, 8);
  MD5Digest_t digest;
  MD5Digest_t::FromBuffer(footer.data(), footer.size(), digest);
  memcpy(&footer[4], digest.m_Digest, 16);
  if (breakDigest) footer[300] ^= 1;
  return own + std::string(padding, '\0') + footer;
}

TEST_F(IOAtomicFileTest, FooterProblemsAtOpen) {
  IOAtomicFile::SetBlockSizeForTests(512);
  const std::string own = Pattern(900, 6);
  const struct {
    const char* name;
    std::string bytes;
    bool opens;
    bool corrupt;
    bool invalidReported;
    std::string after;  // the file once the open is over
  } cases[] = {
      {"bad digest: ignored, length kept", WithFooter(own, 0, 4, true), true, false, true, WithFooter(own, 0, 4, true)},
      {"chunk outside the file: corrupt", WithFooter(own, 2000, 4, false), false, true, false,
       WithFooter(own, 2000, 4, false)},
      {"good footer, old bytes in place", WithFooter(own, 0, 0, false), true, false, false, own},
      {"shorter than two blocks: never looked at", std::string("ATMF") + Pattern(600, 1), true, false, false,
       std::string("ATMF") + Pattern(600, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_Asserts.Clear();
    AssertResetSites();
    ASSERT_TRUE(WriteFile(Name(), c.bytes));
    IOAtomicFile file;
    bool corrupt = false;
    EXPECT_EQ(file.Open(Name().c_str(), IOFILEFLAG_Read, corrupt), c.opens);
    EXPECT_EQ(corrupt, c.corrupt);
    file.Close();
    EXPECT_EQ(m_Asserts.Contains("found invalid footer"), c.invalidReported);
    EXPECT_EQ(ReadFile(Name()), c.after);
  }
}

TEST_F(IOAtomicFileTest, OpenFailsWhileAnotherHandleHoldsTheFileExclusively) {
  ASSERT_TRUE(WriteFile(Name(), Pattern(2000, 7)));
  IOFile holder;
  ASSERT_TRUE(holder.Open(Name().c_str(), IOFILEFLAG_Read | IOFILEFLAG_Exclusive));
  IOAtomicFile file;
  bool corrupt = true;
  EXPECT_FALSE(file.Open(Name().c_str(), IOFILEFLAG_Read, corrupt));
  EXPECT_FALSE(corrupt);
  holder.Close();
  // A reader sharing the file does not stop a file without a footer from opening.
  ASSERT_TRUE(holder.Open(Name().c_str(), IOFILEFLAG_Read));
  EXPECT_TRUE(file.Open(Name().c_str(), IOFILEFLAG_Read, corrupt));
}

}  // namespace
