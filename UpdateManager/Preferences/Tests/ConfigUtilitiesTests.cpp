// LocalConfig.xml copied into the log, and file digests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/Preferences/ConfigUtilities.h"

namespace {

// Runs the test in its own temporary folder as the current directory.
class ConfigUtilitiesTest : public ::testing::Test {
 protected:
  // LogLocalConfig opens LocalConfig.xml by its bare name, so the current directory decides which
  // file it reads.
  void SetUp() override { std::filesystem::current_path(m_Dir.Path()); }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time m_Dir goes.
  void TearDown() override { std::filesystem::current_path(m_Previous); }
  // Texts logged on one channel, in the order of the calls.
  std::vector<std::string> Lines(const char* channel) {
    std::vector<std::string> out;
    for (const testsupport::LogCall_s& call : m_Log.Calls())
      if (call.type == channel) out.push_back(call.text);
    return out;
  }

  // Initialised while the fixture is constructed, before SetUp changes the directory, so it holds
  // the folder to go back to.
  std::filesystem::path m_Previous = std::filesystem::current_path();
  testsupport::TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
};

}  // namespace

TEST_F(ConfigUtilitiesTest, LocalConfigIsLoggedInPiecesOfAtMost255Characters) {
  const std::string longLine(300, 'x');
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("LocalConfig.xml"), "<Config>\r\n" + longLine + "\n</Config>"));
  LogLocalConfig();
  // The "\r\n" is logged as "\n". The 300 x's fill one piece of 255, leaving 45 that end with
  // their newline; the last line has no newline and comes out in the final flush.
  const std::vector<std::string> expected = {"LocalConfig.xml:", "<Config>\n", std::string(255, 'x'),
                                             std::string(45, 'x') + "\n", "</Config>"};
  EXPECT_EQ(Lines("LogLocalConfig"), expected);
  for (const testsupport::LogCall_s& call : m_Log.Calls()) EXPECT_EQ(call.level, DB_IMPORTANT);
}

TEST_F(ConfigUtilitiesTest, MissingLocalConfigIsAWarning) {
  LogLocalConfig();
  const std::vector<testsupport::LogCall_s> calls = m_Log.Calls();
  // The failed open returns before the "LocalConfig.xml:" heading, so the warning is the sole
  // call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, DB_WARNING);
  EXPECT_EQ(calls[0].type, "LogLocalConfig");
  EXPECT_EQ(calls[0].text, "Failed to open LocalConfig.xml");
}

TEST_F(ConfigUtilitiesTest, FileHashIsTheLowerCaseDigestOrEmpty) {
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("empty.bin"), ""));
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("abc.bin"), "abc"));
  std::string big(3 << 20, '\0');  // more than one read block
  // i * 7 repeats every 256 bytes, and i >> 12 shifts that pattern by one at each 4096 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + (i >> 12));
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("big.bin"), big));
  struct Case_s {
    const char* m_pzFile;
    const char* m_pzDigest;
  };
  // A missing file gives an empty string, while an empty one opens and gives the MD5 of no input,
  // as the read loop never runs.
  const Case_s k_Cases[] = {
      {"missing.bin", ""},
      {"empty.bin", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc.bin", "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const Case_s& c : k_Cases) {
    SCOPED_TRACE(c.m_pzFile);
    EXPECT_EQ(GetFileHash(String(m_Dir.File(c.m_pzFile))).GetStdString(), c.m_pzDigest);
  }
  EXPECT_TRUE(m_Log.Contains("GetFileHash, Failed to open " + m_Dir.File("missing.bin")));
  // Read in blocks, the digest is that of the whole file.
  MD5Digest_t whole;
  // Digested in one call, to compare with the three block-wise updates in GetFileHash.
  MD5Digest_t::FromBuffer(big.data(), big.size(), whole);
  EXPECT_EQ(GetFileHash(String(m_Dir.File("big.bin"))), whole.ToHexString());
}

TEST_F(ConfigUtilitiesTest, TheLoggedLocalConfigHoldsNoLaunchKey) {
  // The key straddles the first piece's end.
  const std::string pad(240, ' ');
  const std::string key = "c0ffee11c0ffee22c0ffee33c0ffee44";
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("LocalConfig.xml"),
                                     "<Universe><Client>" + pad + "<LaunchKey>" + key +
                                         "</LaunchKey>\r\n<PatchVersion>1</PatchVersion></Client></Universe>\n"));
  LogLocalConfig();
  std::string all;
  // Joined again, so that a key split between two pieces would still be found.
  for (const std::string& line : Lines("LogLocalConfig")) all += line;
  // The first and last eight of the 32 digits are searched separately, so a key masked only in
  // part fails too.
  EXPECT_EQ(all.find(key.substr(0, 8)), std::string::npos) << all;
  EXPECT_EQ(all.find(key.substr(24)), std::string::npos) << all;
  // The tags and the neighbouring element must survive the masking.
  EXPECT_NE(all.find("<LaunchKey>********</LaunchKey>\n<PatchVersion>1</PatchVersion>"), std::string::npos) << all;
}
