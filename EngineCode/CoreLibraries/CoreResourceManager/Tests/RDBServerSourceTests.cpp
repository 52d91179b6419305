// The remote resource source against the fake resource server: fetches through
// the disk cache, the server's misbehaviours, the digest table, streams, the
// hello and the dataset, and the source made from the current project.

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Config/ProjectConfiguration.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/ResourceStream.h"
#include "CoreResourceManager/RDBServerSource.h"
#include "CoreResourceManager/ResourceManager.h"
#include "Platform/Registry/Registry.h"
#include "TestSupport/FakeResourceServer.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"

namespace fs = std::filesystem;
using testsupport::FakeResourceServer_c;
using Fault = testsupport::ResourceServerFault_e;

namespace {

// Drives an RDBServerSource against a local fake server that can be told to misbehave, and checks
// each outcome from several sides: the bytes returned, the files in the disk cache, the log lines
// and the server's request counts. Most tests add resources to the server, connect, load the
// digest table and then fetch or stream, in that order, because a fetch finds the MD5 it asks for
// in that table. The derived fixture gets its sources from a project catalogue instead, directly
// or through the resource manager.
constexpr uint32_t k_nType = 7;
// Receive waits: generous for answers that come, short for the faults that
// make the source wait in vain.
constexpr int32_t k_nWaitMs = 2000;
constexpr int32_t k_nShortWaitMs = 30;

// The length comes from GetSize, so zero bytes inside the content are compared too instead of
// ending the string.
std::string ToString(IOBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), static_cast<size_t>(buffer.GetSize()));
}

// Upper case matters because the result becomes part of a file name, and the file system may tell
// the cases apart.
std::string HexMd5(const std::string& bytes) {
  MD5Digest_t digest;
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), digest);
  String hex = digest.ToHexString();
  hex.ToUpper();
  return hex.GetCString();
}

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// instead of throwing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Repeatable bytes that depend on position and seed. Byte i is (i * 31 + seed * 7) modulo 256, so
// seed 1 starts with 7, 38, 69. As 31 is odd, the sequence repeats only after 256 bytes, which
// makes data read from a wrong offset show up unless it is off by a multiple of 256.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
  return s;
}

// Gives each test a started server whose dataset 7 is named Live, and a temporary folder that
// serves as working directory and holds the cache and configuration folders.
class RDBServerSourceTest : public ::testing::Test {
 protected:
  // The old directory is saved before the switch so that TearDown can go back to it.
  void SetUp() override {
    m_OldDir = fs::current_path();
    fs::current_path(m_Dir.Path());
    m_Server.SetDataset(k_nType, "Live");
    ASSERT_TRUE(m_Server.Start());
  }
  // The manager and the project catalogue are process-wide, so they are dropped here, manager
  // first, or the next test would find them. The working directory is restored before m_Dir is
  // destroyed with the other members. This runs after every test, including those that created
  // neither a manager nor a catalogue.
  void TearDown() override {
    ResourceManager_c::ShutdownInstance();
    FreeProjects();
    fs::current_path(m_OldDir);
  }

  // Returns a source that is set up but not connected. Port 0 means the fixture's own server; the
  // test of a server that is down passes another port. GetCacheFolder is asked here, once m_Cache
  // has redirected XDG_CACHE_HOME.
  std::unique_ptr<RDBServerSource> MakeSource(uint16_t port = 0) {
    auto source = std::make_unique<RDBServerSource>("127.0.0.1", k_nType);
    source->SetPort(port ? port : m_Server.GetPort());
    source->SetTimeouts(k_nWaitMs, 3);
    source->SetCacheFolder(RDBServerSource::GetCacheFolder());
    return source;
  }
  // Resources have to be on the server before this call, since the table loaded here is what later
  // lookups go by. The checks are EXPECT because ASSERT can only be used in functions that return
  // void.
  std::unique_ptr<RDBServerSource> ConnectedSource() {
    auto source = MakeSource();
    EXPECT_TRUE(source->Connect());
    EXPECT_TRUE(source->LoadTypeInstanceMd5Map());
    return source;
  }
  fs::path CacheRoot() const { return m_Dir.Path() / "cache" / "NimbrelCache"; }
  // Entries are named by content, not by instance: a folder for the type, then the MD5 and
  // ".rdbres". Two instances with equal bytes would therefore share one path.
  fs::path CacheFile(const std::string& content) const {
    return CacheRoot() / std::to_string(k_nType) / (HexMd5(content) + ".rdbres");
  }
  // A missing root counts as an empty cache; without the check the directory iterator would throw.
  std::vector<fs::path> CacheFiles() const {
    std::vector<fs::path> files;
    if (!fs::exists(CacheRoot())) return files;
    for (const auto& entry : fs::recursive_directory_iterator(CacheRoot()))
      if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
  }

