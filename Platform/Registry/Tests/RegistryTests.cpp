/*
 * Exercises the settings store through its public calls on real files, and the message ids and
 * broadcasts within the process. The fixture points XDG_CONFIG_HOME at a temporary folder, so its
 * tests work on a hive there and not on the user's own. Several tests plant files or folders
 * before the first call, and two fork processes to get a dead pid or competing writers. The log
 * recorder has to exist before the call whose messages are checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "Platform/Registry/Registry.h"
#include "Platform/Registry/SystemMessages.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"

namespace {

using testsupport::ScopedEnv_c;
using testsupport::TempDir_c;

class RegistryTest : public ::testing::Test {
 protected:
  // The folder must be declared before the variable, whose initialiser reads its path.
  TempDir_c m_Dir;
  ScopedEnv_c m_Env{"XDG_CONFIG_HOME", m_Dir.Str()};
};

TEST_F(RegistryTest, ValuesPersistInThePerUserFileAndIgnoreCase) {
  std::string path;
  ASSERT_TRUE(registry_n::GetRegistryFilePath(path));
  EXPECT_EQ(path, m_Dir.Str() + "/Varnek/Registry.xml");

  // No hive exists yet; the marker text shows that a failed read leaves the output alone.
  std::string value = "untouched";
  EXPECT_FALSE(registry_n::ReadString("Software\\Varnek\\Nimbrel", "CurrentProjectId", value, 1024));
  EXPECT_EQ(value, "untouched");

  ASSERT_TRUE(registry_n::WriteString("Software\\Varnek\\Nimbrel", "CurrentProjectId", "12"));
  // Leading blanks, markup characters and a line break must survive the trip through XML
  // attributes.
  ASSERT_TRUE(registry_n::WriteString("Software\\Varnek\\Nimbrel\\12", "CurrentLocationId", "  a <b> & \"c\"\n"));
  // Other letter case, the other separator and a trailing one must still reach the value written
  // first, which the read of "13" below confirms.
  ASSERT_TRUE(registry_n::WriteString("software/varnek/nimbrel/", "currentprojectid", "13"));

  EXPECT_TRUE(registry_n::ReadString("SOFTWARE\\Varnek\\Nimbrel", "CurrentProjectID", value, 1024));
  EXPECT_EQ(value, "13");
  EXPECT_TRUE(registry_n::ReadString("Software\\Varnek\\Nimbrel\\12", "CurrentLocationId", value, 1024));
  EXPECT_EQ(value, "  a <b> & \"c\"\n");
  // A value that does not fit the caller's buffer cannot be read.
  EXPECT_FALSE(registry_n::ReadString("Software\\Varnek\\Nimbrel\\12", "CurrentLocationId", value, 5));
  // Exactly enough: two characters and the terminator.
  EXPECT_TRUE(registry_n::ReadString("Software\\Varnek\\Nimbrel", "CurrentProjectId", value, 3));

  // The folder and the file hold one user's settings, so group and others get no access.
  struct stat st;
  ASSERT_EQ(stat((m_Dir.Str() + "/Varnek").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(registry_n::DeleteValue("Software\\Varnek\\Nimbrel", "CurrentProjectId"));
  // The second delete finds nothing: the key lost its only value and was left out of the saved
  // file.
  EXPECT_FALSE(registry_n::DeleteValue("Software\\Varnek\\Nimbrel", "CurrentProjectId"));
  EXPECT_FALSE(registry_n::ReadString("Software\\Varnek\\Nimbrel", "CurrentProjectId", value, 1024));
}

// A file that is no registry file is not read; the next write keeps it under a dated
// name and starts a new hive. Blanks alone are an empty hive.
TEST_F(RegistryTest, DamagedFileIsMovedAsideByTheNextWrite) {
  std::string nested = "<Registry>";
  // Far beyond the limit of 1000 levels and never closed, so the log must name the depth rather
  // than a general parse failure.
  for (int i = 0; i < 60000; ++i) nested += "<Key path='x'>";
  // A null `logged` marks the case that counts as an empty hive: no log line and no file moved
  // aside.
  const struct Case_s {
    const char* name;
    std::string text;
    const char* logged;
  } cases[] = {
      {"cut short", "<Registry><Key path=", "is not a registry file"},
      {"other root", "<Settings/>", "is not a registry file"},
      {"nested keys", nested, "nests elements deeper than 1000 levels"},
      {"over 16 MiB", "<Registry>" + std::string(16 << 20, ' ') + "</Registry>", "is larger than 16777216 bytes"},
      {"blanks", " \n\t\r\n", nullptr},
  };
  const std::string path = m_Dir.File("Varnek/Registry.xml");
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case in an empty place; files moved aside by an earlier case would spoil the
    // count below.
    std::filesystem::remove_all(m_Dir.File("Varnek"));
    ASSERT_TRUE(testsupport::WriteFile(path, c.text));
    testsupport::RecordingPrintBackend_c log;
    std::string value = "kept";
    // This must fail for the blanks too, as an empty hive has no such key.
    EXPECT_FALSE(registry_n::ReadString("Software", "x", value, 64));
    EXPECT_EQ(value, "kept");
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
    EXPECT_EQ(log.Calls().empty(), c.logged == nullptr);

    ASSERT_TRUE(registry_n::WriteString("Software", "x", "1"));
    EXPECT_TRUE(registry_n::ReadString("Software", "x", value, 64));
    EXPECT_EQ(value, "1");
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(m_Dir.File("Varnek")))
      if (entry.path().filename().string().rfind("Registry.xml.damaged-", 0) == 0) aside.push_back(entry.path());
    if (!c.logged) {
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    // The time in the name is not known here, so its length is compared; that also rules out a
    // number added after a clash.
    EXPECT_EQ(aside[0].size(), path.size() + strlen(".damaged-yyyymmdd-hhmmss")) << aside[0];
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
    EXPECT_TRUE(testsupport::ReadFile(aside[0]) == c.text);
    EXPECT_TRUE(log.Contains("moved to " + aside[0] + "; a new one is started"));
  }
}

// A hive that cannot be read fails reads and writes, with a line in the log.
TEST_F(RegistryTest, FolderInPlaceOfTheFileFails) {
  std::filesystem::create_directories(m_Dir.File("Varnek/Registry.xml"));
  testsupport::RecordingPrintBackend_c log;
  std::string value;
  EXPECT_FALSE(registry_n::ReadString("Software", "x", value, 64));
  EXPECT_FALSE(registry_n::WriteString("Software", "x", "1"));
  EXPECT_TRUE(log.Contains("Registry.xml is not a plain file"));
  // An unreadable hive is not a damaged one, so the write must leave the folder where it is.
  EXPECT_TRUE(std::filesystem::is_directory(m_Dir.File("Varnek/Registry.xml")));
}

// Twins that killed writers left behind go with the next write; those of live
// processes and other names stay.
TEST_F(RegistryTest, WriteRemovesTwinsOfDeadWriters) {
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  // The child must be reaped: until then it is a zombie, which still answers the signal 0 probe as
  // an existing process.
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string base = m_Dir.File("Varnek/Registry.xml.tmp.");
  const std::string deadTwin = base + std::to_string(dead);
  // The parent is alive during the test, and its pid differs from the writer's own, so this twin
  // tests the probe and not the check for the own pid.
  const std::string liveTwin = base + std::to_string(getppid());
  const std::string otherName = base + "notapid";
  for (const std::string& twin : {deadTwin, liveTwin, otherName}) ASSERT_TRUE(testsupport::WriteFile(twin, "half"));
  ASSERT_TRUE(registry_n::WriteString("Software", "x", "1"));
  EXPECT_FALSE(std::filesystem::exists(deadTwin));
  EXPECT_TRUE(std::filesystem::exists(liveTwin));
  EXPECT_TRUE(std::filesystem::exists(otherName));
  // The writer's own twin has become the hive by rename.
  EXPECT_FALSE(std::filesystem::exists(base + std::to_string(getpid())));
}

// Four children write ten names each into one key, v0 to v39; child 2 at step 3 writes v23.
// Without the file lock two of them could load the same hive, and the later rename would drop the
// other's value.
TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing) {
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 10; ++i)
        ok = registry_n::WriteString("Software\\Test", ("v" + std::to_string(c * 10 + i)).c_str(), "x") && ok;
      // _exit ends the child without running the fixture's destructors or the rest of the test,
      // which belong to the parent.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED is needed as well, since a child killed by a signal has no exit status to compare.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string value;
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(registry_n::ReadString("Software\\Test", ("v" + std::to_string(i)).c_str(), value, 64)) << i;
}

// An empty XDG_CONFIG_HOME has no leading '/', so HOME is asked, and it is empty too. The user
// name comes from the password database and does not depend on either.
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
  // Only a lower bound is checked, because the name table is shared by the whole process and may
  // already hold other names.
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
  // A broadcast succeeds even with no listener left; the single entry in `seen` shows that neither
  // this one nor id 0 was delivered.
  EXPECT_TRUE(registry_n::BroadcastSystemMessage(b, 8, 0));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(a, uintptr_t{7}));
}

}  // namespace
