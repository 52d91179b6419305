/*
 * Builds bug reports as XML text and posts them to a configured server over a plain TCP
 * connection. A report keeps its head, properties, attachments and tail in four buffers; beginning
 * a report writes the opening and closing parts of all four, so properties and attachments may
 * then be added in either order and the document is complete at any time. Sending resolves the
 * host, connects with retries, writes one HTTP request from the four buffers and judges the reply
 * by its status line. Server settings are shared by the whole process. A report is either owned by
 * its creator, who may hand it to a background thread that frees it, or the one shared object that
 * is refilled.
 */
#include "CoreDebugReport/HTTPSubmit.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "CoreCallstack/Callstack.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFile.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "Platform/DebugHelp/SafeText.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/DiskSpace.h"
#include "Platform/Kernel/Environment.h"
#include "Platform/Kernel/SignalStack.h"
#include "Platform/Kernel/Socket.h"
#include "Platform/Kernel/ThreadId.h"

namespace {

constexpr uint16_t k_DefaultPort = 80;
constexpr int32_t k_DefaultReplyTimeoutMs = 60 * 1000;
constexpr int32_t k_DefaultSocketTimeoutMs = 20 * 1000;
constexpr int k_ConnectAttempts = 5;
constexpr size_t k_ReplyChunk = 1024;
constexpr size_t k_ReplyCap = 64 * 1024;  // only the status line matters
constexpr size_t k_StatusLineMax = 2048;
constexpr size_t k_UserNameMax = 1023;

// Host and port are guarded by HostLock. The other fields are read and written without it, so
// change them only while no other thread builds or sends a report.
struct Settings_s {
  std::string m_Host;  // not configured: sending fails at the look-up
  std::string m_Path = "/bugs/bugsubmit.php";
  std::string m_Project;
  std::vector<std::string> m_CCs;
  std::string m_Sender = "bugreports@localhost";
  uint16_t m_nPort = k_DefaultPort;
  int32_t m_nReplyTimeoutMs = k_DefaultReplyTimeoutMs;
  int32_t m_nSocketTimeoutMs = k_DefaultSocketTimeoutMs;
  int m_nMemoryProcess = 0;  // 0: this process
};

Settings_s& Settings() {
  static Settings_s s;
  return s;
}

// The host and port change when the server's configuration is imported, while
// reports may be sent on other threads: both are read and written under this lock.
std::mutex& HostLock() {
  static std::mutex lock;
  return lock;
}

// Microseconds on a monotonic clock when the shared report was first made.
int64_t s_nBugReportStartTime = 0;

int64_t NowUs() { return vkKernel_n::MonotonicMicroseconds(); }
int64_t NowMs() { return NowUs() / 1000; }

void Put(IOBuffer& buffer, const std::string& text) {
  if (!text.empty()) buffer.Write(text.data(), static_cast<uint32_t>(text.size()));
}

// A value in kB of a "/proc/<pid>/status" text, in bytes; 0 when missing.
uint64_t StatusBytes(const std::string& status, const char* key) {
  // The newline before the key and the colon after it make the match a whole key at the start of a
  // line. The + 2 skips those two characters, and strtoull skips the blanks: "VmSwap:   12 kB"
  // gives 12 * 1024 = 12288.
  const size_t at = status.find(std::string("\n") + key + ":");
  return at == std::string::npos ? 0 : strtoull(status.c_str() + at + strlen(key) + 2, nullptr, 10) * 1024;
}

// The private bytes of another process (its anonymous resident and swapped
// memory), as GetPagefileUsage counts this one's.
bool ReadPrivateBytes(int pid, uint64_t& bytes) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::string status(16384, '\0');
  // The file is read in behind this newline, so a key on its very first line can be found the same
  // way as the others.
  status[0] = '\n';
  const int64_t n = vkDebugHelp_n::SafeReadFileStart(path.c_str(), status.data() + 1, status.size() - 1);
  if (n <= 0) return false;
  status.resize(size_t(n) + 1);
  // StatusBytes gives 0 for a missing key, so absence is tested here. Returning false lets the
  // caller use this process's own figure instead of reporting zero.
  if (status.find("\nRssAnon:") == std::string::npos) return false;
  bytes = StatusBytes(status, "RssAnon") + StatusBytes(status, "VmSwap");
  return true;
}

