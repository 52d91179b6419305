/*
 * Runs an HTTP server on the loopback interface whose answers tests script, broken ones included.
 * One thread drives an io_context: an accept coroutine spawns a session per connection, and the
 * session reads a request, logs it, picks an action and writes the answer slice by slice.
 * Connection state belongs to that thread, so calls from tests that touch it are posted there,
 * while scripts and content sit behind the server's mutex and the request log behind its own. Stop
 * joins the thread before it destroys the state the coroutines use.
 */
#include "TestSupport/HttpTestServer.h"

#include <sys/socket.h>

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <utility>

namespace testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// The log is updated after each slice, so this is also the step in which a test sees an undripped
// body progress.
constexpr size_t k_WriteSlice = 64 * 1024;
constexpr uint64_t k_MaxRequestsPerConnection = 100000;
constexpr milliseconds k_StopGrace{5000};

// The size check comes first because std::equal reads as many characters of b as a has. The casts
// are needed since tolower is undefined for negative char values.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Str(boost::beast::string_view v) { return std::string(v.data(), v.size()); }

// "http://host:port/a?q" -> "/a?q"; origin-form targets unchanged.
std::string OriginForm(const std::string& target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos || target.compare(0, 1, "/") == 0) return target;
  const size_t slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

std::string WithoutQuery(const std::string& path) { return path.substr(0, path.find('?')); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file below `root` that `path` names, or empty when a segment is "..".
std::filesystem::path FolderFile(const std::string& root, const std::string& path) {
  // Decoding comes before the split into segments, so %2e%2e is refused like a literal "..", and
  // %2F separates segments. A malformed escape such as %zz is kept as it stands.
  const std::string raw = WithoutQuery(path);
  std::string decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2])));
      i += 2;
    } else {
      decoded.push_back(raw[i]);
    }
  }
  std::filesystem::path file(root);
  std::stringstream segments(decoded);
  std::string segment;
  while (std::getline(segments, segment, '/')) {
    if (segment == "..") return {};
    // Empty and "." segments are dropped, so "//a/./b" names root/a/b. The path "/" yields the
    // root itself, which FindContent turns down because it is not a regular file.
    if (!segment.empty() && segment != ".") file /= segment;
  }
  return file;
}

// A single "bytes=" range of a body of `size` bytes: nullopt when the header is absent
// or not understood (the whole body is served), {size, 0} when unsatisfiable.
std::optional<std::pair<uint64_t, uint64_t>> ParseRange(const std::string& header, uint64_t size) {
  if (header.compare(0, 6, "bytes=") != 0 || header.find(',') != std::string::npos) return std::nullopt;
  const std::string value = header.substr(6);
  const size_t dash = value.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string first = value.substr(0, dash), last = value.substr(dash + 1);
  auto number = [](const std::string& s, uint64_t& out) {
    // Nineteen digits always fit in 64 bits, so stoull cannot throw out of range here.
    if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
    out = std::stoull(s);
    return true;
  };
  uint64_t a = 0, b = 0;
  if (first.empty()) {  // suffix: the last b bytes
    if (!number(last, b)) return std::nullopt;
    if (b == 0 || size == 0) return std::make_pair(size, uint64_t{0});
    // A suffix longer than the body means the whole body: the last 500 bytes of 200 give (0, 200).
    b = std::min(b, size);
    return std::make_pair(size - b, b);
  }
  if (!number(first, a)) return std::nullopt;
  if (last.empty()) {
    b = UINT64_MAX;
  } else if (!number(last, b) || b < a) {
    return std::nullopt;
  }
  if (a >= size) return std::make_pair(size, uint64_t{0});
  // The size is at least 1 here, since a >= size has already returned. For a body of 50 bytes,
  // "0-99" is clipped to b = 49 and yields (0, 50).
  b = std::min(b, size - 1);
  return std::make_pair(a, b - a + 1);
}

// Owned by its session coroutine; the server's map holds weak pointers only, so an entry there
// does not keep a finished connection alive.
struct Connection_s {
  explicit Connection_s(asio::io_context& io) : socket(io), timer(io) {}
  tcp::socket socket;
  asio::steady_timer timer;
  uint64_t id = 0;
  bool holding = false;  // in a Hold wait (I/O thread only)
  bool counted = false;  // in the log's open connections (I/O thread only)
};

