/*
 * Speaks a binary request-and-reply protocol with the resource server over one TCP socket. Connect
 * opens the socket, sends the hello and asks for the dataset description; after that each request
 * method sends one message and reads its reply before returning. Replies carry no request number,
 * so the byte stream must stay in step: a reply is read to its end, or the socket is closed.
 * SendAll and ReceiveExact carry this traffic and close the connection themselves on an I/O error,
 * after which Connect has to run again.
 */
#include "CoreResourceManager/RDBServerConnection.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreUtils/ByteOrder.h"
#include "CoreUtils/ByteWriter.h"
#include "Platform/Kernel/ErrorText.h"
#include "Platform/Kernel/Socket.h"
#include "Platform/Registry/Registry.h"

namespace {
const char k_Channel[] = "ResourceManager";
constexpr uint64_t k_nReceiveStep = 64 * 1024;

using ByteOrder_n::ReadLE32;
using ByteOrder_n::ReadLE64;

// Hashes the whole buffer from its first byte, whatever the current seek position is.
bool DigestOf(IOBuffer& buffer, const MD5Digest_t& expected) {
  MD5Digest_t digest;
  MD5Digest_t::FromBuffer(buffer.GetData(), static_cast<size_t>(buffer.GetSize()), digest);
  return digest == expected;
}

// Decompresses in place, refusing a declared size above `cap` before anything is
// allocated for it; untagged bytes stay as they are.
bool DecompressCapped(IOBuffer& buffer, uint32_t cap) {
  buffer.Seek(0, 0);
  if (buffer.GetSize() >= 8) {
    const uint32_t tag = ReadLE32(buffer.GetData());
    // The tag and the declared unpacked size take four bytes each, hence the test for 8 bytes
    // before either is read.
    if ((tag == IOCompression::k_nTagZlib || tag == IOCompression::k_nTagLzma) && ReadLE32(buffer.GetData() + 4) > cap)
      return false;
  }
  // Widening before the addition keeps cap + 1 from wrapping to 0 when cap is the largest 32-bit
  // value. A result of cap + 1 bytes still fails the size test below.
  if (!buffer.Decompress(uint64_t(cap) + 1)) return false;
  buffer.Seek(0, 0);
  return buffer.GetSize() <= cap;
}
}  // namespace

// Takes the name up to the first NUL, or the full k_nDatasetNameLimit bytes when there is none, so
// the block must be at least that long.
String RDBServerDatasetName(const uint8_t* block) {
  const void* nul = memchr(block, 0, RDBServerConnection::k_nDatasetNameLimit);
  const size_t length = nul ? static_cast<const uint8_t*>(nul) - block : RDBServerConnection::k_nDatasetNameLimit;
  return String(std::string(reinterpret_cast<const char*>(block), length));
}

bool RDBServerParseDatasetInfo(const uint8_t* block, String& name, uint32_t& id) {
  const void* nul = memchr(block, 0, RDBServerConnection::k_nDatasetNameLimit);
  if (nul == nullptr) return false;  // no room for the id inside the block
  const size_t length = static_cast<const uint8_t*>(nul) - block;
  name = String(std::string(reinterpret_cast<const char*>(block), length));
  // The id follows the NUL directly: for the name "abc" the NUL is byte 3 and the id is bytes 4 to
  // 7. With the longest name the id ends four bytes past k_nDatasetNameLimit, so the block must
  // reach that far. The outputs are written only on success.
  id = ReadLE32(block + length + 1);
  return true;
}

RDBServerConnection::~RDBServerConnection() { CloseSocket(); }

bool RDBServerConnection::ResolveHost(uint32_t& address) {
  return vkKernel_n::LookupHostIPv4(m_sHostName.GetCString(), &address) == vkKernel_n::e_HostLookupOk;
}

