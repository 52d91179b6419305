/*
 * Drives the socket client of the text database against a scripted server that runs on its own
 * thread. A test pushes raw reply bytes first and then makes a lookup or loads categories; each
 * whole request that arrives takes the next reply from the queue. The fixture points the
 * configured endpoint at that server and counts the expected connections, which shows whether the
 * client kept a stream or opened a new one. Replies and recorded requests are shared between the
 * threads under a mutex, while the stop flag and the connection count are atomic.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreIO/Config/UniversalConfig.h"
#include "LDBTestSetup.h"
#include "TestSupport/ClosedPort.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TextDatabase/LDBTextServer.h"

using namespace ldbtest;

namespace {

std::string BE32(uint32_t v) {
  std::string out;
  // Highest byte first: 65535 becomes 00 00 FF FF.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  return out;
}

uint32_t ReadBE32(const std::string& s, size_t at) {
  // The casts through uint8_t keep bytes from 0x80 up from being sign-extended. The caller makes
  // sure that four bytes exist at the offset.
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

// A string reply: the text, its zero byte and the flags.
std::string StringReply(const std::string& text, uint32_t flags) {
  // The length in front covers text, zero byte and flags: "hello" gives 5 + 1 + 4 = 10.
  const std::string body = text + std::string(1, '\0') + BE32(flags);
  return BE32(static_cast<uint32_t>(body.size())) + body;
}

std::string CategoryRecord(uint32_t id, const std::string& text, uint32_t flags) {
  // Unlike in a string reply, the length counts the text alone: "one" is announced as 3 in a
  // record of 16 bytes.
  return BE32(id) + BE32(static_cast<uint32_t>(text.size())) + text + std::string(1, '\0') + BE32(flags);
}

// The count is taken as given, so a test can announce more records than the data holds. The size
// is that of the compressed bytes.
std::string CategoryReply(uint32_t count, const std::string& compressed) {
  return BE32(count) + BE32(static_cast<uint32_t>(compressed.size())) + compressed;
}

// A text server on a loopback address that answers each whole request with the next
// scripted reply: its bytes, then a close when asked. A silent reply sends nothing.
// With no reply left it closes the connection. Every wait is bounded.
class ScriptedTextServer_c {
 public:
  struct Reply_s {
    std::string bytes;
    bool close = false;
  };

  explicit ScriptedTextServer_c(const char* address = "127.0.0.1") {
    m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, address, &at.sin_addr);
    // The port is still 0 here, so the system picks a free one and getsockname reads it back. On
    // failure no thread starts and Port() stays 0.
    if (bind(m_Listen, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(m_Listen, 4) != 0) return;
    socklen_t length = sizeof at;
    getsockname(m_Listen, reinterpret_cast<sockaddr*>(&at), &length);
    m_nPort = ntohs(at.sin_port);
    m_Thread = std::thread([this] { Run(); });
  }
  ~ScriptedTextServer_c() {
    // The thread uses both sockets, so it is stopped and joined before they are closed. Its poll
    // wakes at least every 20 ms, which keeps the join short.
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
    if (m_Client >= 0) close(m_Client);
    close(m_Listen);
  }

  uint16_t Port() const { return m_nPort; }
  void Push(std::string bytes, bool closeAfter = false) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Replies.push_back({std::move(bytes), closeAfter});
  }
  // The count of accepted connections once it reached `atLeast` (waiting up to 2 s).
  int Connections(int atLeast = 0) const {
    for (int i = 0; i < 200 && m_nConnections < atLeast; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_nConnections;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Requests;
  }

 private:
  // Length of the whole request at the front of `in`, or 0 while it is incomplete.
  static size_t RequestLength(const std::string& in) {
    // The fixed part is 24 bytes: tag 8, category 4, id 4, language field 4 and name length 4 at
    // offset 20. With a 12-byte name the whole request is 36 bytes.
    if (in.size() >= 24 && in.compare(0, 8, "tdbreq02") == 0) return 24 + ReadBE32(in, 20);
    // Here the language takes two bytes and there is no id, so the name length sits at offset 14
    // and the fixed part is 18 bytes.
    if (in.size() >= 18 && in.compare(0, 8, "tdbcat01") == 0) return 18 + ReadBE32(in, 14);
    return 0;
  }

  void Run() {
    std::string in;
    while (!m_bStop) {
      pollfd fds[2] = {{m_Listen, POLLIN, 0}, {m_Client, POLLIN, 0}};
      // The client entry is polled only while a client exists. The timeout lets the loop notice
      // the stop flag.
      if (poll(fds, m_Client >= 0 ? 2 : 1, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          // A new connection replaces the old one, and any partial request from the old stream is
          // dropped with it.
          if (m_Client >= 0) close(m_Client);
          m_Client = client;
          in.clear();
          ++m_nConnections;
        }
        // The poll results were taken before the accept and may refer to the socket just closed,
        // so poll again.
        continue;
      }
      // A hang-up has to reach recv as well, which then returns 0 and leads to the close below.
      if (m_Client < 0 || !(fds[1].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      const ssize_t n = recv(m_Client, chunk, sizeof chunk, 0);
      if (n <= 0) {
        close(m_Client);
        m_Client = -1;
        continue;
      }
      in.append(chunk, static_cast<size_t>(n));
      // One read may hold part of a request or several of them. Whole ones are answered in turn
      // until the rest is incomplete or a reply has closed the client.
      for (size_t length; m_Client >= 0 && (length = RequestLength(in)) != 0 && in.size() >= length;) {
        Reply_s reply;
        bool have = false;
        {
          // Covers just the shared lists; sending happens outside the lock so that a slow send
          // does not block the test thread.
          std::lock_guard<std::mutex> lock(m_Lock);
          m_Requests.push_back(in.substr(0, length));
          if (!m_Replies.empty()) {
            reply = m_Replies.front();
            m_Replies.pop_front();
            have = true;
          }
        }
        in.erase(0, length);
        // Without MSG_NOSIGNAL, sending to a client that has already gone would raise SIGPIPE and
        // end the test process.
        if (have && !reply.bytes.empty()) send(m_Client, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
        if (!have || reply.close) {
          close(m_Client);
          m_Client = -1;
        }
      }
    }
  }

  int m_Listen = -1;
  int m_Client = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nConnections{0};
  std::mutex m_Lock;
  std::deque<Reply_s> m_Replies;
  std::vector<std::string> m_Requests;
  std::thread m_Thread;
};

class LDBTextServerTest : public TextFolderTest {
 protected:
  void SetUp() override {
    TextFolderTest::SetUp();
    // The timeout and the settings below outlive the fixture, so TearDown has to put them back.
    LDBSocketTextServer_c::SetWaitTimeoutMs(2000);
    UniversalConfig::SetString("TDBServerHostname", "127.0.0.1");
    UniversalConfig::SetInt("TDBServerPort", m_Server.Port());
    // Nothing listens on this port, so a failed main connection is not quietly rescued by the
    // fallback.
    LDB_n::SetTextServerFallbackPort(testsupport::ClosedPort());
  }
  void TearDown() override {
    TextFolderTest::TearDown();
    LDBSocketTextServer_c::SetWaitTimeoutMs(LDBSocketTextServer_c::k_nDefaultWaitTimeoutMs);
    UniversalConfig::SetString("TDBServerHostname", "");
    UniversalConfig::SetInt("TDBServerPort", LDB_n::k_nTextServerPort);
    LDB_n::SetTextServerFallbackPort(LDB_n::k_nTextServerPort);
  }
  bool Connect() {
    // Counted before the attempt, whether or not it succeeds and whichever endpoint answers.
    ++m_nConnects;
    LDB_n::ScopedLock lock;
    return LDB_c::GetInstance().ConnectTextServer();
  }
  bool Stored(uint32_t category, uint32_t id) {
    LDB_n::ScopedLock lock;
    // Looks straight into the store; a GetText call could send a request of its own.
    return LDB_c::GetInstance().m_Texts.count({category, id}) == 1;
  }
  int32_t LoadAll() {
    LDB_n::ScopedLock lock;
    return LDB_c::GetInstance().LoadAllCategories();
  }

  ScriptedTextServer_c m_Server;
  int m_nConnects = 0;  // connections made to m_Server so far
  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::AssertRecorder_c m_Asserts;
};

TEST_F(LDBTextServerTest, StringRequestsAndReplies) {
  ASSERT_TRUE(Connect());
  EXPECT_EQ(LDB_n::SetTextLanguage("de"), 0);  // any code is taken in server mode
  m_Server.Push(StringReply("hello", 5));
  m_Server.Push(StringReply("Error text not found in DB (7:2)", 0));
  EXPECT_EQ(LDB_n::GetText(7, 1), "hello");
  {
    LDB_n::ScopedLock lock;
    const LDBString_t* record = LDB_n::GetRecord(7, 1, 0, "");
    // The record keeps the length of the whole reply body, 5 + 1 + 4, rather than the 5 characters
    // of the text.
    EXPECT_EQ(record->m_nLength, 10u);
    EXPECT_EQ(record->m_nFlags, 5u);
  }
  const std::string request = m_Server.Requests().at(0);
  // The string request pads the two-letter language code with two zero bytes to fill a four-byte
  // field.
  EXPECT_EQ(request,
            std::string("tdbreq02") + BE32(7) + BE32(1) + "de" + std::string(2, '\0') + BE32(12) + "ovtrrdb/Live");
  // The server's not-found text is a miss, logged once.
  m_Log.Clear();
  EXPECT_EQ(LDB_n::GetTextOrDefault(7, 2, "dflt"), "dflt");
  // One reply was queued for 7:2, so this second lookup has to be answered from the store.
  EXPECT_EQ(LDB_n::GetText(7, 2), "Error text not found in DB (7:2)");
  EXPECT_TRUE(m_Log.Contains("Error text not found in DB (7:2)."));
  EXPECT_EQ(m_Server.Connections(1), 1);
}

// A bad reply stores nothing. A reply read whole keeps the connection for the next
// request; one that leaves the stream out of step closes it, and the next request
// goes over a new one.
TEST_F(LDBTextServerTest, BadStringRepliesStoreNothing) {
  // The oversized length is refused before its body is read, leaving stray bytes in the stream.
  // The short reply is read whole, but its 4 bytes cannot hold a zero byte and the flags, which
  // need 5. The closed one announces 10 bytes and sends 3. The one without terminator has a 'g' at
  // offset 5, where the zero byte belongs.
  struct Case_s {
    const char* name;
    std::string bytes;
    bool close;
    bool asserts;
    bool inStep;
  } cases[] = {
      {"oversized", BE32(65535) + std::string(16, 'x'), false, true, false},
      {"short", BE32(4) + BE32(5), false, false, true},
      {"closed mid-reply", BE32(10) + "hel", true, false, false},
      {"no terminator", BE32(10) + std::string(10, 'g'), false, false, true},
      {"silence", "", false, false, false},
  };
  // Shortened because the silent case waits out the whole timeout.
  LDBSocketTextServer_c::SetWaitTimeoutMs(200);
  // Each case uses a new id, so a text stored by an earlier case cannot answer for it.
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Connect());
    // Waits until the server thread has accepted the connection, so that the count is a sound
    // baseline.
    const int connections = m_Server.Connections(m_nConnects);
    m_Server.Push(c.bytes, c.close);
    m_Asserts.Clear();
    m_Log.Clear();
    EXPECT_EQ(LDB_n::GetText(7, id), "");
    EXPECT_FALSE(Stored(7, id));
    EXPECT_TRUE(m_Log.Contains("SOCKET_ERROR encountered."));
    EXPECT_FALSE(m_Log.Contains("(7:" + std::to_string(id) + ")"));  // no miss report
    EXPECT_EQ(m_Asserts.Contains("nSize < LDB_n::g_maxStringLength"), c.asserts);
    // Pushed only now, after the bad reply has been used up, so the next request receives it on
    // either connection.
    m_Server.Push(StringReply("ok", 0));
    EXPECT_EQ(LDB_n::GetText(7, id + 100), "ok");
    // The lookup reconnected by itself without going through Connect(), so the count is raised by
    // hand.
    if (!c.inStep) ++m_nConnects;
    EXPECT_EQ(m_Server.Connections(m_nConnects), m_nConnects);
    EXPECT_EQ(m_Server.Connections(), c.inStep ? connections : connections + 1);
    ++id;
  }
}

TEST_F(LDBTextServerTest, CategoryRequests) {
  LDB_n::AddServerCategory(20);
  LDB_n::AddServerCategory(21);
  ASSERT_TRUE(Connect());
  EXPECT_EQ(LDB_n::SetTextLanguage("de"), 0);
  // The pass asks for category 20 and then 21, and the replies are queued in that order.
  m_Server.Push(CategoryReply(2, testsupport::MakeZlibBuffer(CategoryRecord(1, "one", 3) + CategoryRecord(2, "", 0))));
  // A reply with no records still marks its category as loaded, which the check of 21 below relies
  // on.
  m_Server.Push(CategoryReply(0, testsupport::MakeZlibBuffer("")));
  EXPECT_EQ(LoadAll(), 0);
  EXPECT_EQ(LDB_n::GetText(20, 1), "one");
  EXPECT_EQ(LDB_n::GetText(20, 2), "");
  {
    LDB_n::ScopedLock lock;
    EXPECT_EQ(LDB_n::GetRecord(20, 1, 0, "")->m_nFlags, 3u);
    EXPECT_EQ(LDB_c::GetInstance().m_LoadedCategories.count(21), 1u);
  }
  // A loaded category answers a missing id itself.
  EXPECT_EQ(LDB_n::GetText(21, 5), "Error text not found in DB (21:5)");
  const auto requests = m_Server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The language code is not padded here, unlike in a string request.
  EXPECT_EQ(requests[1], std::string("tdbcat01") + BE32(21) + "de" + BE32(12) + "ovtrrdb/Live");
}

// A bad category reply stores nothing of its category. A reply read whole leaves
// the stream in step, so the pass goes on over the same connection; the failure
// makes the pass close and open the connection again at its end.
TEST_F(LDBTextServerTest, BadCategoryRepliesStoreNothing) {
  // A valid record that one case announces as three. Even this record must not be stored, since
  // one fault discards the whole reply.
  const std::string good = CategoryRecord(1, "one", 0);
  struct Case_s {
    const char* name;
    std::string bytes;
    bool close;
    // Null where the case looks for no particular assertion.
    const char* assertion;
    // True when the outer frame is complete, whatever is wrong inside it. An oversized text in a
    // well-framed reply keeps the stream usable, while an oversized frame does not.
    bool inStep;
  } cases[] = {
      {"oversized size", BE32(1) + BE32(30000000), false, "dataSize < LDB_n::g_maxCategorySize", false},
      {"oversized text", CategoryReply(1, testsupport::MakeZlibBuffer(BE32(1) + BE32(65535) + std::string(70000, 'a'))),
       false, "stringSize < LDB_n::g_maxStringLength", true},
      {"records beyond the data", CategoryReply(3, testsupport::MakeZlibBuffer(good)), false, nullptr, true},
      {"text without terminator", CategoryReply(1, testsupport::MakeZlibBuffer(BE32(1) + BE32(3) + "oneX" + BE32(0))),
       false, nullptr, true},
      {"garbage buffer", CategoryReply(1, "IOz1" + std::string(20, '\x7f')), false, nullptr, true},
      {"closed mid-reply", BE32(1) + BE32(100) + "abc", true, nullptr, false},
      {"silence", "", false, nullptr, false},
  };
  LDBSocketTextServer_c::SetWaitTimeoutMs(200);
  LDB_n::AddServerCategory(20);
  LDB_n::AddServerCategory(21);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LDB_n::ScopedLock lock;
      // Forgets category 21 from an earlier case, so that the pass asks for it again and the check
      // for 21:5 cannot see an old text.
      LDB_c::GetInstance().UnloadTexts();
    }
    ASSERT_TRUE(Connect());
    const int connections = m_Server.Connections(m_nConnects);
    const size_t requests = m_Server.Requests().size();
    m_Server.Push(c.bytes, c.close);
    // Queued only if the second request will be made; otherwise it would stay behind and answer
    // the next case.
    if (c.inStep) m_Server.Push(CategoryReply(1, testsupport::MakeZlibBuffer(CategoryRecord(5, "five", 0))));
    m_Asserts.Clear();
    m_Log.Clear();
    // One failed category is enough for 50, even when the next one loads.
    EXPECT_EQ(LoadAll(), 50);
    EXPECT_FALSE(Stored(20, 1));
    // The next category of the pass is asked for over the same connection.
    EXPECT_EQ(Stored(21, 5), c.inStep);
    EXPECT_EQ(m_Server.Requests().size(), requests + (c.inStep ? 2 : 1));
    EXPECT_EQ(m_Log.Contains("could not send category request"), !c.inStep);
    {
      LDB_n::ScopedLock lock;
      EXPECT_EQ(LDB_c::GetInstance().m_LoadedCategories.count(20), 0u);
      EXPECT_TRUE(LDB_c::GetInstance().m_bConnected);
    }
    EXPECT_EQ(m_Server.Connections(connections + 1), connections + 1);
    // LoadAll opened this connection itself, so Connect() did not count it.
    ++m_nConnects;
    if (c.assertion) {
      EXPECT_TRUE(m_Asserts.Contains(c.assertion));
    }
  }
}

TEST_F(LDBTextServerTest, FallbackEndpointAndServerDown) {
  ScriptedTextServer_c fallback("127.0.0.2");
  // A port of 0 means that the second loopback address could not be bound.
  ASSERT_NE(fallback.Port(), 0);
  // The empty host makes the main endpoint fail although m_Server is still listening, so the
  // connection has to come from the fallback.
  UniversalConfig::SetString("TDBServerHostname", "");
  LDB_n::SetTextServerFallbackPort(fallback.Port());
  EXPECT_TRUE(Connect());
  EXPECT_EQ(fallback.Connections(1), 1);
  EXPECT_FALSE(LDB_n::IsTextServerDown());

  // Nothing on either endpoint: server mode ends and formatted texts are empty.
  LDB_n::SetTextServerFallbackPort(testsupport::ClosedPort());
  UniversalConfig::SetInt("TDBServerPort", testsupport::ClosedPort());
  UniversalConfig::SetString("TDBServerHostname", "127.0.0.1");
  EXPECT_FALSE(Connect());
  EXPECT_TRUE(LDB_n::IsTextServerDown());
  {
    LDB_n::ScopedLock lock;
    EXPECT_FALSE(LDB_c::GetInstance().m_bConnected);
  }
  // A host that does not resolve leaves the flag as it was.
  LDB_n::ClearTextServerDown();
  {
    LDB_n::ScopedLock lock;
    EXPECT_EQ(LDB_c::GetInstance().Connect("", 1, false), -1);
  }
  EXPECT_FALSE(LDB_n::IsTextServerDown());
}

}  // namespace