// Matches any part of the name in any case, so "AuthToken" is caught by "token", and so is a
// harmless name that contains one of the words.
bool NamesSecret(const char* name) {
  static const char* const k_Words[] = {"password", "passwd", "token", "loginkey", "secret", "sessionkey"};
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (const char* p = name; *p; ++p) lower += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  for (const char* w : k_Words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

HTTPSubmit_c& SharedReport() {
  // The initialiser runs once, even with several threads calling, and also sets the start time
  // that the RunningTime property counts from.
  static HTTPSubmit_c* s_pShared = [] {
    auto* report = new HTTPSubmit_c();  // lives until the process ends
    s_nBugReportStartTime = NowUs();
    return report;
  }();
  return *s_pShared;
}

const char* LookupErrorName(int result) {
  switch (result) {
    case vkKernel_n::e_HostNotFound:
      return "WSAHOST_NOT_FOUND.\n";
    case vkKernel_n::e_HostTryAgain:
      return "WSATRY_AGAIN.\n";
    case vkKernel_n::e_HostNoRecovery:
      return "WSANO_RECOVERY.\n";
    case vkKernel_n::e_HostNoData:
      return "WSANO_DATA.\n";
    case vkKernel_n::e_HostLookupInterrupted:
      return "WSAEINTR.\n";
    default:
      return "UNKNOWN.\n";
  }
}

// Takes ownership of the report and frees it whatever Send returns; the result is dropped. It also
// runs directly on the caller's thread when no thread could be started.
void* BackgroundSend(void* arg) {
  vkKernel_n::EnsureSignalStack();
  CodeNameScope_c scope(static_cast<CodeName_e>(9));
  auto* report = static_cast<HTTPSubmit_c*>(arg);
  report->Send();
  delete report;
  return nullptr;
}

}  // namespace

// ---- text helpers -----------------------------------------------------------

std::string KeepAddressCharacters(const char* text) {
  // Everything else is dropped, not replaced: "Crash Log_1.txt" becomes "CrashLog1.txt". No XML
  // markup character survives, which is why it also makes the attachments' element names. Null
  // gives the empty text.
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '@')
      out += c;
  }
  return out;
}

std::string EscapeXMLText(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  // Bytes above 126 and control characters other than tab and line ends are dropped, so a UTF-8
  // letter such as an accented e vanishes and the output is plain ASCII. Quotes pass unchanged:
  // the result suits element text, not an attribute value.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126))
      out += static_cast<char>(c);
  }
  return out;
}

std::string EncodeBase64Lines(const uint8_t* data, size_t size) {
  static const char k_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each three bytes begun, plus a line end for each 57 bytes. For 58 bytes
  // this is 80 + 4 = 84: one line of 76, one of 4, and two line ends.
  out.reserve((size + 2) / 3 * 4 + (size / 57 + 1) * 2);
  size_t line = 0;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < size) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < size) v |= data[i + 2];
    out += k_Alphabet[(v >> 18) & 63];
    out += k_Alphabet[(v >> 12) & 63];
    // A last group of one byte ends in "==", and one of two bytes ends in "=".
    out += i + 1 < size ? k_Alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < size ? k_Alphabet[v & 63] : '=';
    line += 4;
    // 76 characters hold 57 bytes. A full line is ended here, so the test after the loop adds a
    // line end only to a part-filled one, and empty input gives empty text.
    if (line == 76) {
      out += "\r\n";
      line = 0;
    }
  }
  if (line > 0) out += "\r\n";
  return out;
}

