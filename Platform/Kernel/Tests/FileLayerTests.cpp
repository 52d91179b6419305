#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Kernel/FileLayer.h"
#include "Platform/Kernel/PathLookup.h"
#include "TestSupport/FileSizeLimit.h"
#include "TestSupport/TempDir.h"

using namespace vkKernel_n;

namespace {

std::string Engine(const std::string& osPath) {
  std::string s = osPath;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

TEST(PathLookup, ExistingComponentsResolveExactThenIgnoringCase) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("Data/Gui/Default/Main.xml"), "x"));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("Data/gui/other.xml"), "y"));  // a second, lower-case folder
  const std::string root = dir.Str();
  struct Case_s {
    std::string path;
    bool exists;
    std::string resolved;
  } cases[] = {
      {Engine(root) + "\\Data\\Gui\\Default\\Main.xml", true, root + "/Data/Gui/Default/Main.xml"},
      {root + "/Data\\Gui//Default/Main.xml", true, root + "/Data/Gui//Default/Main.xml"},
      {Engine(root) + "\\DATA\\GUI\\DEFAULT\\main.XML", true, root + "/Data/Gui/Default/Main.xml"},
      // Exact names win over a case-insensitive twin; otherwise the first in byte order.
      {Engine(root) + "\\data\\gui\\other.xml", true, root + "/Data/gui/other.xml"},
      {Engine(root) + "\\data\\GUI\\Default", true, root + "/Data/Gui/Default"},
      {Engine(root) + "\\Data\\Gui\\Missing\\Main.xml", false, ""},
      {Engine(root) + "\\Data\\Gui\\Default\\Main.xml\\x", false, ""},
  };
  for (const Case_s& c : cases) {
    std::string os;
    EXPECT_EQ(ResolveExistingPath(c.path.c_str(), os), c.exists) << c.path;
    if (c.exists) {
      EXPECT_EQ(os, c.resolved) << c.path;
    }
  }
}

TEST(PathLookup, CreateKeepsMissingComponentsAsNamed) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("Logs/old.log"), "x"));
  const std::string root = Engine(dir.Str());
  EXPECT_EQ(ResolveCreatePath((root + "\\LOGS\\New\\X.log").c_str()), dir.Str() + "/Logs/New/X.log");
  EXPECT_EQ(ResolveCreatePath((root + "\\logs\\OLD.LOG").c_str()), dir.Str() + "/Logs/old.log");
  // The folder exists as named (through a parent step): only the last name is matched.
  EXPECT_EQ(ResolveCreatePath((root + "\\Logs\\..\\Logs\\OLD.LOG").c_str()), dir.Str() + "/Logs/../Logs/old.log");
  EXPECT_EQ(ResolveCreatePath((root + "\\Logs\\..\\Logs\\new.log").c_str()), dir.Str() + "/Logs/../Logs/new.log");
  EXPECT_EQ(ToOsPath("a\\b/c\\"), "a/b/c/");
}

