/*
 * Asks a text server for single texts or whole categories over one TCP socket and puts the replies
 * in the text database. A request is built as one byte string and sent whole; the reply's
 * fixed-size head is read first, its length is checked, and then the body is read and handed to a
 * parser that checks it before storing. Connect has to succeed before a request, which otherwise
 * fails at its send step. The socket waits share one process-wide time-out.
 */
#include "TextDatabase/LDBTextServer.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreUtils/ByteOrder.h"
#include "Platform/Kernel/Socket.h"
#include "TextDatabase/ldbface.h"

namespace {

// Read anew at each wait, so a change also applies to connections that are already open.
std::atomic<int32_t> s_nWaitTimeoutMs{LDBSocketTextServer_c::k_nDefaultWaitTimeoutMs};

// The dataset the server is asked about: the resource server's, else the built-in one.
std::string DatasetText(bool categoryRequest) {
  LDBResourceAccess_c* resources = LDB_n::GetResourceAccess();
  if (resources != nullptr) {
    const String host = resources->GetRDBServerHost();
    // Nothing is put between host and dataset: host "db/" and dataset "Live" give "db/Live/". The
    // built-in name below goes out without a closing slash.
    if (!host.IsEmpty()) return (host + resources->GetRDBServerDataset() + "/").GetStdString();
  }
  const char* dataset = "ovtrrdb/Live";
  dbPrint(DB_INFO2, "LDB",
          categoryRequest ? "Using TDBserve with no Resource Manager, or when it has not set a server.\n"
                          : "Using Tamlix with no Resource Manager, or when it has not set a server.\n");
  dbPrint(DB_INFO2, "LDB", "Forcing use of dataset: %s\n", dataset);
  return dataset;
}

// The first two bytes of the current language's code, zero where it is shorter.
void PutLanguage(std::string& out, const LDB_c& db) {
  const String& code = db.m_CurrentLanguage.m_Code;
  // The request has a fixed two-byte field here, so a one-letter code is padded rather than
  // shifting the fields after it.
  for (int32_t i = 0; i < 2; ++i) out += i < code.GetLength() ? code.GetCString()[i] : '\0';
}

bool SendBytes(int socket, const std::string& bytes) {
  IOBuffer buffer;
  buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // SendAll sends from the buffer's position, so it goes back to the start after the write.
  buffer.Seek(0, 0);
  return SendAll(socket, static_cast<uint32_t>(bytes.size()), buffer);
}

bool RecvBytes(int socket, void* out, uint32_t n) {
  size_t done = 0;
  // TCP may deliver fewer bytes than asked for, so the loop goes on until n have come. The
  // time-out applies to each wait, not to the whole read, and a receive of 0 bytes counts as
  // failure. With n = 0 the socket is not touched.
  while (done < n) {
    size_t got = 0;
    const int error = vkKernel_n::TcpReceive(socket, static_cast<char*>(out) + done, n - done, s_nWaitTimeoutMs, &got);
    if (error != 0 || got == 0) return false;
    done += got;
  }
  return true;
}

}  // namespace

bool SendAll(int socket, uint32_t n, IOBuffer& buffer) {
  // The buffer has to hold n bytes from its position on; the position moves only after the whole
  // send succeeded.
  if (buffer.GetPos() + n > buffer.GetSize()) return false;
  if (vkKernel_n::TcpSendAll(socket, buffer.GetData(true), n, s_nWaitTimeoutMs) != 0) return false;
  buffer.Seek(static_cast<int64_t>(buffer.GetPos() + n), 0);
  return true;
}

bool RecvAll(int socket, uint32_t n, IOBuffer& buffer) {
  const uint64_t position = buffer.GetPos();
  // The buffer grows before its data pointer is taken, since growing may move the bytes. The size
  // never shrinks, the position stays where it was, and a failed receive leaves the new size in
  // place.
  if (!buffer.Reserve(position + n) || !buffer.SetSize(std::max<uint64_t>(buffer.GetSize(), position + n)))
    return false;
  return RecvBytes(socket, buffer.GetData() + position, n);
}