// The peer has closed (FIN or RST) and no byte of it is left unread. Never blocks.
bool PeerHasClosed(tcp::socket& socket) {
  char byte = 0;
  // MSG_PEEK leaves the byte in place for the session's own read. Zero means an orderly close; an
  // error other than "nothing there yet" or an interruption, such as a reset, counts as closed
  // too.
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The answer to send: status, headers and a slice of a shared body.
struct Plan_s {
  int status = 200;
  Headers_t headers;
  std::shared_ptr<const std::string> body;
  uint64_t offset = 0;
  uint64_t count = 0;
};

// Replaces the first header of that name, in any letter case, or appends a new one, so setting a
// header twice does not send it twice.
void SetHeader(Headers_t& headers, const std::string& name, const std::string& value) {
  for (auto& h : headers)
    if (EqualsNoCase(h.first, name)) {
      h.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

}  // namespace

// HttpAction_s

HttpAction_s HttpAction_s::Status(int status, std::optional<std::string> body) {
  // A nonzero status makes Answer use the scripted body. Without one it sends the content stored
  // for the path, or an empty body when there is none.
  HttpAction_s a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

HttpAction_s HttpAction_s::Redirect(int status, const std::string& location) {
  return Status(status, "redirected\n").WithHeader("Location", location);
}

// Only Lower and LargerThenClose use the delta: the first subtracts it from the announced length,
// the second adds it. The body bytes sent stay the same.
HttpAction_s HttpAction_s::Length(Length_e length, uint64_t delta) {
  HttpAction_s a;
  a.length = length;
  a.lengthDelta = delta;
  return a;
}

// The bound ends the wait even if ReleaseHeld is not called; the request is then answered like any
// other.
HttpAction_s HttpAction_s::Hold(milliseconds bound) {
  HttpAction_s a;
  a.hold = bound;
  return a;
}

HttpAction_s HttpAction_s::CloseMidBody(uint64_t bodyBytes) {
  HttpAction_s a;
  a.cut = Cut_e::Close;
  // Zero sends the headers and then closes; negative values are reserved for a cut before any
  // response byte.
  a.cutAfter = static_cast<int64_t>(bodyBytes);
  return a;
}

HttpAction_s HttpAction_s::Reset(int64_t bodyBytes) {
  HttpAction_s a;
  a.cut = Cut_e::Reset;
  // Any negative count becomes -1, which resets the connection before the headers. With 0 or more,
  // the headers and up to that many body bytes go out first.
  a.cutAfter = bodyBytes < 0 ? -1 : bodyBytes;
  return a;
}

HttpAction_s HttpAction_s::CloseWithoutResponse() {
  HttpAction_s a;
  a.cut = Cut_e::Close;
  a.cutAfter = -1;
  return a;
}

HttpAction_s HttpAction_s::MetaRefresh(const std::string& url) {
  return Status(200, "<html><head><meta http-equiv=\"refresh\" content=\"0; url=" + url +
                         "\"></head><body>Redirecting</body></html>\n")
      .WithHeader("Content-Type", "text/html");
}

// The With methods return a changed copy, so they can be chained and a shared action stays as it
// was. The delay runs before the first response byte.
HttpAction_s HttpAction_s::WithDelay(milliseconds d) const {
  HttpAction_s a = *this;
  a.delay = d;
  return a;
}

// The stall falls between the headers and the first body byte, and is skipped when no body byte is
// to be sent.
HttpAction_s HttpAction_s::WithStall(milliseconds s) const {
  HttpAction_s a = *this;
  a.stall = s;
  return a;
}

HttpAction_s HttpAction_s::Endless(uint64_t total, std::optional<std::string> chunk) {
  // With no length announced, the client learns the end of the body from the close of the
  // connection. The body is repeated until `total` bytes are sent; a total of 0 sends it once.
  HttpAction_s a = Length(Length_e::Missing);
  a.repeatTo = total;
  if (chunk) {
    a.status = 200;
    a.body = std::move(chunk);
  }
  return a;
}

HttpAction_s HttpAction_s::WithDrip(uint32_t bytesPerSecond) const {
  HttpAction_s a = *this;
  a.dripBytesPerSecond = bytesPerSecond;
  return a;
}

HttpAction_s HttpAction_s::WithHeader(const std::string& name, const std::string& value) const {
  HttpAction_s a = *this;
  SetHeader(a.headers, name, value);
  return a;
}

// Takes effect only with a nonzero status; for status 0 Answer sends the stored content instead.
HttpAction_s HttpAction_s::WithBody(const std::string& bytes) const {
  HttpAction_s a = *this;
  a.body = bytes;
  return a;
}

// An absent header and an empty one both give an empty string, and of repeated headers the first
// wins.
std::string HttpRequest_s::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (EqualsNoCase(h.first, name)) return h.second;
  return std::string();
}

// HttpRequestLog_c

std::vector<HttpRequest_s> HttpRequestLog_c::Requests() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Requests;
}

size_t HttpRequestLog_c::Count() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Requests.size();
}