// New files in one folder read it once; what changes there afterwards, through the
// file layer or behind its back, shows in the very next look-up.
TEST(PathLookup, ManyNewFilesInOneFolderReadItOnceAndStayExact) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("Many/first.bin"), "x"));
  const std::string root = Engine(dir.Str());
  const std::string many = dir.Str() + "/Many/";
  constexpr int k_Files = 3000;
  const uint64_t before = GetFolderReadCount();
  for (int i = 0; i < k_Files; ++i) {
    const std::string name = root + "\\Many\\file" + std::to_string(i);
    const int fd = FileOpen(name.c_str(), e_FileWrite | e_FileTruncate);
    ASSERT_NE(fd, k_FileInvalidHandle) << i;
    FileClose(fd);
  }
  EXPECT_LE(GetFolderReadCount() - before, 2u);

  auto resolve = [&](const std::string& name) {
    std::string os;
    return ResolveExistingPath((root + "\\many\\" + name).c_str(), os) ? os : std::string("-");
  };
  auto rawCreate = [&](const std::string& name) { ASSERT_TRUE(testsupport::WriteFile(many + name, "r")); };
  EXPECT_EQ(resolve("FILE2999"), many + "file2999");
  rawCreate("Ext.txt");
  EXPECT_EQ(resolve("ext.txt"), many + "Ext.txt");
  rawCreate("EXT.txt");  // sorts first in byte order
  EXPECT_EQ(resolve("ext.txt"), many + "EXT.txt");
  ASSERT_EQ(rename((many + "EXT.txt").c_str(), (many + "other.bin").c_str()), 0);
  EXPECT_EQ(resolve("ext.txt"), many + "Ext.txt");
  EXPECT_EQ(resolve("OTHER.BIN"), many + "other.bin");
  ASSERT_EQ(unlink((many + "Ext.txt").c_str()), 0);
  EXPECT_EQ(resolve("ext.txt"), "-");
  ASSERT_TRUE(MoveFile((root + "\\Many\\FILE1").c_str(), (root + "\\Many\\Moved.dat").c_str()));
  EXPECT_EQ(resolve("moved.DAT"), many + "Moved.dat");
  EXPECT_EQ(resolve("FILE1"), "-");
  ASSERT_TRUE(DeleteFile((root + "\\Many\\FILE2").c_str()));
  EXPECT_EQ(resolve("file2"), "-");
  EXPECT_EQ(ResolveCreatePath((root + "\\MANY\\File3").c_str()), many + "file3");
  // Another folder takes the name: its own entries count, none of the old one's.
  ASSERT_EQ(rename(many.substr(0, many.size() - 1).c_str(), (dir.Str() + "/Gone").c_str()), 0);
  ASSERT_TRUE(testsupport::WriteFile(many + "New.txt", "n"));
  EXPECT_EQ(resolve("NEW.TXT"), many + "New.txt");
  EXPECT_EQ(resolve("FILE4"), "-");
}

TEST(PathLookup, WildcardsAndParentFolders) {
  struct Case_s {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "anything", true},       {"F.bak.*", "f.BAK.10", true}, {"F.bak.*", "F.bak", false},
      {"*.txt", "a.txt.old", false}, {"a?c", "abc", true},          {"a?c", "ac", false},
      {"*a*b", "xxaxxb", true},      {"*a*b", "xxaxxbx", false},    {"Exact.Name", "exact.name", true},
  };
  for (const Case_s& c : cases) EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  EXPECT_EQ(OsParentFolder("/a/b"), "/a");
  EXPECT_EQ(OsParentFolder("/a"), "/");
  EXPECT_EQ(OsParentFolder("a"), ".");
}

TEST(FileLayer, ExclusiveOpenConflictsWithEveryOtherOpen) {
  testsupport::TempDir_c dir;
  const std::string path = dir.File("locked.bin");
  ASSERT_TRUE(testsupport::WriteFile(path, "keep me"));

  int shared = FileOpen(path.c_str(), e_FileRead);
  ASSERT_GE(shared, 0);
  int second = FileOpen(path.c_str(), e_FileRead | e_FileWrite);  // shared opens coexist
  ASSERT_GE(second, 0);
  int error = 0;
  EXPECT_EQ(FileOpen(path.c_str(), e_FileRead | e_FileWrite | e_FileExclusive, &error), k_FileInvalidHandle);
  EXPECT_EQ(error, k_FileInUseError);
  FileClose(second);
  FileClose(shared);

  int exclusive = FileOpen(path.c_str(), e_FileRead | e_FileWrite | e_FileExclusive);
  ASSERT_GE(exclusive, 0);
  EXPECT_EQ(FileOpen(path.c_str(), e_FileRead, &error), k_FileInvalidHandle);
  EXPECT_EQ(error, k_FileInUseError);
  // A refused truncating open must not empty the file.
  EXPECT_EQ(FileOpen(path.c_str(), e_FileWrite | e_FileTruncate, &error), k_FileInvalidHandle);
  EXPECT_EQ(testsupport::ReadFile(path), "keep me");
  EXPECT_FALSE(CopyFile(path.c_str(), dir.File("copy.bin").c_str()));
  FileClose(exclusive);

  int again = FileOpen(path.c_str(), e_FileRead);
  EXPECT_GE(again, 0);
  FileClose(again);
}

