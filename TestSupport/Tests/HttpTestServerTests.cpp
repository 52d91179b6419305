/*
 * Drives HttpTestServer_c with real libcurl transfers and checks both ends: what the client
 * received and what the server logged. A test gives the server content or a folder, scripts
 * actions for paths, then fetches through Fetch, which uses a new handle and so a new connection,
 * or through Perform on a handle it keeps and may have set options on. The outcome comes back as a
 * Reply_s to compare with k_File or a scripted body. Tests that depend on a certain point of a
 * transfer wait on the request log instead of sleeping.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpAction_s;
using testsupport::HttpRequest_s;
using testsupport::HttpRequestLog_c;
using testsupport::HttpTestServer_c;
using Length_e = HttpAction_s::Length_e;

// Pairs libcurl's process-wide set-up with its clean-up. Without it the first curl_easy_init would
// do the set-up itself, possibly while several client threads are starting.
struct CurlGlobal_s {
  CurlGlobal_s() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal_s() { curl_global_cleanup(); }
};
// Built during static initialization, so the set-up is done before a test starts its threads.
const CurlGlobal_s g_Curl;

// What the client saw of one transfer. A status of 0 means no response line arrived, as when the
// server resets or closes first; code then tells how the transfer ended.
struct Reply_s {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  // Connections opened for this transfer: 0 when a kept-alive one was reused.
  long newConnections = 0;
  std::chrono::milliseconds elapsed{0};
};

// Callback for both body and headers, called once per piece received. The data has no terminator,
// hence the explicit length; returning anything but the full length would make libcurl abort the
// transfer with a write error.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One transfer on `curl` (reused, so its connection may be kept alive).
Reply_s Perform(CURL* curl, const std::string& url, long timeoutMs = 30000) {
  // The handle keeps pointers into this object after the call, so a later transfer on the same
  // handle must set both data options again, as Perform does.
  Reply_s reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Turns off proxies for all hosts, so a proxy variable in the environment cannot divert requests
  // meant for the local server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  const auto start = std::chrono::steady_clock::now();
  reply.code = curl_easy_perform(curl);
  reply.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Read after failures too: a transfer cut in mid-body still reports the status it received,
  // which the cases for partial files check.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.newConnections);
  return reply;
}

// Owns one handle. Cleaning it up also closes the connections it kept alive, so requests share a
// connection only while the same Easy_s is used.
struct Easy_s {
  Easy_s() : curl(curl_easy_init()) {}
  ~Easy_s() { curl_easy_cleanup(curl); }
  CURL* curl;
};

Reply_s Fetch(const std::string& url, long timeoutMs = 30000) {
  Easy_s easy;
  return Perform(easy.curl, url, timeoutMs);
}

// The 1000 bytes most tests serve; the byte counts, ranges and Content-Range values below are
// worked out from this length.
const std::string k_File = testsupport::TextBytes(1000);

// Runs one scripted action per case against the same path and checks the curl code, status, body
// and least time. A length understated by 10 makes the client stop at 990 bytes, while one
// overstated by 10 delivers all 1000 and still ends as a partial file.
TEST(HttpTestServerTest, ScriptedActionsAsTheClientSeesThem) {
  struct Case_s {
    const char* name;
    HttpAction_s action;
    CURLcode code;
    long status;
    // A range rather than one number, because a reset may discard data the client has not read
    // yet: after 300 bytes sent it may see anything from 0 to 300.
    size_t minBytes, maxBytes;  // body bytes the client received
    // Only a lower bound, so a slow machine cannot fail the case. At 8000 bytes a second, 50 ms
    // slices hold 400 bytes: 400, 400 and 200 go out with two waits, hence 100 ms.
    std::chrono::milliseconds minElapsed;
  } cases[] = {
      {"serve", HttpAction_s::Serve(), CURLE_OK, 200, 1000, 1000, 0ms},
      {"404 with body", HttpAction_s::Status(404, "gone"), CURLE_OK, 404, 4, 4, 0ms},
      {"500 empty", HttpAction_s::Status(500), CURLE_OK, 500, 0, 0, 0ms},
      {"500 with the file", HttpAction_s::Status(500, std::nullopt), CURLE_OK, 500, 1000, 1000, 0ms},
      {"206 scripted", HttpAction_s::Status(206, "abc").WithHeader("Content-Range", "bytes 0-2/1000"), CURLE_OK, 206, 3,
       3, 0ms},
      {"length lower", HttpAction_s::Length(Length_e::Lower, 10), CURLE_OK, 200, 990, 990, 0ms},
      {"length missing", HttpAction_s::Length(Length_e::Missing), CURLE_OK, 200, 1000, 1000, 0ms},
      {"chunked", HttpAction_s::Length(Length_e::Chunked), CURLE_OK, 200, 1000, 1000, 0ms},
      {"chunked drip", HttpAction_s::Length(Length_e::Chunked).WithDrip(8000), CURLE_OK, 200, 1000, 1000, 100ms},
      {"length larger then close", HttpAction_s::Length(Length_e::LargerThenClose, 10), CURLE_PARTIAL_FILE, 200, 1000,
       1000, 0ms},
      {"delay", HttpAction_s::Delay(100ms), CURLE_OK, 200, 1000, 1000, 100ms},
      {"stall", HttpAction_s::Stall(100ms), CURLE_OK, 200, 1000, 1000, 100ms},
      // 200-byte slices every 50 ms: four waits.
      {"drip", HttpAction_s::Drip(4000), CURLE_OK, 200, 1000, 1000, 200ms},
      {"close mid-body", HttpAction_s::CloseMidBody(300), CURLE_PARTIAL_FILE, 200, 300, 300, 0ms},
      {"reset mid-body", HttpAction_s::Reset(300), CURLE_RECV_ERROR, 200, 0, 300, 0ms},
      {"reset before the response", HttpAction_s::Reset(), CURLE_RECV_ERROR, 0, 0, 0, 0ms},
      {"close without response", HttpAction_s::CloseWithoutResponse(), CURLE_GOT_NOTHING, 0, 0, 0, 0ms},
      {"delayed close without response", HttpAction_s::CloseWithoutResponse().WithDelay(50ms), CURLE_GOT_NOTHING, 0, 0,
       0, 50ms},
  };
  HttpTestServer_c server;
  server.SetContent("/f", k_File);
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("/f", c.action);
    const Reply_s reply = Fetch(server.Url("/f"));
    EXPECT_EQ(reply.code, c.code) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_GE(reply.body.size(), c.minBytes);
    EXPECT_LE(reply.body.size(), c.maxBytes);
    // An action without a body of its own sends the file. Cutting the expected text to the
    // received length checks that a short body is a true prefix; the bounds above check the length
    // itself.
    const std::string& sent = c.action.body ? *c.action.body : k_File;
    EXPECT_EQ(reply.body, sent.substr(0, reply.body.size()));
    EXPECT_GE(reply.elapsed, c.minElapsed);
  }
  // Each action was used once; the queue is empty, so the path serves again.
  EXPECT_EQ(Fetch(server.Url("/f")).body, k_File);
  // One request per case plus the plain one just made.
  EXPECT_TRUE(server.Log().WaitForIdle(std::size(cases) + 1, 10000ms));
}

// Shows which action wins for a request: a path's queue, then its persistent action, then the one
// for "*", then the content.
TEST(HttpTestServerTest, QueuedFailuresThenSuccessAndPersistentActions) {
  HttpTestServer_c server;
  server.SetContent("/f", k_File);
  server.Script("/f", HttpAction_s::Status(500), 2);
  EXPECT_EQ(Fetch(server.Url("/f")).status, 500);
  EXPECT_EQ(Fetch(server.Url("/f")).status, 500);
  EXPECT_EQ(Fetch(server.Url("/f")).status, 200);

  // A queue goes before the persistent action, a path's own script before "*".
  server.ScriptAlways("*", HttpAction_s::Status(503));
  // Replacing 503 by 404 for this path lets the status tell which of the two persistent actions
  // answered.
  server.ScriptAlways("/f", HttpAction_s::Status(404));
  server.Script("/f", HttpAction_s::Serve());
  EXPECT_EQ(Fetch(server.Url("/f")).status, 200);
  EXPECT_EQ(Fetch(server.Url("/f")).status, 404);
  // Scripts are looked up without the query; otherwise "*" would answer 503 here.
  EXPECT_EQ(Fetch(server.Url("/f?x=1")).status, 404);
  EXPECT_EQ(Fetch(server.Url("/other")).status, 503);
  server.ClearScripts();
  // With the scripts gone the path has no content either, so this 404 is the server's own.
  EXPECT_EQ(Fetch(server.Url("/other")).status, 404);
  // Six requests went to this path, but the one with "?x=1" is logged with its query and so is not
  // counted.
  EXPECT_EQ(server.Log().CountFor("/f"), 5u);
}

// Follows a relative and then an absolute redirect to the file, checking that the server logged
// each hop in order. The second half checks a redirect done in HTML, which libcurl does not
// follow: the client gets status 200 and a page in place of the file.
TEST(HttpTestServerTest, RedirectChainAndMetaRefresh) {
  HttpTestServer_c server;
  server.SetContent("/f", k_File);
  server.Script("/a", HttpAction_s::Redirect(302, "/b"));
  server.Script("/b", HttpAction_s::Redirect(301, server.Url("/f")));
  Easy_s easy;
  curl_easy_setopt(easy.curl, CURLOPT_FOLLOWLOCATION, 1L);
  const Reply_s reply = Perform(easy.curl, server.Url("/a"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, k_File);
  const auto requests = server.Log().Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/a");
  EXPECT_EQ(requests[0].status, 302);
  EXPECT_EQ(requests[1].path, "/b");
  EXPECT_EQ(requests[2].path, "/f");

  server.Script("/f", HttpAction_s::MetaRefresh("http://portal.test/login"));
  const Reply_s portal = Fetch(server.Url("/f"));
  EXPECT_EQ(portal.status, 200);
  EXPECT_NE(portal.body.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(portal.body.find("url=http://portal.test/login"), std::string::npos);
  EXPECT_NE(portal.headers.find("Content-Type: text/html"), std::string::npos);
}

// Both ends of a range are inclusive, so "0-99" is 100 bytes. An end past the file is clamped to
// 999, "-10" means the last ten bytes, and a start at 1000 is already outside and gives 416 with
// only the total length.
TEST(HttpTestServerTest, RangesAndHead) {
  struct Case_s {
    const char* range;
    long status;
    std::string body;
    const char* contentRange;
  } cases[] = {
      {"0-99", 206, k_File.substr(0, 100), "bytes 0-99/1000"},
      {"900-", 206, k_File.substr(900), "bytes 900-999/1000"},
      {"990-5000", 206, k_File.substr(990), "bytes 990-999/1000"},
      {"-10", 206, k_File.substr(990), "bytes 990-999/1000"},
      {"1000-", 416, "", "bytes */1000"},
  };
  HttpTestServer_c server;
  server.SetContent("/f", k_File);
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.range);
    Easy_s easy;
    curl_easy_setopt(easy.curl, CURLOPT_RANGE, c.range);
    const Reply_s reply = Perform(easy.curl, server.Url("/f"));
    // A 416 is still a completed transfer for libcurl, as CURLOPT_FAILONERROR is not set.
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_NE(reply.headers.find(std::string("Content-Range: ") + c.contentRange), std::string::npos);
  }
  // A scripted status ignores the range.
  server.Script("/f", HttpAction_s::Status(200, std::nullopt));
  Easy_s ignored;
  curl_easy_setopt(ignored.curl, CURLOPT_RANGE, "0-9");
  EXPECT_EQ(Perform(ignored.curl, server.Url("/f")).body, k_File);

  Easy_s head;
  // Makes the request a HEAD: the headers must state the full length although no body byte is
  // sent.
  curl_easy_setopt(head.curl, CURLOPT_NOBODY, 1L);
  const Reply_s reply = Perform(head.curl, server.Url("/f"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_NE(reply.headers.find("Content-Length: 1000"), std::string::npos);
  EXPECT_EQ(server.Log().Requests().back().method, "HEAD");
  EXPECT_EQ(server.Log().Requests().back().bodyBytesSent, 0u);
}

// Keeps one handle through four requests, since the connection cache belongs to the handle. The
// client's count of new connections and the connection ids in the server's log must tell the same
// story.
TEST(HttpTestServerTest, KeepAliveReusesTheConnectionUntilAFaultClosesIt) {
  HttpTestServer_c server;
  server.SetContent("/f", k_File);
  Easy_s easy;
  EXPECT_EQ(Perform(easy.curl, server.Url("/f")).newConnections, 1);
  EXPECT_EQ(Perform(easy.curl, server.Url("/f")).newConnections, 0);
  server.Script("/f", HttpAction_s::Length(Length_e::Missing));
  // Still 0: the response without a length arrives on the old connection and only its end closes
  // it.
  EXPECT_EQ(Perform(easy.curl, server.Url("/f")).newConnections, 0);
  // The body ended with the connection, so the next request opens another.
  EXPECT_EQ(Perform(easy.curl, server.Url("/f")).newConnections, 1);
  const auto requests = server.Log().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[1].connection, requests[2].connection);
  EXPECT_NE(requests[2].connection, requests[3].connection);
  EXPECT_EQ(requests[0].bodyBytesSent, 1000u);
  // This total includes the response headers, so it exceeds the 1000 body bytes.
  EXPECT_GT(requests[0].bytesSent, 1000u);
  EXPECT_TRUE(requests[0].finished);
}