bool StoreStringReply(LDB_c& db, uint32_t category, uint32_t id, std::unique_ptr<char[]> block, uint32_t size) {
  // The search for the terminator stops before the last 4 bytes, so a zero byte inside the flags
  // is not mistaken for the end of the text. The smallest reply accepted, 5 bytes, is an empty
  // text with its flags.
  if (size < 5 || size >= LDB_n::g_maxStringLength || std::memchr(block.get(), '\0', size - 4) == nullptr) return false;
  const uint32_t flags = ByteOrder_n::ReadBE32(reinterpret_cast<const uint8_t*>(block.get()) + size - 4);
  db.AddText(category, id, block.get(), size, flags, false, false);
  // The move empties the local pointer, so AddText has to get its address first; the block then
  // belongs to the database along with the text in it.
  db.AddTextBlock(std::move(block));
  return true;
}

// Works in two passes over a private copy of the decompressed data: the first checks and notes
// each record, the second stores them. A bad last record therefore leaves the database without any
// of the earlier ones.
const char* StoreCategoryReply(LDB_c& db, uint32_t category, uint32_t count, IOBuffer& buffer) {
  if (!buffer.Decompress(LDB_n::g_maxCategorySize))
    return "TDBserverRequest: failed decompressing string data from a category buffer.\n";
  const uint64_t size = buffer.GetSize();
  std::unique_ptr<char[]> block(new char[size + 1]);
  if (size > 0) std::memcpy(block.get(), buffer.GetData(), size);
  block[size] = '\0';
  const auto* bytes = reinterpret_cast<const uint8_t*>(block.get());

  // Every record must lie inside the data, its text ended by a zero byte at L,
  // before any is stored.
  struct Record_s {
    uint32_t m_nId, m_nLength, m_nFlags;
    uint64_t m_nText;
  };
  std::vector<Record_s> records;
  uint64_t offset = 0;
  // The list grows as records pass the checks and is not sized from count, so a count larger than
  // the data ends at the first record that does not fit. A count of 0 stores no text but still
  // marks the category loaded.
  for (uint32_t i = 0; i < count; ++i) {
    // offset never exceeds size, because the previous record was checked to its end, so this
    // subtraction cannot wrap.
    if (size - offset < 8) return "TDBserverRequest: category record lies outside the category data.\n";
    const uint32_t textId = ByteOrder_n::ReadBE32(bytes + offset);
    const uint32_t length = ByteOrder_n::ReadBE32(bytes + offset + 4);
    if (!vkCheckAt(length < LDB_n::g_maxStringLength, "stringSize < LDB_n::g_maxStringLength", "ldbface", __LINE__))
      return "TDBserverRequest: category record text length out of range.\n";
    const uint64_t text = offset + 8;
    // The 5 bytes are the zero byte and the flags. A record with the text "Hi" has L = 2 and takes
    // 8 + 2 + 5 = 15 bytes, so a second record would start at offset 15. The sum is done in 64
    // bits and cannot wrap.
    if (size - text < uint64_t(length) + 5 || bytes[text + length] != 0)
      return "TDBserverRequest: category record lies outside the category data.\n";
    records.push_back({textId, length, ByteOrder_n::ReadBE32(bytes + text + length + 1), text});
    offset = text + length + 5;
  }
  for (const Record_s& r : records)
    db.AddText(category, r.m_nId, block.get() + r.m_nText, r.m_nLength, r.m_nFlags, false, false);
  db.AddTextBlock(std::move(block));
  db.MarkCategoryLoaded(category);
  return nullptr;
}

void LDBSocketTextServer_c::SetWaitTimeoutMs(int32_t ms) { s_nWaitTimeoutMs = ms; }

LDBSocketTextServer_c::~LDBSocketTextServer_c() { Close(); }

void LDBSocketTextServer_c::Close() {
  vkKernel_n::TcpClose(m_Socket);
  m_Socket = vkKernel_n::k_InvalidSocket;
}

LDBTextServer_c::ConnectResult_e LDBSocketTextServer_c::Connect(const String& host, uint16_t port) {
  // Closing first means that a failed attempt leaves no connection, not the previous one.
  Close();
  uint32_t address = 0;
  if (vkKernel_n::LookupHostIPv4(host.GetCString(), &address) != vkKernel_n::e_HostLookupOk) return e_HostNotFound;
  int socket = vkKernel_n::k_InvalidSocket;
  if (vkKernel_n::TcpOpen(&socket) != 0) return e_ConnectFailed;
  vkKernel_n::TcpSetNoDelay(socket);
  // The new socket is not in m_Socket yet, so Close would not reach it and it has to be closed
  // here.
  if (vkKernel_n::TcpConnect(socket, address, port, s_nWaitTimeoutMs) != 0) {
    vkKernel_n::TcpClose(socket);
    return e_ConnectFailed;
  }
  m_Socket = socket;
  return e_Connected;
}