TEST(FileLayer, OpenModesAndPositionedTransfers) {
  testsupport::TempDir_c dir;
  const std::string path = dir.File("io.bin");
  int error = 0;
  EXPECT_EQ(FileOpen(path.c_str(), e_FileRead, &error), k_FileInvalidHandle);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(FileOpen(dir.Str().c_str(), e_FileRead, &error), k_FileInvalidHandle);
  EXPECT_EQ(error, EISDIR);

  int fd = FileOpen(path.c_str(), e_FileRead | e_FileWrite | e_FileWriteThrough | e_FileRandomAccess);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FileWrite(fd, "0123456789", 10), 10);
  EXPECT_EQ(FileWriteAt(fd, "AB", 2, 4), 2);
  EXPECT_EQ(FileTell(fd), 10);  // positioned transfers leave the position alone
  {
    // Head and body, one behind the other; either may be empty.
    EXPECT_EQ(FileWriteAt(fd, "hh", 2, "bbb", 3, 11), 5);
    EXPECT_EQ(FileWriteAt(fd, nullptr, 0, "B", 1, 16), 1);
    EXPECT_EQ(FileWriteAt(fd, "H", 1, nullptr, 0, 17), 1);
    char both[8] = {};
    EXPECT_EQ(FileReadAt(fd, both, 8, 10), 8);
    EXPECT_EQ(std::string(both, 8), std::string("\0hhbbbBH", 8));
    EXPECT_EQ(FileTell(fd), 10);
    EXPECT_TRUE(FileSetSize(fd, 10));
  }
  char buf[16] = {};
  EXPECT_EQ(FileReadAt(fd, buf, 10, 6), 4);  // short count at the end of the file
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(FileReadAt(fd, buf, 4, 10), 0);
  EXPECT_TRUE(FileSetSize(fd, 6));
  EXPECT_EQ(FileGetSize(fd), 6);
  EXPECT_TRUE(FileReserve(fd, 4096));
  EXPECT_EQ(FileGetSize(fd), 4096);
  EXPECT_TRUE(FileSync(fd));
  EXPECT_TRUE(FileDataSync(fd));
  EXPECT_TRUE(FileStartWriteback(fd, 0, 0));
  EXPECT_TRUE(FileStartWriteback(fd, 4, 2));
  error = 0;
  EXPECT_FALSE(FileStartWriteback(-1, 0, 0, &error));
  EXPECT_EQ(error, EBADF);
  error = 0;
  EXPECT_FALSE(FileDataSync(-1, &error));
  EXPECT_FALSE(IsNoSpaceError(error));
  EXPECT_TRUE(IsNoSpaceError(ENOSPC) && IsNoSpaceError(EFBIG) && IsNoSpaceError(EDQUOT));
  EXPECT_EQ(FileSeek(fd, -1, 2), 4095);
  EXPECT_EQ(FileSeek(fd, 0, 7), -1);
  EXPECT_TRUE(FileClose(fd));
  EXPECT_EQ(testsupport::ReadFile(path).substr(0, 6), "0123AB");

  fd = FileOpen(path.c_str(), e_FileWrite | e_FileTruncate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FileGetSize(fd), 0);
  FileClose(fd);
  testsupport::WriteFile(path, "abc");
  fd = FileOpen(path.c_str(), e_FileWrite | e_FileAppend);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FileWriteAt(fd, "d", 1, 0), 1);  // append-only: lands at the end
  FileClose(fd);
  EXPECT_EQ(testsupport::ReadFile(path), "abcd");
}

TEST(FileLayer, CopyMoveDeleteAndLinks) {
  testsupport::TempDir_c dir;
  const std::string a = dir.File("a.txt");
  ASSERT_TRUE(testsupport::WriteFile(a, "alpha"));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("b.txt"), "old"));
  ASSERT_TRUE(SetModifiedTime(a.c_str(), 1000000000, 0));

  EXPECT_TRUE(CopyFile(Engine(a).c_str(), dir.File("B.TXT").c_str()));  // replaces b.txt, found ignoring case
  EXPECT_EQ(testsupport::ReadFile(dir.File("b.txt")), "alpha");
  int64_t seconds = 0;
  EXPECT_TRUE(GetModifiedTime(dir.File("b.txt").c_str(), &seconds));
  EXPECT_EQ(seconds, 1000000000);
  EXPECT_FALSE(CopyFile(a.c_str(), dir.File("A.txt").c_str()));  // onto itself
  EXPECT_EQ(testsupport::ReadFile(a), "alpha");
  EXPECT_FALSE(CopyFile(dir.File("none").c_str(), dir.File("c.txt").c_str()));

  ASSERT_TRUE(MakeDirectory(dir.File("sub").c_str()));
  EXPECT_FALSE(MakeDirectory(dir.File("sub").c_str()));
  EXPECT_TRUE(IsDirectory(dir.File("SUB").c_str()));
  EXPECT_TRUE(MoveFile(dir.File("b.txt").c_str(), dir.File("sub/b.txt").c_str()));
  EXPECT_FALSE(PathExists(dir.File("b.txt").c_str()));
  EXPECT_TRUE(HardLink(dir.File("sub/link.txt").c_str(), dir.File("SUB/B.txt").c_str()));
  EXPECT_EQ(testsupport::ReadFile(dir.File("sub/link.txt")), "alpha");

  EXPECT_FALSE(RemoveDirectory(dir.File("sub").c_str()));  // not empty
  EXPECT_TRUE(DeleteFile(dir.File("sub/B.TXT").c_str()));
  EXPECT_TRUE(DeleteFile(dir.File("sub/link.txt").c_str()));
  EXPECT_FALSE(DeleteFile(dir.File("sub").c_str()));  // folders are not files
  EXPECT_TRUE(RemoveDirectory(dir.File("sub").c_str()));
  EXPECT_TRUE(SyncDirectory(dir.Str().c_str()));
  EXPECT_TRUE(SyncParentDirectory(a.c_str()));
}

