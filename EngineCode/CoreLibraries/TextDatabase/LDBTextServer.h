#pragma once
// The text server's client over TCP. Every number on the wire is big-endian.
//   "tdbreq02" u32 category, u32 id, 2 language bytes, 2 zero bytes, u32 n, dataset
//     reply: u32 N, then N bytes: the text, its zero byte, u32 flags in the last 4
//   "tdbcat01" u32 category, 2 language bytes, u32 n, dataset
//     reply: u32 count, u32 size, a compressed buffer of `size` bytes holding count
//     records (u32 id, u32 L, L text bytes, a zero byte, u32 flags)
// Every length is bounded before it is used and every wait has a deadline; a reply
// that breaks a bound or holds bad data fails the request and stores nothing. The
// connection is closed only when its stream is out of step: a send or a receive
// that failed or came short, or a length past its bound (the rest of the reply is
// then still on the way). A reply read whole leaves the connection open.

#include <cstdint>
#include <memory>

#include "TextDatabase/LDBServices.h"

class IOBuffer;

class LDBSocketTextServer_c : public LDBTextServer_c {
 public:
  static constexpr int32_t k_nDefaultWaitTimeoutMs = 30000;

  LDBSocketTextServer_c() = default;
  ~LDBSocketTextServer_c() override;
  LDBSocketTextServer_c(const LDBSocketTextServer_c&) = delete;
  LDBSocketTextServer_c& operator=(const LDBSocketTextServer_c&) = delete;

  ConnectResult_e Connect(const String& host, uint16_t port) override;
  void Close() override;
  bool RequestString(LDB_c& db, uint32_t category, uint32_t id) override;
  bool RequestCategory(LDB_c& db, uint32_t category) override;

  // Test knob: the deadline of each connect, send and receive wait.
  static void SetWaitTimeoutMs(int32_t ms);

 private:
  int m_Socket = -1;
};

// The reply parsers. A string reply's `size` bytes (block of size + 1, the last 0):
// false, nothing stored, unless it holds a terminated text and its flags. A
// category reply's data at the buffer's position: null when its `count` records
// were stored, else the failure message (nothing stored).
bool StoreStringReply(LDB_c& db, uint32_t category, uint32_t id, std::unique_ptr<char[]> block, uint32_t size);
const char* StoreCategoryReply(LDB_c& db, uint32_t category, uint32_t count, IOBuffer& buffer);

// Sends the buffer's bytes from its position until n are sent; receives n bytes at
// its position (its size grows to position + n). False on any failure or time-out.
bool SendAll(int socket, uint32_t n, IOBuffer& buffer);
bool RecvAll(int socket, uint32_t n, IOBuffer& buffer);
