#pragma once
// Asynchronous TCP connections on the network reactor.
//
// A BoostConnection's user connects its socket (the layer neither listens nor
// connects) and then calls OnConnected; from then on reads complete on the
// reactor thread and hand the bytes to the owner. Send may be called from any
// thread: messages go on a lock-free queue, a per-connection spin lock
// serialises the flushes, and only one gathered write is outstanding at a time,
// so messages leave in the order they were queued. Every operation on the
// socket itself runs on the reactor thread.
//
// Every pending completion handler holds a counted reference to its connection:
// a connection is destroyed only once no handler can run on it. Connections are
// made with Ptr_c<...>::Adopt and released before net::Shutdown.

#include <tbb/concurrent_queue.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "CoreIO/BinaryStream/BinaryStream.h"
#include "CoreNet/ReceiveBuffer.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"

namespace net {

class ConnectionBase;

// Implemented by a connection's user. Calls come from the reactor thread, except
// OnBytesQueued (the sending thread) and those made by calls of the user's own.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual void OnStateChanged(const Ptr_c<ConnectionBase>& connection) = 0;
  virtual void OnIdChanged(const Ptr_c<ConnectionBase>& connection, int32_t newId, int32_t oldId) = 0;
  virtual void OnDisconnected(const Ptr_c<ConnectionBase>& connection) = 0;
  virtual void OnMessage(const Ptr_c<ConnectionBase>& connection, BinaryStream& message) = 0;
  // The connection asks its owner to end it; the owner decides.
  virtual void OnDisconnectRequested(int32_t id) = 0;
  virtual void OnBytesReceived(uint32_t n) = 0;
  virtual void OnBytesSent(uint32_t n) = 0;
  virtual void OnBytesQueued(uint32_t n) = 0;
};

class ConnectionBase : public PtrTarget_c {
 public:
  // Queues one message for sending; 1.
  virtual int32_t Send(BinaryStream& message) = 0;
  virtual void RequestDisconnect() = 0;
  virtual void SetState(uint8_t state) = 0;
  virtual uint8_t GetState() const = 0;
  virtual int32_t GetId() const = 0;
  virtual void SetId(int32_t id) = 0;
};

class BoostConnection : public ConnectionBase {
 public:
  using Socket_t = boost::asio::ip::tcp::socket;
  static constexpr uint32_t k_nReadBufferSize = 16384;

  struct WriteQueueEntry {
    std::unique_ptr<BinaryStream> m_pStream;
    uint32_t m_nWord = 0;
  };

  // The socket is made on the reactor's service; state 0, not connected.
  BoostConnection(int32_t id, ConnectionOwner* owner);
  ~BoostConnection() override;

  int32_t Send(BinaryStream& message) override;
  // Tells the owner (OnDisconnectRequested with the id).
  void RequestDisconnect() override;
  void SetState(uint8_t state) override;
  uint8_t GetState() const override { return m_nState.load(std::memory_order_acquire); }
  int32_t GetId() const override { return m_nId.load(std::memory_order_acquire); }
  void SetId(int32_t id) override;

  // Called by the user once the socket is connected: no-delay and address reuse
  // (a failure throws the socket library's error), then the first read.
  virtual void OnConnected();
  // Starts a gathered write of every queued message unless one is outstanding;
  // with an empty queue on a closing connection, disconnects.
  virtual void FlushWriteQueue();
  // Bytes a derived connection adds in front of each message.
  virtual uint32_t GetHeaderSize() const { return 0; }
  // Received bytes: hands all pending bytes to the owner as one message. A derived
  // connection that frames messages takes only whole ones and returns false on a
  // protocol error.
  virtual bool OnHandleRead(const uint8_t* data, uint32_t n);

  // Unless closing: tells the owner, copies the message onto the queue; then
  // flushes when asked.
  void QueueWrite(BinaryStream& message, bool flush);
  // Once: clears connected, closes the socket and tells the owner (on the reactor thread).
  void Disconnect();
  // Drops new messages from now on and disconnects once the queue has drained.
  void CloseWhenIdle();

  Socket_t& GetSocket() { return m_Socket; }
  bool IsConnected() const { return m_bConnected.load(std::memory_order_acquire); }
  bool IsClosing() const { return m_bClosing.load(std::memory_order_acquire); }

 protected:
  ReceiveBuffer m_ReceiveBuffer;
  ConnectionOwner* m_pOwner;

 private:
  Ptr_c<BoostConnection> Self() { return Ptr_c<BoostConnection>(this); }
  void LockWrite();
  void UnlockWrite() { m_nWriteLock.store(0, std::memory_order_release); }
  void StartRead();
  void HandleRead(const boost::system::error_code& error, size_t n);
  void AsyncWrite(std::vector<boost::asio::const_buffer> buffers);
  void HandleWrite(const boost::system::error_code& error, size_t n);

  Socket_t m_Socket;
  std::atomic<bool> m_bConnected{false};
  std::atomic<int32_t> m_nId;
  std::atomic<uint8_t> m_nState{0};
  std::atomic<uint8_t> m_nPendingReads{0};
  std::atomic<uint8_t> m_AsyncWriteOperations{0};
  std::atomic<bool> m_bClosing{false};
  std::atomic<int32_t> m_nWriteLock{0};
  tbb::concurrent_queue<WriteQueueEntry> m_WriteQueue;
  std::vector<std::unique_ptr<BinaryStream>> m_InFlight;  // under the write lock
  uint8_t m_aReadBuffer[k_nReadBufferSize];
};

}  // namespace net
