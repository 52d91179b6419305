#include <gtest/gtest.h>

#include <string>

#include "Platform/Kernel/FileLayer.h"
#include "Platform/Kernel/PathLookup.h"
#include "TestSupport/TempDir.h"

using namespace kernel_n;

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
  EXPECT_EQ(ToOsPath("a\\b/c\\"), "a/b/c/");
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
  char buf[16] = {};
  EXPECT_EQ(FileReadAt(fd, buf, 10, 6), 4);  // short count at the end of the file
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(FileReadAt(fd, buf, 4, 10), 0);
  EXPECT_TRUE(FileSetSize(fd, 6));
  EXPECT_EQ(FileGetSize(fd), 6);
  EXPECT_TRUE(FileReserve(fd, 4096));
  EXPECT_EQ(FileGetSize(fd), 4096);
  EXPECT_TRUE(FileSync(fd));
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