// Proves real parallelism: held responses cannot finish, so the in-flight count reaches 32 only if
// the server handles all clients at the same time.
TEST(HttpTestServerTest, ThirtyTwoParallelClientsAreAllInFlightAtOnce) {
  constexpr int k_Clients = 32;
  HttpTestServer_c server;
  server.SetContent("/slow", k_File);
  server.ScriptAlways("/slow", HttpAction_s::Hold());
  std::atomic<int> succeeded{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < k_Clients; ++i)
    clients.emplace_back([&] {
      // The client's time-out is longer than the 10 s wait below, so clients do not give up while
      // the test still waits for the last of them.
      const Reply_s reply = Fetch(server.Url("/slow"), 15000);
      if (reply.code == CURLE_OK && reply.body == k_File) ++succeeded;
    });
  EXPECT_TRUE(server.Log().WaitUntil([&] { return server.Log().InFlight() == k_Clients; }, 10000ms));
  EXPECT_EQ(succeeded.load(), 0) << "all held";
  // Must come before the joins, as the clients would otherwise stay blocked until their time-outs.
  server.ReleaseHeld();
  for (auto& t : clients) t.join();
  EXPECT_EQ(succeeded.load(), k_Clients);
  EXPECT_EQ(server.Log().PeakInFlight(), k_Clients);
  // A client may have its whole body before the server has recorded the answer as finished.
  EXPECT_TRUE(server.Log().WaitUntil([&] { return server.Log().InFlight() == 0; }, 10000ms));
  std::set<uint64_t> connections;
  for (const HttpRequest_s& r : server.Log().Requests()) connections.insert(r.connection);
  // Each client used its own handle, so 32 different connection ids are expected.
  EXPECT_EQ(connections.size(), static_cast<size_t>(k_Clients));
}

