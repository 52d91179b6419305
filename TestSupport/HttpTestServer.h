#pragma once
// An HTTP/1.1 server on 127.0.0.1 for transfer tests, with scripted faults per path.
//
// Each instance listens on its own ephemeral port and runs one I/O thread; every
// connection is a coroutine on that thread, so delays, stalls and drips of many
// connections (at least 32 at once) overlap. Connections are kept alive until the
// client asks to close or a scripted fault leaves the stream unusable.
//
// Answering a request: the target may be in origin form ("/a/b?q") or absolute form
// ("http://host:port/a/b?q", as a proxy sees it); both name the path "/a/b?q".
//   1. The first of the path, the path without its query and "*" that has a script
//      gives the action: the front of its queue, else its ScriptAlways action. With
//      no script the action is Serve().
//   2. Content: the bytes set for the path (with, then without its query), else the
//      file below the served folder. A path with a ".." segment is never served.
//   3. Serve() answers 200 with the content, 206 for a satisfiable single "bytes="
//      Range, 416 for an unsatisfiable one, 404 when there is no content. A scripted
//      status answers that status with the action's body (else the content, whole).
//   HEAD gets the same headers without the body. POST bodies are read and logged; an
//   "Expect: 100-continue" is answered at once.
//
// Order of an answer: hold (until ReleaseHeld), delay, status line and headers, stall,
// body (dripped or at once), then the cut or the close that the action asks for.
//
// Invariants: every wait of the server is bounded by its action's figures or by Stop;
// the destructor stops the server and joins its thread; the log outlives the server
// when shared.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using Headers_t = std::vector<std::pair<std::string, std::string>>;

// One scripted answer. Factories make the common faults; the With* setters combine
// them ("HttpAction_s::Status(500).WithDelay(50ms)").
struct HttpAction_s {
  enum class Length_e {
    Correct,          // Content-Length is the body's size
    Lower,            // claims `lengthDelta` bytes fewer, sends the whole body, closes
    Missing,          // no Content-Length: the body ends when the connection closes
    LargerThenClose,  // claims `lengthDelta` bytes more, sends the body, closes
    Chunked,          // no Content-Length: "Transfer-Encoding: chunked", one chunk per write
  };
  enum class Cut_e { None, Close, Reset };  // Reset: RST (SO_LINGER 0) instead of FIN

  int status = 0;                   // 0: Serve()'s own status
  std::optional<std::string> body;  // unset: the path's content
  Headers_t headers;                // added to (or replacing) the generated ones
  Length_e length = Length_e::Correct;
  uint64_t lengthDelta = 1;
  std::chrono::milliseconds hold{0};   // before the status line, until ReleaseHeld
  std::chrono::milliseconds delay{0};  // before the status line, after the hold
  std::chrono::milliseconds stall{0};  // after the headers, before the body
  uint32_t dripBytesPerSecond = 0;     // 0: the body at once
  Cut_e cut = Cut_e::None;
  int64_t cutAfter = -1;  // body bytes sent before the cut; -1: before any response byte
  uint64_t repeatTo = 0;  // > 0: the body sent over and over, this many bytes in all

  static HttpAction_s Serve() { return {}; }
  static HttpAction_s Status(int status, std::optional<std::string> body = std::string());
  // `status` (3xx) with a Location header.
  static HttpAction_s Redirect(int status, const std::string& location);
  static HttpAction_s Length(Length_e length, uint64_t delta = 1);
  // Waits for ReleaseHeld (at most `bound`), then serves.
  static HttpAction_s Hold(std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
  static HttpAction_s Delay(std::chrono::milliseconds delay) { return Serve().WithDelay(delay); }
  static HttpAction_s Stall(std::chrono::milliseconds stall) { return Serve().WithStall(stall); }
  static HttpAction_s Drip(uint32_t bytesPerSecond) { return Serve().WithDrip(bytesPerSecond); }
  // A body with no Content-Length that does not end before `total` bytes: the content
  // (or `chunk`, when given) over and over; the client's cap or deadline ends it first.
  static HttpAction_s Endless(uint64_t total, std::optional<std::string> chunk = std::nullopt);
  // Headers with the full length, `bodyBytes` of the body, then FIN.
  static HttpAction_s CloseMidBody(uint64_t bodyBytes);
  // RST after `bodyBytes` of the body, or before any response byte when -1. The client
  // may lose bytes that had not reached it before the reset.
  static HttpAction_s Reset(int64_t bodyBytes = -1);
  // Reads the request and closes (FIN) without writing a byte.
  static HttpAction_s CloseWithoutResponse();
  // 200 with an HTML page that refreshes to `url`, in place of the file.
  static HttpAction_s MetaRefresh(const std::string& url);

  HttpAction_s WithDelay(std::chrono::milliseconds d) const;
  HttpAction_s WithStall(std::chrono::milliseconds s) const;
  HttpAction_s WithDrip(uint32_t bytesPerSecond) const;
  HttpAction_s WithHeader(const std::string& name, const std::string& value) const;
  HttpAction_s WithBody(const std::string& bytes) const;
};

// One request as the server saw it. Byte counts grow while the answer is sent.
struct HttpRequest_s {
  std::string instance;  // the server's name
  std::string method;
  std::string target;  // as sent
  std::string path;    // origin form of the target
  Headers_t headers;
  std::string body;
  std::chrono::steady_clock::time_point arrival;  // when the headers were read
  uint64_t connection = 0;                        // 1, 2, ... per server, in accept order
  int status = 0;                                 // status line sent, 0 when none
  uint64_t bytesSent = 0;                         // status line, headers and body
  uint64_t bodyBytesSent = 0;
  int inFlightAtArrival = 0;  // this one included
  bool finished = false;      // the answer ended (sent, cut or failed)

