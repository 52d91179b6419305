#pragma once
// Bug reports: one report is an XML document of four parts (head, properties,
// attachments, tail) kept in memory buffers and posted with a hand-written
// HTTP/1.1 request over a TCP socket. Every socket wait has a deadline.
// A report object is used by one thread at a time.

#include <ucontext.h>

#include <cstdint>
#include <string>

#include "CoreIO/File/IOBuffer.h"

class IOBase;

// Results of HTTPSubmit_c::Send.
enum BugReportResult_e : int {
  e_BugReportOk = 0,
  e_BugReportTimedOut = 1,
  e_BugReportInvalidReply = 2,
  e_BugReportSendError = 3,
  e_BugReportConnectError = 4,
  e_BugReportLookupError = 5,
  e_BugReportSocketError = 6,
};

class HTTPSubmit_c {
 public:
  HTTPSubmit_c() = default;
  HTTPSubmit_c(const HTTPSubmit_c&) = delete;
  HTTPSubmit_c& operator=(const HTTPSubmit_c&) = delete;
  ~HTTPSubmit_c();

  // A new report on the heap with the unique id FormatHex8(signature) (at least
  // 8 upper-case hex digits). Null texts are allowed.
  static HTTPSubmit_c* Create(uint32_t signature, const char* email, const char* type, const char* category);
  static HTTPSubmit_c* CreateWithId(const char* uniqueId, const char* email, const char* type, const char* category);
  // The shared report, emptied and begun again; never deleted by the caller.
  static HTTPSubmit_c* CreateShared(uint32_t signature, const char* email, const char* type, const char* category);
  static HTTPSubmit_c* CreateSharedWithId(const char* uniqueId, const char* email, const char* type,
                                          const char* category);

  // Empties the buffers and writes the head, the openings, the tail and the
  // machine properties.
  void Begin(const char* uniqueId, const char* email, const char* type, const char* category);
  // An empty or null value adds nothing; names that speak of secrets
  // (password, token, login key, secret) are refused with a log line.
  void AddProperty(const char* name, const char* value);
  // Attaches the last `cap` bytes of the file at most; deletes it afterwards
  // when `deleteAfter` is set and the attachment worked. False when it cannot be opened.
  bool AttachFile(const char* path, uint32_t cap, const char* mimeType, bool deleteAfter);
  bool AttachMemory(const void* data, uint32_t size, const char* name, bool fromEnd, uint32_t cap,
                    const char* mimeType);
  // At most `cap` bytes: the last ones with `fromEnd` and a longer stream, else
  // the first ones; a cap of 0 gives an empty element.
  bool AttachStream(IOBase& stream, const char* name, bool fromEnd, uint32_t cap, const char* mimeType);

  // Posts the report; a BugReportResult_e.
  int Send();
  // Sends from a new thread that then frees the report; returns 0. When no
  // thread can be started the report is sent here and freed; without a report
  // server it is freed unsent.
  int SendInBackground();

  // The document as it is sent (head, properties, attachments, tail).
  std::string GetDocument() const;

 private:
  int WaitForReply();
  bool SendBytes(const void* data, size_t size);
  void CloseSocket();

  int m_nSocket = -1;
  IOBuffer m_Head;
  IOBuffer m_Properties;
  IOBuffer m_Attachments;
  IOBuffer m_Tail;
};

// Settings, set before reports are made. An empty server (the default) means
// no report is sent: SendBugReportNow and SendInBackground drop it silently.
void SetBugReportServer(const char* host);
void SetBugReportPath(const char* path);
void SetBugReportProject(const char* project);
void AddBugReportCC(const char* address);
// The "From" header's address.
void SetBugReportSender(const char* address);
std::string GetBugReportServer();
// Test knobs: the port (80), the reply deadline (60 s) and the deadline of
// each connect and send wait (20 s).
void SetBugReportPort(uint16_t port);
uint16_t GetBugReportPort();
void SetBugReportReplyTimeoutMs(int32_t ms);
void SetBugReportSocketTimeoutMs(int32_t ms);
// The process whose memory the reports' "MemoryUsed" gives (a crash helper's
// crashed process; 0, the default: this one).
void SetBugReportMemoryProcess(int pid);
// Forgets the CC list and restores every setting's default (tests).
void ResetBugReportSettings();

// Keeps only A-Z, a-z, 0-9, '-', '.' and '@'.
std::string KeepAddressCharacters(const char* text);
// '&', '<', '>' as entities; keeps tab, line feed, carriage return and 32-126;
// drops every other byte (characters XML 1.0 forbids and all non-ASCII bytes).
std::string EscapeXMLText(const char* text);
// Standard base64 with '=' padding and "\r\n" after every 76 characters and
// after a last shorter line.
std::string EncodeBase64Lines(const uint8_t* data, size_t size);
// At least 8 upper-case hexadecimal digits.
std::string FormatHex8(uint32_t value);

// The call-stack signature used as a report's unique id, with "GetCallStack"
// added to the skip list.
uint32_t GetBugReportSignature(const ucontext_t* context);
// The same rule over frames captured before (a crash helper's of the crashed process).
uint32_t GetBugReportFramesSignature(const uintptr_t* frames, int count);