  // Declared first because the initialisers of m_Config and m_Cache take their paths from it.
  // Members are destroyed in reverse order, so the server and both environment guards are gone
  // before the folder.
  testsupport::TempDir_c m_Dir;
  testsupport::ScopedEnv_c m_Config{"XDG_CONFIG_HOME", m_Dir.File("config")};
  testsupport::ScopedEnv_c m_Cache{"XDG_CACHE_HOME", m_Dir.File("cache")};
  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::AssertRecorder_c m_Asserts;
  FakeResourceServer_c m_Server;
  fs::path m_OldDir;
};

TEST_F(RDBServerSourceTest, ResourceIsServedCachedAndServedFromTheCacheOnTheNextRun) {
  const std::string content = Pattern(200000, 1);  // several receive steps
  m_Server.AddResource(k_nType, 100, content);
  IOBuffer map;
  {
    auto source = ConnectedSource();
    EXPECT_EQ(source->GetDatasetPath(), "/Live");
    EXPECT_EQ(source->GetServerAddress(), "127.0.0.1:" + std::to_string(m_Server.GetPort()));
    std::string user;
    if (registry_n::GetUserName(user)) {
      EXPECT_EQ(m_Server.GetHelloUser(), user);
    }
    EXPECT_EQ(m_Server.GetHelloDatasetId(), k_nType);
    EXPECT_TRUE(source->HasResource(ResourceID_t(k_nType, 100)));
    IOBuffer out;
    ASSERT_EQ(source->FetchResource(ResourceID_t(k_nType, 100), out, RESMNGRFLAG_SyncLoad), RDBFETCH_Fetched);
    EXPECT_EQ(ToString(out), content);
    EXPECT_EQ(source->GetSyncFetchCount(), 1u);
    EXPECT_EQ(ReadFile(CacheFile(content)), content);
    EXPECT_EQ(CacheFiles().size(), 1u);  // no temporary file left behind
    // The table is copied out while the first source still exists, so that the second one can turn
    // 7:100 into an MD5 without any server.
    source->GetTypeInstanceMd5Map(map);
  }
  EXPECT_EQ(m_Server.GetRequestCount(RDBREQ_FetchByMd5), 1u);

  // The next run, with the server gone: the cache answers.
  m_Server.Stop();
  auto next = MakeSource();
  next->SetTypeInstanceMd5Map(map);
  IOBuffer out;
  ASSERT_EQ(next->FetchResource(ResourceID_t(k_nType, 100), out, 0), RDBFETCH_Fetched);
  EXPECT_EQ(ToString(out), content);
  EXPECT_EQ(m_Server.GetRequestCount(RDBREQ_FetchByMd5), 1u);
}

TEST_F(RDBServerSourceTest, CorruptedCacheEntryIsDeletedAndFetchedAgain) {
  const std::string content = Pattern(300, 2);
  m_Server.AddResource(k_nType, 5, content);
  auto source = ConnectedSource();
  fs::create_directories(CacheFile(content).parent_path());
  // The file has the right name but the wrong bytes, so only a check of the content can expose it.
  // The temporary stream closes at the end of this statement, which puts the bytes on disk before
  // the fetch looks for them.
  std::ofstream(CacheFile(content), std::ios::binary) << "stale bytes";
  IOBuffer out;
  ASSERT_EQ(source->FetchResource(ResourceID_t(k_nType, 5), out, 0), RDBFETCH_Fetched);
  EXPECT_EQ(ToString(out), content);
  EXPECT_EQ(ReadFile(CacheFile(content)), content);
  EXPECT_EQ(m_Server.GetRequestCount(RDBREQ_FetchByMd5), 1u);
  EXPECT_TRUE(m_Log.Contains("Deleted a corrupted entry from the cache"));
}

