// Generated content read back by the product's own readers, and scenarios that
// are refused before anything is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Config/ConfigTree.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceManager/RDBHashIndex.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/FileScan/CFHLReader.h"
#include "UpdateManager/PatchServer/PatchDescription.h"
#include "tools/ContentGen/ContentGen.h"

using testsupport::Md5Hex;
using testsupport::TempDir_c;

namespace {

const char k_Scenario[] =
    "# comment\n"
    "patch-version 2.5\n"
    "folder Demo\n"
    "knob HTTPMaxRetries 2\n"
    "knob ProcessIdPollMs 100\n"
    "client Halvane.exe text game\n"
    "client Data/Gui/a.txt text a\\nb\n"
    "client Data/Gui/b.bin random 3000 4\n"
    "client Data/c.txt repeat 10\n"
    "resource 4:2 compress=zlib repeat 5000\n"
    "resource 1:9 lang=de text Worte\n"
    "resource 1:3 compress=lzma random 700 2\n"
    "bundle Base mandatory 1:3 4:2\n"
    "bundle Extra 1:9\n";

contentgen::Content_s Build(const std::string& text) {
  contentgen::Scenario_s scenario;
  contentgen::Content_s content;
  std::string error;
  EXPECT_TRUE(contentgen::ParseScenario(text, {}, ".", scenario, error)) << error;
  EXPECT_TRUE(contentgen::BuildContent(scenario, "http://127.0.0.1:4321", content, error)) << error;
  return content;
}

std::string ClientPath(const std::string& hex) { return "client/" + hex.substr(0, 2) + "/" + hex.substr(2); }

// Every file of a listing as path -> "size md5".
bool ReadListing(CFHLReader_c& reader, const std::string& prefix, std::map<std::string, std::string>& out) {
  uint16_t count = 0;
  if (!reader.ReadCount(count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t flags = 0;
    String name;
    if (!reader.ReadU8(flags) || !reader.ReadName(name)) return false;
    const std::string path = prefix + name.GetStdString();
    if (flags & k_nCFHLDirectoryFlag) {
      if (!ReadListing(reader, path + "/", out)) return false;
    } else {
      uint32_t size = 0;
      MD5Digest_t digest;
      if (!reader.ReadU32(size) || !reader.ReadDigest(digest)) return false;
      out[path] = std::to_string(size) + " " + digest.ToHexString().GetStdString();
    }
  }
  return !reader.HasFailed();
}

}  // namespace

TEST(ContentGen, ClientFileListReadsBackAndEveryFileIsServedByDigest) {
  const contentgen::Content_s c = Build(k_Scenario);
  ASSERT_EQ(c.m_Server.count(ClientPath(c.m_sRootHash)), 1u);
  const std::string& list = c.m_Server.at(ClientPath(c.m_sRootHash));
  EXPECT_EQ(Md5Hex(list), c.m_sRootHash);
  const auto* data = reinterpret_cast<const uint8_t*>(list.data());
  ASSERT_EQ(CheckCFHL(data, list.size()), e_CFHLValid);
  CFHLReader_c reader(data, list.size());
  ASSERT_EQ(reader.ReadHeader(), e_CFHLValid);
  std::map<std::string, std::string> files;
  ASSERT_TRUE(ReadListing(reader, "", files));
  EXPECT_EQ(reader.GetLeft(), 0u);
  const std::map<std::string, std::string> bytes = {{"Halvane.exe", "game"},
                                                    {"Data/Gui/a.txt", "a\nb"},
                                                    {"Data/Gui/b.bin", testsupport::RandomBytes(3000, 4)},
                                                    {"Data/c.txt", testsupport::TextBytes(10)}};
  ASSERT_EQ(files.size(), bytes.size());
  for (const auto& [path, content] : bytes) {
    const std::string hex = Md5Hex(content);
    EXPECT_EQ(files[path], std::to_string(content.size()) + " " + hex) << path;
    ASSERT_EQ(c.m_Server.count(ClientPath(hex)), 1u) << path;
    EXPECT_EQ(c.m_Server.at(ClientPath(hex)), content) << path;
    EXPECT_NE(c.m_Expected.find("file " + path + " " + std::to_string(content.size()) + " " + hex + "\n"),
              std::string::npos);
  }
}

TEST(ContentGen, HashIndexReadsBackAndResourcesAreServedUnderTheirDigest) {
  const contentgen::Content_s c = Build(k_Scenario);
  const std::string& bytes = c.m_Server.at("rdb/full/" + c.m_sRDBHash);
  EXPECT_EQ(Md5Hex(bytes), c.m_sRDBHash);
  IOBuffer stream;
  stream.Write(bytes.data(), uint32_t(bytes.size()));
  stream.Seek(0, 0);
  RDBHashIndex_c index;
  ASSERT_TRUE(index.Read(stream));
  EXPECT_EQ(index.GetNoOfEntries(), 3u);
  ASSERT_EQ(index.GetNoOfBundles(), 2u);
  EXPECT_EQ(index.GetBundleAt(0)->m_sName.GetStdString(), "Base");
  EXPECT_TRUE(index.GetBundleAt(0)->m_bMandatory);
  EXPECT_FALSE(index.GetBundleAt(1)->m_bMandatory);

  struct Case {
    uint32_t type, instance;
    std::string content;
    uint16_t language;
  };
  const Case cases[] = {{4, 2, testsupport::TextBytes(5000), 0},
                        {1, 9, "Worte", uint16_t('d' | ('e' << 8))},
                        {1, 3, testsupport::RandomBytes(700, 2), 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.type) + ":" + std::to_string(k.instance));
    const RDBHashEntry_t* entry = index.FindEntry(k.type, k.instance);
    ASSERT_NE(entry, nullptr);
    const std::string hex = Md5Hex(k.content);
    EXPECT_EQ(entry->m_Hash.ToHexString().GetStdString(), hex);
    EXPECT_EQ(entry->m_nSize, k.content.size());
    EXPECT_EQ(entry->m_Language, k.language);
    EXPECT_EQ(entry->m_nFlags & 0x01u, 0x01u);  // to be downloaded whole
    // Served where the resource manager asks for it, compressed or not, and
    // decoding to the bytes the digest names.
    const std::string path = "rdb/res/" + hex.substr(0, 2) + "/" + hex.substr(2, 1) + "/" + hex.substr(3);
    ASSERT_EQ(c.m_Server.count(path), 1u);
    IOBuffer served;
    served.Write(c.m_Server.at(path).data(), uint32_t(c.m_Server.at(path).size()));
    served.Seek(0, 0);
    ASSERT_TRUE(served.Decompress(1u << 20));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(served.GetData()), size_t(served.GetSize())), k.content);
  }
}