size_t HttpRequestLog_c::CountFor(const std::string& path) const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return static_cast<size_t>(
      std::count_if(m_Requests.begin(), m_Requests.end(), [&](const HttpRequest_s& r) { return r.path == path; }));
}

int HttpRequestLog_c::InFlight() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_nInFlight;
}

int HttpRequestLog_c::PeakInFlight() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_nPeak;
}

int HttpRequestLog_c::OpenConnections() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_nConnections;
}

int HttpRequestLog_c::PeakConnections() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_nPeakConnections;
}

void HttpRequestLog_c::Clear() {
  std::lock_guard<std::mutex> lock(m_Lock);
  // Sessions still hold the indexes Arrive gave them, so the numbering goes on. After three
  // requests are cleared the base is 3: a late Finish(2) finds no record to change, and the next
  // arrival gets 3.
  m_nBase += m_Requests.size();
  m_Requests.clear();
  // Requests and connections that are still open carry over, so the new peaks start from the
  // current numbers, not from zero.
  m_nPeak = m_nInFlight;
  m_nPeakConnections = m_nConnections;
  ++m_nGeneration;
  m_Changed.notify_all();
}

bool HttpRequestLog_c::WaitUntil(const std::function<bool()>& condition, milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(m_Lock);
  for (;;) {
    // Read before the lock is released, so a change made while the condition runs is noticed and
    // the wait below returns at once.
    const uint64_t generation = m_nGeneration;
    lock.unlock();
    // Runs unlocked because conditions call methods such as Count, which take the same
    // non-recursive mutex. It is tested before the deadline, so even a zero timeout checks it
    // once.
    const bool holds = condition();
    lock.lock();
    if (holds) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Capped at 20 ms because a condition may depend on something outside the log, whose change
    // does not notify.
    m_Changed.wait_until(lock, std::min(deadline, now + milliseconds(20)), [&] { return m_nGeneration != generation; });
  }
}

bool HttpRequestLog_c::WaitForCount(size_t count, milliseconds timeout) const {
  return WaitUntil([&] { return Count() >= count; }, timeout);
}

bool HttpRequestLog_c::WaitForIdle(size_t count, milliseconds timeout) const {
  return WaitUntil(
      [&] {
        // Both values are read under one lock; separate calls could combine two different moments.
        // The count keeps the wait from ending before the first request has arrived, when nothing
        // is in flight either.
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_nInFlight == 0 && m_Requests.size() >= count;
      },
      timeout);
}

size_t HttpRequestLog_c::Arrive(HttpRequest_s request) {
  std::lock_guard<std::mutex> lock(m_Lock);
  ++m_nInFlight;
  m_nPeak = std::max(m_nPeak, m_nInFlight);
  // Includes the request itself, so one that arrives alone records 1.
  request.inFlightAtArrival = m_nInFlight;
  m_Requests.push_back(std::move(request));
  ++m_nGeneration;
  m_Changed.notify_all();
  return m_nBase + m_Requests.size() - 1;
}

void HttpRequestLog_c::SetBody(size_t index, std::string body) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (index >= m_nBase && index - m_nBase < m_Requests.size()) m_Requests[index - m_nBase].body = std::move(body);
}

void HttpRequestLog_c::Sent(size_t index, int status, uint64_t bytes, uint64_t bodyBytes) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (index >= m_nBase && index - m_nBase < m_Requests.size()) {
    HttpRequest_s& r = m_Requests[index - m_nBase];
    // Status 0 means "unchanged": body slices pass it so as to keep the status recorded with the
    // headers.
    if (status) r.status = status;
    r.bytesSent += bytes;
    r.bodyBytesSent += bodyBytes;
  }
  ++m_nGeneration;
  m_Changed.notify_all();
}

