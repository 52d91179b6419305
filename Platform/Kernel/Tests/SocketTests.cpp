/*
 * Runs the TCP calls against a listener on the loopback interface, and the disk space query
 * against the working directory. The kernel completes connections into the listener's backlog, so
 * a single test thread can connect first and accept afterwards. Failures are expected as errno
 * values, and some tests also check that a failed call leaves its output as it was.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "Platform/Kernel/DiskSpace.h"
#include "Platform/Kernel/Socket.h"

using namespace vkKernel_n;

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port; the backlog takes
// connections without anyone accepting them.
struct Listener_s {
  int m_nFd = -1;
  uint16_t m_nPort = 0;
  Listener_s() {
    m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The port was left 0, so bind picks a free one and getsockname reads it back. Any failure
    // leaves m_nPort at 0, which the tests check before they connect.
    if (m_nFd < 0 || bind(m_nFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_nFd, 4) != 0 ||
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    m_nPort = ntohs(a.sin_port);
  }
  ~Listener_s() {
    if (m_nFd >= 0) close(m_nFd);
  }
  int Accept() const { return accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC); }
};

}  // namespace

TEST(Socket, ExchangesBytesWithALoopbackPeer) {
  Listener_s listener;
  ASSERT_NE(listener.m_nPort, 0);
  int s = k_InvalidSocket;
  ASSERT_EQ(TcpOpen(&s), 0);
  ASSERT_EQ(TcpConnect(s, k_LoopbackIPv4, listener.m_nPort, 1000), 0);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  // More than the socket buffers hold at once, so sending waits for room.
  std::string request(4 << 20, 'r');
  std::string seen;
  // The reads need their own thread: TcpSendAll can only finish the 4 MiB while someone drains the
  // other end. The main thread looks at `seen` only after the join.
  std::thread reader([&] {
    char buffer[65536];
    while (seen.size() < request.size()) {
      const ssize_t n = read(peer, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
    const char reply[] = "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(write(peer, reply, sizeof reply - 1), static_cast<ssize_t>(sizeof reply - 1));
    close(peer);
  });
  EXPECT_EQ(TcpSendAll(s, request.data(), request.size(), 5000), 0);
  std::string reply;
  for (;;) {
    // Smaller than the 17-byte reply, so it takes at least three receives (7 + 7 + 3). A count of
    // 0 with code 0 then marks the end.
    char chunk[7];
    size_t n = 0;
    ASSERT_EQ(TcpReceive(s, chunk, sizeof chunk, 5000, &n), 0);
    if (n == 0) break;  // the peer closed
    reply.append(chunk, n);
  }
  reader.join();
  EXPECT_EQ(seen.size(), request.size());
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\n");
  // Sending to a peer that is gone fails without SIGPIPE ending the process.
  int sent = 0;
  // The first send may still succeed, since it only hands the byte to the kernel; the peer's reset
  // arrives later and fails a following one.
  for (int i = 0; i < 100 && sent == 0; ++i) {
    sent = TcpSendAll(s, "x", 1, 1000);
    if (sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(sent == EPIPE || sent == ECONNRESET) << sent;
  TcpClose(s);
}

TEST(Socket, ReceiveTimesOutWhenThePeerIsSilent) {
  Listener_s listener;
  ASSERT_NE(listener.m_nPort, 0);
  int s = k_InvalidSocket;
  ASSERT_EQ(TcpOpen(&s), 0);
  ASSERT_EQ(TcpConnect(s, k_LoopbackIPv4, listener.m_nPort, 1000), 0);
  char chunk[16];
  // A marker: a timeout must not change the count, least of all to 0, which would read as a closed
  // connection.
  size_t n = 99;
  EXPECT_EQ(TcpReceive(s, chunk, sizeof chunk, 30, &n), ETIMEDOUT);
  EXPECT_EQ(n, 99u);
  TcpClose(s);
}

TEST(Socket, ConnectAndLookupFailuresAreCodes) {
  uint16_t closedPort = 0;
  {
    Listener_s gone;  // a port that was just free, closed again
    closedPort = gone.m_nPort;
  }
  ASSERT_NE(closedPort, 0);
  int s = k_InvalidSocket;
  ASSERT_EQ(TcpOpen(&s), 0);
  EXPECT_EQ(TcpConnect(s, k_LoopbackIPv4, closedPort, 1000), ECONNREFUSED);
  TcpClose(s);
  TcpClose(k_InvalidSocket);

  uint32_t address = 0;
  EXPECT_EQ(LookupHostIPv4("127.0.0.1", &address), e_HostLookupOk);
  // The lookup result has the same byte order as the address TcpConnect takes, as both are
  // compared with or given k_LoopbackIPv4.
  EXPECT_EQ(address, k_LoopbackIPv4);
  EXPECT_EQ(LookupHostIPv4("", &address), e_HostNotFound);
  EXPECT_EQ(LookupHostIPv4(nullptr, &address), e_HostNotFound);
}

TEST(DiskSpace, FiguresOfTheWorkingVolume) {
  DiskSpace_s space{1, 2, 3};
  ASSERT_EQ(QueryDiskSpace(".", &space), 0);
  EXPECT_GT(space.m_nTotal, 0u);
  // File systems may keep blocks back for root, so a user's share can be smaller than the free
  // total.
  EXPECT_LE(space.m_nUserFree, space.m_nFree);
  EXPECT_LE(space.m_nFree, space.m_nTotal);
  DiskSpace_s untouched{1, 2, 3};
  EXPECT_EQ(QueryDiskSpace("/nonexistent-vk-folder/x", &untouched), ENOENT);
  EXPECT_EQ(untouched.m_nTotal, 3u);
}
