#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "Platform/Registry/Registry.h"
#include "Platform/Registry/SystemMessages.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"

namespace {

using testsupport::ScopedEnv_c;
using testsupport::TempDir_c;

class RegistryTest : public ::testing::Test {
 protected:
  TempDir_c m_Dir;
  ScopedEnv_c m_Env{"XDG_CONFIG_HOME", m_Dir.Str()};
};

TEST_F(RegistryTest, ValuesPersistInThePerUserFileAndIgnoreCase) {
  std::string path;
  ASSERT_TRUE(registry_n::GetRegistryFilePath(path));
  EXPECT_EQ(path, m_Dir.Str() + "/Varnek/Registry.xml");

  std::string value = "untouched";
  EXPECT_FALSE(registry_n::ReadString("Software\\Varnek\\Nimbrel", "CurrentProjectId", value, 1024));
  EXPECT_EQ(value, "untouched");

  ASSERT_TRUE(registry_n::WriteString("Software\\Varnek\\Nimbrel", "CurrentProjectId", "12"));
  ASSERT_TRUE(registry_n::WriteString("Software\\Varnek\\Nimbrel\\12", "CurrentLocationId", "  a <b> & \"c\"\n"));
  ASSERT_TRUE(registry_n::WriteString("software/varnek/nimbrel/", "currentprojectid", "13"));

  EXPECT_TRUE(registry_n::ReadString("SOFTWARE\\Varnek\\Nimbrel", "CurrentProjectID", value, 1024));
  EXPECT_EQ(value, "13");
  EXPECT_TRUE(registry_n::ReadString("Software\\Varnek\\Nimbrel\\12", "CurrentLocationId", value, 1024));
  EXPECT_EQ(value, "  a <b> & \"c\"\n");
  // A value that does not fit the caller's buffer cannot be read.
  EXPECT_FALSE(registry_n::ReadString("Software\\Varnek\\Nimbrel\\12", "CurrentLocationId", value, 5));
  EXPECT_TRUE(registry_n::ReadString("Software\\Varnek\\Nimbrel", "CurrentProjectId", value, 3));

  struct stat st;
  ASSERT_EQ(stat((m_Dir.Str() + "/Varnek").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(registry_n::DeleteValue("Software\\Varnek\\Nimbrel", "CurrentProjectId"));
  EXPECT_FALSE(registry_n::DeleteValue("Software\\Varnek\\Nimbrel", "CurrentProjectId"));
  EXPECT_FALSE(registry_n::ReadString("Software\\Varnek\\Nimbrel", "CurrentProjectId", value, 1024));
}

TEST_F(RegistryTest, DamagedFileIsNeitherReadNorOverwritten) {
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("Varnek/Registry.xml"), "<Registry><Key path="));
  std::string value;
  EXPECT_FALSE(registry_n::ReadString("Software", "x", value, 64));
  EXPECT_FALSE(registry_n::WriteString("Software", "x", "1"));
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("Varnek/Registry.xml")), "<Registry><Key path=");
}

TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing) {
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 10; ++i)
        ok = registry_n::WriteString("Software\\Test", ("v" + std::to_string(c * 10 + i)).c_str(), "x") && ok;
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string value;
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(registry_n::ReadString("Software\\Test", ("v" + std::to_string(i)).c_str(), value, 64)) << i;
}

TEST(RegistryUserTest, NoPerUserFolderWithoutHome) {
  ScopedEnv_c xdg("XDG_CONFIG_HOME", "");
  ScopedEnv_c home("HOME", "");
  std::string folder;
  EXPECT_FALSE(registry_n::GetUserConfigFolder(folder, false));
  EXPECT_FALSE(registry_n::WriteString("Software", "x", "1"));
  std::string user;
  EXPECT_TRUE(registry_n::GetUserName(user));
  EXPECT_FALSE(user.empty());
}

TEST(SystemMessagesTest, NamesGetStableIdsAndBroadcastsReachListeners) {
  const uint32_t a = registry_n::RegisterSystemMessage("VKM_TestA");
  const uint32_t b = registry_n::RegisterSystemMessage("VKM_TestB");
  EXPECT_GE(a, 0xC000u);
  EXPECT_NE(a, b);
  EXPECT_EQ(registry_n::RegisterSystemMessage("vkm_testa"), a);
  EXPECT_EQ(registry_n::RegisterSystemMessage(""), 0u);

  std::vector<std::pair<uint32_t, uintptr_t>> seen;
  const int h = registry_n::AddBroadcastListener([&](uint32_t m, uintptr_t w, intptr_t l) {
    EXPECT_EQ(l, 0);
    seen.emplace_back(m, w);
  });
  EXPECT_TRUE(registry_n::BroadcastSystemMessage(a, 7, 0));
  EXPECT_FALSE(registry_n::BroadcastSystemMessage(0, 7, 0));
  registry_n::RemoveBroadcastListener(h);
  EXPECT_TRUE(registry_n::BroadcastSystemMessage(b, 8, 0));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(a, uintptr_t{7}));
}

}  // namespace
