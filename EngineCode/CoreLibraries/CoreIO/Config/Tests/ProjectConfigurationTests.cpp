/*
 * Checks the project catalogue from loading to selection: it is parsed from a constant, read from
 * a file or fetched over HTTP from a small server thread in the same process. The loaded projects
 * and the current selection are global, so the fixture frees them around each test. Selections
 * pass through the registry, which the start reads back, and a good HTTP reply leaves a cache file
 * that later failing fetches fall back on. Date parsing is tested separately, without the fixture.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tinyxml.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreIO/Config/ProjectConfiguration.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Registry/SystemMessages.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"

namespace {

using testsupport::ScopedEnv_c;
using testsupport::TempDir_c;

// Locations 1 and 3 are both marked default, which lets the tests see that the last one wins.
// Project 8 has no default, so an unknown location id cannot be resolved there.
const char* const k_Catalogue =
    "<Projects>"
    " <Project id=\"7\" defaultdsn=\"42\">"
    "  <Location id=\"1\" default=\"true\">"
    "   <Rdb host=\"rdb.one\" port=\"2029\" webserverport=\"8080\"/>"
    "   <Gdb rdbproxy=\"3\" host=\"g\" port=\"1521\" sid=\"S\" servicename=\"svc\" globalname=\"glob\"/>"
    "   <Configuration serverlist=\"2,,3,9\"/>"
    "  </Location>"
    "  <Location id=\"2\" default=\"false\"><Rdb host=\"rdb.two\"/></Location>"
    "  <Location id=\"3\" default=\"true\"><Rdb host=\"rdb.three\" big=\"  -12345678901\" f=\"2.5x\"/></Location>"
    " </Project>"
    " <Project id=\"8\"><Location id=\"5\"/></Project>"
    "</Projects>";

// A one-thread HTTP server on 127.0.0.1 answering each request with the next canned
// reply; an empty reply holds the connection open without answering until stopped.
class LoopbackServer_c {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
  // Url(). Listening starts before the thread does, so a client can connect as soon as the
  // constructor returns, even if accept4 has not been reached yet.
  explicit LoopbackServer_c(std::vector<std::string> replies) : m_cReplies(std::move(replies)) {
    m_nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&addr), &len);
    m_nPort = ntohs(addr.sin_port);
    listen(m_nSocket, 4);
    m_Thread = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends a held reply, shutdown releases a thread blocked in accept4,
  // and the socket is closed only after the join, so the thread cannot use a descriptor number
  // that has been given to something else.
  ~LoopbackServer_c() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_bStop = true;
    }
    m_Wake.notify_all();
    shutdown(m_nSocket, SHUT_RDWR);
    m_Thread.join();
    close(m_nSocket);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + "/catalogue"; }
  // Returns a copy taken under the lock, because the server thread may still be appending.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_cRequests;
  }

 private:
  // Serves one connection per reply, strictly in sequence. After the last reply the thread ends,
  // so a further request would get no answer even though the socket is still listening.
  void Serve() {
    for (const std::string& reply : m_cReplies) {
      const int client = accept4(m_nSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      // A request can arrive in several pieces, so reading goes on until the blank line that ends
      // the headers, or until the peer closes or an error occurs.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, size_t(n));
      }
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Keeps the request line alone. It is recorded before the reply is written, so a client
        // that has its reply can rely on finding the request in Requests().
        m_cRequests.push_back(request.substr(0, request.find("\r\n")));
      }
      if (reply.empty()) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The wait releases the mutex, which lets the destructor set the flag. Two seconds is the
        // upper bound if nobody stops the server.
        m_Wake.wait_for(lock, std::chrono::seconds(2), [this] { return m_bStop; });
      } else {
        (void)!write(client, reply.data(), reply.size());
      }
      close(client);
    }
  }

  // Filled before the thread starts and not changed afterwards, so it is read without the mutex.
  std::vector<std::string> m_cReplies;
  // Guarded by m_Mutex, as is m_bStop.
  std::vector<std::string> m_cRequests;
  int m_nSocket = -1;
  int m_nPort = 0;
  std::mutex m_Mutex;
  std::condition_variable m_Wake;
  bool m_bStop = false;
  std::thread m_Thread;
};

// The length is taken from the body itself, so the two cannot disagree; the close header matches
// Serve(), which closes the connection after one reply.
std::string HttpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The timeouts are global too. Tests shorten them, so TearDown sets them to 10000 and 30000 again
// before the next test runs.
class ProjectConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { FreeProjects(); }
  void TearDown() override {
    FreeProjects();
    SetProjectConfigurationHttpTimeouts(10000, 30000);
  }
  // With both ids empty the catalogue is loaded but no project becomes current.
  bool LoadCatalogue(const std::string& projectId = "", const std::string& locationId = "") {
    TiXmlDocument doc;
    doc.Parse(k_Catalogue);
    return LoadProjectsFromDocument(doc, projectId, locationId);
  }
  // A failed ASSERT leaves just this helper; the calling test is marked as failed but carries on.
  void StoreRegistry(const char* key, const char* name, const std::string& value) {
    ASSERT_TRUE(registry_n::WriteString(key, name, value));
  }

  // Must stay above m_Env, whose initializer uses the path. Members are destroyed in reverse
  // order, so the variable is dropped while the folder object still exists.
  TempDir_c m_Dir;
  ScopedEnv_c m_Env{"XDG_CONFIG_HOME", m_Dir.Str()};
  testsupport::RecordingPrintBackend_c m_Log;
};

TEST_F(ProjectConfigurationTest, LocationsAnswerDottedKeysAndLinks) {
  ASSERT_TRUE(LoadCatalogue());
  ASSERT_EQ(GetProjectCount(), 2u);
  // Indices run from 0 to 1 here; an index equal to the count gives null.
  EXPECT_EQ(GetProject(2), nullptr);
  Project_c* project = FindProject("7");
  ASSERT_NE(project, nullptr);
  Location_c* one = project->FindLocation("1", false);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->GetSectionCount(), 3u);
  EXPECT_EQ(one->GetString("Rdb.host"), "rdb.one");
  EXPECT_EQ(one->GetUInt("Rdb.port", 0), 2029u);
  EXPECT_EQ(one->GetInt("Rdb.missing", -4), -4);
  EXPECT_EQ(one->GetString("Rdb"), "");  // no dot: nothing
  EXPECT_EQ(one->GetString("Nope.host"), "");
  EXPECT_EQ(one->GetRdbWebAddress(), "http://rdb.one:8080");
  // Values fall back to the project's attributes.
  EXPECT_EQ(one->GetValue("Rdb.host"), "rdb.one");
  // The fallback gives the project's id, 7, and not the location's own id, 1.
  EXPECT_EQ(one->GetValue("id"), "7");
  EXPECT_EQ(one->GetValue("Nope.host"), "");
  EXPECT_EQ(one->GetValueCStr("Rdb.port", 0), 2029);
  EXPECT_EQ(one->GetValueCStr("Rdb.missing", -4), -4);
  EXPECT_EQ(one->GetConnectDescriptor("Gdb"),
            "(DESCRIPTION=(ADDRESS_LIST=(ADDRESS=(COMMUNITY=tcp.world)(PROTOCOL=TCP)(HOST=g)(PORT=1521)))"
            "(CONNECT_DATA=(SID=S)(SERVICE_NAME=svc)(GLOBAL_NAME=glob)))");
  // The Gdb section's rdbproxy="3" is a location id, resolved within the same project.
  EXPECT_EQ(one->GetRdbProxy(), project->FindLocation("3", false));
  Location_c* three = project->GetLocation(2);
  // Leading blanks are accepted, and the value lies outside the 32-bit range.
  EXPECT_EQ(three->GetInt64("Rdb.big", 0), -12345678901LL);
  // Parsing stops at the first character that does not fit, so "2.5x" gives 2.5.
  EXPECT_FLOAT_EQ(three->GetFloat("Rdb.f", 0.f), 2.5f);
  EXPECT_EQ(three->GetRdbProxy(), nullptr);

  // "2,,3,9": the empty id and the unknown one find nothing.
  const std::vector<Location_c*>& servers = one->GetServerList();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]->GetId(), "2");
  EXPECT_EQ(servers[1]->GetId(), "3");
  EXPECT_TRUE(three->GetServerList().empty());

  // No match: the last default location, only when asked.
  EXPECT_EQ(project->FindLocation("C", true), three);
  EXPECT_EQ(project->FindLocation("C", false), nullptr);
  EXPECT_EQ(FindProjectLocation("7", "C"), three);
  EXPECT_EQ(FindProjectLocation("6", "1"), nullptr);
}

TEST_F(ProjectConfigurationTest, SelectionIsStoredAndAnnounced) {
  ASSERT_TRUE(LoadCatalogue());
  EXPECT_EQ(GetCurrentProject(), nullptr);
  EXPECT_EQ(GetCurrentProjectId(), 0);
  EXPECT_EQ(GetCurrentDatasetId(), 0u);
  // Without a current project there is nothing to attach a dataset to, so the call fails.
  EXPECT_FALSE(SetCurrentDatasetId(5, 0));

  std::vector<std::pair<uint32_t, uintptr_t>> seen;
  // The listener holds a reference to seen, so it has to be removed before seen goes out of scope.
  // The fourth argument of the selection call comes back as w, which is how 99 is recognised
  // below.
  const int h = registry_n::AddBroadcastListener([&](uint32_t m, uintptr_t w, intptr_t) { seen.emplace_back(m, w); });
  ASSERT_TRUE(SelectProjectLocation("7", "2", true, 99));
  EXPECT_EQ(GetCurrentProjectId(), 7);
  EXPECT_EQ(GetCurrentLocationId(), 2);
  // Both ids changed, so two messages arrive, the project's before the location's.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(GetProjectChangedMessage(), uintptr_t{99}));
  EXPECT_EQ(seen[1], std::make_pair(GetLocationChangedMessage(), uintptr_t{99}));

  std::string value;
  ASSERT_TRUE(registry_n::ReadString("Software\\Varnek\\Nimbrel", "CurrentProjectId", value, 64));
  EXPECT_EQ(value, "7");
  // The location is stored under a key named after its project, here 7, apart from the current
  // project id.
  ASSERT_TRUE(registry_n::ReadString("Software\\Varnek\\Nimbrel\\7", "CurrentLocationId", value, 64));
  EXPECT_EQ(value, "2");

  // The current pair again, an unknown project, and a project without a default fail.
  EXPECT_FALSE(SelectProjectLocation("7", "2", true, 0));
  EXPECT_TRUE(m_Log.Contains("Project could not be initialized ProjectID:7 LocationID:2\n"));
  EXPECT_FALSE(SelectProjectLocation("6", "1", false, 0));
  EXPECT_FALSE(SelectProjectLocation("8", "1", false, 0));
  // The three refused selections leave the earlier one in place.
  EXPECT_EQ(GetCurrentLocationId(), 2);

  // An unknown location id takes the last default; only the location changed.
  seen.clear();
  ASSERT_TRUE(SelectProjectLocation("7", "C", true, 1));
  EXPECT_EQ(GetCurrentLocationId(), 3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, GetLocationChangedMessage());

  // The dataset: "defaultdsn" until one is stored.
  EXPECT_EQ(GetCurrentDatasetId(), 42u);
  seen.clear();
  // 4000000000 is above 2147483647, so it would not survive a detour through a signed 32-bit
  // number.
  ASSERT_TRUE(SetCurrentDatasetId(4000000000u, 5));
  EXPECT_EQ(GetCurrentDatasetId(), 4000000000u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(GetDatasetChangedMessage(), uintptr_t{5}));
  ASSERT_TRUE(SetCurrentDatasetId(17, 0));
  EXPECT_EQ(GetCurrentDatasetId(), 17u);
  registry_n::RemoveBroadcastListener(h);
}

// The path and both ids must be in the registry before InitProjectConfiguration runs, because they
// are its source for the catalogue and the selection.
TEST_F(ProjectConfigurationTest, StartReadsTheStoredSelectionFromAFile) {
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("catalogue.xml"), k_Catalogue));
  StoreRegistry("Software\\Varnek\\Nimbrel", "ProjectsConfigurationFilePath", m_Dir.File("catalogue.xml"));
  StoreRegistry("Software\\Varnek\\Nimbrel", "CurrentProjectId", "7");
  StoreRegistry("Software\\Varnek\\Nimbrel\\7", "CurrentLocationId", "2");
  ASSERT_TRUE(InitProjectConfiguration("Tool", "1.0"));
  EXPECT_NE(GetProjectChangedMessage(), 0u);
  EXPECT_EQ(GetCurrentProjectId(), 7);
  EXPECT_EQ(GetCurrentLocationId(), 2);

  // Documents that are not catalogues, and a missing file, fail the start.
  FreeProjects();
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("bad.xml"), "<Other><Project id=\"1\"/></Other>"));
  EXPECT_FALSE(LoadProjects(m_Dir.File("bad.xml"), "", ""));
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("empty.xml"), "<Projects></Projects>"));
  EXPECT_FALSE(LoadProjects(m_Dir.File("empty.xml"), "", ""));
  EXPECT_FALSE(LoadProjects(m_Dir.File("missing.xml"), "", ""));
  // None of the refused documents leaves a project behind.
  EXPECT_EQ(GetProjectCount(), 0u);
  // "https:" is not "http:": it is opened as a file path.
  EXPECT_FALSE(LoadProjects("https://127.0.0.1:1/x", "", ""));
}

TEST_F(ProjectConfigurationTest, HttpCatalogueIsCachedAndErrorPagesNeverReplaceIt) {
  const std::string good = HttpReply(200, k_Catalogue);
  const std::string errorPage = HttpReply(500, "<html><body>Internal error</body></html>");
  const std::string notCatalogue = HttpReply(200, "<html>maintenance</html>");
  // 100000 open elements go far beyond the limit of 1000 levels named in the log message checked
  // below.
  std::string deep = "<Projects>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // The replies are used up in this order, one for each of the four InitProjectConfiguration
  // calls. Adding a fetch in between would shift all later replies.
  LoopbackServer_c server({good, errorPage, notCatalogue, HttpReply(200, deep)});
  SetProjectConfigurationHttpTimeouts(2000, 2000);
  StoreRegistry("Software\\Varnek\\Nimbrel", "ProjectsConfigurationFilePath", server.Url());
  StoreRegistry("Software\\Varnek\\Nimbrel", "CurrentProjectId", "7");

  // The name contains a blank, an ampersand and an equals sign, so it must be percent-encoded to
  // stay a single query parameter: "My%20Tool%26x%3D1".
  ASSERT_TRUE(InitProjectConfiguration("My Tool&x=1", "2.0"));
  EXPECT_EQ(GetCurrentLocationId(), 3);  // no stored location: the default
  const char* cache = GetProjectConfigurationCachePath();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(std::string(cache), m_Dir.Str() + "/Varnek/ProjectConfiguration.xml");
  // Kept as the reference: after each bad reply the cache file must still equal this text.
  const std::string cached = testsupport::ReadFile(cache);
  EXPECT_NE(cached.find("rdb.three"), std::string::npos);

  FreeProjects();
  EXPECT_TRUE(InitProjectConfiguration("Tool", ""));  // 500: the cached copy answers
  EXPECT_EQ(GetProjectCount(), 2u);
  EXPECT_EQ(testsupport::ReadFile(cache), cached);
  FreeProjects();
  EXPECT_TRUE(InitProjectConfiguration("", ""));  // 200 but no catalogue: the cache again
  EXPECT_EQ(testsupport::ReadFile(cache), cached);
  FreeProjects();
  EXPECT_TRUE(InitProjectConfiguration("", ""));  // nested too deeply to parse: the cache
  EXPECT_EQ(GetProjectCount(), 2u);
  EXPECT_EQ(testsupport::ReadFile(cache), cached);
  EXPECT_TRUE(m_Log.Contains("The fetched project catalogue nests elements deeper than 1000 levels"));

  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  std::string user;
  ASSERT_TRUE(registry_n::GetUserName(user));
  EXPECT_NE(requests[0].find("/catalogue?formatversion=1&username="), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("&processname=My%20Tool%26x%3D1&processversion=2.0 HTTP"), std::string::npos)
      << requests[0];
  EXPECT_NE(requests[1].find("?formatversion=1&username="), std::string::npos);
  // An empty version drops its parameter altogether rather than sending it without a value; the
  // next check shows the same for the process name.
  EXPECT_EQ(requests[1].find("processversion"), std::string::npos);
  EXPECT_EQ(requests[2].find("processname"), std::string::npos);
}

// The empty reply makes the server accept the request and stay silent for up to two seconds. The
// fetch must fail in under one second, which shows that the client's own timeout ended it and not
// the server closing the connection.
TEST_F(ProjectConfigurationTest, HttpFetchTimesOutAndWithoutCacheTheStartFails) {
  LoopbackServer_c server({""});
  SetProjectConfigurationHttpTimeouts(200, 300);
  const auto start = std::chrono::steady_clock::now();
  // Starts non-empty to show that a failed fetch clears the caller's text.
  std::string text = "stale";
  EXPECT_FALSE(HttpGetText(server.Url(), text));
  EXPECT_TRUE(text.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Nothing listens here any more once the server is gone; no cache exists.
  EXPECT_FALSE(LoadProjects("http://127.0.0.1:1/none", "7", ""));
}

TEST_F(ProjectConfigurationTest, HttpBodyIsPercentDecoded) {
  // "%3C", "%3E" and "%41" decode to "<", ">" and "A", while "%zz" has no hex digits and stays as
  // it is.
  LoopbackServer_c server({HttpReply(200, "a%3Cb%3E%41%zz")});
  std::string text;
  ASSERT_TRUE(HttpGetText(server.Url(), text));
  EXPECT_EQ(text, "a<b>A%zz");
}

TEST(ParseDateTimeMsTest, LocalDatesToMilliseconds) {
  {
    // Dates are read as local time, so the zone is fixed to UTC to make the expected numbers hold
    // on any machine. The C library notices the change through tzset, which is called again once
    // the variable's scope has ended.
    ScopedEnv_c tz("TZ", "UTC");
    tzset();
    int64_t ms = 5;
    // One second before the year 2000: 946684800 - 1 seconds, times 1000. The value is both
    // returned and stored in ms.
    EXPECT_EQ(ParseDateTimeMs("12/31/1999 23:59:59", ms), 946684799000LL);
    EXPECT_EQ(ms, 946684799000LL);
    EXPECT_EQ(ParseDateTimeMs("1/1/1969 0:0:0", ms), 3124224000000LL);  // read as 2069
    EXPECT_EQ(ParseDateTimeMs("1/2/1970", ms), 86400000LL);             // no time: midnight
    // Set to a known value so that the next checks can show that a failed parse leaves ms
    // untouched.
    ms = 5;
    EXPECT_EQ(ParseDateTimeMs("yesterday", ms), -1);
    EXPECT_EQ(ms, 5);
    EXPECT_EQ(ParseDateTimeMs("1/1/2147483647 0:0:0", ms), -1);
    EXPECT_EQ(ms, 5);
  }
  tzset();
}

}  // namespace
