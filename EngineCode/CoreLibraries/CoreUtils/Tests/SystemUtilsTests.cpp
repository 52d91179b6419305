/*
 * Checks temporary file names, child processes, command line splitting and host lookup, running
 * real programs where a process is needed. The fixture points TMPDIR at a directory of its own, so
 * that created names can be checked and leftover NB_ files found after a run. The splitting tests
 * need no fixture and compare tables of lines with their expected arguments.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "CoreUtils/SystemUtils.h"
#include "TestSupport/TempDir.h"

namespace {

std::set<std::string> NbFiles(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "NB_", 3) == 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

class SystemUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TMPDIR");
    m_OldTmp = old ? old : "";
    // Kept apart from the text, because a TMPDIR that was set but empty must be restored as empty,
    // not removed.
    m_bHadTmp = old != nullptr;
    setenv("TMPDIR", m_Dir.Str().c_str(), 1);
  }
  void TearDown() override {
    if (m_bHadTmp)
      setenv("TMPDIR", m_OldTmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // As a member it exists before SetUp takes its path and lasts until after TearDown has restored
  // the variable.
  testsupport::TempDir_c m_Dir;
  std::string m_OldTmp;
  bool m_bHadTmp = false;
};

TEST_F(SystemUtilsTest, TempFileNameIsCreatedWithPrefix) {
  String a = GetTempFileNameString();
  String b = GetTempFileNameString();
  ASSERT_FALSE(a.IsEmpty());
  EXPECT_NE(a.GetStdString(), b.GetStdString());
  EXPECT_EQ(a.GetStdString().rfind(m_Dir.Str() + "/NB_", 0), 0u) << a.GetStdString();
  EXPECT_EQ(access(a.GetCString(), F_OK), 0);
}

TEST_F(SystemUtilsTest, TempFolderTooLongGivesEmpty) {
  setenv("TMPDIR", std::string(300, 'x').c_str(), 1);
  EXPECT_TRUE(GetTempFileNameString().IsEmpty());
}

TEST_F(SystemUtilsTest, CapturesBothStreamsInOrderAndExitCode) {
  String out;
  uint32_t code = 77;
  // The word "two" goes to stderr, so finding it between the stdout lines shows that both streams
  // are captured together in the order written.
  ASSERT_TRUE(RunHiddenProcess(String("sh -c \"echo one; echo two 1>&2; echo three; exit 3\""), out, code));
  EXPECT_EQ(out.GetStdString(), "one\ntwo\nthree\n");
  EXPECT_EQ(code, 3u);
  EXPECT_TRUE(NbFiles(m_Dir.Str()).empty());
}

TEST_F(SystemUtilsTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  String out;
  uint32_t code = 0;
  // printf reuses its format for each remaining argument, so three arguments give three pieces
  // ending in a bar. A shell would have expanded $(id) and treated the semicolon as a command
  // separator.
  ASSERT_TRUE(RunHiddenProcess(std::vector<std::string>{"printf", "%s|", "a b", "$(id)", ";ls"}, out, code));
  EXPECT_EQ(out.GetStdString(), "a b|$(id)|;ls|");
  EXPECT_EQ(code, 0u);
}

TEST_F(SystemUtilsTest, MissingProgramLeavesOutputsUntouched) {
  String out("keep");
  uint32_t code = 42;
  EXPECT_FALSE(RunHiddenProcess(String("no-such-program-vk-test arg"), out, code));
  EXPECT_EQ(out.GetStdString(), "keep");
  EXPECT_EQ(code, 42u);
  EXPECT_FALSE(RunHiddenProcess(String(""), out, code));
  EXPECT_TRUE(NbFiles(m_Dir.Str()).empty());
}

TEST_F(SystemUtilsTest, TimeOutKillsTheProgram) {
  String out;
  uint32_t code = 0;
  // The exec replaces the shell with sleep, so the kill hits the sleeping process itself and no
  // child is left holding the output open.
  EXPECT_FALSE(RunHiddenProcess(String("sh -c \"echo started; exec sleep 30\""), out, code, 200));
  EXPECT_EQ(out.GetStdString(), "started\n");
  // 128 plus the signal number, here 9 for SIGKILL. Text written before the kill is still
  // delivered, although the call returns false.
  EXPECT_EQ(code, 128u + 9u);
  EXPECT_TRUE(NbFiles(m_Dir.Str()).empty());
}

// Backslashes are special only in front of a quote: a\\b keeps both, while in a\\"b c" the pair
// becomes one backslash and the quote opens a quoted part, giving a\b c. A doubled quote inside
// quotes stands for one quote character.
TEST(SplitCommandLineTest, WindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"  a\tb  c ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"x\"\"", {"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

// Line feeds and vertical tabs are characters of an argument, not separators,
// inside quotes or out; so are the other control characters.
TEST(SplitCommandLineTest, OnlyBlanksAndTabsSeparate) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"a\nb", {"a\nb"}},
      {"a\vb", {"a\vb"}},
      {"\na", {"\na"}},
      {"a\n", {"a\n"}},
      {"\n", {"\n"}},
      {"a \n b", {"a", "\n", "b"}},
      {"a\r\nb\tc", {"a\r\nb", "c"}},
      {"\"a\nb\" c", {"a\nb", "c"}},
      {"um -username\njoe", {"um", "-username\njoe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(HostLookupTest, LooksUpLocalhostAndRefusesOptions) {
  String out;
  uint32_t code = 99;
  ASSERT_TRUE(RunHostLookup(String("localhost"), out, code));
  EXPECT_EQ(code, 0u);
  EXPECT_NE(out.GetStdString().find("localhost"), std::string::npos);
  EXPECT_FALSE(RunHostLookup(String("-s"), out, code));
  EXPECT_FALSE(RunHostLookup(String(""), out, code));
}

}  // namespace
