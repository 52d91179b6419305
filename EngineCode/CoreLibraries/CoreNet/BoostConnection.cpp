/*
 * Carries one TCP connection's traffic between its owner and the socket as two self-renewing
 * chains of asynchronous operations. OnConnected starts the read chain, in which StartRead and
 * HandleRead alternate and pass bytes through OnHandleRead to the owner. QueueWrite feeds the
 * write chain: FlushWriteQueue gathers the queue, AsyncWrite sends it, and HandleWrite flushes
 * again for whatever arrived meanwhile. Both chains end in Disconnect on a socket error, and its
 * exchange on m_bConnected keeps the owner from being told twice.
 */
#include "CoreNet/BoostConnection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreNet/NetStatistics.h"
#include "CoreNet/NetworkReactor.h"
#include "CoreTech/CoreTask/ThreadUtils.h"

namespace net {
namespace {
constexpr const char* k_Channel = "Net";

// Text goes through "%s", so a percent sign in it is not taken as a format.
void Log(int32_t level, const std::string& text) {
  if (dbShouldPrint(level, k_Channel)) dbPrint(level, k_Channel, "%s", text.c_str());
}
}  // namespace

BoostConnection::BoostConnection(int32_t id, ConnectionOwner* owner)
    : m_pOwner(owner), m_Socket(GetNetworkReactor().GetService()), m_nId(id) {}

// The error_code overload keeps a failed close from throwing out of the destructor.
BoostConnection::~BoostConnection() {
  boost::system::error_code ignored;
  m_Socket.close(ignored);
}

// The 1 says nothing about delivery: it is also returned when QueueWrite drops the message on a
// closing connection.
int32_t BoostConnection::Send(BinaryStream& message) {
  QueueWrite(message, true);
  return 1;
}

void BoostConnection::RequestDisconnect() { m_pOwner->OnDisconnectRequested(GetId()); }

void BoostConnection::SetState(uint8_t state) {
  if (m_nState.exchange(state, std::memory_order_acq_rel) != state) m_pOwner->OnStateChanged(Self());
}

// Unlike SetState, this tells the owner even when the new id equals the old one.
void BoostConnection::SetId(int32_t id) {
  const int32_t previous = m_nId.exchange(id, std::memory_order_acq_rel);
  m_pOwner->OnIdChanged(Self(), id, previous);
}

void BoostConnection::OnConnected() {
  m_Socket.set_option(boost::asio::ip::tcp::no_delay(true));
  m_Socket.set_option(boost::asio::socket_base::reuse_address(true));
  Log(DB_INFO0, "Connection established");
  // Set before the first read is started, because Disconnect does nothing while the flag is false
  // and an early read failure would never reach the owner.
  m_bConnected.store(true, std::memory_order_release);
  // Counts the whole read chain, not single reads: HandleRead lowers it only where it starts no
  // further read.
  m_nPendingReads.fetch_add(1, std::memory_order_acq_rel);
  Ptr_c<BoostConnection> self = Self();
  boost::asio::dispatch(m_Socket.get_executor(), [self] { self->StartRead(); });
}

void BoostConnection::StartRead() {
  Ptr_c<BoostConnection> self = Self();
  // Completes with whatever has arrived, from 1 byte up to the buffer size, so a message may be
  // split across reads. The next read starts only after HandleRead is done with the buffer.
  m_Socket.async_read_some(boost::asio::buffer(m_aReadBuffer, k_nReadBufferSize),
                           [self](const boost::system::error_code& error, size_t n) { self->HandleRead(error, n); });
}

void BoostConnection::HandleRead(const boost::system::error_code& error, size_t n) {
  const uint32_t count = static_cast<uint32_t>(n);
  AddTotalBytesReceived(count);
  // Aborted means the operation was cancelled on this side, as by the close in Disconnect, so it
  // is neither logged nor answered with another Disconnect.
  const bool aborted = error == boost::asio::error::operation_aborted;
  if (!aborted) m_pOwner->OnBytesReceived(count);
  if (n > 0) {
    // A refusal ends the read chain but leaves the socket open; closing it is up to the owner.
    if (!OnHandleRead(m_aReadBuffer, count)) {
      Log(DB_IMPORTANT, "OnHandleRead() told us to disconnect client " + std::to_string(GetId()) + " protocol error.");
      RequestDisconnect();
      m_nPendingReads.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    m_ReceiveBuffer.KeepRemainder();
  }
  if (error) {
    if (!aborted) {
      // The peer closing or resetting ends the connection without an error line.
      if (error != boost::asio::error::eof && error != boost::asio::error::connection_reset)
        Log(DB_ERROR, "HandleRead Error: " + error.message());
      Disconnect();
    }
    m_nPendingReads.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  StartRead();
}

// Without framing, message boundaries follow the reads: 100 bytes sent at once may reach the owner
// as messages of 60 and 40.
bool BoostConnection::OnHandleRead(const uint8_t* data, uint32_t n) {
  m_ReceiveBuffer.Append(data, n);
  BinaryStream message = m_ReceiveBuffer.Extract(m_ReceiveBuffer.GetPendingSize());
  m_pOwner->OnMessage(Self(), message);
  return true;
}

void BoostConnection::QueueWrite(BinaryStream& message, bool flush) {
  if (!IsClosing()) {
    m_pOwner->OnBytesQueued(message.GetSize() + GetHeaderSize());
    m_WriteQueue.push(WriteQueueEntry{std::make_unique<BinaryStream>(message), 0});
  }
  // Flushes even when the message was dropped, which lets a closing connection go on draining.
  if (flush) FlushWriteQueue();
}

void BoostConnection::LockWrite() {
  for (;;) {
    // Reset on each pass, since a failed exchange overwrites it with the value found. The lock is
    // not recursive: a holder calling again would spin forever.
    int32_t expected = 0;
    if (m_nWriteLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
    SleepMilliseconds(1);
  }
}

void BoostConnection::FlushWriteQueue() {
  // Disconnect tells the owner, who may send: never under the write lock.
  bool disconnect = false;
  LockWrite();
  // With a write outstanding nothing is taken from the queue; HandleWrite flushes again once that
  // write succeeds.
  if (m_AsyncWriteOperations.load(std::memory_order_acquire) == 0) {
    // The clamp keeps a negative size from turning into a huge unsigned count. Messages pushed
    // after this point wait for a later flush.
    const size_t queued = static_cast<size_t>(std::max<std::ptrdiff_t>(m_WriteQueue.unsafe_size(), 0));
    if (queued > 0) {
      std::vector<boost::asio::const_buffer> buffers;
      for (size_t i = 0; i < queued; ++i) {
        WriteQueueEntry entry;
        if (!m_WriteQueue.try_pop(entry)) break;
        // One buffer per 256-byte block, straight from the stream.
        std::vector<BinaryStreamData::Segment_t> segments(
            entry.m_pStream->GetSize() / BinaryStreamData::k_BufferDataSize + 2);
        uint32_t count = 0;
        // A 600-byte message gets 600 / 256 + 2 = 4 slots: three for its blocks and one spare in
        // case the bytes straddle another.
        entry.m_pStream->GetSegments(segments.data(), static_cast<uint32_t>(segments.size()), &count);
        for (uint32_t s = 0; s < count; ++s) buffers.emplace_back(segments[s].m_pData, segments[s].m_nLength);
        // The buffers point into the stream's memory, so it must live until the write completes.
        // Moving the pointer leaves the stream itself in place.
        m_InFlight.push_back(std::move(entry.m_pStream));
      }
      if (!buffers.empty())
        AsyncWrite(std::move(buffers));
      else
        m_InFlight.clear();  // only empty messages
    } else if (IsClosing()) {
      disconnect = true;
    }
  }
  UnlockWrite();
  if (disconnect) Disconnect();
}

void BoostConnection::AsyncWrite(std::vector<boost::asio::const_buffer> buffers) {
  Log(DB_INFO0,
      "AsyncWrite called for " + std::to_string(GetId()) + " with " + std::to_string(buffers.size()) + " buffers.");
  vkCheckAt(m_AsyncWriteOperations.load(std::memory_order_acquire) == 0, "m_AsyncWriteOperations == 0",
            "Boost\\BoostConnection", 237);
  // Raised while FlushWriteQueue still holds the write lock, so no other flush can start a second
  // write before the dispatched one begins.
  m_AsyncWriteOperations.fetch_add(1, std::memory_order_acq_rel);
  Ptr_c<BoostConnection> self = Self();
  // On the reactor thread this may run at once, still under the write lock. That cannot deadlock,
  // because async_write never calls its handler from within the initiating call.
  boost::asio::dispatch(m_Socket.get_executor(), [self, buffers = std::move(buffers)]() mutable {
    boost::asio::async_write(self->m_Socket, buffers,
                             [self](const boost::system::error_code& error, size_t n) { self->HandleWrite(error, n); });
  });
}

void BoostConnection::HandleWrite(const boost::system::error_code& error, size_t n) {
  const uint32_t count = static_cast<uint32_t>(n);
  Log(DB_INFO0, "Wrote " + std::to_string(count) + " to connection: " + std::to_string(GetId()));
  AddTotalBytesSent(count);
  m_pOwner->OnBytesSent(count);
  // The count and m_InFlight change under one lock hold. Otherwise a flush could see 0, add new
  // streams, and have them freed here while being written. The lock is released before
  // FlushWriteQueue, which takes it itself.
  LockWrite();
  m_AsyncWriteOperations.fetch_sub(1, std::memory_order_acq_rel);
  m_InFlight.clear();
  UnlockWrite();
  if (error) {
    if (error != boost::asio::error::operation_aborted && IsConnected()) {
      Log(DB_ERROR, "HandleWrite Error: " + error.message());
      Disconnect();
    }
    return;
  }
  FlushWriteQueue();
}

void BoostConnection::Disconnect() {
  bool connected = true;
  if (!m_bConnected.compare_exchange_strong(connected, false, std::memory_order_acq_rel)) return;
  Ptr_c<BoostConnection> self = Self();
  // The captured reference keeps the connection alive until the close has run. Closing cancels
  // outstanding operations, whose handlers then see operation_aborted.
  boost::asio::dispatch(m_Socket.get_executor(), [self] {
    boost::system::error_code ignored;
    self->m_Socket.close(ignored);
    self->m_pOwner->OnDisconnected(self);
  });
}

void BoostConnection::CloseWhenIdle() {
  // Set before the idle check: if a write finishes in between, either its flush sees the closing
  // flag or the check below finds the connection idle. Should both happen, Disconnect lets one
  // through.
  m_bClosing.store(true, std::memory_order_release);
  LockWrite();
  const bool idle = m_AsyncWriteOperations.load(std::memory_order_acquire) == 0 && m_WriteQueue.empty();
  UnlockWrite();
  if (idle && IsConnected()) Disconnect();
}

}  // namespace net