bool LDBSocketTextServer_c::RequestString(LDB_c& db, uint32_t category, uint32_t id) {
  // A reply read whole leaves the stream in step: the connection stays open.
  auto refuse = [&](const String& message) {
    LDB_c::SetLastError(message);
    dbPrintError("LDB", "%s.\n", message.GetCString());
    return true;
  };
  auto fail = [&](const String& message) {
    refuse(message);
    Close();
    return false;
  };
  const std::string dataset = DatasetText(false);
  // The fields before the dataset take 24 bytes, so a request with the 12-character built-in
  // dataset is 36 bytes long.
  std::string request = "tdbreq02";
  ByteOrder_n::Append32(request, category, true);
  ByteOrder_n::Append32(request, id, true);
  PutLanguage(request, db);
  request.append(2, '\0');
  ByteOrder_n::Append32(request, static_cast<uint32_t>(dataset.size()), true);
  request += dataset;
  if (m_Socket < 0 || !SendBytes(m_Socket, request))
    return fail("SOCKET_ERROR encountered. Could not send LDB request.");

  uint8_t lengthBytes[4];
  if (!RecvBytes(m_Socket, lengthBytes, 4))
    return fail("SOCKET_ERROR encountered. Length of response could not be read.");
  const uint32_t size = ByteOrder_n::ReadBE32(lengthBytes);
  // Checked before the allocation, so the server's number cannot ask for an arbitrarily large
  // block.
  if (!vkCheckAt(size < LDB_n::g_maxStringLength, "nSize < LDB_n::g_maxStringLength", "ldbface", __LINE__))
    return fail(String::Formatted("SOCKET_ERROR encountered. LDB reply of %u bytes refused.", size));
  std::unique_ptr<char[]> block(new char[size + 1]);
  block[size] = '\0';
  if (!RecvBytes(m_Socket, block.get(), size))
    return fail("SOCKET_ERROR encountered. LDB text could not be retrieved.");
  // A text, its terminator and the flags need 5 bytes at least.
  if (size < 5) return refuse(String::Formatted("SOCKET_ERROR encountered. LDB reply of %u bytes refused.", size));
  // The size was checked above, so a missing terminator is the one reason left for a refusal.
  if (!StoreStringReply(db, category, id, std::move(block), size))
    return refuse("SOCKET_ERROR encountered. LDB text has no terminator.");
  return true;
}

// Failures are logged but, unlike in RequestString, not put in the last error.
bool LDBSocketTextServer_c::RequestCategory(LDB_c& db, uint32_t category) {
  // A reply read whole leaves the stream in step: the pass goes on over it.
  auto refuse = [&](const char* message) {
    dbPrintError("LDB", "%s", message);
    return false;
  };
  auto fail = [&](const char* message) {
    Close();
    return refuse(message);
  };
  const std::string dataset = DatasetText(true);
  // This request has no two zero bytes after the language: 18 bytes come before the dataset.
  std::string request = "tdbcat01";
  ByteOrder_n::Append32(request, category, true);
  PutLanguage(request, db);
  ByteOrder_n::Append32(request, static_cast<uint32_t>(dataset.size()), true);
  request += dataset;
  if (m_Socket < 0 || !SendBytes(m_Socket, request))
    return fail("TDBserverRequest: could not send category request to TDBserve.\n");

  uint8_t head[8];
  if (!RecvBytes(m_Socket, head, 8)) return fail("TDBserverRequest: category data size could not be read.\n");
  const uint32_t count = ByteOrder_n::ReadBE32(head);
  const uint32_t dataSize = ByteOrder_n::ReadBE32(head + 4);
  if (!vkCheckAt(dataSize < LDB_n::g_maxCategorySize, "dataSize < LDB_n::g_maxCategorySize", "ldbface", __LINE__))
    return fail("TDBserverRequest: category data size out of range.\n");

  IOBuffer buffer;
  if (!RecvAll(m_Socket, dataSize, buffer)) return fail("TDBserverRequest: category data could not be read.\n");
  buffer.Seek(0, 0);
  if (const char* failure = StoreCategoryReply(db, category, count, buffer)) return refuse(failure);
  return true;
}