RDBServerConnection::OpenResult_e RDBServerConnection::OpenSocket(uint32_t address, uint32_t attempt) {
  int socket = -1;
  if (vkKernel_n::TcpOpen(&socket) != 0) {
    dbPrint(DB_ERROR, k_Channel, "Failed to create a socket for the RDB Server connection.\n");
    return e_OpenNoSocket;
  }
  // Stored before the connect is tried, so that a failed connect still leaves the socket where
  // Close can find it. Any earlier socket must already be closed, or its number would be lost
  // here.
  m_nSocket = socket;
  // Failing to turn off send coalescing costs only latency, so it is logged and the connection
  // goes on.
  if (const int error = vkKernel_n::TcpSetNoDelay(socket); error != 0)
    dbPrint(DB_IMPORTANT, k_Channel, "Unable to set Tcp-NoDelay.. code: %d message: %s", error,
            vkKernel_n::ErrorText(error).c_str());
  if (vkKernel_n::TcpConnect(socket, address, m_nPort, m_nWaitMs) != 0) {
    dbPrint(DB_WARNING, k_Channel,
            "Failed to connect to the RDB Server at %s:%u. The server might be down. (Attempt %d.)\n",
            m_sHostName.GetCString(), unsigned(m_nPort), int(attempt));
    return e_OpenConnectFailed;
  }
  return e_OpenOk;
}

int RDBServerConnection::SendRaw(const void* data, size_t n) {
  return vkKernel_n::TcpSendAll(m_nSocket, data, n, m_nWaitMs);
}

int RDBServerConnection::ReceiveRaw(void* dest, size_t n, int32_t timeoutMs, size_t& received) {
  return vkKernel_n::TcpReceive(m_nSocket, dest, n, timeoutMs, &received);
}

void RDBServerConnection::CloseSocket() {
  vkKernel_n::TcpClose(m_nSocket);
  m_nSocket = -1;
}

// May be called again when already closed. Clearing m_bConnected makes the next Connect go through
// the whole handshake instead of returning early.
void RDBServerConnection::Close() {
  if (HasSocket()) CloseSocket();
  m_bConnected = false;
}

bool RDBServerConnection::SayHello(uint32_t& status) {
  // The process's user, looked up once (empty when it cannot be found).
  static const std::string s_User = [] {
    std::string name;
    return registry_n::GetUserName(name) ? name : std::string();
  }();
  // Cutting the name to one byte less than the field leaves room for at least one zero, even for a
  // very long user name.
  const size_t nameLength = std::min<size_t>(s_User.size(), k_nHelloNameField - 1);
  uint8_t hello[k_nHelloSize];
  ByteWriter_c writer(hello, sizeof hello);
  writer.U8(RDBREQ_Hello);
  writer.Bytes(s_User.data(), nameLength);
  writer.Zeros(k_nHelloNameField - nameLength);  // NUL-terminated, zero-filled
  writer.U8(0);
  writer.U32(m_nDatasetId);
  writer.Zeros(writer.GetRemaining());
  vkAssert(writer.IsFull());
  if (!SendAll(hello, sizeof hello)) return false;
  uint8_t code = 0;
  if (!ReceiveCode(code) || code != RDBREPLY_Status) return false;
  uint8_t block[k_nStatusBlockSize];
  if (!ReceiveExact(block, sizeof block)) return false;
  // Only the first word of the block is used, but the whole block has to be read so that the next
  // reply starts at its own code byte.
  status = ReadLE32(block);
  return true;
}