// Pads with zeros to eight capital digits: 0x1F gives "0000001F".
std::string FormatHex8(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

namespace {
// The call-stack skip list with "GetCallStack" before "Couldn't map".
std::vector<const char*> BugReportSkipList() {
  size_t count = 0;
  const char* const* base = vkCallstack_n::GetSignatureSkipList(&count);
  std::vector<const char*> list;
  for (size_t i = 0; i < count; ++i) {
    // The extra name goes in only where the base list has this entry; without it the list is
    // passed on as it is. The vector holds pointers, not copies of the texts.
    if (strcmp(base[i], "Couldn't map") == 0) list.push_back("GetCallStack");
    list.push_back(base[i]);
  }
  return list;
}
}  // namespace

uint32_t GetBugReportSignature(const ucontext_t* context) {
  const std::vector<const char*> list = BugReportSkipList();
  return vkCallstack_n::GetCallstackSignature(context, list.data(), list.size());
}

// Uses the same skip list as the signature taken from a context, so frames read from another
// process are filtered by the same names.
uint32_t GetBugReportFramesSignature(const uintptr_t* frames, int count) {
  const std::vector<const char*> list = BugReportSkipList();
  return vkCallstack_n::GetFramesSignature(frames, count, list.data(), list.size());
}

// ---- settings ----------------------------------------------------------------

void SetBugReportServer(const char* host) {
  Settings_s& s = Settings();
  std::lock_guard<std::mutex> lock(HostLock());
  // An empty host turns background sending off: SendInBackground then drops the report.
  s.m_Host = host ? host : "";
}
void SetBugReportPath(const char* path) { Settings().m_Path = path ? path : ""; }
void SetBugReportProject(const char* project) { Settings().m_Project = project ? project : ""; }
// Addresses add up, repeats included, until the settings are reset.
void AddBugReportCC(const char* address) {
  if (address != nullptr && *address != '\0') Settings().m_CCs.emplace_back(address);
}
void SetBugReportSender(const char* address) { Settings().m_Sender = address ? address : ""; }
// Returns a copy, because another thread may replace the string as soon as the lock is released.
std::string GetBugReportServer() {
  Settings_s& s = Settings();
  std::lock_guard<std::mutex> lock(HostLock());
  return s.m_Host;
}
void SetBugReportPort(uint16_t port) {
  Settings_s& s = Settings();
  std::lock_guard<std::mutex> lock(HostLock());
  s.m_nPort = port;
}
uint16_t GetBugReportPort() {
  Settings_s& s = Settings();
  std::lock_guard<std::mutex> lock(HostLock());
  return s.m_nPort;
}
void SetBugReportReplyTimeoutMs(int32_t ms) { Settings().m_nReplyTimeoutMs = ms; }
void SetBugReportSocketTimeoutMs(int32_t ms) { Settings().m_nSocketTimeoutMs = ms; }
// Read when a report is begun, so it must be set before the report is created.
void SetBugReportMemoryProcess(int pid) { Settings().m_nMemoryProcess = pid; }
void ResetBugReportSettings() {
  std::lock_guard<std::mutex> lock(HostLock());
  // Restores every setting at once, the CC list and the memory process included, and holds the
  // lock because host and port change too.
  Settings() = Settings_s();
}

// ---- HTTPSubmit_c --------------------------------------------------------------

HTTPSubmit_c::~HTTPSubmit_c() { CloseSocket(); }

HTTPSubmit_c* HTTPSubmit_c::Create(uint32_t signature, const char* email, const char* type, const char* category) {
  // The temporary hex text lives until the end of this statement, and Begin copies it into the
  // report before then.
  return CreateWithId(FormatHex8(signature).c_str(), email, type, category);
}

HTTPSubmit_c* HTTPSubmit_c::CreateWithId(const char* uniqueId, const char* email, const char* type,
                                         const char* category) {
  // The caller owns the result and must delete it or pass it on with SendInBackground, which does
  // so.
  auto* report = new HTTPSubmit_c();
  report->Begin(uniqueId, email, type, category);
  return report;
}

HTTPSubmit_c* HTTPSubmit_c::CreateShared(uint32_t signature, const char* email, const char* type,
                                         const char* category) {
  return CreateSharedWithId(FormatHex8(signature).c_str(), email, type, category);
}

// Refills the one shared report, so whatever it held before is lost. Nothing here locks it: its
// users must take turns, and none may delete it or send it with SendInBackground, which would.
HTTPSubmit_c* HTTPSubmit_c::CreateSharedWithId(const char* uniqueId, const char* email, const char* type,
                                               const char* category) {
  HTTPSubmit_c& shared = SharedReport();
  static bool s_bReserved = false;
  if (!s_bReserved) {
    // Space is set aside once, on first use: 20000 bytes for each text part and 1 MiB for the
    // attachments.
    shared.m_Head.Reserve(20000);
    shared.m_Properties.Reserve(20000);
    shared.m_Tail.Reserve(20000);
    shared.m_Attachments.Reserve(0x100000);
    s_bReserved = true;
  }
  shared.Begin(uniqueId, email, type, category);
  return &shared;
}

// Restarts the report from nothing, so properties and attachments must be added after this call.
void HTTPSubmit_c::Begin(const char* uniqueId, const char* email, const char* type, const char* category) {
  const Settings_s& s = Settings();
  m_Head.Reset(false);
  m_Properties.Reset(false);
  m_Attachments.Reset(false);
  m_Tail.Reset(false);

  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<BugReport>\r\n";
  head += std::string("<UniqueID>") + (uniqueId ? uniqueId : "") + "</UniqueID>\r\n";
  const char* user = vkKernel_n::GetEnvironmentValue("USERNAME");
  if (user == nullptr) user = vkKernel_n::GetEnvironmentValue("USER");
  // A user name over 1023 characters is left out, not cut. The element is written even when empty,
  // unlike the optional ones below.
  std::string userName = (user != nullptr && strlen(user) <= k_UserNameMax) ? KeepAddressCharacters(user) : "";
  head += "<UserName>" + userName + "</UserName>\r\n";
  if (type != nullptr && *type != '\0') head += std::string("<Type>") + type + "</Type>\r\n";
  if (!s.m_Project.empty()) head += "<Project>" + KeepAddressCharacters(s.m_Project.c_str()) + "</Project>\r\n";
  if (email != nullptr && *email != '\0') head += "<Email>" + KeepAddressCharacters(email) + "</Email>\r\n";
  if (category != nullptr && *category != '\0')
    head += "<Category>" + KeepAddressCharacters(category) + "</Category>\r\n";
  if (!s.m_CCs.empty()) {
    head += "<ExtraCCs>\r\n";
    for (const std::string& cc : s.m_CCs) head += "<CC>" + KeepAddressCharacters(cc.c_str()) + "</CC>\r\n";
    head += "</ExtraCCs>\r\n";
  }
  Put(m_Head, head);
  // The parts interlock: the properties buffer opens the body, the attachments buffer closes it
  // and opens its own element, and the tail closes that. The buffers must therefore be put
  // together in this order.
  Put(m_Properties, "<Body>\r\n");
  Put(m_Attachments, "</Body>\r\n<Attachments>\r\n");
  Put(m_Tail, "</Attachments>\r\n</BugReport>\r\n");

  char text[256];
  const unsigned long long mib = 1024ull * 1024ull;
  // The configured process's memory is used when it can be read; with none set, or when reading
  // fails, it is this process's own.
  uint64_t used = 0;
  if (s.m_nMemoryProcess == 0 || !ReadPrivateBytes(s.m_nMemoryProcess, used))
    used = MemoryManager_n::GetPagefileUsage();
  // The division rounds down: 1600000000 bytes is shown as "1525 MB".
  snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>(used) / mib);
  AddProperty("MemoryUsed", text);
  snprintf(text, sizeof text, "%llu MB / %llu MB",
           static_cast<unsigned long long>(MemoryManager_n::GetAvailableVirtualMemory()) / mib,
           static_cast<unsigned long long>(MemoryManager_n::GetTotalVirtualMemory()) / mib);
  AddProperty("MemoryAvailable", text);
  // One volume: the one holding the working folder.
  vkKernel_n::DiskSpace_s space;
  // When the query fails, the disk property is simply left out.
  if (vkKernel_n::QueryDiskSpace(".", &space) == 0) {
    unsigned userFree = static_cast<unsigned>(space.m_nUserFree / mib);
    unsigned allFree = static_cast<unsigned>(space.m_nFree / mib);
    unsigned total = static_cast<unsigned>(space.m_nTotal / mib);
    // Compared in whole megabytes, so a user limit less than a megabyte apart may still give the
    // short form.
    if (userFree == allFree)
      snprintf(text, sizeof text, "%uMB out of %uMB", userFree, total);
    else
      snprintf(text, sizeof text, "%uMB (user) %uMB (global) out of %uMB", userFree, allFree, total);
    AddProperty("AvailableDiskSpaceOnWorkingFolder", text);
  }
  int64_t start = s_nBugReportStartTime;
  // Whole seconds. Stays 0 as long as no shared report has been made, because only that sets the
  // start time.
  snprintf(text, sizeof text, "%u", start ? static_cast<unsigned>((NowUs() - start) / 1000000) : 0u);
  AddProperty("RunningTime", text);
}

