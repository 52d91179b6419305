/*
 * Writes configuration files into a temporary folder, reads them through UniversalConfig's static
 * functions and compares the merged result. Loading is lazy: Clear(true) only marks the
 * configuration, and a later getter reads the files. A test therefore writes its files before the
 * first getter, or calls Clear(true) again after changing them. Lookups put the prefix from
 * Self/ConfigKey in front of the key, except for the absolute variants.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CoreIO/Config/UniversalConfig.h"
#include "CoreIO/File/IOFile.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {

// Layers in a temporary folder that is the only search path; the configuration is
// emptied and marked for loading around each test.
class UniversalConfigTest : public ::testing::Test {
 protected:
  // The search path is replaced before the configuration is marked for loading, so the first
  // getter finds the files of this test alone.
  void SetUp() override {
    IOFile::ClearSearchPaths();
    IOFile::AddSearchPath((m_Dir.Str() + "/").c_str());
    UniversalConfig::Clear(true);
  }
  // The configuration is shared by the whole process, so values left here would otherwise show up
  // in the next test.
  void TearDown() override {
    IOFile::ClearSearchPaths();
    UniversalConfig::Clear(true);
  }
  // A failed write ends this helper but not the test that called it.
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(testsupport::WriteFile(m_Dir.File(name), text));
  }

  testsupport::TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
};

// The layers apply in the order in which they are written here. A is set in the first layer alone,
// B is last set in the second, C in the third and D in the fifth, so each letter shows which layer
// won.
TEST_F(UniversalConfigTest, LayersOverrideInOrderAndPrefixTheConfigKey) {
  Write("SelfConfig.xml",
        "<Config><Self><ConfigKey>Universe/Client/</ConfigKey></Self>"
        "<Universe><Name>self</Name><Client><A>self</A><B>self</B><C>self</C><D>self</D></Client></Universe>"
        "</Config>");
  Write("SelfConfig.xml.local", "<Config><Universe><Client><B>selflocal</B></Client></Universe></Config>");
  Write("UniversalConfig.xml",
        "<Config><Universe><Client><C>universal</C><D>universal</D>"
        "<Server><Port>1</Port></Server><Server><Port>2</Port></Server><Server><Port>3</Port></Server>"
        "</Client></Universe><Top>universal</Top></Config>");
  Write("LocalConfig.xml",
        "<Config><Universe><Client><D>local</D><PatchVersion>77</PatchVersion>"
        "<Big>12345678901234</Big><Bad>12x</Bad><Dev>yes</Dev></Client></Universe></Config>");
  Write("LocalConfig.xml.local", "<Config><Universe><Client><D>locallocal</D></Client></Universe></Config>");

  EXPECT_FALSE(UniversalConfig::HasUniverse());  // does not load
  EXPECT_EQ(UniversalConfig::GetString("A", "-"), "self");
  EXPECT_EQ(UniversalConfig::GetString("B", "-"), "selflocal");
  EXPECT_EQ(UniversalConfig::GetString("C", "-"), "universal");
  EXPECT_EQ(UniversalConfig::GetString("D", "-"), "locallocal");
  EXPECT_EQ(UniversalConfig::GetString("PatchVersion", "-"), "77");
  EXPECT_EQ(UniversalConfig::GetInt("PatchVersion", 0), 77);
  EXPECT_EQ(UniversalConfig::GetInt("Missing", -3), -3);
  // The prefix is "Universe/Client/", so the parent level is "Universe/" and the grandparent level
  // is the root, where Top is found.
  EXPECT_EQ(UniversalConfig::GetParentString("Client/PatchVersion", "-"), "77");
  EXPECT_EQ(UniversalConfig::GetParentString("Name", "-"), "self");
  EXPECT_EQ(UniversalConfig::GetGrandParentString("Top", "-"), "universal");
  EXPECT_EQ(UniversalConfig::GetAbsoluteString("Universe/Client/A", "-"), "self");
  // Absolute keys get no prefix, and there is no A at the root.
  EXPECT_EQ(UniversalConfig::GetAbsoluteString("A", "-"), "-");
  EXPECT_TRUE(UniversalConfig::GetBool("Dev", false));
  EXPECT_FALSE(UniversalConfig::GetAbsoluteBool("Dev", false));
  EXPECT_EQ(UniversalConfig::GetUInt64("Big", 0), 12345678901234ull);
  // "12x" is not accepted as 12; a value with trailing characters gives the default.
  EXPECT_EQ(UniversalConfig::GetUInt64("Bad", 9), 9u);
  EXPECT_EQ(UniversalConfig::GetUInt64("Missing", 8), 8u);
  EXPECT_TRUE(UniversalConfig::HasUniverse());
  EXPECT_EQ(UniversalConfig::GetLoadMessages(), "");

  cfg::ConfigTree_t::ValueList_t servers;
  UniversalConfig::ValueEnumeration("Server[*]/Port", servers);
  // Pairs of value and index. The wildcard returns the second and third Server, with indices 1 and
  // 2, but not the first, whose port is 1.
  EXPECT_EQ(servers, (cfg::ConfigTree_t::ValueList_t{{"2", 1}, {"3", 2}}));
  servers.clear();
  UniversalConfig::ValueEnumerationAbsolute("Universe/Client/Server[*]/Port", servers);
  EXPECT_EQ(servers.size(), 2u);
  // Unlike the wildcard above, this search also returns the first Server, hence three results.
  // Indices count from zero, so the third one is Server[2].
  const auto ports = UniversalConfig::Enumerate("Port");
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[2], std::make_pair(std::string("Universe/Client/Server[2]/Port"), std::string("3")));

  UniversalConfig::SetString("Set", "v");
  UniversalConfig::SetInt("SetInt", -5);
  // SetString also applies the prefix, so the value is found under the full path.
  EXPECT_EQ(UniversalConfig::GetAbsoluteString("Universe/Client/Set", "-"), "v");
  EXPECT_EQ(UniversalConfig::GetInt("SetInt", 0), -5);
  std::string parent;
  // Removes the last level and keeps the trailing slash, so the result can serve as a prefix
  // again.
  UniversalConfig::ParentKey("a/b/c/", parent);
  EXPECT_EQ(parent, "a/b/");

  // Clear without reload leaves the tree empty; with reload the files come back.
  UniversalConfig::Clear(false);
  EXPECT_EQ(UniversalConfig::GetString("A", "-"), "-");
  EXPECT_FALSE(UniversalConfig::HasUniverse());
  UniversalConfig::Clear(true);
  EXPECT_EQ(UniversalConfig::GetString("A", "-"), "self");
  // Set existed in memory only, so the reload from files does not bring it back.
  EXPECT_EQ(UniversalConfig::GetString("Set", "-"), "-");
}

TEST_F(UniversalConfigTest, WithoutFilesEveryGetterGivesItsDefault) {
  EXPECT_EQ(UniversalConfig::GetString("Universe/X", "d"), "d");
  EXPECT_EQ(UniversalConfig::GetInt("X", 4), 4);
  // Bug reporting counts as on unless a file says otherwise.
  EXPECT_TRUE(UniversalConfig::IsBugReportOn());
  EXPECT_EQ(UniversalConfig::GetLoadMessages(), "");
  UniversalConfig::SetString("Universe/K", "1");  // no prefix: absolute and prefixed agree
  EXPECT_EQ(UniversalConfig::GetAbsoluteString("Universe/K", "-"), "1");
  EXPECT_EQ(UniversalConfig::GetDefaultEndpoint(), "localhost:7891");
}

TEST_F(UniversalConfigTest, BrokenLayerIsReportedAndTheOthersStay) {
  Write("SelfConfig.xml", "<Config><A>self</A><IsBugReportOn>false</IsBugReportOn></Config>");
  Write("UniversalConfig.xml", "<Config><B>universal</B></Config>");
  // The elements are never closed, so the whole layer is rejected and A keeps the value from
  // SelfConfig.xml.
  Write("LocalConfig.xml", "<Config><A>broken");
  // Well-formed, yet skipped, because the overlay is not read when its base file fails to load.
  Write("LocalConfig.xml.local", "<Config><C>not read</C></Config>");
  EXPECT_EQ(UniversalConfig::GetString("A", "-"), "self");
  EXPECT_EQ(UniversalConfig::GetString("B", "-"), "universal");
  EXPECT_EQ(UniversalConfig::GetString("C", "-"), "-");
  EXPECT_FALSE(UniversalConfig::IsBugReportOn());
  const std::string messages = UniversalConfig::GetLoadMessages();
  EXPECT_NE(messages.find("UniversalConfig - LocalConfig.xml exists, but could not be loaded.\n"), std::string::npos);
  // The messages are kept across loads.
  UniversalConfig::Clear(true);
  UniversalConfig::GetString("A", "-");
  // The broken file fails again on the second load, so the same text now appears twice in a row.
  EXPECT_NE(UniversalConfig::GetLoadMessages().find(messages + messages), std::string::npos);
}

TEST_F(UniversalConfigTest, DeveloperUniverseIsReadOnceAndThreadsShareTheLock) {
  Write("LocalConfig.xml", "<Config><IsDeveloperUniverse>True</IsDeveloperUniverse><N>5</N></Config>");
  // The first call in the process fixes the answer. The test therefore needs to make that call
  // itself, with "True" in the file; after that neither the rewritten file nor Clear(true) changes
  // it.
  const bool first = UniversalConfig::IsDeveloperUniverse();
  EXPECT_TRUE(first);
  Write("LocalConfig.xml", "<Config><IsDeveloperUniverse>No</IsDeveloperUniverse><N>5</N></Config>");
  UniversalConfig::Clear(true);
  EXPECT_EQ(UniversalConfig::IsDeveloperUniverse(), first);

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // Each thread writes its own key, T0 to T7, and must read back the number it has just stored,
    // while all of them read the shared N. The index is captured by value because the loop goes on
    // changing t.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 50; ++i) {
        UniversalConfig::SetInt("T" + std::to_string(t), i);
        if (UniversalConfig::GetInt("N", 0) != 5) ++wrong;
        if (UniversalConfig::GetInt("T" + std::to_string(t), -1) != i) ++wrong;
      }
    });
  }
  // All threads must have finished before the count is final.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