TEST(ContentGen, PatchDescriptionAndConfigurationReadBack) {
  TempDir_c dir;
  const contentgen::Content_s c = Build(k_Scenario);
  std::string error;
  ASSERT_TRUE(contentgen::WriteContent(c, dir.File("out"), error)) << error;

  const std::string info = testsupport::ReadFile(dir.File("out/server/Demo/PatchInfoClient.txt"));
  std::map<String, String> values;
  ParsePatchInfo(info.data(), info.size(), values);
  EXPECT_EQ(values[String("PatchVersion")].GetStdString(), "2.5");
  EXPECT_EQ(values[String("RootHash")].GetStdString(), c.m_sRootHash);
  EXPECT_EQ(values[String("RDBHash")].GetStdString(), c.m_sRDBHash);

  cfg::ConfigTree_t server;
  ASSERT_TRUE(server.ImportXMLFileWithLocal(dir.File("out/server/Demo/LocalConfig.xml")));
  EXPECT_EQ(server.GetValue("Universe/Client/HttpPatchAddr", ""), "http://127.0.0.1:4321/");
  EXPECT_EQ(server.GetValue("Universe/Client/ControlHttpPatchAddr", ""), "http://127.0.0.1:4321/");
  EXPECT_EQ(server.GetValue("Universe/Client/HttpPatchFolder", ""), "Demo");
  EXPECT_FALSE(server.GetValue("Universe/Client/UniverseAddr", "").empty());

  // The client reads the same version and its knobs from the file the server never replaces.
  cfg::ConfigTree_t client;
  ASSERT_TRUE(client.ImportXMLFileWithLocal(dir.File("out/client/LocalConfig.xml")));
  EXPECT_EQ(client.GetValue("Universe/Client/PatchVersion", ""), "2.5");
  EXPECT_EQ(client.GetValue("Universe/Client/HTTPMaxRetries", ""), "2");
  EXPECT_EQ(client.GetValue("Universe/Client/ProcessIdPollMs", ""), "100");
  EXPECT_EQ(testsupport::ReadFile(dir.File("out/expected.txt")), c.m_Expected);
  // The install holds nothing else.
  size_t count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir.File("out/client"))) ++count;
  EXPECT_EQ(count, 2u);
}