// Checks how a URL maps to a file: escapes are decoded, a query is dropped, set content hides a
// file of the same path, and paths cannot climb out of the served folder.
TEST(HttpTestServerTest, ServesAFolderTree) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("top.bin"), "top"));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("a/b/c/deep.bin"), k_File));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("a/with space.txt"), "spaced"));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("empty"), ""));
  HttpTestServer_c server;
  // Serving the subfolder leaves top.bin just above the root, a real file for the "/../" cases to
  // miss.
  server.ServeFolder(dir.Str() + "/a");
  server.SetContent("/b/c/deep.bin", "overridden");
  struct Case_s {
    const char* path;
    long status;
    std::string body;
  } cases[] = {
      {"/b/c/deep.bin?v=2", 200, "overridden"},  // content goes before the folder
      {"/with%20space.txt", 200, "spaced"},
      {"/b/missing.bin", 404, "not found\n"},
      {"/b", 404, "not found\n"},           // a folder is no file
      {"/../top.bin", 404, "not found\n"},  // never above the root
      {"/b/../../top.bin", 404, "not found\n"},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.path);
    Easy_s easy;
    // Stops libcurl from resolving "/../" itself; without it the server would never see those
    // paths.
    curl_easy_setopt(easy.curl, CURLOPT_PATH_AS_IS, 1L);
    const Reply_s reply = Perform(easy.curl, server.Url(c.path));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  server.RemoveContent("/b/c/deep.bin");
  EXPECT_EQ(Fetch(server.Url("/b/c/deep.bin")).body, k_File);
  // Files written later are served: the folder is read per request.
  ASSERT_TRUE(testsupport::WriteFile(dir.File("a/late.bin"), "late"));
  EXPECT_EQ(Fetch(server.Url("/late.bin")).body, "late");
  // Moves the root up to reach the empty file, which must give 200 with no body and not count as
  // missing.
  server.ServeFolder(dir.Str());
  const Reply_s empty = Fetch(server.Url("/empty"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

// Two servers write to one shared log, which gives a single order of requests across both; the
// instance name tells them apart.
TEST(HttpTestServerTest, StandsAsAProxyAndLogsPostsAcrossInstances) {
  auto log = std::make_shared<HttpRequestLog_c>();
  HttpTestServer_c primary("primary", log), fallback("fallback", log);
  primary.ScriptAlways("*", HttpAction_s::Status(500));
  fallback.SetContent("/f", k_File);

  EXPECT_EQ(Fetch(primary.Url("/f")).status, 500);
  // Through the fallback as a proxy: the request line carries the absolute URL.
  Easy_s proxied;
  // The options are set by hand because Perform turns proxies off. The host name needs no DNS, as
  // the proxy receives it in the request line.
  curl_easy_setopt(proxied.curl, CURLOPT_PROXY, fallback.Url("").c_str());
  Reply_s reply;
  curl_easy_setopt(proxied.curl, CURLOPT_URL, "http://patch.test/f");
  curl_easy_setopt(proxied.curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(proxied.curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(proxied.curl, CURLOPT_TIMEOUT_MS, 3000L);
  EXPECT_EQ(curl_easy_perform(proxied.curl), CURLE_OK);
  EXPECT_EQ(reply.body, k_File);

  // A large POST with "Expect: 100-continue" is answered without the client's wait
  // for the interim reply (longer than the time-out here).
  const std::string posted = testsupport::RandomBytes(2 << 20, 7);
  Easy_s post;
  curl_slist* headers = curl_slist_append(nullptr, "Expect: 100-continue");
  curl_easy_setopt(post.curl, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy this data, so the string must outlive the transfer. The size is given
  // explicitly because random bytes may contain zeros, where a string length would stop.
  curl_easy_setopt(post.curl, CURLOPT_POSTFIELDS, posted.data());
  curl_easy_setopt(post.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(posted.size()));
  curl_easy_setopt(post.curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
  const Reply_s posting = Perform(post.curl, fallback.Url("/report?id=3"), 3000);
  // The list belongs to the caller and may be freed only after the transfer.
  curl_slist_free_all(headers);
  EXPECT_EQ(posting.code, CURLE_OK) << curl_easy_strerror(posting.code);
  // The path has no content, so 404 is the normal answer; the point is that the whole body was
  // read first, as the log check below confirms.
  EXPECT_EQ(posting.status, 404);

  const auto requests = log->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].instance, "primary");
  EXPECT_EQ(requests[1].instance, "fallback");
  EXPECT_EQ(requests[1].target, "http://patch.test/f");
  EXPECT_EQ(requests[1].path, "/f");
  EXPECT_EQ(requests[1].Header("host"), "patch.test");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path, "/report?id=3");
  EXPECT_EQ(requests[2].body, posted);
  EXPECT_LE(requests[0].arrival, requests[1].arrival);
}

// Destroys the server in the middle of two slow responses. At 20 bytes a second the drip would
// take about 50 s and the stall lasts 30 s, both beyond the clients' 20 s time-outs, so neither
// can complete on its own.
TEST(HttpTestServerTest, StopEndsPendingStallsAndDrips) {
  auto server = std::make_unique<HttpTestServer_c>();
  server->SetContent("/stall", k_File);
  server->SetContent("/drip", k_File);
  server->ScriptAlways("/stall", HttpAction_s::Stall(30000ms));
  server->ScriptAlways("/drip", HttpAction_s::Drip(20));
  const std::string stallUrl = server->Url("/stall"), dripUrl = server->Url("/drip");
  Reply_s stalled, dripped;
  std::thread a([&] { stalled = Fetch(stallUrl, 20000); });
  std::thread b([&] { dripped = Fetch(dripUrl, 20000); });
  HttpRequestLog_c& log = server->Log();
  EXPECT_TRUE(log.WaitUntil(
      [&] {
        // A non-zero status shows that both responses have begun. Stopping earlier could leave a
        // client with no response at all, which is a different curl code.
        const auto requests = log.Requests();
        return requests.size() == 2 && requests[0].status && requests[1].status;
      },
      10000ms));
  // Holds the log past the server's end, so that the in-flight count can still be read.
  auto keep = server->SharedLog();
  // Comes before the joins, since destroying the server is what releases the clients.
  server.reset();
  a.join();
  b.join();
  // Cut by the server (not by the client's time-out): the bodies end early.
  EXPECT_EQ(stalled.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(dripped.code, CURLE_PARTIAL_FILE);
  EXPECT_LT(dripped.body.size(), k_File.size());
  EXPECT_EQ(keep->InFlight(), 0);
}

}  // namespace
