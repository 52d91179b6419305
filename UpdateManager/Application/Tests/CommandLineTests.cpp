#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CoreUtils/SystemUtils.h"
#include "Platform/Kernel/Process.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/Application/CommandLine.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"

namespace {

std::vector<String> Strings(const std::vector<std::string>& v) {
  std::vector<String> out;
  for (const std::string& s : v) out.push_back(String(s));
  return out;
}

// Parses `args` with no stored command line; the variable is restored afterwards.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv(k_CommandLineVariable)) m_Saved = old;
    unsetenv(k_CommandLineVariable);
    InitProcessDefaults();
  }
  void TearDown() override {
    if (m_Saved.empty())
      unsetenv(k_CommandLineVariable);
    else
      setenv(k_CommandLineVariable, m_Saved.c_str(), 1);
  }
  std::string m_Saved;
};

}  // namespace

TEST_F(CommandLineTest, SwitchesLoginOptionsAndBareArguments) {
  struct Case_s {
    const char* m_pzName;
    std::vector<std::string> m_cArgs;
    std::string m_cLogin;
    bool m_bKeyGiven;
    int32_t m_nDirectX;
    bool m_bMce;
  } const cases[] = {
      {"three bare arguments", {"um", "a", "b", "c"}, " -loginkey a -statindex b -statindex c", true, 0, false},
      {"pairs then a bare statistics index",
       {"um", "-username", "joe", "-loginkey", "k1", "x"},
       " -username joe -loginkey k1 -statindex x",
       true,
       0,
       false},
      {"slash kept", {"um", "/username", "joe"}, " /username joe", false, 0, false},
      {"option without a value", {"um", "-username"}, "", false, 0, false},
      {"switch names are case-sensitive", {"um", "-MCE"}, "", false, 0, false},
      {"unknown switch does not take the next", {"um", "-bogus", "k"}, " -loginkey k", true, 0, false},
      {"later DirectX switch wins", {"um", "-dx9", "/dx11"}, "", false, 2, false},
      {"mce", {"um", "-mce", "-dx9"}, "", false, 1, true},
      {"statindex counts as a key", {"um", "-statindex", "3", "z"}, " -statindex 3 -statindex z", true, 0, false},
      {"program path only", {"um"}, "", false, 0, false},
  };
  for (const Case_s& c : cases) {
    unsetenv(k_CommandLineVariable);
    InitProcessDefaults();
    ParseCommandLine(Strings(c.m_cArgs));
    EXPECT_EQ(g_LoginArguments.GetStdString(), c.m_cLogin) << c.m_pzName;
    EXPECT_EQ(g_LoginKeyGiven, c.m_bKeyGiven) << c.m_pzName;
    EXPECT_EQ(g_LoginMode, !c.m_cLogin.empty()) << c.m_pzName;
    EXPECT_EQ(g_DirectXChoice, c.m_nDirectX) << c.m_pzName;
    EXPECT_EQ(g_StartMediaCenter, c.m_bMce) << c.m_pzName;
    EXPECT_EQ(g_ExePath.GetStdString(), "um") << c.m_pzName;
  }
  InitProcessDefaults();
  unsetenv(k_CommandLineVariable);
  ParseCommandLine(Strings({"um", "-skippatcherpatcher", "-dontstartpatcherpatcher", "-normal"}));
  EXPECT_TRUE(g_SkipSelfUpdate);
  EXPECT_TRUE(g_DontStartNewPatcher);
  EXPECT_TRUE(g_NormalScan);
  EXPECT_FALSE(g_LoginMode);
}