TEST(ContentGen, BadScenariosAreRefusedWithTheLineAndWriteNothing) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const std::string head = "patch-version 1\nfolder Demo\n";
  const Case cases[] = {
      {"unknown keyword", head + "clent a.txt text x\n", "line 3: unknown keyword 'clent'"},
      {"parent in a path", head + "client ../a.txt text x\n", "line 3: 'client' takes a relative path"},
      {"absolute path", head + "client /etc/a text x\n", "line 3: 'client' takes a relative path"},
      {"file under a file", head + "client a text x\nclient a/b text y\n", "line 4: client file a/b clashes with a"},
      {"missing source", head + "client a.txt\n", "line 3: 'client' takes"},
      {"bad source", head + "client a.txt random 10\n", "line 3: bad source 'random'"},
      {"missing file", head + "client a.txt file no/such/file\n", "line 3: cannot read"},
      {"bad resource id", head + "client a text x\nresource 1-2 text x\n", "line 4: 'resource' takes TYPE:INSTANCE"},
      {"bad language", head + "client a text x\nresource 1:2 lang=eng text x\n", "line 4: bad option 'lang=eng'"},
      {"resource twice", head + "client a text x\nresource 1:2 text x\nresource 1:2 text y\n",
       "line 5: resource 1:2 given twice"},
      {"undefined name", head + "client a file ${GAME}\n", "line 3: undefined name ${GAME}"},
      {"version twice", head + "patch-version 2\n", "line 3: 'patch-version' given twice"},
      {"markup in a knob", head + "knob Key <x>\n", "line 3: 'knob' takes"},
      {"no version", "folder Demo\nclient a text x\n", "no patch-version"},
      {"no client file", head, "no client file"},
      {"unknown bundle member", head + "client a text x\nbundle B 1:1\n", "names resource 1:1"},
      {"bundles in an old index", head + "index-version 5\nclient a text x\nresource 1:1 text x\nbundle B 1:1\n",
       "bundles need index version 6"},
  };
  TempDir_c dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(testsupport::WriteFile(dir.File("bad.scenario"), k.text));
    contentgen::Content_s content;
    std::string error;
    EXPECT_FALSE(contentgen::Generate(dir.File("bad.scenario"), dir.File("out"), "http://127.0.0.1:1/", {}, content,
                                      error));
    EXPECT_NE(error.find(k.error), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.partial")));
  }
  // An existing output folder is left as it is.
  std::filesystem::create_directory(dir.File("out"));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("out/keep"), "x"));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("good.scenario"), head + "client a text x\n"));
  contentgen::Content_s content;
  std::string error;
  EXPECT_FALSE(contentgen::Generate(dir.File("good.scenario"), dir.File("out"), "http://127.0.0.1:1/", {}, content,
                                    error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;
  EXPECT_EQ(testsupport::ReadFile(dir.File("out/keep")), "x");
  EXPECT_FALSE(std::filesystem::exists(dir.File("out/server")));
}