void HttpRequestLog_c::Finish(size_t index) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (index >= m_nBase && index - m_nBase < m_Requests.size()) m_Requests[index - m_nBase].finished = true;
  // Done even when Clear has dropped the record, because the request was counted on arrival and
  // would otherwise stay in flight for good.
  --m_nInFlight;
  ++m_nGeneration;
  m_Changed.notify_all();
}

void HttpRequestLog_c::ConnectionOpened() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_nPeakConnections = std::max(m_nPeakConnections, ++m_nConnections);
  ++m_nGeneration;
  m_Changed.notify_all();
}

void HttpRequestLog_c::ConnectionClosed() {
  std::lock_guard<std::mutex> lock(m_Lock);
  --m_nConnections;
  ++m_nGeneration;
  m_Changed.notify_all();
}

// HttpTestServer_c

struct HttpTestServer_c::Impl_s {
  // Declared first so that it is destroyed last, after the acceptor that refers to it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Keeps run from returning while no operation is pending, until Stop resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Touched on the I/O thread only.
  std::map<uint64_t, std::weak_ptr<Connection_s>> connections;
  uint64_t nextConnection = 0;
  bool stopping = false;
  std::promise<void> finished;  // set when the I/O thread's run returns

  static asio::awaitable<void> Accept(HttpTestServer_c* server);
  static asio::awaitable<void> Session(HttpTestServer_c* server, std::shared_ptr<Connection_s> c);
  // Answers one request; false when the connection is to be closed.
  static asio::awaitable<bool> Answer(HttpTestServer_c* server, Connection_s& c,
                                      const http::request<http::string_body>& request, const std::string& path,
                                      size_t entry);
  // Waits on the connection's timer; false when stopping.
  static asio::awaitable<bool> Sleep(Impl_s& impl, Connection_s& c, milliseconds duration);
  static void Cut(Connection_s& c, HttpAction_s::Cut_e how);
  // Counts `c` as open, after the connections whose client has closed meanwhile leave
  // the count.
  void CountConnection(HttpTestServer_c* server, Connection_s& c);
};

void HttpTestServer_c::Impl_s::CountConnection(HttpTestServer_c* server, Connection_s& c) {
  for (auto& entry : connections) {
    auto other = entry.second.lock();
    // A client may close one connection and open the next before the old session has seen the
    // close. Taking the old one out first keeps the peak at 1 for such a client instead of 2.
    if (!other || !other->counted || !other->socket.is_open() || !PeerHasClosed(other->socket)) continue;
    // Cleared so that the session, when it ends, does not take the connection out of the count a
    // second time.
    other->counted = false;
    server->m_pLog->ConnectionClosed();
  }
  c.counted = true;
  server->m_pLog->ConnectionOpened();
}

asio::awaitable<void> HttpTestServer_c::Impl_s::Accept(HttpTestServer_c* server) {
  Impl_s& impl = *server->m_pImpl;
  while (!impl.stopping) {  // Stop closes the acceptor, which ends the wait
    auto c = std::make_shared<Connection_s>(impl.io);
    error_code ec;
    co_await impl.acceptor.async_accept(c->socket, asio::redirect_error(asio::use_awaitable, ec));
    if (impl.stopping || !impl.acceptor.is_open()) co_return;
    // A failed accept costs only this socket; the loop waits for the next client.
    if (ec) continue;
    c->id = ++impl.nextConnection;
    // A body written after its headers is not held back until they are acknowledged.
    c->socket.set_option(tcp::no_delay(true), ec);
    impl.CountConnection(server, *c);
    // Registered before the session starts, so that Stop and ReleaseHeld can reach it and the
    // erase at the session's end finds its entry.
    impl.connections[c->id] = c;
    asio::co_spawn(impl.io, Session(server, c), asio::detached);
  }
}

asio::awaitable<bool> HttpTestServer_c::Impl_s::Sleep(Impl_s& impl, Connection_s& c, milliseconds duration) {
  if (duration.count() <= 0) co_return !impl.stopping;
  error_code ec;
  c.timer.expires_after(duration);
  // Expiry and cancellation end the wait alike, and the error is not looked at. A wait cut short
  // by ReleaseHeld thus counts as completed, while one cut short by Stop shows in the stopping
  // flag.
  co_await c.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !impl.stopping;
}