TEST_F(CommandLineTest, TheStoredCommandLineOfTheFirstStartWins) {
  // The first start stores its own line.
  ParseCommandLine(Strings({"/opt/game dir/um", "-username", "joe smith"}));
  ASSERT_NE(getenv(k_CommandLineVariable), nullptr);
  EXPECT_EQ(std::string(getenv(k_CommandLineVariable)), "\"/opt/game dir/um\" -username \"joe smith\"");
  // No child but the self-update's restart gets it.
  {
    testsupport::TempDir_c dir;
    const int fd = open(dir.File("env.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    vkKernel_n::SpawnOptions_s options;
    options.m_nOutputFd = fd;
    vkKernel_n::ProcessId_t child = 0;
    vkKernel_n::ProcessExit_s exit;
    ASSERT_EQ(vkKernel_n::SpawnProcess({"/usr/bin/env"}, options, &child), 0);
    ASSERT_EQ(vkKernel_n::WaitForProcess(child, -1, &exit), 0);
    close(fd);
    const std::string env = testsupport::ReadFile(dir.File("env.txt"));
    EXPECT_NE(env.find("PATH="), std::string::npos);
    EXPECT_EQ(env.find(k_CommandLineVariable), std::string::npos) << env;
  }
  // A program restarted with another line parses the stored one.
  InitProcessDefaults();
  ParseCommandLine(Strings({"/tmp/new-um", "-dx11"}));
  EXPECT_EQ(g_ExePath.GetStdString(), "/opt/game dir/um");
  EXPECT_EQ(g_LoginArguments.GetStdString(), " -username joe smith");
  EXPECT_EQ(g_DirectXChoice, 0);
  // A stored line of 2048 units or more counts as absent; 2047 is still read.
  for (size_t nLength : {size_t(2047), size_t(2048)}) {
    InitProcessDefaults();
    setenv(k_CommandLineVariable, ("um " + std::string(nLength - 3, 'k')).c_str(), 1);
    ParseCommandLine(Strings({"um2", "-mce"}));
    EXPECT_EQ(g_StartMediaCenter, nLength >= k_nMaxStoredCommandLine) << nLength;
    EXPECT_EQ(g_ExePath.GetStdString(), nLength >= k_nMaxStoredCommandLine ? "um2" : "um") << nLength;
  }
  // An empty stored line is absent too.
  InitProcessDefaults();
  setenv(k_CommandLineVariable, "", 1);
  ParseCommandLine(Strings({"um3", "a"}));
  EXPECT_EQ(g_LoginArguments.GetStdString(), " -loginkey a");
  // A line feed in the stored line is part of an argument: only blanks and
  // tabs separate.
  InitProcessDefaults();
  setenv(k_CommandLineVariable, "um a\nb -dx9\n", 1);
  ParseCommandLine(Strings({"um4"}));
  EXPECT_EQ(g_LoginArguments.GetStdString(), " -loginkey a\nb");
  EXPECT_EQ(g_DirectXChoice, 0);
}

TEST(CommandLineSplitting, JoinedVectorsSplitBackUnchanged) {
  const std::vector<std::vector<std::string>> cases = {
      {"um"},
      {"um", "plain", "two words", "tab\there"},
      {"um", ""},
      {"", "", ""},
      {"um", "\"", "a\"b", "\"quoted\""},
      {"um", "back\\slash", "trailing\\", "trailing two\\\\", "\\\\\"", "a\\\\\\\"b"},
      {"um", "new\nline", "$(touch x)", "`id`", "'single'"},
      {"C:\\Program Files\\um.exe", "-password", "p w\"d\\"},
  };
  for (const std::vector<std::string>& v : cases) {
    const String cLine = JoinCommandLine(Strings(v));
    EXPECT_EQ(SplitCommandLine(cLine.GetStdString()), v) << cLine.GetStdString();
  }
}

TEST(CommandLineSplitting, WindowsStringForms) {
  struct Case_s {
    const char* m_pzLine;
    std::vector<std::string> m_cArgs;
  } const cases[] = {
      {"a  b\t c", {"a", "b", "c"}},     {"\"a b\" c", {"a b", "c"}},
      {"a\\\\b \\c", {"a\\\\b", "\\c"}}, {"\"a\\\"b\"", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},      {"\"\"", {""}},
      {"\"a\"\"b\"", {"a\"b"}},          {"  ", {}},
      {"x\"y z\"w", {"xy zw"}},
  };
  for (const Case_s& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.m_pzLine), c.m_cArgs) << c.m_pzLine;
  }
}

// Only the value after "-password" or "/password" is overwritten; every other
// argument, and a switch with no value after it, stays as it was. Arguments apart
// from each other (not the kernel's layout) each get the mark and NUL bytes.
TEST(HideSecretArguments, OverwritesOnlyThePasswordValues) {
  struct Case_s {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"um", "-username", "demo", "-password", "s3cret"}, {"um", "-username", "demo", "-password", "*"}},
      {{"um", "/password", "pw", "key"}, {"um", "/password", "*", "key"}},
      {{"um", "-passwords", "x", "-Password", "y"}, {"um", "-passwords", "x", "-Password", "y"}},
      {{"um", "-username", "-password"}, {"um", "-username", "-password"}},
      {{"-password", "first"}, {"-password", "first"}},  // argv[0] names the program
  };
  for (const Case_s& c : cases) {
    std::vector<std::string> storage = c.in;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    HideSecretArguments(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> result(argv.begin(), argv.end());
    EXPECT_EQ(result, c.out);
    for (size_t i = 0; i < c.in.size(); ++i) {
      if (c.out[i] != c.in[i]) {
        EXPECT_EQ(storage[i], "*" + std::string(c.in[i].size() - 1, '\0'));
      }
    }
  }
}

// In the kernel's layout (each argument right after the one before) the area becomes
// one text, the arguments joined by blanks with the password as "*" right after its
// switch, then NUL bytes
// and a last byte that is not NUL: /proc/<pid>/cmdline then shows that text alone,
// the same whatever the password's length.
TEST(HideSecretArguments, TheArgumentAreaShowsNoPasswordLength) {
  struct Case_s {
    std::vector<std::string> in;
    const char* shown;
  } cases[] = {
      {{"/opt/um", "-username", "demo", "-password", "s3cret", "-loginkey", "k"},
       "/opt/um -username demo -password* -loginkey k"},
      {{"/opt/um", "-username", "demo", "-password", "a much longer pass phrase", "-loginkey", "k"},
       "/opt/um -username demo -password* -loginkey k"},
      {{"/opt/um", "-password", "p", "/password", "y", "-username", "u"}, "/opt/um -password* /password* -username u"},
      {{"/opt/um", "-password", "", "-password", "q"}, "/opt/um -password  -password*"},
      {{"/opt/um", "-username", "demo"}, nullptr},  // nothing to hide: left as it is
      {{"/opt/um", "-password", ""}, nullptr},
  };
  for (const Case_s& c : cases) {
    std::string area;
    for (const std::string& a : c.in) area += a + '\0';
    const std::string before = area;
    std::vector<char*> argv;
    for (size_t offset = 0; offset < area.size(); offset += strlen(area.data() + offset) + 1)
      argv.push_back(area.data() + offset);
    HideSecretArguments(static_cast<int>(argv.size()), argv.data());
    if (!c.shown) {
      EXPECT_EQ(area, before);
      continue;
    }
    EXPECT_EQ(std::string(area.c_str()), c.shown);
    EXPECT_EQ(area.find_first_not_of('\0', strlen(c.shown)), area.size() - 1) << c.shown;
    EXPECT_NE(area.back(), '\0');
  }
}