void HTTPSubmit_c::AddProperty(const char* name, const char* value) {
  // Empty values leave no element behind, so callers can pass optional text without testing it.
  if (name == nullptr || value == nullptr || *value == '\0') return;
  // Only the name is checked and logged; the value goes neither to the log nor into the report.
  if (NamesSecret(name)) {
    dbPrint(DB_ERROR, "BugReport", "Property %s left out of the bug report: it may hold a secret.\n", name);
    return;
  }
  Put(m_Properties, std::string("\r\n<") + name + ">" + EscapeXMLText(value) + "</" + name + ">\r\n");
}

bool HTTPSubmit_c::AttachFile(const char* path, uint32_t cap, const char* mimeType, bool deleteAfter) {
  if (path == nullptr) return false;
  IOFile file;
  if (!file.Open(path, IOFILEFLAG_Read | IOFILEFLAG_Absolute)) return false;
  // The text after the last backslash is the name; a slash counts only in a path without a
  // backslash.
  const char* name = strrchr(path, '\\');
  if (name == nullptr) name = strrchr(path, '/');
  name = name ? name + 1 : path;
  bool ok = AttachStream(file, name, true, cap, mimeType);
  file.Close();
  // The file is removed only once its contents are in the report, so a failed attachment leaves it
  // on disk.
  if (ok && deleteAfter) IOFile::Delete(path, IOFILEFLAG_Absolute);
  return ok;
}