void HttpTestServer_c::Impl_s::Cut(Connection_s& c, HttpAction_s::Cut_e how) {
  error_code ec;
  if (how == HttpAction_s::Cut_e::Reset) {
    // A linger time of zero makes close discard unsent data and send RST, so the client sees a
    // reset instead of an orderly end of stream.
    c.socket.set_option(asio::socket_base::linger(true, 0), ec);
  } else {
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  c.socket.close(ec);
}

asio::awaitable<void> HttpTestServer_c::Impl_s::Session(HttpTestServer_c* server, std::shared_ptr<Connection_s> c) {
  Impl_s& impl = *server->m_pImpl;
  // Lives across requests because a read may take in the start of the next one, which the next
  // parser must find here.
  boost::beast::flat_buffer buffer;
  for (uint64_t served = 0; served < k_MaxRequestsPerConnection && !impl.stopping; ++served) {
    // A Beast parser handles one message, so each request gets a new one. Headers over 1 MiB or a
    // body over 256 MiB end the connection, and no record of the request is logged.
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(uint64_t{256} << 20);
    error_code ec;
    co_await http::async_read_header(c->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || impl.stopping) break;
    // Taken once the headers are in, so the time spent receiving the body comes after the recorded
    // arrival.
    const auto arrival = std::chrono::steady_clock::now();
    // A client that sends this header may hold its body back until the interim reply comes, so the
    // reply has to precede the body read. It is sent before an action is chosen.
    if (EqualsNoCase(Str(parser.get()[http::field::expect]), "100-continue")) {
      static const char k_Continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(c->socket, asio::buffer(k_Continue, sizeof k_Continue - 1),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec || impl.stopping) break;
    }
    if (!parser.is_done()) {
      co_await http::async_read(c->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || impl.stopping) break;
    }
    const http::request<http::string_body>& request = parser.get();

    HttpRequest_s record;
    record.instance = server->m_Name;
    record.method = Str(request.method_string());
    record.target = Str(request.target());
    record.path = OriginForm(record.target);
    for (const auto& field : request) record.headers.emplace_back(Str(field.name_string()), Str(field.value()));
    record.body = request.body();
    record.arrival = arrival;
    record.connection = c->id;
    // Copied out because the record is moved into the log on the next line.
    const std::string path = record.path;
    const size_t entry = server->m_pLog->Arrive(std::move(record));
    const bool keep = co_await Answer(server, *c, request, path, entry);
    // Runs whatever Answer returned, so an answer that was cut or failed also leaves the in-flight
    // count.
    server->m_pLog->Finish(entry);
    if (!keep || !request.keep_alive()) break;
  }
  // Answer may have closed the socket already, and CountConnection may have taken the connection
  // out of the count; both are checked so that neither happens twice.
  if (c->socket.is_open()) Cut(*c, HttpAction_s::Cut_e::Close);
  if (c->counted) server->m_pLog->ConnectionClosed();
  impl.connections.erase(c->id);
}

asio::awaitable<bool> HttpTestServer_c::Impl_s::Answer(HttpTestServer_c* server, Connection_s& c,
                                                       const http::request<http::string_body>& request,
                                                       const std::string& path, size_t entry) {
  Impl_s& impl = *server->m_pImpl;
  HttpRequestLog_c& log = *server->m_pLog;
  std::string header;
  {
    // The scope ends the lock before any co_await. Holding it across a suspension would block the
    // test threads, and could block this thread itself.
    std::lock_guard<std::mutex> lock(server->m_Lock);
    if (!server->m_RequiredHeader.empty()) header = Str(request[server->m_RequiredHeader]);
  }
  // Taken before the hold and the delay, so scripted actions are handed out in the order requests
  // arrive, not the order they are released.
  const HttpAction_s action = server->TakeAction(path, header);
  c.holding = true;
  const bool held = co_await Sleep(impl, c, action.hold);  // ReleaseHeld cancels the wait
  c.holding = false;
  if (!held || !co_await Sleep(impl, c, action.delay)) co_return false;
  // A negative cutAfter ends the exchange with no response byte, so no status is logged for it.
  if (action.cut != HttpAction_s::Cut_e::None && action.cutAfter < 0) {
    Cut(c, action.cut);
    co_return false;
  }

  Plan_s plan;
  const std::shared_ptr<const std::string> content = server->FindContent(path);
  if (action.status == 0) {
    if (!content) {
      plan.status = 404;
      plan.body = std::make_shared<const std::string>("not found\n");
      plan.headers.emplace_back("Content-Type", "text/plain");
    } else {
      plan.body = content;
      plan.count = content->size();
      plan.headers.emplace_back("Content-Type", "application/octet-stream");
      plan.headers.emplace_back("Accept-Ranges", "bytes");
      const auto range = ParseRange(Str(request[http::field::range]), content->size());
      // A zero count is ParseRange's mark for a range that cannot be met; the reply gives the real
      // size and sends no body.
      if (range && range->second == 0) {
        plan.status = 416;
        plan.count = 0;
        plan.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content->size()));
      } else if (range) {
        plan.status = 206;
        plan.offset = range->first;
        plan.count = range->second;
        // Content-Range names the last byte, not the count: for 10 bytes, "bytes=2-5" gives (2, 4)
        // and is sent as "bytes 2-5/10".
        plan.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                       std::to_string(range->first + range->second - 1) + "/" +
                                                       std::to_string(content->size()));
      }
    }
    if (plan.status == 404) plan.count = plan.body->size();
  } else {
    // A scripted status sends its whole body; a Range header in the request is not considered.
    plan.status = action.status;
    if (action.body)
      plan.body = std::make_shared<const std::string>(*action.body);
    else
      plan.body = content ? content : std::make_shared<const std::string>();
    plan.count = plan.body->size();
    plan.headers.emplace_back("Content-Type", "application/octet-stream");
  }

  const bool chunked = action.length == HttpAction_s::Length_e::Chunked;
  // With a wrong or missing length the client cannot tell where this answer ends and the next
  // begins, so the connection cannot be reused.
  const bool closeAfter = !request.keep_alive() || (action.length != HttpAction_s::Length_e::Correct && !chunked) ||
                          action.cut != HttpAction_s::Cut_e::None;
  switch (action.length) {
    case HttpAction_s::Length_e::Correct:
      plan.headers.emplace_back("Content-Length", std::to_string(plan.count));
      break;
    case HttpAction_s::Length_e::Lower:
      // The subtraction stops at zero instead of wrapping: a count of 5 with a delta of 8
      // announces 0. The full body is still sent.
      plan.headers.emplace_back("Content-Length",
                                std::to_string(plan.count - std::min(plan.count, action.lengthDelta)));
      break;
    case HttpAction_s::Length_e::Missing:
      break;
    case HttpAction_s::Length_e::LargerThenClose:
      // The client is promised more than it gets and sees the connection close before the body is
      // complete.
      plan.headers.emplace_back("Content-Length", std::to_string(plan.count + action.lengthDelta));
      break;
    case HttpAction_s::Length_e::Chunked:
      plan.headers.emplace_back("Transfer-Encoding", "chunked");
      break;
  }
  if (closeAfter) plan.headers.emplace_back("Connection", "close");
  // Applied last so that scripted headers replace the computed ones, as MetaRefresh needs for its
  // Content-Type. Only the header text changes; the bytes sent still follow the plan.
  for (const auto& h : action.headers) SetHeader(plan.headers, h.first, h.second);

  // Writing the text directly allows headers that contradict the body that follows.
  std::string head = "HTTP/1.1 " + std::to_string(plan.status) + " " +
                     Str(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(plan.status)))) + "\r\n";
  for (const auto& h : plan.headers) head += h.first + ": " + h.second + "\r\n";
  head += "\r\n";
  error_code ec;
  co_await asio::async_write(c.socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || impl.stopping) co_return false;
  log.Sent(entry, plan.status, head.size(), 0);

  const uint64_t period = plan.count;  // a repeated body starts over after it
  // Length headers were computed from a single pass, which is why Endless leaves the length out.
  // An empty body is not repeated, so the modulo below never sees a period of 0.
  if (action.repeatTo && period) plan.count = action.repeatTo;
  // A HEAD answer keeps the headers of the full body but sends none of it.
  uint64_t toSend = request.method() == http::verb::head ? 0 : plan.count;
  // The cast holds because negative cutAfter values have already returned above.
  if (action.cut != HttpAction_s::Cut_e::None) toSend = std::min(toSend, static_cast<uint64_t>(action.cutAfter));
  if (toSend > 0 && !co_await Sleep(impl, c, action.stall)) co_return false;
  // Dripping aims at about 20 slices a second: 1000 bytes per second gives 50 bytes every 50 ms.
  // Slow rates fall back to one byte and a longer pause, so 10 per second gives 1 byte every 100
  // ms.
  const uint64_t slice =
      action.dripBytesPerSecond ? std::max<uint64_t>(1, action.dripBytesPerSecond / 20) : k_WriteSlice;
  const milliseconds interval(action.dripBytesPerSecond ? slice * 1000 / action.dripBytesPerSecond : 0);
  for (uint64_t sent = 0; sent < toSend;) {  // each turn sends at least one byte
    if (sent > 0 && !co_await Sleep(impl, c, interval)) co_return false;
    const uint64_t at = action.repeatTo ? sent % period : sent;
    // A slice does not run past the end of the body, so that the next one can start over. A 4-byte
    // body repeated to 10 goes out as 4, 4 and 2 bytes.
    const uint64_t n = std::min({slice, toSend - sent, action.repeatTo ? period - at : toSend - sent});
    const asio::const_buffer bytes(plan.body->data() + plan.offset + at, n);
    if (chunked) {
      // Room enough for the 16 hex digits of a 64-bit size, the line end and the terminating zero.
      char size[24];
      const int length = snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
      const std::array<asio::const_buffer, 3> framed = {asio::buffer(size, size_t(length)), bytes,
                                                        asio::buffer("\r\n", 2)};
      co_await asio::async_write(c.socket, framed, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(c.socket, bytes, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || impl.stopping) co_return false;
    sent += n;
    // Counts payload only; the chunk size lines and line ends are left out of both totals.
    log.Sent(entry, 0, n, n);
  }
  // Comes before the final chunk is written, so a chunked body that is cut also lacks its end
  // mark.
  if (action.cut != HttpAction_s::Cut_e::None) {
    Cut(c, action.cut);
    co_return false;
  }
  // The zero-size chunk is what ends a chunked body; without it the client would go on waiting on
  // the open connection.
  if (chunked && request.method() != http::verb::head) {
    co_await asio::async_write(c.socket, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || impl.stopping) co_return false;
  }
  co_return !closeAfter;
}

HttpTestServer_c::HttpTestServer_c(std::string name, std::shared_ptr<HttpRequestLog_c> log)
    : m_Name(std::move(name)),
      m_pLog(log ? std::move(log) : std::make_shared<HttpRequestLog_c>()),
      m_pImpl(std::make_unique<Impl_s>()) {
  Impl_s& impl = *m_pImpl;
  // Port 0 lets the system pick a free port, which can be read back only after the bind.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(asio::socket_base::reuse_address(true));
  impl.acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so a client can connect right away even if
  // the accept coroutine has not run yet.
  impl.acceptor.listen(asio::socket_base::max_listen_connections);
  m_nPort = impl.acceptor.local_endpoint().port();
  impl.work.emplace(impl.io.get_executor());
  asio::co_spawn(impl.io, Impl_s::Accept(this), asio::detached);
  // Started last, once all it uses is set up. The captured reference stays valid because Stop
  // joins the thread before it resets m_pImpl.
  m_Thread = std::thread([&impl] {
    impl.io.run();
    impl.finished.set_value();
  });
}

HttpTestServer_c::~HttpTestServer_c() { Stop(); }

void HttpTestServer_c::Stop() {
  // Makes a second call do nothing, such as the destructor's after an explicit Stop; m_pImpl is
  // gone by then.
  if (m_bStopped) return;
  m_bStopped = true;
  Impl_s& impl = *m_pImpl;
  std::future<void> finished = impl.finished.get_future();
  // Posted because the connections and the stopping flag belong to the I/O thread. Once the
  // sessions have ended and the work guard is reset, run has nothing left and returns.
  asio::post(impl.io, [&impl] {
    impl.stopping = true;
    error_code ec;
    impl.acceptor.close(ec);
    for (auto& entry : impl.connections)
      if (auto c = entry.second.lock()) {
        c->timer.cancel();
        c->socket.close(ec);
      }
    impl.work.reset();
  });
  // Every pending wait is on a socket or timer closed above, so the sessions end at
  // once; the bound is a safety net.
  if (finished.wait_for(k_StopGrace) != std::future_status::ready) impl.io.stop();
  m_Thread.join();
  m_pImpl.reset();
}

std::string HttpTestServer_c::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_nPort) + path;
}

