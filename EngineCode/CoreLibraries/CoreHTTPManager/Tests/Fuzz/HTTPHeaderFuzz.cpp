// Feeds arbitrary bytes to a memory-only task as one attempt's answer: the header
// callback reads every line of the headers (status lines, lengths, redirects), the
// write callback takes the rest as the body in pieces, and the result check judges
// the attempt. The first 6 bytes set the task up: a flag byte, the requested size
// (little-endian) and the size limit's byte. Whatever the lines say, the callbacks
// keep their bounds: a 200 length that is not the one asked for ends the attempt,
// the announced size and the statistics move together, no body passes its limit,
// and an attempt judged good is a 200 of the expected size.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreHTTPManager/HTTPTask.h"

namespace {
class QuietLog_c : public dbPrintBackend_c {
 public:
  bool ShouldPrint(int32_t, const char*) override { return false; }
  void Print(int32_t, const char*, const char*) override {}
};

void Check(bool condition) {
  if (!condition) abort();
}

uint32_t ReadLE32(const uint8_t* data) {
  return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

// The task as AddTask sets it up: flag bit 0 a decompressed body, bit 1 a size
// after decompression; sizes kept small, so that a run stays fast (the reservation
// follows them).
void SetUp(HTTPTask_s& task, HTTPManager_c& manager, const uint8_t* config) {
  task.m_pManager = &manager;
  task.m_URL = "http://127.0.0.1/fuzz";
  uint32_t flags = HTTPTASKFLAG_MemoryOnly;
  if (config[0] & 1) flags |= HTTPTASKFLAG_Decompress;
  if (config[0] & 2) flags |= HTTPTASKFLAG_PlainSize;
  task.SetTaskFlags(flags);
  const uint32_t requested = ReadLE32(config + 1) % (1u << 20);
  task.m_nExpectedSize = requested;
  task.m_nAttemptExpectedSize = requested;
  SetTaskSizeBounds(&task, flags, requested, uint64_t(config[5]) << 12);
}

// Header lines up to the empty one that ends the last answer's; false when the
// callback ended the attempt.
bool FeedHeaders(HTTPTask_s& task, HTTPManager_c& manager, std::string& text, size_t& at, uint64_t totalBefore) {
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const size_t n = end - at;
    const bool blank = text.compare(at, n, "\r\n") == 0 || text.compare(at, n, "\n") == 0;
    if (HTTPManager_c::HeaderCallback(&text[at], 1, n, &task) != n) return false;
    at = end;
    // The announced size and the bytes the statistics expect move together.
    Check(manager.GetStatistics().GetBytesTotal() - totalBefore ==
          uint64_t(task.m_nExpectedSize) - task.m_nAttemptExpectedSize);
    if (task.m_nHeaderStatus == 200 && task.m_bLengthAnnounced && task.m_bExactBody)
      Check(task.m_nExpectedSize == task.m_nRequestedSize);
    // Another status line after the empty one is the next answer (a redirect's
    // target, or the answer after "100 Continue").
    if (blank && text.compare(at, 5, "HTTP/") != 0) break;
  }
  return true;
}

// The body in pieces of up to 97 bytes; false when the callback ended the attempt.
bool FeedBody(HTTPTask_s& task, std::string& text, size_t at) {
  while (at < text.size()) {
    const size_t n = std::min<size_t>(97, text.size() - at);
    if (HTTPManager_c::WriteCallback(&text[at], 1, n, &task) != n) return false;
    at += n;
    if (task.m_nHeaderStatus == 200) Check(task.GetBodySize() <= task.m_nBodyLimit);
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietLog_c s_Log;
  static bool s_bInstalled = (dbSetPrintBackend(&s_Log), true);
  (void)s_bInstalled;
  if (size < 6) return 0;
  static HTTPManager_c s_Manager;
  HTTPTask_s task;
  SetUp(task, s_Manager, data);
  std::string text(reinterpret_cast<const char*>(data + 6), size - 6);
  const uint64_t totalBefore = s_Manager.GetStatistics().GetBytesTotal();
  size_t at = 0;
  const bool complete = FeedHeaders(task, s_Manager, text, at, totalBefore) && FeedBody(task, text, at);
  task.m_nResponseCode = task.m_nHeaderStatus;
  task.m_nTransferResult = complete ? CURLE_OK : CURLE_WRITE_ERROR;
  const int result = s_Manager.GetDelivery().CheckTaskResult(&task);
  Check(result >= HTTPTASKRESULT_Done && result <= HTTPTASKRESULT_Fail);
  if (result == HTTPTASKRESULT_Done) {
    Check(task.m_nResponseCode == 200);
    Check(task.m_nExpectedSize == 0 || task.ComparesDecompressedSize() || task.GetBodySize() == task.m_nExpectedSize);
    Check(!task.m_bExactBody || task.GetBodySize() == task.m_nRequestedSize);
  }
  // The statistics of this attempt are taken back, as the retry of a task would.
  s_Manager.GetStatistics().ResetStatistics();
  s_Manager.GetBodyPool().RecycleBody(&task);
  return 0;
}