// Does nothing when already connected. A failed connect or a failed hello uses up one attempt,
// while an unresolved host or a failure to create a socket ends the call at once.
bool RDBServerConnection::Connect() {
  if (m_bConnected) return true;
  uint32_t address = 0;
  if (!ResolveHost(address)) {
    dbPrint(DB_ERROR, k_Channel,
            "Unable to resolve RDB Server hostname \"%s\". Check that the RdbDsn entry is valid.\n",
            m_sHostName.GetCString());
    return false;
  }
  uint32_t status = 0;
  bool greeted = false;
  for (uint32_t attempt = 1; attempt <= k_nConnectAttempts && !greeted; ++attempt) {
    // Drops the socket of the previous attempt, including one that connected but got no valid
    // hello reply, before OpenSocket overwrites m_nSocket.
    Close();
    const OpenResult_e opened = OpenSocket(address, attempt);
    if (opened == e_OpenNoSocket) return false;
    if (opened != e_OpenOk) continue;
    m_bConnected = true;
    greeted = SayHello(status);
  }
  if (!greeted) {
    dbPrint(DB_ERROR, k_Channel, "Failed to connect to the RDB Server at %s:%u. The server is probably down.\n",
            m_sHostName.GetCString(), unsigned(m_nPort));
    Close();
    return false;
  }
  // Status values 0 and 2 both let the connection go on; any other is a refusal and is not
  // retried.
  if (status != 0 && status != 2) {
    // A refused hello leaves nothing usable on this socket.
    dbPrint(DB_ERROR, k_Channel, "The RDB Server at %s:%u refused the connection (status %u).\n",
            m_sHostName.GetCString(), unsigned(m_nPort), unsigned(status));
    Close();
    return false;
  }
  ReadDatasetInfo();
  return true;
}

// Replaces the configured dataset id with the one the server reports, which later digest table
// requests and hellos then send. On any failure the id and path keep their earlier values.
void RDBServerConnection::ReadDatasetInfo() {
  const uint8_t request = RDBREQ_DatasetInfo;
  uint8_t code = 0;
  if (!SendAll(&request, 1) || !ReceiveCode(code) || code != RDBREPLY_DatasetInfo) return;
  uint8_t block[k_nDatasetBlockSize];
  if (!ReceiveExact(block, sizeof block)) return;
  String name;
  uint32_t id = 0;
  if (!RDBServerParseDatasetInfo(block, name, id)) {
    dbPrint(DB_ERROR, k_Channel, "The RDB Server sent a malformed dataset description.\n");
    return;
  }
  // Copied before m_nDatasetId is overwritten, so the log line can show both ids.
  const uint32_t configured = m_nDatasetId;
  m_sDatasetPath = String("/") + name;
  m_nDatasetId = id;
  dbPrint(DB_IMPORTANT, k_Channel,
          "Connected to the rdbserver at '%s:%d' with the dataset %d(%s). The dataset id specified in the "
          "configuration is %d",
          m_sHostName.GetCString(), int(m_nPort), int(id), m_sDatasetPath.GetCString(), int(configured));
}

// Sending nothing succeeds even without a socket, which lets SendFramed pass an empty payload.
// After an error the connection is closed, since part of the message may already be out and a new
// request would be read as the rest of it.
bool RDBServerConnection::SendAll(const void* data, size_t n) {
  if (n == 0) return true;
  if (!HasSocket() || SendRaw(data, n) != 0) {
    dbPrint(DB_ERROR, k_Channel,
            "Encountered error while sending a data request to the RDB Server. The server might have gone down.\n");
    Close();
    return false;
  }
  return true;
}

// Sends a 9-byte header of code, payload length and Adler-32 checksum, then the payload. A 6-byte
// payload thus makes 15 bytes on the wire. The 1 passed to adler32 is that checksum's starting
// value.
bool RDBServerConnection::SendFramed(uint8_t code, const void* payload, uint32_t n) {
  uint8_t header[9];
  ByteWriter_c writer(header, sizeof header);
  writer.U8(code);
  writer.U32(n);
  writer.U32(static_cast<uint32_t>(adler32(1, static_cast<const Bytef*>(payload), n)));
  vkAssert(writer.IsFull());
  return SendAll(header, sizeof header) && SendAll(payload, n);
}