TEST(FileLayer, VolumeQueriesAndSearch) {
  testsupport::TempDir_c dir;
  for (const char* name : {"F.bak.2", "f.bak.10", "F.bak.1", "F", "G.bak.1"})
    ASSERT_TRUE(testsupport::WriteFile(dir.File(name), "x"));
  uint64_t free = 0;
  EXPECT_TRUE(GetFreeDiskSpace(dir.Str().c_str(), &free));
  EXPECT_GT(free, 0u);
  EXPECT_FALSE(GetFreeDiskSpace(dir.File("missing/x").c_str(), &free));
  EXPECT_EQ(GetBytesPerSector(dir.Str().c_str()), 512u);
  EXPECT_EQ(GetBytesPerSector(dir.File("missing").c_str()), 0u);

  FileFind_c find;
  std::string names;
  for (bool more = find.Start((Engine(dir.Str()) + "\\F.bak.*").c_str()); more; more = find.Next())
    names += std::string(find.Name()) + ";";
  EXPECT_EQ(names, "F.bak.1;F.bak.2;f.bak.10;");
  EXPECT_FALSE(find.Start(dir.File("missing/*").c_str()));
  EXPECT_FALSE(find.Start(dir.File("*.none").c_str()));
}

namespace {

using testsupport::FileSizeLimit_c;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names in `dir` that begin with `prefix`.
std::vector<std::string> Entries(const testsupport::TempDir_c& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Str())) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace

// Each failure hands back the OS code through the out parameter (errno is cleared first so a
// stale value cannot pass for it).
TEST(FileLayer, ErrorsComeBackAsValues) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("plain"), "x"));
  ASSERT_TRUE(MakeDirectory(dir.File("full").c_str()));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("full/f"), "x"));
  const std::string underFile = dir.File("plain/x");
  struct Case_s {
    const char* what;
    std::function<bool(int*)> call;
    int expected;
  } cases[] = {
      {"delete missing", [&](int* e) { return DeleteFile(dir.File("none").c_str(), e); }, ENOENT},
      {"make existing", [&](int* e) { return MakeDirectory(dir.File("full").c_str(), e); }, EEXIST},
      {"make under a file", [&](int* e) { return MakeDirectory(underFile.c_str(), e); }, ENOTDIR},
      {"remove non-empty", [&](int* e) { return RemoveDirectory(dir.File("full").c_str(), e); }, ENOTEMPTY},
      {"copy onto itself", [&](int* e) { return CopyFile(dir.File("plain").c_str(), dir.File("PLAIN").c_str(), e); },
       EINVAL},
      {"copy a folder", [&](int* e) { return CopyFile(dir.File("full").c_str(), dir.File("c").c_str(), e); }, EISDIR},
      {"move missing", [&](int* e) { return MoveFile(dir.File("none").c_str(), dir.File("m").c_str(), e); }, ENOENT},
      {"move onto existing",
       [&](int* e) { return MoveFileNoReplace(dir.File("full/f").c_str(), dir.File("plain").c_str(), e); }, EEXIST},
      {"open under a file", [&](int* e) { return FileOpen(underFile.c_str(), e_FileWrite, e) != k_FileInvalidHandle; },
       ENOTDIR},
      {"twin under a file",
       [&](int* e) {
         FileReplacement_c r;
         return (*e = r.Start(underFile.c_str(), e_FileWrite, false)) == 0;
       },
       ENOTDIR},
      {"twin copying a missing target",
       [&](int* e) {
         FileReplacement_c r;
         return (*e = r.Start(dir.File("none").c_str(), e_FileWrite, true)) == 0;
       },
       ENOENT},
      {"times of missing", [&](int* e) { return SetModifiedTime(dir.File("none").c_str(), 0, 0, e); }, ENOENT},
  };
  for (const Case_s& c : cases) {
    int error = -1;
    errno = 0;
    EXPECT_FALSE(c.call(&error)) << c.what;
    EXPECT_EQ(error, c.expected) << c.what;
  }
  EXPECT_TRUE(Entries(dir, "plain.").empty());

  // A full volume, as the file-size limit shows it: the write moves what fits and reports the rest.
  int fd = FileOpen(dir.File("big").c_str(), e_FileWrite);
  ASSERT_GE(fd, 0);
  {
    FileSizeLimit_c limit(4096);
    std::string bytes(10000, 'b');
    int error = 0;
    EXPECT_EQ(FileWrite(fd, bytes.data(), 10000, &error), 4096);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(FileWrite(fd, bytes.data(), 10, &error), -1);
    EXPECT_EQ(error, EFBIG);
    // A head and body that cross the limit: what fits of both, then the error.
    EXPECT_EQ(FileWriteAt(fd, "head", 4, bytes.data(), 100, 4000, &error), 96);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(FileWriteAt(fd, "head", 4, bytes.data(), 100, 4094, &error), 2);
    EXPECT_EQ(error, EFBIG);
    EXPECT_FALSE(FileReserve(fd, 100000, &error));
    EXPECT_EQ(error, EFBIG);
  }
  int error = -1;
  EXPECT_TRUE(FileClose(fd, &error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(FileClose(fd, &error));
  EXPECT_EQ(error, EBADF);

  // A folder without write permission refuses the twin (root writes anyway).
  if (geteuid() != 0) {
    ASSERT_TRUE(MakeDirectory(dir.File("ro").c_str()));
    ASSERT_TRUE(testsupport::WriteFile(dir.File("ro/t"), "keep"));
    ASSERT_EQ(chmod(dir.File("ro").c_str(), 0500), 0);
    FileReplacement_c replacement;
    EXPECT_EQ(replacement.Start(dir.File("ro/t").c_str(), e_FileWrite, false), EACCES);
    chmod(dir.File("ro").c_str(), 0700);
  }
}

TEST(FileLayer, ReplacementKeepsTheModeAndRemovesOnlyItsOwnTwin) {
  testsupport::TempDir_c dir;
  const std::string target = dir.File("secret.cfg");
  ASSERT_TRUE(testsupport::WriteFile(target, "old"));
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);

  FileReplacement_c first, second;
  ASSERT_EQ(first.Start(Engine(target).c_str(), e_FileWrite, true), 0);  // continues the old contents
  ASSERT_EQ(second.Start(target.c_str(), e_FileWrite | e_FileRead, false), 0);
  EXPECT_NE(first.TwinName(), second.TwinName());
  EXPECT_EQ(first.TwinName().rfind(Engine(target) + ".tmp.", 0), 0u) << first.TwinName();
  EXPECT_EQ(Entries(dir, "secret.cfg.tmp.").size(), 2u);
  EXPECT_EQ(ModeOf(second.TwinName()), 0600u);  // never more open than the target, even while written
  EXPECT_EQ(FileWrite(first.Handle(), "+1", 2), 2);
  EXPECT_EQ(FileWrite(second.Handle(), "two", 3), 3);

  second.Abandon();  // takes its own twin, not the other one
  EXPECT_EQ(Entries(dir, "secret.cfg.tmp.").size(), 1u);
  EXPECT_EQ(testsupport::ReadFile(target), "old");
  EXPECT_EQ(first.Commit(), 0);
  EXPECT_EQ(testsupport::ReadFile(target), "old+1");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_TRUE(Entries(dir, "secret.cfg.tmp").empty());
  EXPECT_EQ(first.Commit(), EBADF);  // nothing left to commit

  // A new target gets the usual mode (the umask applies), as a plain open would give it.
  const mode_t mask = umask(022);
  {
    FileReplacement_c fresh;
    ASSERT_EQ(fresh.Start(dir.File("new.cfg").c_str(), e_FileWrite, false), 0);
    EXPECT_EQ(fresh.Commit(), 0);
  }
  umask(mask);
  EXPECT_EQ(ModeOf(dir.File("new.cfg")), 0644u);
  {
    FileReplacement_c dropped;  // destroyed unfinished: no twin, no target
    ASSERT_EQ(dropped.Start(dir.File("gone.cfg").c_str(), e_FileWrite, false), 0);
  }
  EXPECT_TRUE(Entries(dir, "gone.cfg").empty());

  // CopyFile keeps the source's mode and replaces the copy in one step.
  ASSERT_TRUE(testsupport::WriteFile(dir.File("copy.cfg"), "stale"));
  EXPECT_TRUE(CopyFile(target.c_str(), dir.File("copy.cfg").c_str()));
  EXPECT_EQ(testsupport::ReadFile(dir.File("copy.cfg")), "old+1");
  EXPECT_EQ(ModeOf(dir.File("copy.cfg")), 0600u);
  EXPECT_TRUE(Entries(dir, ".copy.cfg").empty());
}

