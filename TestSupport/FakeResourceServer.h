#pragma once
// An in-process resource server on 127.0.0.1 (ephemeral port) for the tests of
// the remote resource source. It speaks the server's binary protocol: the hello,
// dataset information, dataset names and switches, the type:instance to MD5
// table, fetches by type and MD5, and streams (open, read, close).
//
// One thread serves one connection at a time, in order of arrival; every wait
// is bounded by a short poll so that Stop (and the destructor) end it promptly.
// Faults are scripted per request code and apply to the next `count` requests
// of that code (or all of them); a connection whose framed request has a wrong
// Adler-32 or an over-long payload is closed and counted.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

enum class ResourceServerFault_e {
  None,
  Silence,         // reads the request, never answers it
  CloseMidReply,   // sends the first half of the reply, then closes
  WrongCode,       // a reply code the client does not expect, then 12 zero bytes
  StatusFail,      // status reply 1 with status 7
  WrongMd5,        // resource data with one byte changed
  OverlongLength,  // a length beyond what the client can accept (per request: data, map, stream, dataset)
  Expired,         // stream reads: status 42 (the handle expired)
};

class FakeResourceServer_c {
 public:
  FakeResourceServer_c();
  ~FakeResourceServer_c();
  FakeResourceServer_c(const FakeResourceServer_c&) = delete;
  FakeResourceServer_c& operator=(const FakeResourceServer_c&) = delete;

  // Listens and starts the thread; false when no socket could be bound.
  bool Start();
  void Stop();
  uint16_t GetPort() const { return m_nPort; }

  // The dataset a hello or a dataset request reports, and the names request 61 knows.
  void SetDataset(uint32_t id, const std::string& name);
  // The status the hello answers (0 by default).
  void SetHelloStatus(uint32_t status);
  // A resource: its table entry carries the MD5 of `content`; fetches and streams
  // send `sent` (the content itself when empty, e.g. a compressed form of it).
  void AddResource(uint32_t type, uint32_t instance, const std::string& content, const std::string& sent = "");
  // Replaces the generated table by these bytes (for malformed tables).
  void SetRawTable(const std::string& packet);
  // Sends the table as an "IOz1" compressed packet.
  void SetCompressTable(bool compress);
  // The fault for the next `count` requests with this code (-1: every one).
  void SetFault(uint8_t requestCode, ResourceServerFault_e fault, int32_t count = -1);

  uint32_t GetRequestCount(uint8_t requestCode) const;
  uint32_t GetConnectionCount() const { return m_nConnections.load(); }
  uint32_t GetBadFrameCount() const { return m_nBadFrames.load(); }
  // The user name of the last hello.
  std::string GetHelloUser() const;
  uint32_t GetHelloDatasetId() const;

  // The table packet for (type, instance, 16-byte digest) entries, sorted as the server sends it.
  struct TableEntry_s {
    uint32_t m_nType;
    uint32_t m_nInstance;
    std::string m_Digest;  // 16 bytes
  };
  static std::string BuildTable(std::vector<TableEntry_s> entries);

 private:
  struct Resource_s {
    uint32_t m_nType = 0;
    uint32_t m_nInstance = 0;
    std::string m_Digest;  // 16 bytes, of the content
    std::string m_Sent;
  };
  struct Fault_s {
    ResourceServerFault_e m_Fault = ResourceServerFault_e::None;
    int32_t m_nCount = 0;
  };

  void Serve();
  void ServeConnection(int socket);
  // False when the connection is to end.
  bool Answer(int socket, uint8_t code, const std::string& body);
  ResourceServerFault_e TakeFault(uint8_t code);
  std::string Table();
  bool ReadExact(int socket, void* dest, size_t n);
  bool SendBytes(int socket, const std::string& bytes);

  mutable std::mutex m_Lock;
  std::vector<Resource_s> m_Resources;
  std::map<uint8_t, Fault_s> m_Faults;
  std::map<uint8_t, uint32_t> m_Counts;
  std::map<uint32_t, std::string> m_DatasetNames;
  uint32_t m_nDatasetId = 1;
  uint32_t m_nHelloStatus = 0;
  bool m_bCompressTable = false;
  bool m_bRawTable = false;
  std::string m_RawTable;
  std::string m_HelloUser;
  uint32_t m_nHelloDatasetId = 0;

  int m_nListen = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint32_t> m_nConnections{0};
  std::atomic<uint32_t> m_nBadFrames{0};
  std::thread m_Thread;
};

}  // namespace testsupport
