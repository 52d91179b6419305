// The bytes of every request the resource server connection sends, field by
// field: the hello, the raw fixed-size records and the framed requests with
// their payload length and Adler-32. The connection talks to memory: what it
// sends is recorded, and each exchange finds no reply, so it ends after its send.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceManager/RDBServerConnection.h"
#include "Platform/Registry/Registry.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

class RecordingConnection_c : public RDBServerConnection {
 public:
  RecordingConnection_c() {
    SetHostName("recorded");
    SetTimeouts(0, 1);
  }
  // The base destructor would close the pretend socket.
  ~RecordingConnection_c() override { SetSocket(-1); }

  // A pretend socket for the next exchange, whose replies are `replies`.
  void Open(const std::string& replies = "") {
    SetSocket(k_nSocket);
    m_Replies = replies;
    m_nAt = 0;
    m_Sent.clear();
  }
  const std::string& Sent() const { return m_Sent; }

 protected:
  bool ResolveHost(uint32_t& address) override {
    address = 0x7F000001u;
    return true;
  }
  OpenResult_e OpenSocket(uint32_t, uint32_t) override {
    SetSocket(k_nSocket);
    return e_OpenOk;
  }
  int SendRaw(const void* data, size_t n) override {
    m_Sent.append(static_cast<const char*>(data), n);
    return 0;
  }
  int ReceiveRaw(void* dest, size_t n, int32_t, size_t& received) override {
    received = std::min(n, m_Replies.size() - m_nAt);
    memcpy(dest, m_Replies.data() + m_nAt, received);
    m_nAt += received;
    return 0;  // nothing left: the peer closed
  }
  void CloseSocket() override { SetSocket(-1); }

 private:
  static constexpr int k_nSocket = 1000;
  std::string m_Replies;
  size_t m_nAt = 0;
  std::string m_Sent;
};

// Expected bytes, little-endian.
std::string U8(uint8_t n) { return std::string(1, static_cast<char>(n)); }
std::string U32(uint32_t n) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}
std::string Zeros(size_t n) { return std::string(n, '\0'); }
std::string Framed(uint8_t code, const std::string& payload, uint32_t adler32) {
  return U8(code) + U32(static_cast<uint32_t>(payload.size())) + U32(adler32) + payload;
}

// Values whose four bytes differ, so that a swapped or shifted field shows.
constexpr uint32_t k_nDataset = 0x0A0B0C0D;
constexpr uint32_t k_nType = 0x11223344;
constexpr uint32_t k_nInstance = 0x55667788;
constexpr uint32_t k_nHandle = 0x99AABBCC;
constexpr uint32_t k_nPosition = 0x01020304;
constexpr uint32_t k_nCount = 0x00000040;

class RDBServerMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { m_Connection.SetDatasetId(k_nDataset); }

  testsupport::RecordingPrintBackend_c m_Log;  // the failed receives log here
  testsupport::AssertRecorder_c m_Asserts;
  RecordingConnection_c m_Connection;
};

TEST_F(RDBServerMessageTest, HelloCarriesTheUserAndTheDatasetThenAsksForTheDataset) {
  std::string user;
  if (!registry_n::GetUserName(user)) user.clear();
  user.resize(std::min<size_t>(user.size(), 255));
  // A status 0 answers the hello; the dataset request then finds no reply.
  m_Connection.Open(U8(RDBREPLY_Status) + Zeros(RDBServerConnection::k_nStatusBlockSize));
  EXPECT_TRUE(m_Connection.Connect());

  const std::string hello = U8(RDBREQ_Hello) + user + Zeros(256 - user.size()) + U8(0) + U32(k_nDataset) + Zeros(251);
  ASSERT_EQ(hello.size(), 513u);
  EXPECT_EQ(m_Connection.Sent(), hello + U8(RDBREQ_DatasetInfo));
  EXPECT_EQ(m_Asserts.Count(), 0u);
}

TEST_F(RDBServerMessageTest, RequestsAreSentFieldByField) {
  MD5Digest_t digest;
  ASSERT_TRUE(digest.FromHexString("900150983cd24fb0d6963f7d28e17f72"));
  struct Case_s {
    const char* name;
    std::function<void(RDBServerConnection&)> send;
    std::string expected;
  };
  // The Adler-32 values are those of the payloads as listed.
  const std::vector<Case_s> cases = {
      {"select dataset", [](RDBServerConnection& c) { c.RequestSelectDataset(k_nPosition); },
       U8(RDBREQ_SelectDataset) + U8(0) + U32(k_nPosition) + Zeros(251)},
      {"open stream",
       [](RDBServerConnection& c) {
         uint32_t handle = 0, size = 0;
         c.RequestOpenStream(k_nType, k_nInstance, handle, size);
       },
       U8(RDBREQ_OpenStream) + U32(k_nType) + U32(k_nInstance)},
      {"close stream", [](RDBServerConnection& c) { c.RequestCloseStream(k_nHandle); },
       U8(RDBREQ_CloseStream) + U32(k_nHandle)},
      {"read stream",
       [](RDBServerConnection& c) {
         char out[k_nCount];
         uint32_t received = 0;
         c.RequestReadStream(k_nHandle, k_nPosition, k_nCount, out, received);
       },
       U8(RDBREQ_ReadStream) + U32(k_nHandle) + U32(k_nPosition) + U32(k_nCount)},
      {"fetch by MD5",
       [&digest](RDBServerConnection& c) {
         IOBuffer out;
         c.RequestResourceData(k_nType, digest, out);
       },
       Framed(RDBREQ_FetchByMd5, U32(k_nType) + U32(32) + "900150983CD24FB0D6963F7D28E17F72", 0x91CD07E6)},
      {"dataset name",
       [](RDBServerConnection& c) {
         String name;
         c.RequestDatasetName(k_nPosition, name);
       },
       Framed(RDBREQ_DatasetName, U32(k_nPosition), 0x0022000B)},
      {"type:instance table",
       [](RDBServerConnection& c) {
         IOBuffer map;
         bool decompressFailed = false;
         c.RequestTypeInstanceMd5(map, decompressFailed);
       },
       Framed(RDBREQ_TypeInstanceMd5, U8(1) + U32(k_nDataset) + U8(0), 0x00B20030)},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    m_Connection.Open();
    c.send(m_Connection);
    EXPECT_EQ(m_Connection.Sent(), c.expected);
  }
  EXPECT_EQ(m_Asserts.Count(), 0u);
}

}  // namespace