void HttpTestServer_c::SetContent(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // Installs a new string rather than changing the old one, so an answer under way keeps sending
  // the bytes it started with.
  m_Content[path] = std::make_shared<const std::string>(std::move(bytes));
}

void HttpTestServer_c::RemoveContent(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Content.erase(path);
}

void HttpTestServer_c::ServeFolder(const std::string& root) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // A folder is consulted only for paths without content of their own; an empty root turns it off.
  m_Folder = root;
}

void HttpTestServer_c::Script(const std::string& path, std::vector<HttpAction_s> actions) {
  std::lock_guard<std::mutex> lock(m_Lock);
  auto& queue = m_Queues[path];
  // Appends to what is already queued for the path, and each action answers one request.
  for (auto& a : actions) queue.push_back(std::move(a));
}

void HttpTestServer_c::Script(const std::string& path, const HttpAction_s& action, size_t times) {
  std::lock_guard<std::mutex> lock(m_Lock);
  auto& queue = m_Queues[path];
  for (size_t i = 0; i < times; ++i) queue.push_back(action);
}

void HttpTestServer_c::ScriptAlways(const std::string& path, const HttpAction_s& action) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // Used whenever the queue of the same key is empty; a later call replaces the action.
  m_Always[path] = action;
}

void HttpTestServer_c::ClearScripts() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Queues.clear();
  m_Always.clear();
}