// Names up to the file system's limit (255 bytes) are saved and copied through a twin
// whose name is cut to fit; two long names sharing their first bytes keep apart twins.
TEST(FileLayer, LongestNamesAreSavedAndCopied) {
  testsupport::TempDir_c dir;
  struct Case_s {
    size_t m_nBytes;
    const char* m_pLast;  // the name's end; a multi-byte character tests the cut
  };
  const Case_s cases[] = {{244, "a"}, {245, "b"}, {248, "c"}, {255, "d"}, {255, "\xc3\xa9"}};
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_nBytes);
    const std::string last(c.m_pLast);
    const std::string name = std::string(c.m_nBytes - last.size(), 'n') + last;
    ASSERT_EQ(name.size(), c.m_nBytes);
    const std::string target = dir.File(name);
    FileReplacement_c first, second;
    ASSERT_EQ(first.Start(target.c_str(), e_FileWrite, false), 0);
    ASSERT_EQ(second.Start(target.c_str(), e_FileWrite, false), 0);
    EXPECT_NE(first.TwinName(), second.TwinName());
    EXPECT_TRUE(PathExists(first.TwinName().c_str())) << first.TwinName();
    EXPECT_LE(first.TwinName().size() - dir.Str().size() - 1, size_t(NAME_MAX));
    EXPECT_EQ(FileWrite(first.Handle(), "long", 4), 4);
    second.Abandon();
    ASSERT_EQ(first.Commit(), 0);
    EXPECT_EQ(testsupport::ReadFile(target), "long");
    const std::string copy = dir.File("c" + name.substr(1));
    EXPECT_TRUE(CopyFile(target.c_str(), copy.c_str()));
    EXPECT_EQ(testsupport::ReadFile(copy), "long");
  }
  // Only the targets and their copies are left: no twin stays behind.
  EXPECT_EQ(Entries(dir, "").size(), 10u);
}