TEST_F(RDBServerSourceTest, DataMatchingOnlyAfterDecompressionIsCachedDecompressed) {
  const std::string content = Pattern(4000, 3);
  IOBuffer packed;
  packed.Write(content.data(), static_cast<uint32_t>(content.size()));
  ASSERT_TRUE(packed.Compress());
  // The digest belongs to the plain content while the packed bytes are what travels, so the data
  // matches only once it is unpacked. The cache file is also expected under the MD5 of the plain
  // content.
  m_Server.AddResource(k_nType, 9, content, ToString(packed));
  auto source = ConnectedSource();
  IOBuffer out;
  ASSERT_EQ(source->FetchResource(ResourceID_t(k_nType, 9), out, 0), RDBFETCH_Fetched);
  EXPECT_EQ(ToString(out), content);
  EXPECT_EQ(ReadFile(CacheFile(content)), content);
}

// Every misbehaviour of a fetch ends in a failure (2) within the short waits,
// leaves nothing in the cache and lets a later fetch succeed.
TEST_F(RDBServerSourceTest, MisbehavingFetchesFailCleanlyAndLeaveTheCacheEmpty) {
  const std::string content = Pattern(2000, 4);
  m_Server.AddResource(k_nType, 1, content);
  const struct {
    const char* name;
    Fault fault;
    const char* logged;  // a line the failure leaves, or empty
  } cases[] = {
      {"silence past the time-out", Fault::Silence, "failed to respond"},
      {"close mid-reply", Fault::CloseMidReply, "Encountered error reading data"},
      {"wrong reply code", Fault::WrongCode, ""},
      {"status reply", Fault::StatusFail, ""},
      {"wrong MD5", Fault::WrongMd5, ""},
      {"over-long data size", Fault::OverlongLength, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The successful fetch that ends each round stores this same content. Without the removal the
    // cache would answer the next round and its fault would never be met.
    fs::remove_all(CacheRoot());
    auto source = ConnectedSource();
    m_Server.SetFault(RDBREQ_FetchByMd5, c.fault);
    // The short wait is set only after the connection and the table are done, so 30 ms applies to
    // the faulty fetch alone. The long wait is back before the fetch that has to succeed.
    source->SetTimeouts(k_nShortWaitMs, 2);
    IOBuffer out;
    EXPECT_EQ(source->FetchResource(ResourceID_t(k_nType, 1), out, 0), RDBFETCH_Failed);
    source->SetTimeouts(k_nWaitMs, 3);
    EXPECT_TRUE(CacheFiles().empty());
    if (*c.logged) {
      EXPECT_TRUE(m_Log.Contains(c.logged));
    }
    m_Server.SetFault(RDBREQ_FetchByMd5, Fault::None, 0);
    // The same source has to recover, not a new one, so a failure may not leave it unusable.
    ASSERT_EQ(source->FetchResource(ResourceID_t(k_nType, 1), out, 0), RDBFETCH_Fetched);
    EXPECT_EQ(ToString(out), content);
  }
}

TEST_F(RDBServerSourceTest, DigestTableFaultsFindNothing) {
  const std::string digest(16, '\x11');
  const std::string good = FakeResourceServer_c::BuildTable({{k_nType, 3, digest}, {k_nType, 8, digest}});
  // Each variant changes a single byte of the valid table, so a lookup that finds nothing can be
  // put down to that one field.
  std::string offsetOut = good;
  offsetOut[8] = '\x7F';  // the instance table far past the end
  std::string countOver = good;
  countOver[12] = '\x09';  // nine instances where two fit
  const struct {
    const char* name;
    std::string table;
    Fault fault;
    // Tells whether the table arrived, not whether it is usable: a table received whole counts as
    // loaded even if its counts or offsets are nonsense, while a broken reply gives false. In both
    // cases the lookups below must find nothing.
    bool loads;
  } cases[] = {
      {"empty", "", Fault::None, true},
      {"three bytes", std::string("\x01\x00\x00", 3), Fault::None, true},
      {"no types", std::string(4, '\0'), Fault::None, true},
      {"type count past the end", std::string("\xFF\xFF\xFF\xFF", 4), Fault::None, true},
      {"instance offset past the end", offsetOut, Fault::None, true},
      {"instance count past the end", countOver, Fault::None, true},
      {"close mid-reply", good, Fault::CloseMidReply, false},
      {"over-long packet size", good, Fault::OverlongLength, false},
      {"wrong reply code", good, Fault::WrongCode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_Server.SetRawTable(c.table);
    m_Server.SetFault(RDBREQ_TypeInstanceMd5, c.fault, 1);
    // ConnectedSource would not do here, because it expects the table to load.
    auto source = MakeSource();
    ASSERT_TRUE(source->Connect());  // the table is asked on the connection as it stands
    EXPECT_EQ(source->LoadTypeInstanceMd5Map(), c.loads);
    EXPECT_FALSE(source->HasResource(ResourceID_t(k_nType, 3)));
    IOBuffer out;
    // A value written beforehand makes a cleared buffer show as well as one that was appended to.
    out.WriteUint32(0xABCD);
    EXPECT_EQ(source->ListInstancesOfType(k_nType, out), 0u);
    EXPECT_EQ(out.GetSize(), 4u);  // left as it was
    const uint32_t fetches = m_Server.GetRequestCount(RDBREQ_FetchByMd5);
    EXPECT_EQ(source->FetchResource(ResourceID_t(k_nType, 3), out, 0), RDBFETCH_Failed);
    EXPECT_EQ(m_Server.GetRequestCount(RDBREQ_FetchByMd5), fetches);  // no traffic
  }
  // The well-formed table, sent compressed, lists its instances in order.
  m_Server.SetRawTable(good);
  m_Server.SetCompressTable(true);
  auto source = ConnectedSource();
  IOBuffer out;
  ASSERT_EQ(source->ListInstancesOfType(k_nType, out), 2u);
  EXPECT_EQ(out.ReadUint32(), 3u);
  EXPECT_EQ(out.ReadUint32(), 8u);
  EXPECT_TRUE(m_Asserts.Calls().empty());
}

TEST_F(RDBServerSourceTest, StreamsReadWithinTheResourceAndSurviveAnExpiredHandle) {
  const std::string content = Pattern(1000, 5);
  m_Server.AddResource(k_nType, 2, content);
  auto source = ConnectedSource();
  ResourceStream_c stream;
  stream.Open(ResourceID_t(k_nType, 2));  // no manager: sets the identity only
  ASSERT_EQ(source->OpenStream(stream), 1u);
  EXPECT_EQ(stream.GetWindowSize(), 1000u);

  std::vector<char> buffer(300);
  ASSERT_EQ(source->ReadStream(stream, buffer.data(), 300), 300u);
  EXPECT_EQ(std::string(buffer.data(), 300), content.substr(0, 300));

  // An expired handle is reopened and the read goes on where the stream stood.
  m_Server.SetFault(RDBREQ_ReadStream, Fault::Expired, 1);
  // The second 300 bytes differ from the first: byte 0 of this pattern is 35 and byte 300 is 119.
  // A reopened stream that started again at 0 would thus fail the comparison.
  ASSERT_EQ(source->ReadStream(stream, buffer.data(), 300), 300u);
  EXPECT_EQ(std::string(buffer.data(), 300), content.substr(300, 300));
  // One open was asked for by the test, the other was made inside the read when the handle had
  // expired.
  EXPECT_EQ(m_Server.GetRequestCount(RDBREQ_OpenStream), 2u);

  // A read past the end is shortened; at the end nothing is asked.
  stream.Seek(900, 0);
  // From position 900 only 1000 - 900 = 100 bytes remain. The read leaves the stream at its end,
  // which the next read depends on.
  ASSERT_EQ(source->ReadStream(stream, buffer.data(), 300), 100u);
  EXPECT_EQ(std::string(buffer.data(), 100), content.substr(900));
  const uint32_t reads = m_Server.GetRequestCount(RDBREQ_ReadStream);
  EXPECT_EQ(source->ReadStream(stream, buffer.data(), 300), 0u);
  EXPECT_EQ(m_Server.GetRequestCount(RDBREQ_ReadStream), reads);

  source->CloseStream(stream);
  EXPECT_EQ(stream.GetRemoteHandle(), 0u);
  EXPECT_EQ(m_Server.GetRequestCount(RDBREQ_CloseStream), 1u);

  ResourceStream_c missing;
  missing.Open(ResourceID_t(k_nType, 77));
  EXPECT_EQ(source->OpenStream(missing), 0u);
  EXPECT_TRUE(m_Log.Contains("cannot be opened for streaming"));
}

TEST_F(RDBServerSourceTest, StreamMisbehavioursEndTheReadWithoutOverrun) {
  const std::string content = Pattern(600, 6);
  m_Server.AddResource(k_nType, 4, content);
  const struct {
    const char* name;
    Fault fault;
    uint32_t maxReads;  // stream read requests the failed read may make
  } cases[] = {
      {"endless expired handles", Fault::Expired, 1 + RDBServerSource::k_nMaxStreamRestarts},
      {"over-long length", Fault::OverlongLength, RDBServerSource::k_nAttempts},
      {"silence", Fault::Silence, RDBServerSource::k_nAttempts},
      {"close mid-reply", Fault::CloseMidReply, RDBServerSource::k_nAttempts},
      {"wrong reply code", Fault::WrongCode, RDBServerSource::k_nAttempts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = ConnectedSource();
    ResourceStream_c stream;
    stream.Open(ResourceID_t(k_nType, 4));
    ASSERT_EQ(source->OpenStream(stream), 1u);
    m_Server.SetFault(RDBREQ_ReadStream, c.fault);
    const uint32_t before = m_Server.GetRequestCount(RDBREQ_ReadStream);
    // With no spare room behind the 64 bytes, a memory checker can catch a write past the end that
    // a larger buffer would hide.
    auto buffer = std::make_unique<char[]>(64);  // exactly the size asked for
    source->SetTimeouts(k_nShortWaitMs, 2);
    EXPECT_EQ(source->ReadStream(stream, buffer.get(), 64), 0u);
    source->SetTimeouts(k_nWaitMs, 3);
    // The limit keeps a server that goes on answering "expired" from holding the read forever.
    // That case may use the first read plus one for each permitted restart; the others are bound
    // by the number of attempts.
    EXPECT_LE(m_Server.GetRequestCount(RDBREQ_ReadStream) - before, c.maxReads);
    // A failed read must not move the stream, or the read below would skip the first bytes.
    EXPECT_EQ(stream.GetPosition(), 0u);
    m_Server.SetFault(RDBREQ_ReadStream, Fault::None, 0);
    ASSERT_EQ(source->ReadStream(stream, buffer.get(), 64), 64u);
    EXPECT_EQ(std::string(buffer.get(), 64), content.substr(0, 64));
  }
}

TEST_F(RDBServerSourceTest, HelloAndDatasetAnswers) {
  {
    // A refused hello closes the socket: each Connect starts a new connection.
    m_Server.SetHelloStatus(5);
    auto source = MakeSource();
    EXPECT_FALSE(source->Connect());
    EXPECT_FALSE(source->Connect());
    EXPECT_EQ(m_Server.GetConnectionCount(), 2u);
    EXPECT_TRUE(m_Log.Contains("refused the connection"));
    m_Server.SetHelloStatus(2);  // accepted, as 0 is
    EXPECT_TRUE(source->Connect());
  }
  {
    // A dataset block with no room for its id leaves the dataset unchanged.
    m_Server.SetHelloStatus(0);
    m_Server.SetFault(RDBREQ_DatasetInfo, Fault::OverlongLength, 1);
    auto source = MakeSource();
    // The connection stands even though the dataset answer was unusable; only the path stays
    // empty.
    EXPECT_TRUE(source->Connect());
    EXPECT_EQ(source->GetDatasetPath(), "");
    EXPECT_TRUE(m_Log.Contains("malformed dataset"));
  }
  {
    auto source = MakeSource();
    EXPECT_TRUE(source->SetDataset(9));  // offline: kept for the hello
    EXPECT_EQ(source->GetDatasetId(), 9u);
    EXPECT_EQ(source->GetDatasetPath(), "");
    m_Server.SetDataset(9, "Other");
    m_Server.SetDataset(k_nType, "Live");
    ASSERT_TRUE(source->Connect());
    EXPECT_EQ(m_Server.GetHelloDatasetId(), 9u);
    // Counted after Connect, so the comparison below sees only the table request caused by the
    // switch.
    const uint32_t tables = m_Server.GetRequestCount(RDBREQ_TypeInstanceMd5);
    EXPECT_TRUE(source->SetDataset(9));  // online: switched, named, table reloaded
    EXPECT_EQ(source->GetDatasetPath(), "/Other");
    EXPECT_EQ(m_Server.GetRequestCount(RDBREQ_TypeInstanceMd5), tables + 1);
    EXPECT_EQ(source->GetDatasetName(12345), "");
  }
  {
    // Nobody listening: five attempts, then the final message.
    FakeResourceServer_c gone;
    // Starting and stopping a second server yields a port number on which nobody listens any more.
    ASSERT_TRUE(gone.Start());
    const uint16_t port = gone.GetPort();
    gone.Stop();
    auto source = MakeSource(port);
    EXPECT_FALSE(source->Connect());
    EXPECT_TRUE(m_Log.Contains("The server is probably down."));
  }
}

TEST_F(RDBServerSourceTest, ConcurrentFetchesAllGetTheirBytes) {
  std::vector<std::string> contents;
  for (uint32_t i = 0; i < 8; ++i) {
    contents.push_back(Pattern(1000 + 100 * i, int(i)));
    m_Server.AddResource(k_nType, i, contents.back());
  }
  auto source = ConnectedSource();
  std::vector<std::thread> threads;
  // Each thread has its own slot, so the increments need no lock. The contents are complete before
  // the first thread starts and are only read from then on.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 8; ++i) {
        IOBuffer out;
        // Each thread starts one resource further on: thread 1 asks for 1 to 7 and then 0. All
        // eight are still fetched by all four threads, so requests for different and for equal
        // resources can overlap.
        const uint32_t id = (i + uint32_t(t)) % 8;
        if (source->FetchResource(ResourceID_t(k_nType, id), out, RESMNGRFLAG_SyncLoad) != RDBFETCH_Fetched ||
            ToString(out) != contents[id])
          ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  // Four threads with eight fetches each make 32, whether the server or the cache supplied the
  // bytes.
  EXPECT_EQ(source->GetSyncFetchCount(), 32u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(ReadFile(CacheFile(contents[i])), contents[i]);
}

TEST_F(RDBServerSourceTest, LogFileRecordsTheRequests) {
  m_Server.AddResource(k_nType, 1, "bytes");
  auto source = ConnectedSource();
  source->EnableLogFile(true);
  IOBuffer out;
  // Instance 99 was never added, so it takes the not-found path; instance 1 is listed but not yet
  // cached, so it takes the download path.
  EXPECT_EQ(source->FetchResource(ResourceID_t(k_nType, 99), out, 0), RDBFETCH_Failed);
  EXPECT_EQ(source->FetchResource(ResourceID_t(k_nType, 1), out, 0), RDBFETCH_Fetched);
  source->EnableLogFile(false);
  // The log is expected in the working directory, which SetUp moved to the temporary folder.
  const std::string log = ReadFile(m_Dir.Path() / "RDBServerSource.log");
  EXPECT_NE(log.find("] INFO: Request: ResourceID_t(7:99) FetchResource request.\n"), std::string::npos);
  EXPECT_NE(log.find("IMPORTANT: NotFound: ResourceID_t(7:99) is not available in this dataset.\n"), std::string::npos);
  EXPECT_NE(log.find("INFO: Cache: ResourceID_t(7:1) Downloaded from the rdb server.\n"), std::string::npos);
}

// Adds a project catalogue to the fixture, for the code that takes host, port and dataset from the
// current project.
class RDBServerSourceCreateTest : public RDBServerSourceTest {
 protected:
  // Loads a catalogue with project 3 at location 1, whose default dataset 7 equals k_nType. The
  // port is passed as text, so a number beyond 16 bits can be tried too. The tests call
  // FreeProjects before loading another catalogue; TearDown frees the last one.
  bool LoadCatalogue(const std::string& port, const std::string& host = "127.0.0.1") {
    const std::string xml =
        "<Projects><Project id=\"3\" defaultdsn=\"7\"><Location id=\"1\" default=\"true\">"
        "<Rdb host=\"" +
        host + "\" port=\"" + port + "\"/></Location></Project></Projects>";
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    return LoadProjectsFromDocument(doc, "3", "1");
  }
};

TEST_F(RDBServerSourceCreateTest, CreateFollowsTheCurrentProject) {
  // No project: none, with the message while the warning is on.
  EXPECT_EQ(RDBServerSource::Create(String(), true), nullptr);
  EXPECT_TRUE(m_Log.Contains("No project defined"));
  m_Log.Clear();
  // The switch is static and outlives this test, so it is turned on again below for whatever runs
  // next.
  RDBServerSource::SetWarnWhenNoProject(false);
  EXPECT_EQ(RDBServerSource::Create(String(), true), nullptr);
  EXPECT_FALSE(m_Log.Contains("No project defined"));
  RDBServerSource::SetWarnWhenNoProject(true);

  m_Server.AddResource(k_nType, 1, "bytes");
  ASSERT_TRUE(LoadCatalogue(std::to_string(m_Server.GetPort())));
  // The raw pointer from Create belongs to the caller, hence the unique_ptr.
  std::unique_ptr<RDBServerSource> source(RDBServerSource::Create(String("label"), true));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetDatasetPath(), "/Live");
  EXPECT_TRUE(source->HasResource(ResourceID_t(k_nType, 1)));
  EXPECT_EQ(source->GetCacheFolderPath(), (m_Dir.Path() / "cache" / "NimbrelCache").string() + "\\");
  EXPECT_TRUE(fs::is_directory(CacheRoot()));
  EXPECT_EQ(source->GetLabel(), "label");
  source.reset();

  // Only the low 16 bits of the port count; no host, no source.
  FreeProjects();
  // 65616 is 0x10050, and its low 16 bits, 0x50, are 80.
  ASSERT_TRUE(LoadCatalogue(std::to_string(65536 + 80)));
  source.reset(RDBServerSource::Create(String(), false));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetPort(), 80u);
  source.reset();
  FreeProjects();
  ASSERT_TRUE(LoadCatalogue("1", ""));
  // Cleared so that the check below sees this call alone: unlike a missing project, an empty host
  // produces no message.
  m_Log.Clear();
  EXPECT_EQ(RDBServerSource::Create(String(), false), nullptr);
  EXPECT_TRUE(m_Log.Calls().empty());
}

TEST_F(RDBServerSourceCreateTest, ManagerAnswersFromItsServerSource) {
  ASSERT_TRUE(LoadCatalogue(std::to_string(m_Server.GetPort())));
  // With this flag the manager creates the server source but leaves it disabled and opens no
  // connection. Host and port are known from the catalogue, while the dataset name is still empty.
  ASSERT_TRUE(ResourceManager_c::Initialise(RESMNGRINIT_NoServerConnect, nullptr, nullptr));
  ResourceManager_c* manager = ResourceManager_c::GetInstance();
  RDBSource_c* server = manager->FindSource(RDBSOURCEKIND_Server, 0);
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->IsEnabled());
  EXPECT_EQ(m_Server.GetConnectionCount(), 0u);
  EXPECT_EQ(manager->GetRDBServerHost(), "127.0.0.1");
  EXPECT_EQ(manager->GetRDBServerAddress(), "127.0.0.1:" + std::to_string(m_Server.GetPort()));
  EXPECT_EQ(manager->GetRDBServerDataset(), "");
  EXPECT_TRUE(manager->SetRDBServerDataset(9));  // offline
  EXPECT_EQ(static_cast<RDBServerSource*>(server)->GetDatasetId(), 9u);
}

}  // namespace