bool HTTPSubmit_c::AttachMemory(const void* data, uint32_t size, const char* name, bool fromEnd, uint32_t cap,
                                const char* mimeType) {
  IOBuffer view;
  // The const_cast is for the view's interface only: the stream is just read from here. A block of
  // no bytes skips the attaching, so null data with size 0 is no error.
  if (size > 0 && !view.AttachMemory(const_cast<void*>(data), size, false)) return false;
  return AttachStream(view, name, fromEnd, cap, mimeType);
}

bool HTTPSubmit_c::AttachStream(IOBase& stream, const char* name, bool fromEnd, uint32_t cap, const char* mimeType) {
  uint64_t size = stream.GetSize();
  uint64_t count = size < cap ? size : cap;
  // Over the cap, either the first or the last bytes are kept. With 250 bytes, a cap of 100 and
  // fromEnd set, reading starts at 150.
  uint64_t start = (fromEnd && size > cap) ? size - cap : 0;
  std::string element = KeepAddressCharacters(name);
  // Base64 makes four bytes of three, and the 512 leave room for the tags. Asking before reading
  // lets a lack of memory end the call with the report unchanged.
  if (!m_Attachments.Reserve(m_Attachments.GetSize() + count * 4 / 3 + 512)) {
    printf("Failed allocating memory for storing the contents of file %s! Aborting.\n", name ? name : "");
    return false;
  }
  std::vector<uint8_t> bytes(count);
  if (count > 0) {
    if (!stream.Seek(static_cast<int64_t>(start), 0)) return false;
    // A short read counts as failure. Nothing has been written to the report yet, so no half-made
    // element is left in it.
    if (stream.Read(bytes.data(), static_cast<uint32_t>(count)) != count) return false;
  }
  std::string text = "<" + element;
  if (mimeType != nullptr) text += std::string(" mimeType=\"") + mimeType + "\"";
  // The base64 alphabet has no square bracket, so the data cannot end the CDATA section early.
  text += ">\r\n<![CDATA[" + EncodeBase64Lines(bytes.data(), bytes.size()) + "]]>\r\n</" + element + ">\r\n";
  Put(m_Attachments, text);
  return true;
}