// Loops because TCP may deliver a block in pieces. The timeout count covers the whole call and is
// not reset when data arrives: with m_nMaxTimeouts at 3, the third timeout closes the connection
// even if bytes came in between.
bool RDBServerConnection::ReceiveExact(void* dest, size_t n) {
  uint8_t* at = static_cast<uint8_t*>(dest);
  size_t done = 0;
  int32_t timeouts = 0;
  while (done < n) {
    if (!HasSocket()) return false;
    size_t received = 0;
    const int error = ReceiveRaw(at + done, n - done, m_nWaitMs, received);
    if (error == ETIMEDOUT) {
      ++timeouts;
      dbPrint(DB_WARNING, k_Channel,
              "Waiting for data from the RDB Server timed out. The server is probably busy. (Fail %d.)\n", timeouts);
      if (timeouts >= m_nMaxTimeouts) {
        dbPrint(DB_ERROR, k_Channel, "The RDB Server failed to respond. It might have gone down.\n");
        Close();
        return false;
      }
      continue;
    }
    // Zero bytes without an error means the other side has closed the connection, so waiting
    // longer would bring nothing.
    if (error != 0 || received == 0) {
      dbPrint(DB_ERROR, k_Channel,
              "Encountered error reading data from the RDB Server. The server might have gone down.\n");
      Close();
      return false;
    }
    done += received;
  }
  return true;
}

bool RDBServerConnection::ReceiveCode(uint8_t& code) { return ReceiveExact(&code, 1); }

bool RDBServerConnection::ReceiveBuffer(IOBuffer& out, uint32_t n) {
  // The buffer grows with the bytes that arrive, so an announced size costs
  // memory only once the server has really sent that much.
  out.Reset(false);
  uint64_t done = 0;
  while (done < n) {
    // The target doubles from 64 KB up to n: for 200000 bytes the steps are 65536, 131072 and
    // 200000. SetSize must keep the bytes already received, as the next read continues at done.
    // For n = 0 the loop is skipped and the result is an empty buffer.
    const uint64_t target = std::min<uint64_t>(n, std::max<uint64_t>(done * 2, k_nReceiveStep));
    // The rest of the body is still to come and cannot be stored, so the connection is closed
    // rather than left out of step.
    if (!out.SetSize(target)) {
      Close();
      return false;
    }
    if (!ReceiveExact(out.GetData() + done, static_cast<size_t>(target - done))) return false;
    done = target;
  }
  out.Seek(0, 0);
  return true;
}

// Fetches the digest table of the current dataset. decompressFailed tells a packet that arrived
// whole but could not be unpacked from a failed exchange; in that case the socket stays open. The
// map is assigned only at the end, so a failure leaves it as it was.
bool RDBServerConnection::RequestTypeInstanceMd5(IOBuffer& map, bool& decompressFailed) {
  decompressFailed = false;
  uint8_t payload[6];
  ByteWriter_c writer(payload, sizeof payload);
  writer.U8(1);
  writer.U32(m_nDatasetId);
  writer.U8(0);
  vkAssert(writer.IsFull());
  if (!SendFramed(RDBREQ_TypeInstanceMd5, payload, sizeof payload)) return false;
  uint8_t header[9];
  if (!ReceiveExact(header, sizeof header) || header[0] != RDBREPLY_TypeInstanceMd5) return false;
  uint8_t sizes[13];  // u32 (not interpreted), u8 compressed, u64 packet size
  if (!ReceiveExact(sizes, sizeof sizes)) return false;
  const bool compressed = sizes[4] != 0;
  const uint32_t size = static_cast<uint32_t>(ReadLE64(sizes + 5));
  if (size > k_nMaxMapPacketSize) {
    dbPrint(DB_ERROR, k_Channel, "The RDB Server announced a digest table of %u bytes; refused.\n", unsigned(size));
    Close();
    return false;
  }
  IOBuffer packet;
  if (!ReceiveBuffer(packet, size)) return false;
  if (compressed && !DecompressCapped(packet, k_nMaxMapPacketSize)) {
    decompressFailed = true;
    return false;
  }
  packet.Seek(0, 0);
  map = packet;
  map.Seek(0, 0);
  return true;
}

