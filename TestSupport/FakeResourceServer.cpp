/*
 * Plays a resource server on a loopback port, with answers and faults set by the test. Start opens
 * the port and runs Serve on one thread, which handles a single connection at a time:
 * ServeConnection reads a request code and its body, and Answer builds the reply from the stored
 * resources. The setters may be called while it runs, since they share m_Lock with Answer. Stop,
 * also called by the destructor, ends the thread before it closes the port.
 */
#include "TestSupport/FakeResourceServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"

namespace testsupport {
namespace {
// Also bounds how long an idle wait takes to notice m_bStop.
constexpr int k_nPollMs = 20;
constexpr uint32_t k_nMaxFramedPayload = 4096;

void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint32_t GetU32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

std::string Md5Of(const std::string& bytes) {
  MD5Digest_t digest;
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest.m_Digest), MD5Digest_t::k_Size);
}

std::string HexUpper(const std::string& digest) {
  static const char k_Hex[] = "0123456789ABCDEF";
  std::string text;
  // The unsigned type keeps c >> 4 within 0 to 15, so it can index the table. A 16-byte digest
  // gives the 32 characters that request 60 is matched against.
  for (unsigned char c : digest) {
    text.push_back(k_Hex[c >> 4]);
    text.push_back(k_Hex[c & 15]);
  }
  return text;
}

// A status reply is 13 bytes: the code 1, the status word and eight zeros.
std::string Status(uint32_t status) {
  std::string reply(1, '\x01');
  PutU32(reply, status);
  reply.append(8, '\0');
  return reply;
}

std::string DatasetBlock(const std::string& name, uint32_t id) {
  // 251 characters, the NUL and the 4-byte id fill the 256 bytes exactly, so a longer name is cut
  // to keep the id. The id follows the NUL directly: for "Dataset" it lies at offsets 8 to 11,
  // with zeros after it.
  std::string block = name.substr(0, 251);
  block.push_back('\0');
  PutU32(block, id);
  block.resize(256, '\0');
  return block;
}
}  // namespace

FakeResourceServer_c::FakeResourceServer_c() { m_DatasetNames[1] = "Dataset"; }

FakeResourceServer_c::~FakeResourceServer_c() { Stop(); }

bool FakeResourceServer_c::Start() {
  m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_nListen < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname then tells which.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_nListen, 16) != 0 ||
      getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(m_nListen);
    m_nListen = -1;
    return false;
  }
  m_nPort = ntohs(address.sin_port);
  // Cleared before the thread starts, since Serve would otherwise return at once after an earlier
  // Stop.
  m_bStop = false;
  m_Thread = std::thread([this] { Serve(); });
  return true;
}

void FakeResourceServer_c::Stop() {
  m_bStop = true;
  // Joined before the socket is closed because the thread polls that descriptor. A second call
  // finds nothing to join or close.
  if (m_Thread.joinable()) m_Thread.join();
  if (m_nListen >= 0) close(m_nListen);
  m_nListen = -1;
}

void FakeResourceServer_c::SetDataset(uint32_t id, const std::string& name) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_nDatasetId = id;
  m_DatasetNames[id] = name;
}

void FakeResourceServer_c::SetHelloStatus(uint32_t status) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_nHelloStatus = status;
}

void FakeResourceServer_c::AddResource(uint32_t type, uint32_t instance, const std::string& content,
                                       const std::string& sent) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // The digest is taken from content even when other bytes are sent, so a test can serve data that
  // does not match its digest. An empty sent stands for content. The position in this list becomes
  // the handle given out by request 41.
  m_Resources.push_back(Resource_s{type, instance, Md5Of(content), sent.empty() ? content : sent});
}

void FakeResourceServer_c::SetRawTable(const std::string& packet) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // From here on the packet replaces the table built from the resources; compression still applies
  // to it.
  m_bRawTable = true;
  m_RawTable = packet;
}

void FakeResourceServer_c::SetCompressTable(bool compress) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_bCompressTable = compress;
}

void FakeResourceServer_c::SetFault(uint8_t requestCode, ResourceServerFault_e fault, int32_t count) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // A positive count is the number of requests affected, 0 switches the fault off and a negative
  // one never runs out. A new fault replaces the earlier one for that code.
  m_Faults[requestCode] = Fault_s{fault, count};
}

