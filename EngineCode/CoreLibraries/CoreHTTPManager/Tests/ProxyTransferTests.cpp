// Transfers through proxies written as people write them: https:// and SOCKS proxies
// with credentials, a protocol no proxy speaks, and no_proxy. The proxies are
// stand-ins of the tests' own on 127.0.0.1 that answer each request themselves.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreHTTPManager/HTTPManager.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"

using namespace std::chrono_literals;
using testsupport::HttpTestServer_c;
using testsupport::ScopedEnv_c;

namespace {

constexpr auto k_Wait = 20s;
constexpr int k_IoWaitMs = 5000;
const std::string k_Body = "through the proxy";
const std::string k_Authorization = "Basic YWxpY2U6UzNjckB0";  // alice:S3cr@t

bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, k_IoWaitMs) == 1;
}

bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A listener on 127.0.0.1 that hands each connection, one at a time, to a handler,
// and records every byte read from the connections.
class Listener_c {
 public:
  using Handler_t = std::function<void(Listener_c&, int fd)>;
  explicit Listener_c(Handler_t handler) : m_Handler(std::move(handler)) {
    m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(m_nFd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_nFd, 8) != 0 ||
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_nPort = ntohs(address.sin_port);
    m_Thread = std::thread([this] { Run(); });
  }
  ~Listener_c() {
    m_bStop = true;
    shutdown(m_nFd, SHUT_RDWR);
    if (m_Thread.joinable()) m_Thread.join();
    close(m_nFd);
  }
  uint16_t Port() const { return m_nPort; }
  int Connections() const { return m_nConnections.load(); }
  std::string Raw() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Raw;
  }
  std::string Seen() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Seen;
  }
  // What a handler made of the bytes (a decrypted request, a SOCKS greeting's fields).
  void NoteSeen(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Seen += text;
  }
  // Up to `size` bytes from the connection (false at its end or after the wait), recorded.
  bool Read(int fd, std::string& out, size_t size) {
    out.resize(size);
    if (!WaitReadable(fd)) return false;
    const ssize_t n = recv(fd, out.data(), size, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Raw += out;
    return true;
  }
  // Exactly `size` bytes.
  bool ReadExact(int fd, std::string& out, size_t size) {
    out.clear();
    std::string piece;
    while (out.size() < size) {
      if (!Read(fd, piece, size - out.size())) return false;
      out += piece;
    }
    return true;
  }

 private:
  void Run() {
    while (!m_bStop) {
      const int fd = accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++m_nConnections;
      m_Handler(*this, fd);
      close(fd);
    }
  }

  Handler_t m_Handler;
  int m_nFd = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nConnections{0};
  std::mutex m_Lock;
  std::string m_Raw;
  std::string m_Seen;
  std::thread m_Thread;
};

// The answer of a proxy to a request it read whole: the body when the request
// carried the credentials, else a demand for them.
std::string Answer(const std::string& request) {
  if (request.find("Proxy-Authorization: " + k_Authorization + "\r\n") == std::string::npos)
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k_Body.size()) + "\r\nConnection: close\r\n\r\n" +
         k_Body;
}

// Reads one request's header with `read` (false: the connection ended) and answers it
// with `write`.
template <class Read_t, class Write_t>
bool ServeOneRequest(Listener_c& listener, Read_t read, Write_t write, bool askCredentials) {
  std::string request, piece;
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (request.size() > 65536 || !read(piece)) return false;
    request += piece;
  }
  listener.NoteSeen(request);
  const std::string answer =
      askCredentials ? Answer(request)
                     : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k_Body.size()) + "\r\n\r\n" + k_Body;
  return write(answer);
}

