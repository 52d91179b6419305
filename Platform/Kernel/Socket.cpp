/*
 * Runs TCP exchanges on non-blocking sockets and turns host names into IPv4 addresses. A caller
 * opens a socket, connects it, sends and receives, and closes it itself, also after a failed call.
 * Waits on a socket go through WaitFor, which polls against a deadline on the monotonic clock, so
 * changes of the wall clock do not matter. The IPv4 and IPv6 functions differ in the address they
 * build and share OpenNonBlocking and ConnectTo. The name look-up does not use these deadlines and
 * takes as long as the resolver does.
 */
#include "Platform/Kernel/Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace vkKernel_n {
namespace {

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for `events` until the deadline. 0, ETIMEDOUT, or the error code of poll.
int WaitFor(int fd, short events, int64_t deadlineMs) {
  // The time left is worked out anew each round, so signals do not stretch the wait: interrupted
  // 200 ms into a 500 ms wait, the next poll gets 300 ms. A deadline already reached gives
  // ETIMEDOUT without a poll.
  for (;;) {
    const int64_t left = deadlineMs - NowMs();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    // An error or hang-up on the socket also counts as ready; the caller's next socket call then
    // reports it.
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return errno;
  }
}

// A negative time-out counts as 0, which is a deadline already reached.
int64_t Deadline(int32_t timeoutMs) { return NowMs() + (timeoutMs > 0 ? timeoutMs : 0); }

int OpenNonBlocking(int family, int* o_pSocket) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  *o_pSocket = fd;
  return 0;
}

int ConnectTo(int socket, const sockaddr* to, socklen_t size, int32_t timeoutMs) {
  if (connect(socket, to, size) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  const int waited = WaitFor(socket, POLLOUT, Deadline(timeoutMs));
  if (waited != 0) return waited;
  int soError = 0;
  socklen_t length = sizeof soError;
  // The socket becomes writable when the connect has finished either way; SO_ERROR holds the
  // outcome, 0 for a connection or a code such as ECONNREFUSED.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) return errno;
  return soError;
}

}  // namespace

int LookupHostIPv4(const char* host, uint32_t* o_pAddress) {
  if (host == nullptr || *host == '\0') return e_HostNotFound;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(host, nullptr, &hints, &found);
  if (error == 0 && found != nullptr) {
    sockaddr_in address;
    memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    *o_pAddress = ntohl(address.sin_addr.s_addr);
    return e_HostLookupOk;
  }
  if (found != nullptr) freeaddrinfo(found);
  switch (error) {
    case EAI_NONAME:
      return e_HostNotFound;
    case EAI_AGAIN:
      return e_HostTryAgain;
    case EAI_FAIL:
      return e_HostNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return e_HostNoData;
#endif
    case EAI_SYSTEM:
      return errno == EINTR ? e_HostLookupInterrupted : e_HostLookupFailed;
    default:
      return e_HostLookupFailed;
  }
}

int TcpOpen(int* o_pSocket) { return OpenNonBlocking(AF_INET, o_pSocket); }

int TcpOpenIPv6(int* o_pSocket) { return OpenNonBlocking(AF_INET6, o_pSocket); }

bool ParseIPv6Literal(const char* text, uint8_t o_Address[16]) {
  in6_addr address;
  // Parsed into a local first, so the caller's bytes stay untouched when the text is no IPv6
  // address.
  if (text == nullptr || inet_pton(AF_INET6, text, &address) != 1) return false;
  memcpy(o_Address, &address, sizeof address);
  return true;
}

int TcpConnectIPv6(int socket, const uint8_t address[16], uint16_t port, int32_t timeoutMs) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  // The address bytes are already in network order; only the port needs converting.
  memcpy(&to.sin6_addr, address, sizeof to.sin6_addr);
  to.sin6_port = htons(port);
  return ConnectTo(socket, reinterpret_cast<sockaddr*>(&to), sizeof to, timeoutMs);
}

int TcpSetNoDelay(int socket) {
  const int on = 1;
  return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : errno;
}

int TcpConnect(int socket, uint32_t address, uint16_t port, int32_t timeoutMs) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  return ConnectTo(socket, reinterpret_cast<sockaddr*>(&to), sizeof to, timeoutMs);
}

int TcpSendAll(int socket, const void* data, size_t size, int32_t timeoutMs) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // The deadline starts afresh each round, so a slow but moving transfer may take longer than
    // `timeoutMs` in total. If 4 of 10 bytes are taken, the next round waits again and offers the
    // other 6.
    const int waited = WaitFor(socket, POLLOUT, Deadline(timeoutMs));
    if (waited != 0) return waited;
    const ssize_t n = send(socket, p, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int TcpReceive(int socket, void* buffer, size_t capacity, int32_t timeoutMs, size_t* o_pReceived) {
  // One deadline covers all retries here, unlike in TcpSendAll.
  const int64_t deadline = Deadline(timeoutMs);
  for (;;) {
    const int waited = WaitFor(socket, POLLIN, deadline);
    if (waited != 0) return waited;
    const ssize_t n = recv(socket, buffer, capacity, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return errno;
    *o_pReceived = static_cast<size_t>(n);
    return 0;
  }
}

void TcpClose(int socket) {
  if (socket >= 0) close(socket);
}

}  // namespace vkKernel_n
