/*
 * Checks the permission changes on real files in a temporary folder. Each test sets a known mode
 * with chmod, which the umask does not affect, calls the function and compares the mode that stat
 * reads back. Paths that must be refused follow in the same test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/Kernel/FileAttributes.h"
#include "TestSupport/TempDir.h"

TEST(FileAttributes, NormalAddsOwnerWriteAndKeepsOtherBits) {
  testsupport::TempDir_c dir;
  const std::string path = dir.File("ReadOnly.bin");
  ASSERT_TRUE(testsupport::WriteFile(path, "x"));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // The name is found ignoring case, like every engine path.
  EXPECT_TRUE(vkKernel_n::SetFileAttributesNormal(dir.File("readonly.BIN").c_str()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 0444 plus the owner's write bit 0200 gives 0644; group and others gain nothing.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(vkKernel_n::SetFileAttributesNormal(dir.File("missing.bin").c_str()));
  EXPECT_FALSE(vkKernel_n::SetFileAttributesNormal(""));
}

TEST(FileAttributes, OwnerExecuteOnRegularFilesOnly) {
  testsupport::TempDir_c dir;
  const std::string path = dir.File("Game.exe");
  ASSERT_TRUE(testsupport::WriteFile(path, "x"));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_TRUE(vkKernel_n::AddOwnerExecute(path.c_str()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0740u);
  // The folder exists, so this refusal comes from its type and not from a failed look-up.
  EXPECT_FALSE(vkKernel_n::AddOwnerExecute(dir.Str().c_str()));
  EXPECT_FALSE(vkKernel_n::AddOwnerExecute(dir.File("missing").c_str()));
}

TEST(FileAttributes, ExecutableIsExactly0755AndClearingDropsOnlyExecuteBits) {
  testsupport::TempDir_c dir;
  const std::string path = dir.File("Setup.bin");
  ASSERT_TRUE(testsupport::WriteFile(path, "x"));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  struct stat st;
  EXPECT_TRUE(vkKernel_n::SetFileExecutable(path.c_str(), true));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Starts with the set-user-ID bit and execute bits for all three classes. Clearing 0111 turns
  // 771 into 660 and must leave the leading 4, which is why the mask below is 07777 and not 0777.
  ASSERT_EQ(chmod(path.c_str(), 04771), 0);
  EXPECT_TRUE(vkKernel_n::SetFileExecutable(path.c_str(), false));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04660u);
  EXPECT_FALSE(vkKernel_n::SetFileExecutable(dir.File("missing.bin").c_str(), true));
}
