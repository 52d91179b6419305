#pragma once
// A one-thread HTTP sink on 127.0.0.1 for bug-report tests: it accepts
// connections, reads each request (headers and Content-Length body) and answers
// as told: a status line, garbage, or nothing while it keeps the connection open.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crashtest {

enum class Reply_e { Status200, Status302, Status500, Garbage, Never };

class LoopbackServer_c {
 public:
  // On ::1 with `ipv6` (Port() 0 when the host has no IPv6 loopback).
  explicit LoopbackServer_c(Reply_e reply, bool ipv6 = false) : m_eReply(reply) {
    m_nListen = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    sockaddr* address = ipv6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a);
    socklen_t len = ipv6 ? sizeof a6 : sizeof a;
    if (bind(m_nListen, address, len) == 0 && getsockname(m_nListen, address, &len) == 0)
      m_nPort = ntohs(ipv6 ? a6.sin6_port : a.sin_port);
    listen(m_nListen, 8);
    m_Thread = std::thread([this] { Run(); });
    // A death test forks next: the thread must be past its start, whose allocations
    // take the allocator's locks, or the child may inherit one taken and hang.
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Cond.wait(lock, [this] { return m_bRunning; });
  }
  ~LoopbackServer_c() {
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_bStop = true;
    }
    m_Thread.join();
    close(m_nListen);
  }
  uint16_t Port() const { return m_nPort; }
  // Requests received so far (each: headers and body).
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Requests;
  }
  // Waits up to `ms` for `count` requests.
  bool WaitForRequests(size_t count, int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_Requests.size() >= count; });
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_bStop;
  }
  void Run() {
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_bRunning = true;
    }
    m_Cond.notify_all();
    while (!Stopping()) {
      pollfd p{m_nListen, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request = ReadRequest(c);
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Requests.push_back(request);
      }
      m_Cond.notify_all();
      const char* answer = nullptr;
      switch (m_eReply) {
        case Reply_e::Status200:
          answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          break;
        case Reply_e::Status302:
          answer = "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n";
          break;
        case Reply_e::Status500:
          answer = "HTTP/1.1 500 Internal Server Error\r\n\r\n";
          break;
        case Reply_e::Garbage:
          answer = "garbage-without-blank";
          break;
        case Reply_e::Never:
          break;
      }
      if (answer != nullptr) {
        send(c, answer, strlen(answer), MSG_NOSIGNAL);
      } else {
        while (!Stopping()) usleep(10000);
      }
      close(c);
    }
  }
  static std::string ReadRequest(int c) {
    std::string data;
    char buffer[65536];
    size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
      size_t end = data.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t at = data.find("Content-Length: ");
        size_t length = at != std::string::npos && at < end ? strtoul(data.c_str() + at + 16, nullptr, 10) : 0;
        need = end + 4 + length;
      }
    }
    return data;
  }

  Reply_e m_eReply;
  int m_nListen = -1;
  uint16_t m_nPort = 0;
  std::thread m_Thread;
  std::mutex m_Lock;
  std::condition_variable m_Cond;
  bool m_bStop = false;
  bool m_bRunning = false;
  std::vector<std::string> m_Requests;
};

}  // namespace crashtest