// Asks for a resource by the digest of its content and accepts the answer only if it hashes to
// that digest. On false, out may hold partial or rejected bytes and must not be used.
bool RDBServerConnection::RequestResourceData(uint32_t type, const MD5Digest_t& digest, IOBuffer& out) {
  String hex = digest.ToHexString();
  hex.ToUpper();
  if (hex.GetLength() != 32) return false;
  // Two 32-bit numbers and 32 hex digits without a NUL: 4 + 4 + 32 = 40 bytes.
  uint8_t payload[40];
  ByteWriter_c writer(payload, sizeof payload);
  writer.U32(type);
  writer.U32(32);
  writer.Bytes(hex.GetCString(), 32);
  vkAssert(writer.IsFull());
  if (!SendFramed(RDBREQ_FetchByMd5, payload, sizeof payload)) return false;
  uint8_t code = 0;
  if (!ReceiveCode(code)) return false;
  uint8_t block[k_nStatusBlockSize];
  if (code == RDBREPLY_Status) {
    // The request has failed either way; the block is read only to clear it from the stream before
    // the next request.
    ReceiveExact(block, sizeof block);
    return false;
  }
  if (code != RDBREPLY_ResourceData) {
    Close();
    return false;
  }
  if (!ReceiveExact(block, sizeof block)) return false;
  const uint32_t size = ReadLE32(block + 8);
  if (size > k_nMaxResourceSize) {
    dbPrint(DB_ERROR, k_Channel, "The RDB Server announced a resource of %u bytes; refused.\n", unsigned(size));
    Close();
    return false;
  }
  if (!ReceiveBuffer(out, size)) return false;
  // The bytes are tested as received first, so content that itself begins with a compression tag
  // is kept packed when its digest already matches. Only a mismatch leads to unpacking and a
  // second test.
  if (DigestOf(out, digest)) return true;
  return DecompressCapped(out, k_nMaxResourceSize) && DigestOf(out, digest);
}

// A status reply gives e_StreamNotFound and keeps the connection, so the caller can tell a refused
// resource from a broken exchange.
RDBServerConnection::StreamResult_e RDBServerConnection::RequestOpenStream(uint32_t type, uint32_t instance,
                                                                           uint32_t& handle, uint32_t& size) {
  uint8_t request[9];
  ByteWriter_c writer(request, sizeof request);
  writer.U8(RDBREQ_OpenStream);
  writer.U32(type);
  writer.U32(instance);
  vkAssert(writer.IsFull());
  uint8_t code = 0;
  if (!SendAll(request, sizeof request) || !ReceiveCode(code)) return e_StreamFailed;
  if (code == RDBREPLY_StreamOpened) {
    uint8_t body[8];
    if (!ReceiveExact(body, sizeof body)) return e_StreamFailed;
    handle = ReadLE32(body);
    size = ReadLE32(body + 4);
    return handle != 0 ? e_StreamOk : e_StreamFailed;  // 0 means no handle
  }
  if (code == RDBREPLY_Status) {
    uint8_t block[k_nStatusBlockSize];
    if (!ReceiveExact(block, sizeof block)) return e_StreamFailed;
    return e_StreamNotFound;
  }
  dbPrint(DB_ERROR, k_Channel, "Unrecognized reply from the RDB Server while attempting to open a stream.%d\n",
          int(code));
  // The length of an unknown reply is not known, so its end cannot be found and the connection has
  // to go.
  Close();
  return e_StreamFailed;
}

