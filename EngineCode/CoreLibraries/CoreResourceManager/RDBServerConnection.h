#pragma once
// One TCP connection to a remote resource server and the request-reply
// exchanges of its protocol. Every integer on the wire is little-endian; every
// reply begins with a one-byte code. Requests 60, 61 and 67 are framed (code,
// u32 payload length, u32 Adler-32 of the payload, payload); the others are raw
// fixed-size records.
//
// Everything the server sends is outside input: sizes are capped before any
// allocation, a reply never writes past the caller's buffer, and a reply that
// leaves the byte stream out of step (an unknown code, a refused length) closes
// the connection, so the next exchange starts on a fresh one.
//
// Not thread-safe: the owning source serialises every use under its lock. The
// transport hooks are virtual so that the exchanges can be driven from memory.

#include <cstddef>
#include <cstdint>

#include "CoreString/String.h"

class IOBuffer;
struct MD5Digest_t;

enum RDBServerRequest_e : uint8_t {
  RDBREQ_Hello = 1,
  RDBREQ_SelectDataset = 2,
  RDBREQ_DatasetInfo = 24,
  RDBREQ_OpenStream = 41,
  RDBREQ_CloseStream = 42,
  RDBREQ_ReadStream = 43,
  RDBREQ_FetchByMd5 = 60,
  RDBREQ_DatasetName = 61,
  RDBREQ_TypeInstanceMd5 = 67,
};

enum RDBServerReply_e : uint8_t {
  RDBREPLY_Status = 1,
  RDBREPLY_ResourceData = 2,
  RDBREPLY_DatasetInfo = 13,
  RDBREPLY_StreamOpened = 20,
  RDBREPLY_StreamData = 21,
  RDBREPLY_TypeInstanceMd5 = 30,
};

// Status of a stream read whose handle the server no longer knows.
constexpr uint32_t k_nRDBServerStatusHandleExpired = 42;

class RDBServerConnection {
 public:
  static constexpr uint16_t k_nDefaultPort = 2029;
  static constexpr int32_t k_nDefaultWaitMs = 20000;
  static constexpr int32_t k_nDefaultMaxTimeouts = 10;
  static constexpr uint32_t k_nConnectAttempts = 5;
  static constexpr uint32_t k_nHelloSize = 513;
  // The user name field of the hello: at most 255 characters and a NUL.
  static constexpr uint32_t k_nHelloNameField = 256;
  static constexpr uint32_t k_nStatusBlockSize = 12;
  static constexpr uint32_t k_nDatasetBlockSize = 256;
  // The dataset name is read from the first 252 bytes of a dataset block.
  static constexpr uint32_t k_nDatasetNameLimit = 252;
  // Largest resource, and largest map packet (stored or decompressed), accepted.
  static constexpr uint32_t k_nMaxResourceSize = 256u << 20;
  static constexpr uint32_t k_nMaxMapPacketSize = 256u << 20;

  enum StreamResult_e { e_StreamOk, e_StreamNotFound, e_StreamExpired, e_StreamFailed };

  RDBServerConnection() = default;
  // Closes an open socket.
  virtual ~RDBServerConnection();
  RDBServerConnection(const RDBServerConnection&) = delete;
  RDBServerConnection& operator=(const RDBServerConnection&) = delete;

  // Connects and says hello (up to 5 attempts), then asks for the dataset. True
  // at once while connected; false when the server cannot be reached or refuses
  // the hello (the socket is then closed).
  bool Connect();
  // Every byte; false (connection closed) on a socket error. Zero bytes: true.
  bool SendAll(const void* data, size_t n);
  bool SendFramed(uint8_t code, const void* payload, uint32_t n);
  // Exactly n bytes. Each wait for data lasts at most the wait time-out; after
  // max-timeouts waits without data, or when the peer closes, false (closed).
  bool ReceiveExact(void* dest, size_t n);
  void Close();