uint32_t FakeResourceServer_c::GetRequestCount(uint8_t requestCode) const {
  std::lock_guard<std::mutex> lock(m_Lock);
  auto it = m_Counts.find(requestCode);
  return it == m_Counts.end() ? 0 : it->second;
}

std::string FakeResourceServer_c::GetHelloUser() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_HelloUser;
}

uint32_t FakeResourceServer_c::GetHelloDatasetId() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_nHelloDatasetId;
}

std::string FakeResourceServer_c::BuildTable(std::vector<TableEntry_s> entries) {
  // Sorting puts equal types side by side, which the duplicate check below depends on, and orders
  // the instances within a type.
  std::sort(entries.begin(), entries.end(), [](const TableEntry_s& a, const TableEntry_s& b) {
    return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
  });
  std::vector<uint32_t> types;
  for (const TableEntry_s& e : entries)
    if (types.empty() || types.back() != e.m_nType) types.push_back(e.m_nType);
  std::string packet;
  PutU32(packet, static_cast<uint32_t>(types.size()));
  // The packet is a type count, 12 bytes for each type, then 20 bytes for each instance: its
  // number and the 16-byte digest. With two types the instances start at 4 + 24 = 28.
  uint32_t instancesAt = 4 + 12 * static_cast<uint32_t>(types.size());
  std::string instances;
  for (size_t t = 0; t < types.size(); ++t) {
    const uint32_t entryAt = 4 + 12 * static_cast<uint32_t>(t);
    uint32_t count = 0;
    for (const TableEntry_s& e : entries) {
      if (e.m_nType != types[t]) continue;
      PutU32(instances, e.m_nInstance);
      instances += e.m_Digest;
      ++count;
    }
    PutU32(packet, types[t]);
    // The offset counts from this type's own entry, not from the packet start. If the first of two
    // types has two instances, its offset is 28 - 4 = 24 and the second's is 68 - 16 = 52.
    PutU32(packet, instancesAt - entryAt);
    PutU32(packet, count);
    instancesAt += 20 * count;
  }
  return packet + instances;
}

std::string FakeResourceServer_c::Table() {
  // Reads shared state without locking; Answer calls it with m_Lock held.
  std::string packet;
  if (m_bRawTable) {
    packet = m_RawTable;
  } else {
    std::vector<TableEntry_s> entries;
    for (const Resource_s& r : m_Resources) entries.push_back(TableEntry_s{r.m_nType, r.m_nInstance, r.m_Digest});
    packet = BuildTable(entries);
  }
  if (!m_bCompressTable) return packet;
  IOBuffer buffer;
  buffer.Write(packet.data(), static_cast<uint32_t>(packet.size()));
  buffer.Compress();
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), static_cast<size_t>(buffer.GetSize()));
}

ResourceServerFault_e FakeResourceServer_c::TakeFault(uint8_t code) {
  // The caller holds m_Lock, which is not recursive, so it must not be taken again here.
  auto it = m_Faults.find(code);
  if (it == m_Faults.end() || it->second.m_nCount == 0) return ResourceServerFault_e::None;
  if (it->second.m_nCount > 0) --it->second.m_nCount;
  return it->second.m_Fault;
}