// The buffer at out must hold count bytes. The server may send fewer, even none, and the result is
// still e_StreamOk, so callers must go by received, which is zero on every failure.
RDBServerConnection::StreamResult_e RDBServerConnection::RequestReadStream(uint32_t handle, uint32_t position,
                                                                           uint32_t count, void* out,
                                                                           uint32_t& received) {
  received = 0;
  uint8_t request[13];
  ByteWriter_c writer(request, sizeof request);
  writer.U8(RDBREQ_ReadStream);
  writer.U32(handle);
  writer.U32(position);
  writer.U32(count);
  vkAssert(writer.IsFull());
  if (!SendAll(request, sizeof request)) return e_StreamFailed;
  uint8_t code = 0;
  if (!ReceiveCode(code)) return e_StreamFailed;
  if (code == RDBREPLY_StreamData) {
    uint8_t length[4];
    if (!ReceiveExact(length, sizeof length)) return e_StreamFailed;
    const uint32_t n = ReadLE32(length);
    if (n > count) {
      // More than was asked for: it would not fit the caller's buffer.
      dbPrint(DB_ERROR, k_Channel, "The RDB Server sent %u stream bytes where %u were asked for; refused.\n",
              unsigned(n), unsigned(count));
      Close();
      return e_StreamFailed;
    }
    if (!ReceiveExact(out, n)) return e_StreamFailed;
    received = n;
    return e_StreamOk;
  }
  if (code == RDBREPLY_Status) {
    uint8_t block[k_nStatusBlockSize];
    if (!ReceiveExact(block, sizeof block)) return e_StreamFailed;
    // An expired handle is reported apart from other failures. The status block has been read in
    // full, so the connection stays usable in both cases.
    return ReadLE32(block) == k_nRDBServerStatusHandleExpired ? e_StreamExpired : e_StreamFailed;
  }
  dbPrint(DB_ERROR, k_Channel, "Unrecognized reply %d\n", int(code));
  Close();
  return e_StreamFailed;
}

// Nothing is reported to the caller, yet the reply must be read: left in the stream, it would be
// taken for the answer to the next request.
void RDBServerConnection::RequestCloseStream(uint32_t handle) {
  uint8_t request[5];
  ByteWriter_c writer(request, sizeof request);
  writer.U8(RDBREQ_CloseStream);
  writer.U32(handle);
  vkAssert(writer.IsFull());
  uint8_t code = 0;
  if (!SendAll(request, sizeof request) || !ReceiveCode(code)) return;
  if (code == RDBREPLY_Status) {
    uint8_t block[k_nStatusBlockSize];
    ReceiveExact(block, sizeof block);
  } else {
    Close();
  }
}

bool RDBServerConnection::RequestSelectDataset(uint32_t id) {
  // The message has a fixed length: 6 bytes are filled in and the other 251 are zeros. It goes out
  // without the length and checksum header of SendFramed.
  uint8_t request[257];
  ByteWriter_c writer(request, sizeof request);
  writer.U8(RDBREQ_SelectDataset);
  writer.U8(0);
  writer.U32(id);
  writer.Zeros(writer.GetRemaining());
  vkAssert(writer.IsFull());
  uint8_t code = 0;
  if (!SendAll(request, sizeof request) || !ReceiveCode(code)) return false;
  if (code != RDBREPLY_Status) {
    Close();
    return false;
  }
  uint8_t block[k_nStatusBlockSize];
  // Succeeds only on status 0. m_nDatasetId is not changed here, so later digest table requests
  // still send the old id.
  return ReceiveExact(block, sizeof block) && ReadLE32(block) == 0;
}

// Looks up a name without touching the connection's own dataset id or path. The id in the reply is
// not needed, so a name that fills its field without a NUL is accepted here, unlike in
// ReadDatasetInfo.
RDBServerConnection::StreamResult_e RDBServerConnection::RequestDatasetName(uint32_t id, String& name) {
  uint8_t payload[4];
  ByteWriter_c writer(payload, sizeof payload);
  writer.U32(id);
  vkAssert(writer.IsFull());
  uint8_t code = 0;
  if (!SendFramed(RDBREQ_DatasetName, payload, sizeof payload) || !ReceiveCode(code)) return e_StreamFailed;
  if (code == RDBREPLY_DatasetInfo) {
    uint8_t block[k_nDatasetBlockSize];
    if (!ReceiveExact(block, sizeof block)) return e_StreamFailed;
    name = RDBServerDatasetName(block);
    return e_StreamOk;
  }
  if (code == RDBREPLY_Status) {
    uint8_t block[k_nStatusBlockSize];
    ReceiveExact(block, sizeof block);
    return e_StreamNotFound;
  }
  Close();
  return e_StreamFailed;
}
