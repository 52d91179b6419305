// Plays arbitrary bytes as everything a resource server sends. Each step takes
// one byte of the input to choose the next exchange (connecting first when the
// connection is closed); the exchange then reads its reply from the input.
// Requests go nowhere. Stream data lands in a buffer of exactly the size asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Codec/TypeInstanceMd5Buffer.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceManager/RDBServerConnection.h"
#include "TestSupport/QuietPrintBackend.h"

namespace {
int Quiet(const char*, const char*, int32_t, uint32_t) { return 1; }

using QuietLog_c = testsupport::QuietPrintBackend_c;

// Replaces the socket layer with one input buffer. TakeByte and ReceiveRaw advance the same
// position, so choice bytes and reply bytes alternate in a single stream. The buffer is borrowed
// and must outlive the connection.
class MemoryConnection_c : public RDBServerConnection {
 public:
  MemoryConnection_c(const uint8_t* data, size_t size) : m_pData(data), m_nSize(size) {
    SetHostName("fuzz");
    SetTimeouts(0, 2);
  }
  // The base destructor would close the pretend socket.
  ~MemoryConnection_c() override { SetSocket(-1); }

  bool TakeByte(uint8_t& byte) {
    if (m_nAt >= m_nSize) return false;
    byte = m_pData[m_nAt++];
    return true;
  }

 protected:
  bool ResolveHost(uint32_t& address) override {
    address = 0x7F000001u;
    return true;
  }
  OpenResult_e OpenSocket(uint32_t, uint32_t) override {
    // A made-up number that marks the connection as open; the overrides here never pass it to the
    // system.
    SetSocket(1000);
    return e_OpenOk;
  }
  int SendRaw(const void*, size_t) override { return 0; }
  int ReceiveRaw(void* dest, size_t n, int32_t, size_t& received) override {
    // Replies arrive in pieces of at most 7 bytes: partial receives are exercised.
    size_t take = m_nSize - m_nAt < n ? m_nSize - m_nAt : n;
    // With 30 bytes left, a request for 20 is served as 7, 7 and 6 if the caller keeps asking for
    // the rest.
    if (take > 7) take = 7;
    memcpy(dest, m_pData + m_nAt, take);
    m_nAt += take;
    received = take;  // 0 at the end: the peer closed
    return 0;
  }
  void CloseSocket() override { SetSocket(-1); }

 private:
  const uint8_t* m_pData;
  size_t m_nSize;
  size_t m_nAt = 0;
};

// Looks up identities taken from the packet itself, so that lookups have a chance to hit. A packet
// too short for a field leaves that value 0.
void Probe(IOBuffer& packet) {
  TypeInstanceMd5Buffer map;
  static_cast<IOBuffer&>(map) = packet;
  const uint8_t* bytes = packet.GetData();
  const uint64_t size = packet.GetSize();
  uint32_t type = 0, instance = 0;
  // Offsets 4 and 16 hold the type and the first instance in a packet laid out like the seed
  // table: 1, 7, 12, 1, 9 gives type 7 and instance 9.
  if (size >= 8) memcpy(&type, bytes + 4, 4);
  if (size >= 20) memcpy(&instance, bytes + 16, 4);
  MD5Digest_t digest;
  map.FindDigest(type, instance, digest);
  map.FindDigest(type, 0, digest);
  IOBuffer list;
  const uint32_t count = map.ListInstances(type, list);
  // Each listed instance takes 4 bytes, so 3 instances need 12. The product is widened to 64 bits
  // so that a large count cannot wrap.
  if (count != 0 && list.GetSize() != uint64_t(count) * 4) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AssertHandler_t s_Previous = SetAssertHandler(&Quiet);
  (void)s_Previous;
  // Static because its address stays registered after this call; the handlers are installed on the
  // first input only.
  static QuietLog_c s_Log;
  static dbPrintBackend_c* const s_PreviousLog = dbSetPrintBackend(&s_Log);
  (void)s_PreviousLog;
  MemoryConnection_c connection(data, size);
  uint8_t op = 0;
  // Kept across steps so that reads and closes can use the handle of an earlier open.
  uint32_t handle = 0;
  for (int step = 0; step < 64 && connection.TakeByte(op); ++step) {
    // A failed connect uses up the choice byte, and the next step takes a new one.
    if (!connection.IsConnected() && !connection.Connect()) continue;
    switch (op % 7) {
      case 0: {
        IOBuffer map;
        bool decompressFailed = false;
        if (connection.RequestTypeInstanceMd5(map, decompressFailed)) {
          if (map.GetSize() > RDBServerConnection::k_nMaxMapPacketSize) abort();
          Probe(map);
        }
        break;
      }
      case 1: {
        IOBuffer out;
        MD5Digest_t digest;
        MD5Digest_t::FromBuffer("x", 1, digest);
        if (connection.RequestResourceData(7, digest, out) && out.GetSize() > RDBServerConnection::k_nMaxResourceSize)
          abort();
        break;
      }
      case 2: {
        uint32_t streamSize = 0;
        connection.RequestOpenStream(7, 9, handle, streamSize);
        break;
      }
      case 3: {
        // The quotient of the same byte sets the length: 3 gives 1 and 248 gives 36, the largest.
        const uint32_t count = 1 + op / 7;
        // A separate heap block for each read lets a memory checker notice even one byte written
        // past the end.
        auto buffer = std::make_unique<uint8_t[]>(count);
        uint32_t received = 0;
        connection.RequestReadStream(handle, 0, count, buffer.get(), received);
        if (received > count) abort();
        break;
      }
      case 4: {
        String name;
        connection.RequestDatasetName(3, name);
        if (name.GetLength() > int32_t(RDBServerConnection::k_nDatasetNameLimit)) abort();
        break;
      }
      case 5:
        connection.RequestSelectDataset(3);
        break;
      case 6:
        connection.RequestCloseStream(handle);
        break;
    }
  }
  return 0;
}