std::string HTTPSubmit_c::GetDocument() const {
  std::string out;
  // The same four buffers in the same order as Send uses, so this text equals the body of the
  // request.
  for (const IOBuffer* b : {&m_Head, &m_Properties, &m_Attachments, &m_Tail})
    out.append(reinterpret_cast<const char*>(b->GetData()), const_cast<IOBuffer*>(b)->GetSize());
  return out;
}

void HTTPSubmit_c::CloseSocket() {
  vkKernel_n::TcpClose(m_nSocket);
  // The handle is forgotten after closing, because this runs again before each attempt, after
  // failures and in the destructor. A kept number could by then belong to another socket.
  m_nSocket = vkKernel_n::k_InvalidSocket;
}

bool HTTPSubmit_c::SendBytes(const void* data, size_t size) {
  // Closes the socket on failure, so nothing more can be sent on it and the caller has to give up
  // the request.
  if (vkKernel_n::TcpSendAll(m_nSocket, data, size, Settings().m_nSocketTimeoutMs) != 0) {
    dbPrint(DB_ERROR, "BugReport", "Socket error while sending bugreport.\n");
    CloseSocket();
    return false;
  }
  return true;
}

int HTTPSubmit_c::Send() {
  const Settings_s& s = Settings();
  // Host and port are copied, so a configuration import during the send does not change the server
  // half-way. The buffers are only read, so the same report can be sent again.
  const std::string host = GetBugReportServer();
  const uint16_t port = GetBugReportPort();
  // An IPv6 literal (the host setting's "[v6]") is taken as it stands, any other host looked up.
  uint8_t address6[16];
  const bool ipv6 = vkKernel_n::ParseIPv6Literal(host.c_str(), address6);
  uint32_t address = 0;
  const int lookup = ipv6 ? vkKernel_n::e_HostLookupOk : vkKernel_n::LookupHostIPv4(host.c_str(), &address);
  if (lookup != vkKernel_n::e_HostLookupOk) {
    dbPrint(DB_ERROR, "BugReport", "Error looking up host for sending bug report.\n");
    dbPrint(DB_ERROR, "BugReport", "%s", LookupErrorName(lookup));
    return e_BugReportLookupError;
  }

  // The last failed attempt decides the error code. Attempts follow each other without a pause, so
  // at the default 20 seconds each, five timed-out connects take about 100 seconds.
  int result = e_BugReportConnectError;
  for (int attempt = 0; attempt < k_ConnectAttempts; ++attempt) {
    // Frees the socket of the attempt before, which is still open when only its connect failed.
    CloseSocket();
    if ((ipv6 ? vkKernel_n::TcpOpenIPv6(&m_nSocket) : vkKernel_n::TcpOpen(&m_nSocket)) != 0) {
      dbPrint(DB_ERROR, "BugReport", "Couldn't open socket for sending bug report.\n");
      result = e_BugReportSocketError;
      continue;
    }
    const int connected = ipv6 ? vkKernel_n::TcpConnectIPv6(m_nSocket, address6, port, s.m_nSocketTimeoutMs)
                               : vkKernel_n::TcpConnect(m_nSocket, address, port, s.m_nSocketTimeoutMs);
    if (connected == 0) {
      result = e_BugReportOk;
      break;
    }
    dbPrint(DB_ERROR, "BugReport", "Couldn't connect to bug report server.\n");
    result = e_BugReportConnectError;
  }
  if (result != e_BugReportOk) {
    CloseSocket();
    return result;
  }

  uint64_t length = 0;
  // Must equal the bytes sent below, or the server would wait for more or cut the document, so
  // both loops walk the same buffers.
  for (IOBuffer* b : {&m_Head, &m_Properties, &m_Attachments, &m_Tail}) length += b->GetSize();
  // HTTP wants brackets around an IPv6 address in the Host header, because its colons would
  // otherwise read as a port. Asking for the connection to be closed lets WaitForReply take the
  // server's close as the end of the reply.
  std::string request = "POST " + s.m_Path + " HTTP/1.1\r\nHost: " + (ipv6 ? "[" + host + "]" : host) +
                        "\r\nConnection: close\r\nFrom: " + s.m_Sender +
                        "\r\nUser-Agent: OVTRClient/1.0\r\nContent-Type: application/octet-stream\r\n" +
                        "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  bool sent = SendBytes(request.data(), request.size());
  for (IOBuffer* b : {&m_Head, &m_Properties, &m_Attachments, &m_Tail}) {
    if (!sent) break;
    if (b->GetSize() > 0) sent = SendBytes(b->GetData(), b->GetSize());
  }
  if (!sent) {
    dbPrint(DB_ERROR, "BugReport", "Failed sending some of our data.\n");
    CloseSocket();
    return e_BugReportSendError;
  }
  int reply = WaitForReply();
  CloseSocket();
  return reply;
}