// A self-signed certificate for 127.0.0.1, written as PEM for the client to trust.
struct SelfSigned_s {
  EVP_PKEY* m_pKey = nullptr;
  X509* m_pCert = nullptr;
  explicit SelfSigned_s(const std::string& pemPath) {
    m_pKey = EVP_EC_gen("P-256");
    m_pCert = X509_new();
    X509_set_version(m_pCert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(m_pCert), 1);
    X509_gmtime_adj(X509_getm_notBefore(m_pCert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(m_pCert), 24 * 3600);
    X509_set_pubkey(m_pCert, m_pKey);
    X509_NAME* name = X509_get_subject_name(m_pCert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(m_pCert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, m_pCert, m_pCert, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                      {NID_key_usage, "critical,keyCertSign,digitalSignature"},
                                                      {NID_subject_alt_name, "IP:127.0.0.1"}};
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      X509_add_ext(m_pCert, extension, -1);
      X509_EXTENSION_free(extension);
    }
    X509_sign(m_pCert, m_pKey, EVP_sha256());
    if (FILE* file = fopen(pemPath.c_str(), "w")) {
      PEM_write_X509(file, m_pCert);
      fclose(file);
    }
  }
  ~SelfSigned_s() {
    SSL_CTX_free(m_pContext);
    X509_free(m_pCert);
    EVP_PKEY_free(m_pKey);
  }
  // A TLS server context that presents the certificate.
  SSL_CTX* Context() {
    if (!m_pContext) {
      m_pContext = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(m_pContext, m_pCert);
      SSL_CTX_use_PrivateKey(m_pContext, m_pKey);
    }
    return m_pContext;
  }
  SSL_CTX* m_pContext = nullptr;
};

// TLS over memory buffers, so that the listener records the bytes as they crossed
// the port.
class TlsServerSide_c {
 public:
  TlsServerSide_c(SSL_CTX* context, Listener_c& listener, int fd) : m_Listener(listener), m_nFd(fd) {
    m_pSsl = SSL_new(context);
    m_pIn = BIO_new(BIO_s_mem());
    m_pOut = BIO_new(BIO_s_mem());
    SSL_set_bio(m_pSsl, m_pIn, m_pOut);
    SSL_set_accept_state(m_pSsl);
  }
  ~TlsServerSide_c() { SSL_free(m_pSsl); }
  bool Read(std::string& out) {
    char buffer[4096];
    const int n = Drive([&] { return SSL_read(m_pSsl, buffer, sizeof buffer); });
    if (n <= 0) return false;
    out.assign(buffer, static_cast<size_t>(n));
    return true;
  }
  bool Write(const std::string& bytes) {
    return Drive([&] { return SSL_write(m_pSsl, bytes.data(), static_cast<int>(bytes.size())); }) > 0;
  }

 private:
  bool Flush() {
    char buffer[4096];
    int n;
    while ((n = BIO_read(m_pOut, buffer, sizeof buffer)) > 0)
      if (!SendAll(m_nFd, buffer, static_cast<size_t>(n))) return false;
    return true;
  }
  // Runs `step` until it gives bytes, feeding it what the socket brings.
  template <class Step_t>
  int Drive(Step_t step) {
    for (int round = 0; round < 1000; ++round) {
      const int result = step();
      if (!Flush()) return -1;
      if (result > 0) return result;
      std::string piece;
      if (SSL_get_error(m_pSsl, result) != SSL_ERROR_WANT_READ || !m_Listener.Read(m_nFd, piece, 4096)) return -1;
      BIO_write(m_pIn, piece.data(), static_cast<int>(piece.size()));
    }
    return -1;
  }