bool FakeResourceServer_c::ReadExact(int socket, void* dest, size_t n) {
  uint8_t* at = static_cast<uint8_t*>(dest);
  size_t done = 0;
  while (done < n) {
    if (m_bStop) return false;
    pollfd p{socket, POLLIN, 0};
    const int ready = poll(&p, 1, k_nPollMs);
    // An interrupted poll is just tried again; other errors end the read.
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t got = recv(socket, at + done, n - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool FakeResourceServer_c::SendBytes(int socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

void FakeResourceServer_c::Serve() {
  while (!m_bStop) {
    pollfd p{m_nListen, POLLIN, 0};
    // Both a timeout and an error lead back to the check of m_bStop.
    if (poll(&p, 1, k_nPollMs) <= 0) continue;
    const int socket = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    m_nConnections.fetch_add(1);
    // Runs on this same thread, so a second client waits in the listen queue until the first
    // connection ends.
    ServeConnection(socket);
    close(socket);
  }
}

void FakeResourceServer_c::ServeConnection(int socket) {
  for (;;) {
    uint8_t code = 0;
    if (!ReadExact(socket, &code, 1)) return;
    // Requests come in two shapes: a body of fixed length known from the code, or a frame with a
    // length, an Adler-32 checksum and then the payload.
    size_t rest = 0;
    bool framed = false;
    switch (code) {
      case 1:
        rest = 512;
        break;
      case 2:
        rest = 256;
        break;
      case 24:
        rest = 0;
        break;
      case 41:
        rest = 8;
        break;
      case 42:
        rest = 4;
        break;
      case 43:
        rest = 12;
        break;
      case 60:
      case 61:
      case 67:
        framed = true;
        break;
      default:
        return;  // not a request: the client is out of step
    }
    std::string body;
    if (framed) {
      uint8_t header[8];
      if (!ReadExact(socket, header, sizeof header)) return;
      const uint32_t n = GetU32(header);
      // Checked before the resize, so a wild length cannot cause a huge allocation. The rest of
      // the stream can no longer be matched to requests, so the connection is dropped.
      if (n > k_nMaxFramedPayload) {
        m_nBadFrames.fetch_add(1);
        return;
      }
      body.resize(n);
      if (n > 0 && !ReadExact(socket, body.data(), n)) return;
      // The checksum starts from 1, as Adler-32 requires, so an empty payload must carry the value
      // 1.
      if (static_cast<uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(body.data()), n)) != GetU32(header + 4)) {
        m_nBadFrames.fetch_add(1);
        return;
      }
    } else {
      body.resize(rest);
      if (rest > 0 && !ReadExact(socket, body.data(), rest)) return;
    }
    if (!Answer(socket, code, body)) return;
  }
}

// Builds the reply under m_Lock and sends it after the lock is released, so a slow client does not
// block the setters. The request is counted, and its effects are kept, even when a fault spoils
// the reply. A false result makes the caller close the connection.
bool FakeResourceServer_c::Answer(int socket, uint8_t code, const std::string& body) {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(body.data());
  std::string reply;
  ResourceServerFault_e fault;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    ++m_Counts[code];
    fault = TakeFault(code);
    // The pointer goes into m_Resources and is good only while the lock is held, since AddResource
    // may move the elements.
    auto findById = [&](uint32_t type, uint32_t instance) -> const Resource_s* {
      for (const Resource_s& r : m_Resources)
        if (r.m_nType == type && r.m_nInstance == instance) return &r;
      return nullptr;
    };
    switch (code) {
      case 1:
        // Takes at most 256 bytes, even when the field has no NUL.
        m_HelloUser = std::string(reinterpret_cast<const char*>(in), strnlen(reinterpret_cast<const char*>(in), 256));
        m_nHelloDatasetId = GetU32(in + 257);
        reply = Status(m_nHelloStatus);
        break;
      case 2:
        m_nDatasetId = GetU32(in + 1);
        reply = Status(0);
        break;
      case 24:
        reply = std::string(1, '\x0D');
        if (fault == ResourceServerFault_e::OverlongLength)
          reply.append(256, 'n');  // a name that leaves no room for the id
        else
          reply += DatasetBlock(m_DatasetNames[m_nDatasetId], m_nDatasetId);
        break;
      case 61: {
        auto it = m_DatasetNames.find(GetU32(in));
        reply = it == m_DatasetNames.end() ? Status(1) : std::string(1, '\x0D') + DatasetBlock(it->second, it->first);
        break;
      }
      case 67: {
        // The reply is a 22-byte header followed by the packet. The header ends with the
        // compression flag and the packet's 64-bit size, low word first; the size is that of the
        // packet as sent, after any compression.
        const std::string packet = Table();
        reply = std::string(1, '\x1E');
        reply.append(8, '\0');
        PutU32(reply, 0);
        reply.push_back(m_bCompressTable ? 1 : 0);
        // The false size needs more than 32 bits: its low word is 0xFFFFFF00 and its high word
        // 0xFF. No packet follows it.
        const uint64_t size = fault == ResourceServerFault_e::OverlongLength ? 0xFFFFFFFF00ull : packet.size();
        PutU32(reply, static_cast<uint32_t>(size));
        PutU32(reply, static_cast<uint32_t>(size >> 32));
        if (fault != ResourceServerFault_e::OverlongLength) reply += packet;
        break;
      }
      case 60: {
        const uint32_t type = GetU32(in);
        // The digest text takes bytes 8 to 39 of the body. A shorter body gives an empty string,
        // which matches no resource and so leads to status 1.
        const std::string hex = body.size() >= 40 ? body.substr(8, 32) : std::string();
        const Resource_s* found = nullptr;
        // The loop does not stop at a match, so among resources of the same type and content the
        // one added last is sent.
        for (const Resource_s& r : m_Resources)
          if (r.m_nType == type && HexUpper(r.m_Digest) == hex) found = &r;
        if (found == nullptr) {
          reply = Status(1);
          break;
        }
        std::string data = found->m_Sent;
        // XOR with a nonzero value is sure to change the byte. It works on a copy, so the stored
        // resource stays intact for later requests.
        if (fault == ResourceServerFault_e::WrongMd5 && !data.empty()) data[0] = static_cast<char>(data[0] ^ 0x5A);
        reply = std::string(1, '\x02');
        reply.append(8, '\0');
        if (fault == ResourceServerFault_e::OverlongLength) {
          PutU32(reply, 0xFFFFFFF0u);
        } else {
          PutU32(reply, static_cast<uint32_t>(data.size()));
          reply += data;
        }
        break;
      }
      case 41: {
        const Resource_s* r = findById(GetU32(in), GetU32(in + 4));
        if (r == nullptr) {
          reply = Status(1);
          break;
        }
        reply = std::string(1, '\x14');
        // The handle is the index plus 1, which leaves 0 free as an invalid handle; request 43
        // subtracts it again.
        PutU32(reply, static_cast<uint32_t>(r - m_Resources.data()) + 1);
        PutU32(reply, static_cast<uint32_t>(r->m_Sent.size()));
        break;
      }
      case 43: {
        const uint32_t handle = GetU32(in), position = GetU32(in + 4), count = GetU32(in + 8);
        if (fault == ResourceServerFault_e::Expired) {
          reply = Status(42);
          break;
        }
        // An unknown handle gets the same status as the Expired fault.
        if (handle == 0 || handle > m_Resources.size()) {
          reply = Status(42);
          break;
        }
        const std::string& data = m_Resources[handle - 1].m_Sent;
        // Reads are clipped at the end: of 10 bytes, position 8 with count 5 gives 2. A position
        // at or past the end gives an empty part, not an error.
        std::string part = position < data.size() ? data.substr(position, count) : std::string();
        // Pads the part to exactly 100 bytes more than were asked for: with count 5 and 2 bytes
        // found, 103 are added to make 105.
        if (fault == ResourceServerFault_e::OverlongLength) part.append(count + 100 - part.size(), 'x');
        reply = std::string(1, '\x15');
        PutU32(reply, static_cast<uint32_t>(part.size()));
        reply += part;
        break;
      }
      case 42:
        // Handles are plain list positions, so there is nothing to release.
        reply = Status(0);
        break;
    }
  }
  switch (fault) {
    case ResourceServerFault_e::Silence:
      // The connection stays open with no reply, leaving the client to its own timeout.
      return true;
    case ResourceServerFault_e::CloseMidReply:
      // A 13-byte status reply, for example, is cut to 6 bytes before the connection closes.
      SendBytes(socket, reply.substr(0, reply.size() / 2));
      return false;
    case ResourceServerFault_e::WrongCode:
      return SendBytes(socket, std::string(1, '\x63') + std::string(12, '\0'));
    case ResourceServerFault_e::StatusFail:
      return SendBytes(socket, Status(7));
    default:
      // Covers requests without a fault and also the faults already worked into the reply above,
      // such as WrongMd5.
      return SendBytes(socket, reply);
  }
}

}  // namespace testsupport