int HTTPSubmit_c::WaitForReply() {
  // One deadline covers the whole reply. Each receive gets only what is left of it: after 45 of
  // the default 60 seconds the next one may wait 15, so a slow trickle of data cannot extend the
  // wait.
  const int64_t deadline = NowMs() + Settings().m_nReplyTimeoutMs;
  std::string reply;
  char chunk[k_ReplyChunk];
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return e_BugReportTimedOut;
    size_t n = 0;
    const int received = vkKernel_n::TcpReceive(m_nSocket, chunk, sizeof chunk, static_cast<int32_t>(left), &n);
    if (received == ETIMEDOUT) return e_BugReportTimedOut;
    if (received != 0 || n == 0) break;  // an error or the peer's close: the end of the reply
    // Past the cap, data is still received but thrown away, so the loop goes on to the server's
    // close. The test comes before the append, so the text can exceed the cap by less than one
    // chunk.
    if (reply.size() < k_ReplyCap) reply.append(chunk, n);
    vkKernel_n::YieldThread();
  }
  size_t end = reply.find_first_of("\r\n");
  std::string line = reply.substr(0, end == std::string::npos ? reply.size() : end);
  if (line.size() > k_StatusLineMax) line.resize(k_StatusLineMax);
  // In "HTTP/1.1 200 OK" the first blank is at index 8, and the number after it is 200. An empty
  // reply has no blank and counts as invalid.
  size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    dbPrint(DB_ERROR, "BugReport", "Invalid response header.\n");
    return e_BugReportInvalidReply;
  }
  int status = atoi(line.c_str() + blank + 1);
  // A 302 counts as delivered; the redirect is not followed.
  if (status == 200 || status == 302) return e_BugReportOk;
  dbPrint(DB_ERROR, "BugReport", "Got the wrong response code from the server.\n");
  return e_BugReportInvalidReply;
}

// Gives up the object on every path, so it must come from Create or CreateWithId and must not be
// used after the call. The return value is 0 in each case and says nothing about delivery.
int HTTPSubmit_c::SendInBackground() {
  // No report server, no report.
  if (GetBugReportServer().empty()) {
    delete this;
    return 0;
  }
  // No thread: send here, still freeing the report.
  if (vkKernel_n::StartDetachedThread(&BackgroundSend, this, nullptr) != 0) BackgroundSend(this);
  // No member may be touched here: the report may already be freed, by the other thread or by the
  // direct call above.
  return 0;
}