  Listener_c& m_Listener;
  int m_nFd;
  SSL* m_pSsl = nullptr;
  BIO* m_pIn = nullptr;
  BIO* m_pOut = nullptr;
};

// A SOCKS4/4a/5 proxy that notes what the client asked of it ("socks5 user=... pass=...
// host=... port=...") and then answers the request itself.
void ServeSocks(Listener_c& l, int fd) {
  std::string b;
  if (!l.ReadExact(fd, b, 1)) return;
  std::string seen;
  if (b[0] == 5) {
    std::string methods;
    if (!l.ReadExact(fd, b, 1) || !l.ReadExact(fd, methods, static_cast<uint8_t>(b[0]))) return;
    const bool password = methods.find('\x02') != std::string::npos;
    if (!SendAll(fd, password ? "\x05\x02" : "\x05\x00", 2)) return;
    seen = "socks5";
    if (password) {
      std::string user, pass;
      if (!l.ReadExact(fd, b, 2) || !l.ReadExact(fd, user, static_cast<uint8_t>(b[1])) || !l.ReadExact(fd, b, 1) ||
          !l.ReadExact(fd, pass, static_cast<uint8_t>(b[0])) || !SendAll(fd, "\x01\x00", 2))
        return;
      seen += " user=" + user + " pass=" + pass;
    }
    std::string head, host, port;
    if (!l.ReadExact(fd, head, 4)) return;
    if (head[3] == 3) {
      if (!l.ReadExact(fd, b, 1) || !l.ReadExact(fd, host, static_cast<uint8_t>(b[0]))) return;
    } else if (head[3] == 1) {
      if (!l.ReadExact(fd, b, 4)) return;
      char text[INET_ADDRSTRLEN];
      host = inet_ntop(AF_INET, b.data(), text, sizeof text);
    } else {
      return;
    }
    if (!l.ReadExact(fd, port, 2) || !SendAll(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)) return;
    seen += " host=" + host +
            " port=" + std::to_string(static_cast<uint8_t>(port[0]) * 256 + static_cast<uint8_t>(port[1]));
  } else if (b[0] == 4) {
    std::string head, user;
    if (!l.ReadExact(fd, head, 7)) return;
    while (l.ReadExact(fd, b, 1) && b[0] != 0) user += b;
    char text[INET_ADDRSTRLEN];
    std::string host = inet_ntop(AF_INET, head.data() + 3, text, sizeof text);
    if (head[3] == 0 && head[6] != 0) {  // 4a: the name follows
      host.clear();
      while (l.ReadExact(fd, b, 1) && b[0] != 0) host += b;
    }
    if (!SendAll(fd, "\x00\x5a\x00\x00\x00\x00\x00\x00", 8)) return;
    seen = "socks4 user=" + user + " host=" + host;
  } else {
    return;
  }
  l.NoteSeen(seen + "\n");
  ServeOneRequest(
      l, [&](std::string& piece) { return l.Read(fd, piece, 4096); },
      [&](const std::string& answer) { return SendAll(fd, answer.data(), answer.size()); }, false);
}

struct Result_s {
  std::atomic<int> calls{0};
  std::atomic<bool> good{false};
};

int Check(HTTPTask_s* task) {
  Result_s& r = *static_cast<Result_s*>(task->m_pUserData);
  const std::string body(reinterpret_cast<const char*>(task->GetData()), static_cast<size_t>(task->GetSize()));
  r.good = !task->IsTaskFailed() && body == k_Body;
  ++r.calls;
  return HTTPTASKRESULT_Done;
}

class ProxyTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::UnsetProxyVariables();
    m_OldDir = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir.Path());
    HTTPDelivery_c::SetRetryDelayForTests(0);
    m_Manager.SetMaxRetries(1);
  }
  void TearDown() override {
    m_Manager.Shutdown();
    SetProxyCAFileForTests(String());
    HTTPDelivery_c::SetRetryDelayForTests(2);
    std::filesystem::current_path(m_OldDir);
  }
  // Fetches `url` through whatever proxy the environment names; true when the
  // notifier was called (`r` says how).
  bool Fetch(const std::string& url, Result_s& r) {
    return m_Manager.Initialise() &&
           m_Manager.AddTask("", url, HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_MemoryOnly, &r, &Check, 0) &&
           testsupport::WaitFor([&] { return r.calls.load() > 0; }, k_Wait);
  }
  void ExpectNoSecretLogged() {
    for (const char* secret : {"alice", "S3cr@t", "S3cr%40t", "YWxpY2U6UzNjckB0"})
      EXPECT_FALSE(m_Log.Contains(secret)) << secret;
  }

  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::TempDir_c m_Dir;
  std::filesystem::path m_OldDir;
  HTTPManager_c m_Manager;
};