// Twins a killed process left (a save's, a copy's, a long name's cut one) go; the
// target, other files' twins and names without the twins' mark (a person's copies) stay.
TEST(FileLayer, StaleTwinsOfATargetAreRemoved) {
  testsupport::TempDir_c dir;
  const std::string longName(250, 'x');
  for (const std::string& name : {std::string("le.idx"), longName}) {
    SCOPED_TRACE(name.size());
    const std::string target = dir.File(name);
    ASSERT_TRUE(testsupport::WriteFile(target, "kept"));
    std::vector<std::string> left;
    for (int i = 0; i < 2; ++i) {
      FileReplacement_c killed;  // its handle forgotten, as a kill leaves it
      ASSERT_EQ(killed.Start(target.c_str(), e_FileWrite, false), 0);
      left.push_back(killed.TwinName());
      FileClose(killed.ReleaseHandle());
    }
    const bool bShort = name.size() < 200;  // a long name's twin is cut: no look-alikes fit beside it
    std::vector<std::string> kept = {"other.tmp.vk~ABCDEF"};
    if (bShort) {
      // Names a person gives a copy, and marked ones of the wrong shape.
      kept.insert(kept.end(),
                  {name + ".tmp.backup", name + ".tmp.old123", name + ".tmp.mine01", "." + name + ".tmp.Zz09aB",
                   name + ".tmp.vk~ABCDE", name + ".tmp.vk~ABC-EF", name + ".tmp.vk~ABCDEFG", name + ".tmp"});
    }
    for (const std::string& k : kept) ASSERT_TRUE(testsupport::WriteFile(dir.File(k), "k"));
    if (bShort) {
      left.push_back(dir.File("." + name + ".tmp.vk~Zz09aB"));  // a copy's hidden twin
      ASSERT_TRUE(testsupport::WriteFile(left.back(), "copy"));
      ASSERT_TRUE(MakeDirectory(dir.File(name + ".tmp.vk~DIRDIR").c_str()));  // not a file: stays
    }
    for (const std::string& twin : left) ASSERT_TRUE(PathExists(twin.c_str())) << twin;
    EXPECT_EQ(RemoveStaleTwins(Engine(target).c_str()), left.size());
    for (const std::string& twin : left) EXPECT_FALSE(PathExists(twin.c_str())) << twin;
    for (const std::string& k : kept) EXPECT_TRUE(PathExists(dir.File(k).c_str())) << k;
    EXPECT_EQ(testsupport::ReadFile(target), "kept");
    EXPECT_EQ(RemoveStaleTwins(target.c_str()), 0u);
  }
  EXPECT_EQ(RemoveStaleTwins(dir.File("no/such/folder/file").c_str()), 0u);
}

// A copy killed part way (by the file-size signal, at the write that crosses the limit) leaves
// the old destination whole.
TEST(FileLayer, KilledCopyLeavesTheDestinationWhole) {
  testsupport::TempDir_c dir;
  const std::string src = dir.File("src.bin");
  const std::string dst = dir.File("dst.bin");
  ASSERT_TRUE(testsupport::WriteFile(src, std::string(1 << 20, 's')));
  ASSERT_TRUE(testsupport::WriteFile(dst, "previous"));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit = {256 * 1024, 256 * 1024};
    signal(SIGXFSZ, SIG_DFL);
    setrlimit(RLIMIT_FSIZE, &limit);
    CopyFile(src.c_str(), dst.c_str());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(testsupport::ReadFile(dst), "previous");
  EXPECT_TRUE(CopyFile(src.c_str(), dst.c_str()));
  EXPECT_EQ(testsupport::ReadFile(dst).size(), 1u << 20);
}

// One open, its shared lock and the reads: the bytes up to `count`, fewer exactly when
// the file ends; a file held exclusively is in use, a folder fails its read, a name in
// another case is looked up.
TEST(FileLayer, ReadStartReadsUpToCountUnderTheSharedLock) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("Data/File.bin"), "0123456789"));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("empty.bin"), ""));
  std::filesystem::create_directories(dir.File("folder"));
  const std::string file = Engine(dir.Str()) + "\\Data\\File.bin";
  struct Case_s {
    std::string m_Path;
    uint64_t m_nCount;
    int64_t m_nResult;
    int m_nError;
  } cases[] = {
      {file, 11, 10, 0},
      {file, 10, 10, 0},
      {file, 4, 4, 0},
      {file, 0, 0, 0},
      {Engine(dir.Str()) + "\\data\\FILE.BIN", 11, 10, 0},
      {dir.File("empty.bin"), 5, 0, 0},
      {dir.File("missing.bin"), 5, -1, ENOENT},
      {dir.File("Data/File.bin/below"), 5, -1, ENOENT},
      {dir.File("folder"), 5, -1, EISDIR},
  };
  for (const Case_s& c : cases) {
    char buffer[16] = {};
    int error = -1;
    EXPECT_EQ(FileReadStart(c.m_Path.c_str(), buffer, c.m_nCount, &error), c.m_nResult) << c.m_Path;
    EXPECT_EQ(error, c.m_nError) << c.m_Path;
    if (c.m_nResult > 0) {
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(c.m_nResult)), std::string("0123456789", c.m_nResult));
    }
  }
  const int held = FileOpen(file.c_str(), e_FileRead | e_FileExclusive);
  ASSERT_GE(held, 0);
  char buffer[16];
  int error = 0;
  EXPECT_EQ(FileReadStart(file.c_str(), buffer, sizeof buffer, &error), -1);
  EXPECT_EQ(error, k_FileInUseError);
  FileClose(held);
  EXPECT_EQ(FileReadStart(file.c_str(), buffer, sizeof buffer, &error), 10);
}
