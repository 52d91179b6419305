/*
 * Checks path normalisation and lookup, then IOFile objects from Open through transfers to Close.
 * Results are mostly read back with ReadFile, outside the class. Two rules run through the tests:
 * a short transfer sets a failure state that lasts until it is cleared and makes Close fail on a
 * file opened for writing, and a secure save writes to a twin that replaces the target only at
 * Close. What the target holds therefore depends on whether Close has run and succeeded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "CoreIO/File/IOFile.h"
#include "IOFileTestFixture.h"
#include "TestSupport/RecordingPrintBackend.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(IOFileNames, NormalizePath) {
  // Runs of either separator shrink to one '\', except at the start, where a pair is kept as in a
  // network name. Three leading separators shrink to that pair, and a single one stays single.
  struct Case_s {
    const char* in;
    const char* out;
  } cases[] = {
      {"a//b\\\\c/", "a\\b\\c\\"},
      {"\\\\srv//x", "\\\\srv\\x"},
      {"//srv/x", "\\\\srv\\x"},
      {"Data/Gui\\x.xml", "Data\\Gui\\x.xml"},
      {"", ""},
      {"/", "\\"},
      {"\\\\\\a", "\\\\a"},
  };
  for (const Case_s& c : cases) {
    // The path is rewritten in place, so each literal is copied into a writable string first. The
    // return value is the new length without the terminator.
    std::string text = c.in;
    EXPECT_EQ(IOFile::NormalizePath(text.data()), strlen(c.out)) << c.in;
    EXPECT_STREQ(text.c_str(), c.out) << c.in;
  }
}

TEST_F(IOFileTest, ResolvePathThroughSearchPaths) {
  ASSERT_TRUE(WriteFile(Os("Game/Data/a.xml"), "1"));
  // Lies one Data folder deeper, so "Data/b.xml" is found through the second search path and not
  // the first.
  ASSERT_TRUE(WriteFile(Os("Game/Data/Data/b.xml"), "2"));
  ASSERT_TRUE(WriteFile(Os("Data/c.xml"), "3"));  // relative to the current folder
  ASSERT_TRUE(IOFile::AddSearchPath(Engine("Game").c_str()));
  // Stored with a separator added and normalised from the second character on.
  ASSERT_TRUE(IOFile::AddSearchPath((m_Dir.Str() + "/Game//Data/").c_str()));
  const std::string second = "/" + Engine("Game/Data").substr(1) + "\\";
  EXPECT_STREQ(IOFile::GetSearchPath(0), (Engine("Game") + "\\").c_str());
  EXPECT_STREQ(IOFile::GetSearchPath(1), second.c_str());
  // An index past the last search path gives an empty string.
  EXPECT_STREQ(IOFile::GetSearchPath(5), "");
  // A path that is too long is refused and leaves the count unchanged.
  EXPECT_FALSE(IOFile::AddSearchPath(std::string(300, 'x').c_str()));
  EXPECT_EQ(IOFile::GetSearchPathCount(), 2u);

  struct Case_s {
    const char* name;
    uint32_t flags;
    bool ok;
    std::string resolved;
  } cases[] = {
      {"Data/a.xml", IOFILEFLAG_Read, true, Engine("Game/Data/a.xml")},
      {"Data\\B.XML", IOFILEFLAG_Read, true, second + "Data\\B.XML"},  // found ignoring case
      {"data//c.xml", IOFILEFLAG_Read, true, "data\\c.xml"},           // the current folder
      {"Data/missing.xml", IOFILEFLAG_Read, false, ""},
      {"Data/c.xml", IOFILEFLAG_Read | IOFILEFLAG_Absolute, true, "Data\\c.xml"},
      {"Logs/new.log", IOFILEFLAG_Write, true, "Logs\\new.log"},
      {"", IOFILEFLAG_Read, false, ""},
  };
  // A name found under a search path comes back with that path in front. One found in the current
  // folder stays relative, as "data//c.xml" does: only its separators are normalised.
  for (const Case_s& c : cases) {
    char out[IOFile::k_PathSize] = "";
    EXPECT_EQ(IOFile::ResolvePath(out, sizeof out, c.name, c.flags), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out, c.resolved) << c.name;
    }
  }
  // The file exists, but its full path does not fit into 8 bytes, and that alone makes the call
  // fail.
  char tiny[8];
  EXPECT_FALSE(IOFile::ResolvePath(tiny, sizeof tiny, "Data/a.xml", IOFILEFLAG_Read));
  EXPECT_TRUE(IOFile::IsDirectory("Logs"));  // writing created the folder
  EXPECT_TRUE(IOFile::Exists("DATA/A.xml", 0));
  // The absolute flag bypasses the search paths, and the current folder's Data holds only c.xml.
  EXPECT_FALSE(IOFile::Exists("Data/a.xml", IOFILEFLAG_Absolute));
}

TEST_F(IOFileTest, WritingCreatesFoldersAndAppends) {
  IOFile file;
  ASSERT_TRUE(file.Open("Logs\\x.log", IOFILEFLAG_Write));
  EXPECT_TRUE(file.CanWrite());
  EXPECT_FALSE(file.CanRead());
  EXPECT_TRUE(file.WriteText("one", false));
  EXPECT_TRUE(file.Close());
  // Close clears the flags, which lets the same object be opened again with others.
  EXPECT_EQ(file.GetFlags(), 0u);
  ASSERT_TRUE(file.Open("logs/X.LOG", IOFILEFLAG_Write));  // the existing file, found ignoring case
  // Opening for writing without Truncate starts at the end of the file, here after the 3 bytes of
  // "one".
  EXPECT_EQ(file.GetPos(), 3u);
  file.WriteText("two", false);
  file.Close();
  EXPECT_EQ(ReadFile(Os("Logs/x.log")), "onetwo");

  ASSERT_TRUE(file.Open("Logs\\x.log", IOFILEFLAG_Write | IOFILEFLAG_Truncate));
  EXPECT_EQ(file.GetSize(), 0u);
  file.Close();

  testsupport::RecordingPrintBackend_c log;
  int error = 0;
  EXPECT_FALSE(file.Open("missing.bin", IOFILEFLAG_Read, &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(file.IsOpen());
  // POSIX lets open() succeed on a folder for reading, so refusing one takes a check of its own.
  EXPECT_FALSE(file.Open("Logs", IOFILEFLAG_Read, &error));  // a folder
  EXPECT_TRUE(log.Contains("Couldn't open file Logs, errno"));
}

TEST_F(IOFileTest, PositionedReadsAndSizes) {
  ASSERT_TRUE(WriteFile(Os("data.bin"), "0123456789"));
  IOFile file;
  ASSERT_TRUE(file.Open("data.bin", IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_RandomAccess));
  char buf[16] = {};
  // ReadAt moves the position to the end of what it read: 2 + 3 = 5.
  EXPECT_EQ(file.ReadAt(buf, 2, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  EXPECT_EQ(file.GetPos(), 5u);
  EXPECT_FALSE(file.HasFailed());
  // A short read still returns the bytes it got and leaves the position after them, but it marks
  // the file as failed.
  EXPECT_EQ(file.ReadAt(buf, 6, 10), 4u);  // 4 bytes before the end
  EXPECT_TRUE(file.HasFailed());
  EXPECT_EQ(file.GetPos(), 10u);
  // The failure state stays set until cleared, so each later check of it needs a fresh start.
  file.SetFailed(false);
  EXPECT_EQ(file.WriteAt("AB", 0, 2), 2u);
  EXPECT_EQ(file.GetPos(), 2u);
  // The forms that leave the position alone.
  EXPECT_EQ(file.WriteAtOnly("xy", 8, 2), 2u);
  // The file now holds "AB234567xy", so three bytes from offset 7 are "7xy". The position stays at
  // 2, where WriteAt left it.
  EXPECT_EQ(file.ReadAtOnly(buf, 7, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "7xy");
  EXPECT_EQ(file.GetPos(), 2u);
  EXPECT_EQ(file.ReadAtOnly(buf, 9, 4), 1u);
  EXPECT_TRUE(file.HasFailed());
  EXPECT_EQ(file.GetPos(), 2u);
  file.SetFailed(false);
  EXPECT_EQ(file.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  // SetSize moves the position to the new end, whether the file grows or shrinks.
  EXPECT_TRUE(file.SetSize(100000));
  EXPECT_EQ(file.GetSize(), 100000u);
  EXPECT_EQ(file.GetPos(), 100000u);
  EXPECT_TRUE(file.SetSize(4));
  EXPECT_EQ(file.GetSize(), 4u);
  // One byte before the end of "AB23" is offset 3, the digit '3'. The next read finds nothing,
  // returns 0 and marks the file as failed.
  EXPECT_TRUE(file.Seek(-1, 2));
  EXPECT_EQ(file.ReadUint8(), '3');
  EXPECT_EQ(file.ReadUint8(), 0);
  EXPECT_TRUE(file.HasFailed());
  EXPECT_FALSE(file.Close());  // opened for writing and a transfer failed
  // Close reported a failure, yet the bytes written earlier are in the file: without a secure
  // save, nothing is rolled back.
  EXPECT_EQ(ReadFile(Os("data.bin")), "AB23");

  // Closed files fail cleanly.
  testsupport::AssertRecorder_c asserts;
  EXPECT_EQ(file.Read(buf, 1), 0u);
  EXPECT_TRUE(file.HasFailed());
  EXPECT_EQ(file.GetPos(), 0u);
  EXPECT_FALSE(file.Seek(0, 0));
}

TEST_F(IOFileTest, ExclusiveOpenConflictsBothWays) {
  ASSERT_TRUE(WriteFile(Os("shared.bin"), "data"));
  IOFile reader, other;
  ASSERT_TRUE(reader.Open("shared.bin", IOFILEFLAG_Read));
  // Ordinary opens share the file, even when one of them writes.
  ASSERT_TRUE(other.Open("shared.bin", IOFILEFLAG_Read | IOFILEFLAG_Write));
  IOFile exclusive;
  int error = 0;
  // An exclusive open is refused while others hold the file, and a holder of it blocks them in
  // turn. Both conflicts report EBUSY.
  EXPECT_FALSE(exclusive.Open("shared.bin", IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_Exclusive, &error));
  EXPECT_EQ(error, EBUSY);
  reader.Close();
  other.Close();
  ASSERT_TRUE(exclusive.Open("shared.bin", 0x28B00));
  EXPECT_FALSE(reader.Open("shared.bin", IOFILEFLAG_Read, &error));
  EXPECT_EQ(error, EBUSY);
  // The refused open asks for Truncate. The file may be emptied only once access is granted, or
  // the contents checked below would be lost.
  EXPECT_FALSE(other.Open("shared.bin", IOFILEFLAG_Write | IOFILEFLAG_Truncate, &error));
  exclusive.Close();
  EXPECT_EQ(ReadFile(Os("shared.bin")), "data");
  EXPECT_TRUE(reader.Open("shared.bin", IOFILEFLAG_Read));
}

TEST_F(IOFileTest, SecureSaveReplacesOnlyAfterGoodWrites) {
  ASSERT_TRUE(WriteFile(Os("cfg.xml"), "old"));
  IOFile file;
  ASSERT_TRUE(file.Open("cfg.xml", 0x6600));
  // The object reports the target's name, although the bytes go to the twin.
  EXPECT_EQ(file.GetFileName(), "cfg.xml");
  file.WriteText("new contents", false);
  EXPECT_EQ(ReadFile(Os("cfg.xml")), "old");  // the target changes only at Close
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(Os("cfg.xml")), "new contents");
  EXPECT_TRUE(EntriesStartingWith("cfg.xml.tmp").empty());

  // Without Truncate the old contents are continued.
  ASSERT_TRUE(file.Open("cfg.xml", IOFILEFLAG_Write | IOFILEFLAG_Secure));
  file.WriteText("+", false);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(Os("cfg.xml")), "new contents+");

  // A short write: Close fails, the twin goes, the target stays.
  testsupport::RecordingPrintBackend_c log;
  ASSERT_TRUE(file.Open("cfg.xml", 0x6600));
  {
    FileSizeLimit_c limit(1000);
    std::string big(5000, 'z');
    // The write crosses the 1000-byte limit, so fewer than 5000 bytes are accepted.
    EXPECT_LT(file.Write(big.data(), static_cast<uint32_t>(big.size())), 5000u);
  }
  EXPECT_TRUE(file.HasFailed());
  EXPECT_FALSE(file.Close());
  EXPECT_EQ(ReadFile(Os("cfg.xml")), "new contents+");
  EXPECT_TRUE(EntriesStartingWith("cfg.xml.tmp").empty());
  // The message names the twin: "cfg.xml.tmp" and its own suffix.
  EXPECT_TRUE(log.Contains("Failed to save file cfg.xml.tmp."));
  EXPECT_TRUE(log.Contains(", deleting it."));

  // Secure without Truncate needs the file it continues.
  log.Clear();
  int error = 0;
  EXPECT_FALSE(file.Open("absent.xml", IOFILEFLAG_Write | IOFILEFLAG_Secure, &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(log.Contains("Couldn't create secure mode preserving copy absent.xml.tmp, errno 2\n"));
  // The failed open must leave neither an empty target nor a twin behind.
  EXPECT_FALSE(IOFile::PathExists("absent.xml"));
  EXPECT_TRUE(EntriesStartingWith("absent.xml").empty());

  // A twin that cannot be made fails the open with the OS code.
  ASSERT_TRUE(WriteFile(Os("plain"), "x"));
  // "plain" is a file used here as a folder, so creating the twin beside the target fails with
  // ENOTDIR.
  EXPECT_FALSE(file.Open("plain\\cfg.xml", 0x6600 | IOFILEFLAG_Absolute, &error));
  EXPECT_EQ(error, ENOTDIR);
}

TEST_F(IOFileTest, SecureSaveWithBackupKeepsTheOldFile) {
  ASSERT_TRUE(WriteFile(Os("Patcher.exe"), "v1"));
  IOFile file;
  ASSERT_TRUE(file.Open("Patcher.exe", 0x6600 | IOFILEFLAG_Backup));
  file.WriteText("v2", false);
  EXPECT_TRUE(file.Close());
  // Each save backs up the contents it is about to replace: the first keeps v1 as number 1, the
  // second keeps v2 as number 2.
  ASSERT_TRUE(file.Open("Patcher.exe", 0x6600 | IOFILEFLAG_Backup));
  file.WriteText("v3", false);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(Os("Patcher.exe")), "v3");
  EXPECT_EQ(ReadFile(Os("Patcher.exe.bak.1")), "v1");
  EXPECT_EQ(ReadFile(Os("Patcher.exe.bak.2")), "v2");
}

// The replacement keeps the target's permission bits, with or without the preserving copy
// and the backup (which keeps them too).
TEST_F(IOFileTest, SecureSaveKeepsTheTargetsMode) {
  struct Case_s {
    uint32_t flags;
    mode_t mode;
  } cases[] = {
      {0x6600, 0600},
      {IOFILEFLAG_Write | IOFILEFLAG_Secure, 0640},
      {0x6600 | IOFILEFLAG_Backup, 0750},
  };
  for (const Case_s& c : cases) {
    ASSERT_TRUE(WriteFile(Os("mode.cfg"), "old"));
    // chmod sets the bits exactly, while the mode of a newly created file is filtered through the
    // process umask.
    ASSERT_EQ(chmod(Os("mode.cfg").c_str(), c.mode), 0);
    IOFile file;
    ASSERT_TRUE(file.Open("mode.cfg", c.flags)) << c.flags;
    file.WriteText("new", false);
    EXPECT_TRUE(file.Close());
    struct stat st;
    ASSERT_EQ(stat(Os("mode.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.flags;
    // A search rather than an exact match, because the case without Truncate continues the old
    // contents and ends up as "oldnew".
    EXPECT_NE(ReadFile(Os("mode.cfg")).find("new"), std::string::npos);
  }
  struct stat st;
  // Only the last case asks for a backup, so number 1 must carry that case's mode, 0750.
  ASSERT_EQ(stat(Os("mode.cfg.bak.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Two writers saving one file again and again: every save leaves a whole target (one writer's
// bytes, all of them) and no twin survives.
TEST_F(IOFileTest, ConcurrentSecureSavesNeverMix) {
  constexpr size_t k_Size = 256 * 1024;
  constexpr int k_Rounds = 30;
  ASSERT_TRUE(WriteFile(Os("shared.cfg"), std::string(k_Size, 'o')));
  // Both threads add to these counters. They are compared with zero after the joins, when no save
  // is still running.
  std::atomic<int> damaged{0}, failed{0};
  auto saver = [&](char letter) {
    const std::string bytes(k_Size, letter);
    for (int round = 0; round < k_Rounds; ++round) {
      IOFile file;
      // The steps run in order and stop at the first failure, so a bad round counts once and its
      // target is not examined.
      if (!file.Open("shared.cfg", 0x6600) || file.Write(bytes.data(), k_Size) != k_Size || !file.Close()) {
        ++failed;
        continue;
      }
      // The other writer may have replaced the file since this Close, so either letter is valid.
      // Damage means a wrong size or a mix of letters.
      const std::string seen = ReadFile(Os("shared.cfg"));
      if (seen.size() != k_Size || seen.find_first_not_of(seen[0]) != std::string::npos) ++damaged;
    }
  };
  std::thread first(saver, 'a'), second(saver, 'b');
  first.join();
  second.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(EntriesStartingWith("shared.cfg.tmp").empty());
}

TEST_F(IOFileTest, StreamsBetweenFilesAndHandles) {
  ASSERT_TRUE(WriteFile(Os("src.bin"), "abcdefgh"));
  IOFile src, dst;
  ASSERT_TRUE(src.Open("src.bin", IOFILEFLAG_Read));
  ASSERT_TRUE(dst.Open("dst.bin", IOFILEFLAG_Write | IOFILEFLAG_Truncate));
  // Skips "ab", so the remaining 6 bytes, "cdefgh", are copied from the current position.
  src.Seek(2, 0);
  EXPECT_EQ(src.ReadRemainingTo(dst), 6u);
  // The source now stands at its end, yet all 8 bytes follow: with true, the stream is appended
  // from its start.
  EXPECT_TRUE(dst.AppendStream(src, true));
  EXPECT_TRUE(dst.Close());
  EXPECT_EQ(ReadFile(Os("dst.bin")), "cdefghabcdefgh");

  // The handle leaves the object without being closed, so it stays usable and its new holder must
  // take care of it.
  int handle = src.ReleaseHandle();
  EXPECT_FALSE(src.IsOpen());
  EXPECT_EQ(src.GetFlags(), 0u);
  IOFile adopted;
  // A bare handle carries no name or access flags for the object, so the caller supplies both.
  adopted.AttachHandle(handle, "src.bin", IOFILEFLAG_Read);
  EXPECT_TRUE(adopted.CanRead());
  // The earlier copies moved the position, so the read below needs an explicit start.
  adopted.Seek(0, 0);
  char buf[3] = {};
  EXPECT_EQ(adopted.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
}
