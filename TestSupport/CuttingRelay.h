#pragma once
// A relay on 127.0.0.1 in front of a test server, as a line or a proxy that drops
// replies: a request whose path starts with a chosen prefix is answered, the first
// times, by the start of a 200 cut inside its headers, then the connection closes;
// every other request goes on, one per connection, to the port its absolute-form
// target names (as to a proxy), else to the upstream port, and its answer comes back
// as it is. Only 127.0.0.1 is ever reached.
//
// Every wait is bounded (a few seconds per socket step); the destructor stops the
// relay and joins its threads.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CuttingRelay_c {
 public:
  // What a cut reply sends before it closes.
  static constexpr const char* k_pzCutReply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Le";

  explicit CuttingRelay_c(uint16_t upstreamPort);
  ~CuttingRelay_c();
  CuttingRelay_c(const CuttingRelay_c&) = delete;
  CuttingRelay_c& operator=(const CuttingRelay_c&) = delete;

  bool IsListening() const { return m_nListen >= 0; }
  uint16_t Port() const { return m_nPort; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;
  // The next `times` requests whose path starts with `prefix` are cut.
  void CutFirst(const std::string& prefix, int times = 1);
  // Requests cut so far whose path starts with `prefix`.
  int CutCount(const std::string& prefix) const;
  // Paths of every request seen, in arrival order.
  std::vector<std::string> Paths() const;

 private:
  void AcceptLoop();
  void Serve(int client);
  // The cut rule for `path`: true (and counted) when it is to be cut.
  bool TakeCut(const std::string& path);

  uint16_t m_nUpstream;
  int m_nListen = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_Acceptor;
  mutable std::mutex m_Lock;
  std::vector<std::thread> m_aSessions;
  std::map<std::string, int> m_CutsLeft;
  std::map<std::string, int> m_CutsDone;
  std::vector<std::string> m_Paths;
};

}  // namespace testsupport