// "https://user:password@host:port": TLS to the proxy, verified, and the credentials
// only inside it; the bytes on the proxy's port never show them.
TEST_F(ProxyTransferTest, HttpsProxyGetsTheCredentialsOnlyInsideTls) {
  const std::string pem = m_Dir.File("proxy-ca.pem");
  SelfSigned_s certificate(pem);
  SSL_CTX* context = certificate.Context();
  Listener_c proxy([context](Listener_c& l, int fd) {
    TlsServerSide_c tls(context, l, fd);
    ServeOneRequest(
        l, [&](std::string& piece) { return tls.Read(piece); },
        [&](const std::string& answer) { return tls.Write(answer); }, true);
  });
  ASSERT_NE(proxy.Port(), 0);
  SetProxyCAFileForTests(String(pem));
  ScopedEnv_c variable("http_proxy", "https://alice:S3cr%40t@127.0.0.1:" + std::to_string(proxy.Port()));
  Result_s r;
  ASSERT_TRUE(Fetch("http://origin.test/pkg/file.bin", r));
  EXPECT_TRUE(r.good.load());
  const std::string seen = proxy.Seen();
  EXPECT_NE(seen.find("GET http://origin.test/pkg/file.bin HTTP/1.1\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Proxy-Authorization: " + k_Authorization), std::string::npos) << seen;
  const std::string raw = proxy.Raw();
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw[0], '\x16');  // a TLS handshake record
  for (const std::string& clear : {std::string("alice"), std::string("S3cr@t"), k_Authorization, std::string("GET ")})
    EXPECT_EQ(raw.find(clear), std::string::npos) << clear;
  ExpectNoSecretLogged();
}

// Without the proxy's certificate trusted the transfer fails and nothing is sent in
// the clear.
TEST_F(ProxyTransferTest, HttpsProxyWithAnUntrustedCertificateGetsNothing) {
  SelfSigned_s certificate(m_Dir.File("unused.pem"));
  SSL_CTX* context = certificate.Context();
  Listener_c proxy([context](Listener_c& l, int fd) {
    TlsServerSide_c tls(context, l, fd);
    std::string piece;
    tls.Read(piece);
  });
  ScopedEnv_c variable("http_proxy", "https://alice:S3cr%40t@127.0.0.1:" + std::to_string(proxy.Port()));
  Result_s r;
  ASSERT_TRUE(Fetch("http://origin.test/pkg/file.bin", r));
  EXPECT_FALSE(r.good.load());
  EXPECT_GT(proxy.Connections(), 0);
  EXPECT_EQ(proxy.Seen(), "");
  for (const std::string& clear : {std::string("alice"), std::string("S3cr@t"), k_Authorization})
    EXPECT_EQ(proxy.Raw().find(clear), std::string::npos) << clear;
}