void HttpTestServer_c::ReleaseHeld() {
  Impl_s& impl = *m_pImpl;
  // Reaches only requests that are holding when the handler runs; one that arrives later waits for
  // its own release or bound. Needs a running server, since Stop destroys the io_context.
  asio::post(impl.io, [&impl] {
    for (auto& entry : impl.connections)
      if (auto c = entry.second.lock())
        if (c->holding) c->timer.cancel();
  });
}

void HttpTestServer_c::RequireHeader(const std::string& name, const std::string& value, const HttpAction_s& refusal) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // An empty name turns the check off. An absent header compares as an empty value.
  m_RequiredHeader = name;
  m_RequiredValue = value;
  m_Refusal = refusal;
}

HttpAction_s HttpTestServer_c::TakeAction(const std::string& path, const std::string& header) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // A refusal leaves the queues alone, so scripted actions stay in place for requests that carry
  // the right value.
  if (!m_RequiredHeader.empty() && header != m_RequiredValue) return m_Refusal;
  // Keys go from specific to general, and at each key the queue comes before the standing action.
  // A ScriptAlways for "/a?x=1" therefore beats an action queued for "/a".
  for (const std::string& key : {path, WithoutQuery(path), std::string("*")}) {
    auto queue = m_Queues.find(key);
    if (queue != m_Queues.end() && !queue->second.empty()) {
      HttpAction_s action = std::move(queue->second.front());
      queue->second.pop_front();
      return action;
    }
    auto always = m_Always.find(key);
    if (always != m_Always.end()) return always->second;
  }
  return HttpAction_s::Serve();
}

std::shared_ptr<const std::string> HttpTestServer_c::FindContent(const std::string& path) {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    for (const std::string& key : {path, WithoutQuery(path)}) {
      auto found = m_Content.find(key);
      if (found != m_Content.end()) return found->second;
    }
    // Copied so that the file is read without the lock, and slow disk access does not hold up the
    // test threads.
    folder = m_Folder;
  }
  if (folder.empty()) return nullptr;
  const std::filesystem::path file = FolderFile(folder, path);
  std::error_code fsError;
  if (file.empty() || !std::filesystem::is_regular_file(file, fsError)) return nullptr;
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream bytes;
  // The file is read anew for each request, so changes on disk show in the next answer. For an
  // empty file this sets failbit, but str() still returns the empty string.
  bytes << in.rdbuf();
  return std::make_shared<const std::string>(bytes.str());
}

bool WaitFor(const std::function<bool()>& condition, milliseconds timeout, milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so a zero timeout still checks once. The wait can overrun the
    // timeout by about one interval.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace testsupport
