/*
 * Exercises IOFile's static operations on folders, backups, whole files, times and search paths,
 * together with IOFileIterator, against real files on disk. Most tests use the IOFileTest fixture,
 * which makes a temporary folder the current one, so a bare name and the absolute name built by
 * Engine reach the same file. Files are prepared and checked through Os paths with WriteFile,
 * ReadFile and system calls, outside the class under test. Search paths and the local data
 * subfolder are static state, so they are cleared around or within the tests that set them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CoreIO/File/IOFile.h"
#include "CoreIO/File/IOFileIterator.h"
#include "CoreString/String.h"
#include "IOFileTestFixture.h"
#include "TestSupport/RecordingPrintBackend.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {
// Puts a ';' after each path the iterator yields, so one string comparison checks the paths, their
// order and their number. A pattern without matches gives an empty string.
std::string Iterate(const char* pattern, uint32_t flags) {
  IOFileIterator it(pattern, flags);
  std::string paths;
  while (it.Next()) paths += std::string(it.GetPath()) + ";";
  return paths;
}
}  // namespace

TEST_F(IOFileTest, CreateDirectoryMakesEachMissingParent) {
  testsupport::RecordingPrintBackend_c log;
  ASSERT_TRUE(IOFile::CreateDirectory("a"));
  log.Clear();
  EXPECT_TRUE(IOFile::CreateDirectory("A/b/c\\"));  // "a" exists under another case
  EXPECT_TRUE(IOFile::IsDirectory(Os("a/b/c").c_str()));
  // Two messages for three levels: the existing folder is passed over silently and the trailing
  // separator adds no fourth level. The text keeps the caller's spelling "A", although the folder
  // on disk is "a".
  auto calls = log.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "INFO: Created directory: A\\b\n");
  EXPECT_EQ(calls[1].text, "INFO: Created directory: A\\b\\c\n");
  EXPECT_EQ(calls[0].level, DB_INFO2);
  EXPECT_EQ(calls[0].type, "IOFile");
  EXPECT_TRUE(IOFile::CreateDirectory(Engine("x/y").c_str()));  // absolute names
  EXPECT_TRUE(IOFile::IsDirectory(Os("x/y").c_str()));

  ASSERT_TRUE(WriteFile(Os("file"), "x"));
  log.Clear();
  EXPECT_FALSE(IOFile::CreateDirectory("file\\sub"));
  EXPECT_TRUE(log.Contains("INFO: Failed to create directory: file\n"));  // the parent is a file
  // Common file systems allow 255 bytes for one name, so 1000 characters must come back as a
  // failure.
  EXPECT_FALSE(IOFile::CreateDirectory(std::string(1000, 'n').c_str()));
}

TEST_F(IOFileTest, NumberedBackups) {
  testsupport::RecordingPrintBackend_c log;
  // Zero means that no backup exists; real backups are numbered from 1.
  EXPECT_EQ(IOFile::FindHighestBackup("F"), 0u);
  EXPECT_TRUE(IOFile::CreateBackup("F"));  // nothing to back up
  EXPECT_FALSE(IOFile::RestoreBackup("F"));
  EXPECT_FALSE(IOFile::DeleteBackup("F"));
  // FF.bak.99 belongs to another file and F.bak.x has no number, so neither may count. Having 10
  // beside 2 shows that suffixes compare as numbers: as text, "2" would sort after "10".
  for (const char* name : {"F.bak.1", "F.bak.2", "F.bak.10", "FF.bak.99", "F.bak.x"})
    ASSERT_TRUE(WriteFile(Os(name), name));
  ASSERT_TRUE(WriteFile(Os("F"), "current"));
  EXPECT_EQ(IOFile::FindHighestBackup("F"), 10u);
  // The new number is the highest plus one, here 11. The gap between 2 and 10 is not filled.
  EXPECT_TRUE(IOFile::CreateBackup("F"));
  EXPECT_EQ(ReadFile(Os("F.bak.11")), "current");
  EXPECT_EQ(IOFile::FindHighestBackup(Engine("F").c_str()), 11u);

  ASSERT_TRUE(WriteFile(Os("F"), "broken"));
  // Restoring uses up the backup it takes: number 11 becomes F again, which leaves 10 as the
  // highest.
  EXPECT_TRUE(IOFile::RestoreBackup("F"));
  EXPECT_EQ(ReadFile(Os("F")), "current");
  EXPECT_EQ(IOFile::FindHighestBackup("F"), 10u);
  // Only the highest backup goes. With 10 deleted, the next one down is 2, across the gap.
  EXPECT_TRUE(IOFile::DeleteBackup("F"));
  EXPECT_FALSE(IOFile::PathExists("F.bak.10"));
  EXPECT_EQ(IOFile::FindHighestBackup("F"), 2u);
  EXPECT_FALSE(log.Contains("Failed"));
}

// A backup killed part way (by the file-size signal, at the write that crosses the limit)
// leaves no partial backup behind, so a restore still takes the last whole one.
TEST_F(IOFileTest, KilledBackupLeavesNoPartialBackup) {
  // 1 MiB is four times the 256 KiB limit set below, so the copy must cross the limit part way.
  const std::string current(1 << 20, 'c');
  ASSERT_TRUE(WriteFile(Os("F"), current));
  ASSERT_TRUE(WriteFile(Os("F.bak.1"), "whole"));
  // The limit and the fatal signal must hit a separate process, or the test run itself would die.
  // The child inherits the current folder, so "F" names the same file there.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit = {256 * 1024, 256 * 1024};
    // With the signal ignored, the write would merely fail and CreateBackup could still tidy up.
    // The default action ends the process in the middle of the copy.
    signal(SIGXFSZ, SIG_DFL);
    setrlimit(RLIMIT_FSIZE, &limit);
    IOFile::CreateBackup("F");
    // Reached only if the signal never came; the parent then sees a normal exit and fails the
    // WIFSIGNALED check. _exit also keeps the child from running the parent's exit handlers.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(IOFile::FindHighestBackup("F"), 1u);
  EXPECT_FALSE(IOFile::PathExists("F.bak.2"));

  ASSERT_TRUE(WriteFile(Os("F"), "damaged"));
  EXPECT_TRUE(IOFile::RestoreBackup("F"));
  // A wrong restore could hold up to a megabyte, so the check compares a short prefix and prints
  // just the size.
  const std::string restored = ReadFile(Os("F"));
  EXPECT_EQ(restored.substr(0, 64), "whole") << restored.size() << " bytes";
  ASSERT_TRUE(WriteFile(Os("F"), current));
  // The restore used up backup 1, so the number is free and the new backup takes it again.
  EXPECT_TRUE(IOFile::CreateBackup("F"));
  EXPECT_TRUE(ReadFile(Os("F.bak.1")) == current);
}

TEST_F(IOFileTest, DirectoryTestsAndRecursiveDeletion) {
  // An empty name and a missing folder both count as empty here, while DeleteDirectoryContents
  // below refuses both.
  EXPECT_TRUE(IOFile::IsDirectoryEmpty(""));
  EXPECT_TRUE(IOFile::IsDirectoryEmpty("missing"));
  ASSERT_TRUE(IOFile::CreateDirectory("tree"));
  EXPECT_TRUE(IOFile::IsDirectoryEmpty("tree"));
  ASSERT_TRUE(WriteFile(Os("tree/a.txt"), "a"));
  EXPECT_FALSE(IOFile::IsDirectoryEmpty("TREE"));

  ASSERT_TRUE(WriteFile(Os("tree/sub/deeper/b.txt"), "b"));
  ASSERT_TRUE(WriteFile(Os("outside/keep.txt"), "keep"));
  // Both links lead out of the tree, one to a folder and one to a file. A deletion that descended
  // through the folder link would take outside/keep.txt with it.
  ASSERT_EQ(symlink(Os("outside").c_str(), Os("tree/sub/link").c_str()), 0);
  ASSERT_EQ(symlink(Os("outside/keep.txt").c_str(), Os("tree/filelink").c_str()), 0);
  EXPECT_TRUE(IOFile::DeleteDirectory("tree"));
  EXPECT_FALSE(IOFile::PathExists("tree"));
  // Links were removed, never followed.
  EXPECT_EQ(ReadFile(Os("outside/keep.txt")), "keep");

  EXPECT_FALSE(IOFile::DeleteDirectoryContents("missing"));
  EXPECT_FALSE(IOFile::DeleteDirectoryContents(""));
  EXPECT_FALSE(IOFile::DeleteDirectory("missing"));
  // A missing file counts as deleted, unlike a missing folder, which makes DeleteDirectory fail.
  EXPECT_TRUE(IOFile::Delete("nowhere.txt"));  // nothing to delete
  EXPECT_TRUE(IOFile::Delete("OUTSIDE/KEEP.TXT"));
  EXPECT_FALSE(IOFile::PathExists("outside/keep.txt"));
}

TEST_F(IOFileTest, WholeFiles) {
  // Starts at a value other than 0, so the check below proves that a failed read sets the size.
  uint64_t size = 99;
  EXPECT_EQ(IOFile::ReadWholeFile("missing", &size), nullptr);
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(WriteFile(Os("empty"), ""));
  // An empty file returns null just as a missing one does, so the pointer alone cannot tell the
  // two apart.
  EXPECT_EQ(IOFile::ReadWholeFile("empty", &size), nullptr);

  EXPECT_TRUE(IOFile::WriteWholeFile("out/whole.bin", "hello", 5));
  void* data = IOFile::ReadWholeFile(Engine("out/whole.bin").c_str(), &size, IOFILEFLAG_Absolute);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(data), size), "hello");
  // A block returned by ReadWholeFile is handed back through FreeFileData.
  IOFile::FreeFileData(data);
  EXPECT_TRUE(IOFile::WriteWholeFile("out/zero.bin", nullptr, 0));
  EXPECT_EQ(ReadFile(Os("out/zero.bin")), "");

  // A write that comes up short is a failure, not a success.
  testsupport::RecordingPrintBackend_c log;
  std::string big(5000, 'b');
  {
    // The limit applies within this block only; at 1000 bytes, the 5000-byte write cannot
    // complete.
    FileSizeLimit_c limit(1000);
    EXPECT_FALSE(IOFile::WriteWholeFile("out/big.bin", big.data(), big.size()));
  }

  String text("old");
  // A failed load must leave the string's previous contents in place.
  EXPECT_FALSE(LoadFromFile(text, "missing"));
  EXPECT_EQ(text.GetStdString(), "old");
  EXPECT_TRUE(LoadFromFile(text, Engine("out/whole.bin").c_str(), true));
  EXPECT_EQ(text.GetStdString(), "hello");
}

TEST_F(IOFileTest, CopyMoveAndLinkCreateTheTargetFolder) {
  ASSERT_TRUE(WriteFile(Os("src.txt"), "payload"));
  EXPECT_TRUE(IOFile::Copy("src.txt", "copies\\one\\dst.txt"));
  EXPECT_EQ(ReadFile(Os("copies/one/dst.txt")), "payload");
  ASSERT_TRUE(WriteFile(Os("other.txt"), "replaced"));
  // The target is matched ignoring case, so the copy overwrites dst.txt instead of adding a second
  // file under another spelling.
  EXPECT_TRUE(IOFile::Copy("other.txt", "COPIES\\ONE\\DST.TXT"));
  EXPECT_EQ(ReadFile(Os("copies/one/dst.txt")), "replaced");
  EXPECT_FALSE(IOFile::Copy("absent.txt", "x.txt"));

  EXPECT_TRUE(IOFile::Move("src.txt", "moved/here.txt"));
  EXPECT_FALSE(IOFile::PathExists("src.txt"));
  EXPECT_EQ(ReadFile(Os("moved/here.txt")), "payload");
  EXPECT_TRUE(IOFile::Move("other.txt", "moved/here.txt"));  // replaces
  EXPECT_EQ(ReadFile(Os("moved/here.txt")), "replaced");

  ASSERT_TRUE(WriteFile(Os("links/l.txt"), "stale"));
  // The new link comes first and the existing file second, the reverse of Copy and Move. A file
  // already at the link's name is replaced.
  EXPECT_TRUE(IOFile::CreateHardLink("links/l.txt", "moved/here.txt"));
  EXPECT_EQ(ReadFile(Os("links/l.txt")), "replaced");
  EXPECT_TRUE(IOFile::CreateHardLink("links2/l.txt", "moved/here.txt"));

  char parent[8];
  EXPECT_TRUE(IOFile::GetParentDirectory("a\\b/c.txt", parent));
  EXPECT_STREQ(parent, "a\\b");
  // A name without a separator comes back whole, not as an empty parent. In the last case
  // "longer-than" needs 12 bytes with its terminator, which 8 cannot hold.
  EXPECT_TRUE(IOFile::GetParentDirectory("plain", parent));
  EXPECT_STREQ(parent, "plain");
  EXPECT_FALSE(IOFile::GetParentDirectory("longer-than\\eight", parent));
}

TEST_F(IOFileTest, TimesAndVolumes) {
  ASSERT_TRUE(WriteFile(Os("t.txt"), "t"));
  // 2001-09-09 01:46:40 UTC as a file time.
  const uint64_t fileTime = (1000000000ull + 11644473600ull) * 10000000ull;
  // File times count 100-nanosecond ticks from 1601, which is 11644473600 seconds before the Unix
  // epoch. The setter takes that form, while the getter returns Unix seconds, so 1000000000 comes
  // back.
  EXPECT_TRUE(IOFile::SetModifiedTime("t.txt", fileTime));
  EXPECT_EQ(IOFile::GetModifiedTime("T.TXT"), 1000000000);
  EXPECT_EQ(IOFile::GetModifiedTime("missing"), 0);
  EXPECT_FALSE(IOFile::SetModifiedTime("missing", fileTime));

  EXPECT_GT(IOFile::GetFreeDiskSpace("t.txt", IOFILEFLAG_Read), 0u);
  EXPECT_EQ(IOFile::GetFreeDiskSpace("missing", IOFILEFLAG_Read), 0u);
  // With the write flag the query creates the missing folder as a side effect, which the next
  // check confirms. With the read flag a missing file simply gives 0.
  EXPECT_GT(IOFile::GetFreeDiskSpace("new\\dir\\file.bin", IOFILEFLAG_Write), 0u);
  EXPECT_TRUE(IOFile::IsDirectory("new\\dir"));
  // A folder that does not exist yet answers for its existing ancestor.
  EXPECT_EQ(IOFile::GetBytesPerSector(Engine("not/yet/there").c_str()), 512u);
  EXPECT_EQ(IOFile::GetBytesPerSector("."), 512u);
}

TEST_F(IOFileTest, IteratorAbsoluteAndUnderSearchPaths) {
  for (const char* name : {"a.log", "B.log", "c.txt", "Game/x.log", "Game/Data/y.log", "Game/Data/z.LOG"})
    ASSERT_TRUE(WriteFile(Os(name), "x"));
  // Names come out in byte order, where capitals sort before small letters.
  EXPECT_EQ(Iterate("*.log", IOFILEFLAG_Absolute), "B.log;a.log;");  // bare names without a folder part
  EXPECT_EQ(Iterate("Game/Data\\*.log", IOFILEFLAG_Absolute), "Game\\Data\\y.log;Game\\Data\\z.LOG;");
  EXPECT_EQ(Iterate("*.none", IOFILEFLAG_Absolute), "");
  // The current folder holds matching files, but without the absolute flag the iterator looks
  // under the search paths alone.
  EXPECT_EQ(Iterate("*.log", 0), "");  // no search paths, nothing found

  ASSERT_TRUE(IOFile::AddSearchPath(Engine("Game").c_str()));
  // A folder that does not exist is accepted as a search path and contributes no matches.
  ASSERT_TRUE(IOFile::AddSearchPath(Engine("Missing").c_str()));
  ASSERT_TRUE(IOFile::AddSearchPath(Engine("Game/Data").c_str()));
  // Matches are grouped by search path in the order the paths were added, and each carries its
  // full path.
  EXPECT_EQ(Iterate("*.log", 0),
            Engine("Game/x.log") + ";" + Engine("Game/Data/y.log") + ";" + Engine("Game/Data/z.LOG") + ";");
  // The "." and ".." entries would both show up as ".;" in the joined text.
  EXPECT_EQ(Iterate("*", 0).find(".;"), std::string::npos);

  IOFileIterator it;
  EXPECT_FALSE(it.SetPattern(nullptr, 0));
  EXPECT_FALSE(it.SetPattern(std::string(512, '*').c_str(), 0));
  // After a refused pattern the iterator has nothing to yield.
  EXPECT_FALSE(it.Next());
}

TEST_F(IOFileTest, LocalAppDataFolder) {
  const char* old = getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", Os("xdg").c_str(), 1);
  IOFile::SetLocalAppDataSubfolder("Game Launcher");
  char folder[IOFile::k_PathSize];
  EXPECT_TRUE(IOFile::GetLocalAppDataFolder(folder, sizeof folder, true));
  EXPECT_EQ(std::string(folder), Engine("xdg/Game Launcher"));
  EXPECT_TRUE(IOFile::IsDirectory(folder));
  struct stat st;
  ASSERT_EQ(stat(Os("xdg/Game Launcher").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // per-user data: the owner's alone
  ASSERT_EQ(stat(Os("xdg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  char small[4];
  EXPECT_FALSE(IOFile::GetLocalAppDataFolder(small, sizeof small, false));
  EXPECT_FALSE(IOFile::GetLocalAppDataFolder(nullptr, 10, false));
  // The subfolder is static and would otherwise carry over into later tests.
  IOFile::SetLocalAppDataSubfolder("");
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST(IOFileNames, DatedFileName) {
  const std::string name = IOFile::MakeDatedFileName("RDBCacheStats").GetStdString();
  // '#' stands for a digit.
  const std::string shape = "RDBCacheStats ####-##-## (####) ";
  // Requires at least one digit besides ".txt" after the fixed part. It also keeps tail.size() - 4
  // below from wrapping around.
  ASSERT_GT(name.size(), shape.size() + 4) << name;
  for (size_t i = 0; i < shape.size(); ++i)
    EXPECT_TRUE(shape[i] == '#' ? isdigit(static_cast<unsigned char>(name[i])) != 0 : shape[i] == name[i]) << name;
  const std::string tail = name.substr(shape.size());
  EXPECT_EQ(tail.substr(tail.size() - 4), ".txt");
  // The first character that is not a digit must be the dot of ".txt", so the rest of the tail is
  // digits.
  EXPECT_EQ(tail.find_first_not_of("0123456789"), tail.size() - 4) << name;
}