// SOCKS proxies as written: socks5h hands the name to the proxy, socks5 and socks4 the
// address, socks4a the name; the user name (and for SOCKS5 the password) go in the
// protocol's own exchange.
TEST_F(ProxyTransferTest, SocksProxiesCarryTheTransfers) {
  struct Case_s {
    const char* scheme;
    const char* userInfo;
    const char* host;
    const char* expected;
  } cases[] = {
      {"socks5h", "alice:S3cr%40t@", "origin.test", "socks5 user=alice pass=S3cr@t host=origin.test port=8080\n"},
      {"socks5", "alice:S3cr%40t@", "127.0.0.1", "socks5 user=alice pass=S3cr@t host=127.0.0.1 port=8080\n"},
      {"SOCKS5", "", "127.0.0.1", "socks5 host=127.0.0.1 port=8080\n"},
      {"socks4", "alice@", "127.0.0.1", "socks4 user=alice host=127.0.0.1\n"},
      {"socks4a", "alice@", "origin.test", "socks4 user=alice host=origin.test\n"},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.scheme);
    Listener_c proxy(&ServeSocks);
    ScopedEnv_c variable("http_proxy",
                         std::string(c.scheme) + "://" + c.userInfo + "127.0.0.1:" + std::to_string(proxy.Port()));
    Result_s r;
    ASSERT_TRUE(Fetch(std::string("http://") + c.host + ":8080/pkg/file.bin", r));
    EXPECT_TRUE(r.good.load());
    const std::string seen = proxy.Seen();
    EXPECT_EQ(seen.substr(0, seen.find('\n') + 1), c.expected);
    EXPECT_NE(seen.find("GET /pkg/file.bin HTTP/1.1\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Proxy-Authorization"), std::string::npos) << seen;
    m_Manager.Shutdown();
  }
  ExpectNoSecretLogged();
}

// A protocol no proxy speaks is refused with a line naming the entry (without its
// credentials); nothing at all reaches the port it names.
TEST_F(ProxyTransferTest, AProxyProtocolThatCannotBeUsedIsRefused) {
  Listener_c proxy([](Listener_c& l, int fd) {
    std::string piece;
    while (l.Read(fd, piece, 4096)) {
    }
  });
  ScopedEnv_c variable("http_proxy", "ftp://alice:S3cr%40t@127.0.0.1:" + std::to_string(proxy.Port()));
  Result_s r;
  ASSERT_TRUE(Fetch("http://origin.test/pkg/file.bin", r));
  EXPECT_FALSE(r.good.load());
  EXPECT_TRUE(m_Log.Contains("Proxy string \"ftp://127.0.0.1:" + std::to_string(proxy.Port()) +
                             "\" has a protocol that cannot be used"));
  EXPECT_EQ(m_Manager.GetTransferSets().GetProxyHost(), "");
  EXPECT_EQ(proxy.Connections(), 0);
  ExpectNoSecretLogged();
}

// The hosts no_proxy lists are reached directly, by name or address; the others
// through the proxy.
TEST_F(ProxyTransferTest, NoProxyHostsAreReachedDirectly) {
  HttpTestServer_c origin("origin");
  origin.SetContent("/pkg/file.bin", k_Body);
  HttpTestServer_c proxy("proxy");
  proxy.SetContent("/pkg/file.bin", k_Body);
  const std::string port = std::to_string(origin.Port());
  struct Case_s {
    const char* bypass;
    std::string url;
    bool direct;
  } cases[] = {
      {"localhost", "http://localhost:" + port + "/pkg/file.bin", true},
      {"example.test, 127.0.0.1", "http://127.0.0.1:" + port + "/pkg/file.bin", true},
      {"localhost", "http://127.0.0.1:" + port + "/pkg/file.bin", false},
  };
  ScopedEnv_c variable("http_proxy", "http://alice:S3cr%40t@127.0.0.1:" + std::to_string(proxy.Port()));
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.bypass + (" " + c.url));
    ScopedEnv_c bypass("no_proxy", c.bypass);
    origin.Log().Clear();
    proxy.Log().Clear();
    Result_s r;
    ASSERT_TRUE(Fetch(c.url, r));
    EXPECT_EQ(origin.Log().Count(), c.direct ? 1u : 0u);
    EXPECT_EQ(proxy.Log().Count(), c.direct ? 0u : 1u);
    if (c.direct) {
      EXPECT_TRUE(r.good.load());
      EXPECT_EQ(origin.Log().Requests()[0].Header("Proxy-Authorization"), "");
    }
    m_Manager.Shutdown();
  }
}

}  // namespace