  // Receives a reply code; false when the receive failed.
  bool ReceiveCode(uint8_t& code);
  // Receives n bytes into `out` (then at position 0), growing it as they arrive;
  // a buffer that cannot grow closes the connection.
  bool ReceiveBuffer(IOBuffer& out, uint32_t n);

  // Request 67: the type:instance to MD5 packet, decompressed, into `map`
  // (replaced only on success); `decompressFailed` tells a packet that would not
  // decompress from the other failures.
  bool RequestTypeInstanceMd5(IOBuffer& map, bool& decompressFailed);
  // Request 60: the bytes whose MD5 is `digest`, as sent or decompressed,
  // whichever matches; false for anything else.
  bool RequestResourceData(uint32_t type, const MD5Digest_t& digest, IOBuffer& out);
  // Request 41.
  StreamResult_e RequestOpenStream(uint32_t type, uint32_t instance, uint32_t& handle, uint32_t& size);
  // Request 43: at most `count` bytes into `out`; the count read in `received`.
  StreamResult_e RequestReadStream(uint32_t handle, uint32_t position, uint32_t count, void* out, uint32_t& received);
  // Request 42.
  void RequestCloseStream(uint32_t handle);
  // Request 2: true when the server answered status 0.
  bool RequestSelectDataset(uint32_t id);
  // Request 61: e_StreamOk with the name, e_StreamNotFound for a status answer,
  // e_StreamFailed otherwise (the connection closed for an unknown code).
  StreamResult_e RequestDatasetName(uint32_t id, String& name);

  bool IsConnected() const { return m_bConnected; }
  const String& GetHostName() const { return m_sHostName; }
  void SetHostName(const String& host) { m_sHostName = host; }
  uint16_t GetPort() const { return m_nPort; }
  void SetPort(uint16_t port) { m_nPort = port; }
  uint32_t GetDatasetId() const { return m_nDatasetId; }
  void SetDatasetId(uint32_t id) { m_nDatasetId = id; }
  const String& GetDatasetPath() const { return m_sDatasetPath; }
  void SetDatasetPath(const String& path) { m_sDatasetPath = path; }
  const String& GetLabel() const { return m_sLabel; }
  void SetLabel(const String& label) { m_sLabel = label; }
  // The wait per receive and how many waits may time out (tests shorten them).
  void SetTimeouts(int32_t waitMs, int32_t maxTimeouts) {
    m_nWaitMs = waitMs;
    m_nMaxTimeouts = maxTimeouts;
  }

 protected:
  enum OpenResult_e { e_OpenOk, e_OpenConnectFailed, e_OpenNoSocket };
  // Transport: the host's IPv4 address; a connected socket; raw transfers that
  // return 0 or an error code (ETIMEDOUT when a wait ran out).
  virtual bool ResolveHost(uint32_t& address);
  virtual OpenResult_e OpenSocket(uint32_t address, uint32_t attempt);
  virtual int SendRaw(const void* data, size_t n);
  virtual int ReceiveRaw(void* dest, size_t n, int32_t timeoutMs, size_t& received);
  virtual void CloseSocket();
  bool HasSocket() const { return m_nSocket != -1; }
  void SetSocket(int socket) { m_nSocket = socket; }

 private:
  bool SayHello(uint32_t& status);
  void ReadDatasetInfo();

  int32_t m_nMaxTimeouts = k_nDefaultMaxTimeouts;
  int32_t m_nWaitMs = k_nDefaultWaitMs;
  int m_nSocket = -1;
  String m_sHostName;
  String m_sLabel;
  uint16_t m_nPort = k_nDefaultPort;
  uint32_t m_nDatasetId = 0;
  String m_sDatasetPath;
  bool m_bConnected = false;
};

// The dataset name of a 256-byte dataset block: up to its NUL within the first
// 252 bytes (all 252 without one).
String RDBServerDatasetName(const uint8_t* block);
// The name and the u32 id right after its NUL; false when the block has no NUL
// that leaves room for the id.
bool RDBServerParseDatasetInfo(const uint8_t* block, String& name, uint32_t& id);