  // Value of the first header named `name` (any case); empty when absent.
  std::string Header(const std::string& name) const;
};

// Requests of one or more servers in arrival order, and the count of requests being
// answered (in flight) with its peak. Thread-safe; waits are bounded by their time-out.
class HttpRequestLog_c {
 public:
  std::vector<HttpRequest_s> Requests() const;
  size_t Count() const;
  // Requests whose path is `path`.
  size_t CountFor(const std::string& path) const;
  int InFlight() const;
  int PeakInFlight() const;
  // Connections open at once: from their accept until their session ends or, at a
  // later accept, until a look at the socket finds the client's close (which the
  // session may not have read yet), so that a client closing one connection before it
  // opens the next is never counted with both.
  int OpenConnections() const;
  int PeakConnections() const;
  // Drops the entries; the peaks restart from the current counts.
  void Clear();
  // Evaluates `condition` (without the log's lock held) whenever the log changes, and
  // at least every 20 ms, until it holds (true) or `timeout` passes (false).
  bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until no request is in flight and at least `count` arrived.
  bool WaitForIdle(size_t count, std::chrono::milliseconds timeout) const;

  // Server side: entries are addressed by the index Arrive returns.
  size_t Arrive(HttpRequest_s request);
  void SetBody(size_t index, std::string body);
  void Sent(size_t index, int status, uint64_t bytes, uint64_t bodyBytes);
  void Finish(size_t index);
  void ConnectionOpened();
  void ConnectionClosed();

 private:
  mutable std::mutex m_Lock;
  mutable std::condition_variable m_Changed;
  std::vector<HttpRequest_s> m_Requests;
  size_t m_nBase = 0;  // index of m_Requests[0] (Clear drops entries)
  int m_nInFlight = 0;
  int m_nPeak = 0;
  int m_nConnections = 0;
  int m_nPeakConnections = 0;
  uint64_t m_nGeneration = 0;  // counts changes, for WaitUntil
};

class HttpTestServer_c {
 public:
  // Starts listening at once. A null `log` makes the server its own log.
  explicit HttpTestServer_c(std::string name = "primary", std::shared_ptr<HttpRequestLog_c> log = nullptr);
  ~HttpTestServer_c();
  HttpTestServer_c(const HttpTestServer_c&) = delete;
  HttpTestServer_c& operator=(const HttpTestServer_c&) = delete;

  uint16_t Port() const { return m_nPort; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path = "/") const;
  const std::string& Name() const { return m_Name; }
  HttpRequestLog_c& Log() { return *m_pLog; }
  const std::shared_ptr<HttpRequestLog_c>& SharedLog() const { return m_pLog; }

  void SetContent(const std::string& path, std::string bytes);
  void RemoveContent(const std::string& path);
  // Serves the files below `root` for paths without content of their own.
  void ServeFolder(const std::string& root);

  // Queues actions for `path` ("*": any path without a queue of its own), answered in
  // order; "fail twice, then succeed" is Script(p, HttpAction_s::Status(500), 2).
  void Script(const std::string& path, std::vector<HttpAction_s> actions);
  void Script(const std::string& path, const HttpAction_s& action, size_t times = 1);
  // Answers `path` with `action` whenever its queue is empty.
  void ScriptAlways(const std::string& path, const HttpAction_s& action);
  void ClearScripts();
  // A request whose header `name` is not exactly `value` gets `refusal` in place of
  // its path's action (the scripts stay as they are): a proxy asking for credentials.
  void RequireHeader(const std::string& name, const std::string& value, const HttpAction_s& refusal);
  // Ends the waits of the answers held at this moment; later holds wait for the next call.
  void ReleaseHeld();

  // Closes the listener and every connection, ends pending waits and joins the thread.
  // Idempotent; the destructor calls it.
  void Stop();

 private:
  struct Impl_s;
  friend struct Impl_s;
  // Next action for `path`, taken from the scripts; the refusal when the required
  // header's value is not `header`.
  HttpAction_s TakeAction(const std::string& path, const std::string& header);
  // Content for `path`, or none.
  std::shared_ptr<const std::string> FindContent(const std::string& path);

  std::string m_Name;
  std::shared_ptr<HttpRequestLog_c> m_pLog;
  uint16_t m_nPort = 0;

  std::mutex m_Lock;  // guards the content, the folder and the scripts
  std::map<std::string, std::shared_ptr<const std::string>> m_Content;
  std::string m_Folder;
  std::map<std::string, std::deque<HttpAction_s>> m_Queues;
  std::map<std::string, HttpAction_s> m_Always;
  std::string m_RequiredHeader;  // empty: none
  std::string m_RequiredValue;
  HttpAction_s m_Refusal;

  std::unique_ptr<Impl_s> m_pImpl;
  std::thread m_Thread;
  bool m_bStopped = false;
};

// Polls `condition` every `interval` until it holds (true) or `timeout` passes (false).
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval = std::chrono::milliseconds(2));

}  // namespace testsupport
