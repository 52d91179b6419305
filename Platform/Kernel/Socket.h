#pragma once
// A TCP client over IPv4 for short request and reply exchanges. Sockets are
// non-blocking and close-on-exec; every wait has a time-out, and sending never
// raises SIGPIPE. Addresses and ports are in host byte order.

#include <cstddef>
#include <cstdint>

namespace vkKernel_n {

constexpr int k_InvalidSocket = -1;
// 127.0.0.1
constexpr uint32_t k_LoopbackIPv4 = 0x7F000001u;

// Why a host name look-up failed.
enum HostLookupResult_e : int {
  e_HostLookupOk = 0,
  e_HostNotFound = 1,           // no such host (an empty name too)
  e_HostTryAgain = 2,           // temporary failure of the name server
  e_HostNoRecovery = 3,         // the name server failed for good
  e_HostNoData = 4,             // the host has no IPv4 address
  e_HostLookupInterrupted = 5,  // a signal interrupted the look-up
  e_HostLookupFailed = 6,       // any other reason
};

// The first IPv4 address of `host` (a name or a dotted address). e_HostLookupOk
// with it in `o_pAddress`, else the reason.
int LookupHostIPv4(const char* host, uint32_t* o_pAddress);

// A new socket. 0 with it in `o_pSocket`, or the error code.
int TcpOpen(int* o_pSocket);

// Sends small writes at once (TCP_NODELAY). 0, or the error code.
int TcpSetNoDelay(int socket);

// Connects to address:port, waiting at most `timeoutMs`. 0, or the error code
// (ETIMEDOUT when the time ran out, ECONNREFUSED, ...).
int TcpConnect(int socket, uint32_t address, uint16_t port, int32_t timeoutMs);

// The same for IPv6: the 16 bytes of an IPv6 literal ("::1"; false when the
// text is none), a socket of that family and its connect.
bool ParseIPv6Literal(const char* text, uint8_t o_Address[16]);
int TcpOpenIPv6(int* o_pSocket);
int TcpConnectIPv6(int socket, const uint8_t address[16], uint16_t port, int32_t timeoutMs);

// Sends every byte; each wait for room in the send buffer lasts at most
// `timeoutMs`. 0, or the error code (ETIMEDOUT, EPIPE when the peer is gone, ...).
int TcpSendAll(int socket, const void* data, size_t size, int32_t timeoutMs);

// Receives up to `capacity` bytes, waiting at most `timeoutMs` for them. 0 with
// the count in `o_pReceived` (0: the peer closed its side), ETIMEDOUT when
// nothing came in time, else the error code.
int TcpReceive(int socket, void* buffer, size_t capacity, int32_t timeoutMs, size_t* o_pReceived);

// Closes the socket; k_InvalidSocket is ignored.
void TcpClose(int socket);

}  // namespace vkKernel_n
