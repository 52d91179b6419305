#pragma once
// A temporary folder that is also the current folder, with no search paths, for one test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CoreIO/File/IOFile.h"
#include "TestSupport/FileSizeLimit.h"
#include "TestSupport/TempDir.h"

class IOFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    m_sOldCwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
    ASSERT_EQ(chdir(m_Dir.Str().c_str()), 0);
    IOFile::ClearSearchPaths();
  }
  void TearDown() override {
    IOFile::ClearSearchPaths();
    EXPECT_EQ(chdir(m_sOldCwd.c_str()), 0);
  }
  // Engine form ('\') of a path inside the folder.
  std::string Engine(const std::string& name) const {
    std::string s = m_Dir.File(name);
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }
  std::string Os(const std::string& name) const { return m_Dir.File(name); }
  // Entries of the folder whose names begin with `prefix` (twins of a secure save: "<name>.tmp").
  std::vector<std::string> EntriesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_Dir.Str())) {
      const std::string name = entry.path().filename().string();
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    return names;
  }

  testsupport::TempDir_c m_Dir;
  std::string m_sOldCwd;
};

using testsupport::FileSizeLimit_c;
