/*
 * Relays HTTP requests to a loopback server and breaks chosen replies on purpose. One thread
 * accepts clients and starts a session thread for each; the session reads the request, lets
 * TakeCut decide, then either sends the cut reply or forwards the request and copies the answer
 * back. The cut counters, the path log and the session list are shared under m_Lock, while m_bStop
 * ends the waits of all threads.
 */
#include "TestSupport/CuttingRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

constexpr int k_StepMs = 10000;  // bound of one socket step
constexpr size_t k_MaxHead = 64 * 1024;

// Polls in slices of 100 ms so that a stop is noticed quickly, and gives up after k_StepMs. A peer
// that hung up also counts as readable; the recv that follows then reports the end.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  for (int waited = 0; waited < k_StepMs && !stop.load(); waited += 100) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r > 0) return true;
    if (r < 0) return false;
  }
  return false;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A send may take only part of the data, hence the loop.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool StartsWithNoCase(const std::string& line, const char* prefix) {
  const size_t n = strlen(prefix);
  if (line.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(line[i])) != tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

// The origin-form path of a request target.
std::string PathOf(const std::string& target) {
  if (!StartsWithNoCase(target, "http://")) return target;
  const size_t slash = target.find('/', 7);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

// The port an absolute-form target names, else `fallback`.
uint16_t PortOf(const std::string& target, uint16_t fallback) {
  if (!StartsWithNoCase(target, "http://")) return fallback;
  const size_t slash = target.find('/', 7);
  const size_t colon = target.rfind(':', slash);
  if (colon == std::string::npos || colon < 7) return 80;
  return static_cast<uint16_t>(strtoul(target.c_str() + colon + 1, nullptr, 10));
}

// The request with "Connection: close" in place of the client's connection headers,
// and the body length it announces.
std::string OneShotRequest(const std::string& head, uint64_t& bodyLength) {
  std::string out;
  bodyLength = 0;
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    // The blank line ends the headers; the return adds it back.
    if (line.empty()) break;
    if (StartsWithNoCase(line, "Connection:") || StartsWithNoCase(line, "Proxy-Connection:")) continue;
    // 15 is the length of "Content-Length:", and strtoull skips the blanks after it.
    if (StartsWithNoCase(line, "Content-Length:")) bodyLength = strtoull(line.c_str() + 15, nullptr, 10);
    out += line + "\r\n";
    // Goes in right behind the request line, which must stay first.
    if (first) out += "Connection: close\r\n";
    first = false;
  }
  return out + "\r\n";
}

}  // namespace

CuttingRelay_c::CuttingRelay_c(uint16_t upstreamPort) : m_nUpstream(upstreamPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On any failure here m_nListen stays -1 and no thread starts, which is what IsListening
  // reports.
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return;
  }
  m_nListen = fd;
  m_nPort = ntohs(address.sin_port);
  // Started last, because the loop reads m_nListen without a lock.
  m_Acceptor = std::thread([this] { AcceptLoop(); });
}

CuttingRelay_c::~CuttingRelay_c() {
  m_bStop = true;
  // The acceptor is joined first so that no session can be added after the list is taken.
  if (m_Acceptor.joinable()) m_Acceptor.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    // The list is moved out so that the joins run without m_Lock; a session still needs that lock
    // in TakeCut, and joining while holding it could deadlock.
    sessions.swap(m_aSessions);
  }
  for (std::thread& t : sessions) t.join();
  if (m_nListen >= 0) close(m_nListen);
}

std::string CuttingRelay_c::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_nPort) + path;
}

void CuttingRelay_c::CutFirst(const std::string& prefix, int times) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // Adds to what is left: two calls with 1 cut two requests.
  m_CutsLeft[prefix] += times;
}

int CuttingRelay_c::CutCount(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(m_Lock);
  // Looks up the exact prefix given to CutFirst, so a longer or shorter one counts 0.
  auto it = m_CutsDone.find(prefix);
  return it == m_CutsDone.end() ? 0 : it->second;
}

std::vector<std::string> CuttingRelay_c::Paths() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Paths;
}

bool CuttingRelay_c::TakeCut(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Paths.push_back(path);
  // A request uses up one cut of the first matching prefix in map order. With one cut each for
  // "/a" and "/ab", two requests for "/abc" take "/a" first, then "/ab".
  for (auto& [prefix, left] : m_CutsLeft) {
    if (left > 0 && path.rfind(prefix, 0) == 0) {
      --left;
      ++m_CutsDone[prefix];
      return true;
    }
  }
  return false;
}

void CuttingRelay_c::AcceptLoop() {
  while (!m_bStop.load()) {
    pollfd p{m_nListen, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int client = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(m_Lock);
    // Finished sessions stay in the list until the destructor joins them.
    m_aSessions.emplace_back([this, client] { Serve(client); });
  }
}

void CuttingRelay_c::Serve(int client) {
  std::string head;
  char buffer[65536];
  size_t end = std::string::npos;
  // Reads until the blank line that ends the headers. A head that reaches k_MaxHead without one, a
  // timeout or a closed client leaves end at npos, and the connection is closed without a reply.
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < k_MaxHead) {
    if (!WaitReadable(client, m_bStop)) break;
    const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  const size_t space = head.find(' ');
  const size_t space2 = space == std::string::npos ? space : head.find(' ', space + 1);
  if (end == std::string::npos || space2 == std::string::npos) {
    close(client);
    return;
  }
  const std::string target = head.substr(space + 1, space2 - space - 1);
  const std::string path = PathOf(target);
  if (TakeCut(path)) {
    SendAll(client, k_pzCutReply, strlen(k_pzCutReply));
    shutdown(client, SHUT_RDWR);
    close(client);
    return;
  }
  uint64_t bodyLength = 0;
  std::string request = OneShotRequest(head.substr(0, end + 4), bodyLength);
  // The reads above may already have taken in the start of the body, so these bytes count towards
  // the announced length.
  std::string body = head.substr(end + 4);
  while (body.size() < bodyLength && WaitReadable(client, m_bStop)) {
    const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  request += body;
  const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(PortOf(target, m_nUpstream));
  if (upstream >= 0 && connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      SendAll(upstream, request.data(), request.size())) {
    // The forwarded request asked for "Connection: close", so the server's close marks the end of
    // the reply and no reply length has to be parsed.
    while (WaitReadable(upstream, m_bStop)) {
      const ssize_t n = recv(upstream, buffer, sizeof(buffer), 0);
      if (n <= 0 || !SendAll(client, buffer, static_cast<size_t>(n))) break;
    }
  }
  if (upstream >= 0) close(upstream);
  shutdown(client, SHUT_RDWR);
  close(client);
}

}  // namespace testsupport
