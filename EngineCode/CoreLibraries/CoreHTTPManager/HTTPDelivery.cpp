// Completion of a finished transfer, in order, under these markers: "Servers and
// logs" (the servers' bases, the logs, the knobs); "Result check"; "Delivery" (the
// body to its file and notifier); "File writes"; "Retries" (the retries, the move to
// the fallback server and the final failure).

#include "CoreHTTPManager/HTTPDelivery.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPBodyPool.h"
#include "CoreHTTPManager/HTTPStatistics.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/File/IOFile.h"
#include "CoreLogger/SyncLog.h"
#include "CoreString/StringUtils.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "Platform/Kernel/FileAttributes.h"

namespace {
constexpr const char* k_Channel = "HTTPManager";
constexpr const char* k_Src = "HTTPManager";
constexpr uint32_t k_MetaPageScan = 1024;

std::atomic<uint64_t> s_nDigestFirstSize{HTTPDelivery_c::k_nDigestFirstSize};
std::atomic<uint32_t> s_nRetryDelay{2};
// Failed attempts on the primary server before a task moves to the fallback server.
constexpr uint32_t k_FallbackAfterRetries = 4;

std::string UpperAscii(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// The size an "IOz1"/"IOz2" body's header declares; false for any other body.
bool ReadDecompressedClaim(HTTPTask_s* task, uint32_t& claim) {
  uint64_t size = 0;
  const uint8_t* head = task->GetBodyHead(size);
  uint32_t tag = 0;
  return head && IOCompression::ReadInflateHeader(head, static_cast<size_t>(std::min<uint64_t>(size, 8)), tag, claim);
}

// Done, or a retry when the size after decompression is the one compared and `size` is not it.
int CheckDecompressedSize(HTTPTask_s* task, uint64_t size) {
  if (!task->ComparesDecompressedSize() || size == task->m_nRequestedSize) return HTTPTASKRESULT_Done;
  dbPrint(DB_ERROR, k_Channel, "%s: failed with incorrect size. Expected=%u, decompressed=%llu IP: %s\n",
          task->m_URL.GetCString(), task->m_nRequestedSize, static_cast<unsigned long long>(size),
          task->m_PrimaryIP.GetCString());
  return HTTPTASKRESULT_Retry;
}

// Hashes the body as it inflates, without keeping the output. False when it does not
// decompress within `limit`.
bool DigestBeforeInflating(HTTPTask_s* task, uint64_t limit) {
  MD5Digest_t digest;
  const bool ok =
      task->IsBodyStreamed() ? task->DigestStreamedBody(digest, limit) : DigestResourceBody(*task, digest, limit);
  task->Seek(0, 0);
  if (!ok) return false;
  task->m_BodyDigest.m_Digest = digest;
  task->m_BodyDigest.m_bComputed = true;
  return true;
}
}  // namespace

// ---- Servers and logs ----

HTTPDelivery_c::HTTPDelivery_c(HTTPStatistics_c& statistics, HTTPBodyPool_c& bodyPool)
    : m_Statistics(statistics), m_BodyPool(bodyPool) {}

HTTPDelivery_c::~HTTPDelivery_c() = default;

String HTTPDelivery_c::DescribeTask(const HTTPTask_s* task) {
  if (!task) return String();
  const uint32_t flags = task->GetTaskFlags();
  if (flags & HTTPTASKFLAG_MemoryOnly)
    return String::Formatted("%s (%u:%u), flags: %u, size: %u, response: %ld, curlcode: %u, retries: %u",
                             task->m_URL.GetCString(), task->m_ResourceID.m_nType, task->m_ResourceID.m_nInstance,
                             flags, task->m_nExpectedSize, task->m_nResponseCode, task->m_nTransferResult,
                             task->m_nRetries);
  return String::Formatted("%s (%s), flags: %u, size: %u, response: %ld, curlcode: %u, retries: %u",
                           task->m_URL.GetCString(), task->m_TargetFile.GetCString(), flags, task->m_nExpectedSize,
                           task->m_nResponseCode, task->m_nTransferResult, task->m_nRetries);
}

void HTTPDelivery_c::SetBaseURLs(const String& primary, const String& fallback) {
  m_PrimaryBase = StringUtils_n::AddTrailingSlash(primary.GetStdString());
  m_FallbackBase =
      fallback.IsEmpty() ? m_PrimaryBase : String(StringUtils_n::AddTrailingSlash(fallback.GetStdString()));
}

void HTTPDelivery_c::WriteDownloadLog(const String& line) {
  if (DownloadLogWriter_t writer = m_pDownloadLog.load()) writer(line.GetCString());
}

void HTTPDelivery_c::OpenErrorLog(const char* fileName) {
  m_pErrorLog = std::make_unique<corelogger::SyncLog>(fileName);
}

void HTTPDelivery_c::CloseErrorLog() { m_pErrorLog.reset(); }

void HTTPDelivery_c::WriteErrorLog(const String& message) {
  if (m_pErrorLog) m_pErrorLog->Write(3, k_Channel, message.GetCString());
}

uint32_t HTTPDelivery_c::GetRetryDelay() { return s_nRetryDelay.load(std::memory_order_relaxed); }

void HTTPDelivery_c::SetRetryDelayForTests(uint32_t secondsPerRetry) {
  s_nRetryDelay.store(secondsPerRetry, std::memory_order_relaxed);
}

uint64_t HTTPDelivery_c::GetDigestFirstSize() { return s_nDigestFirstSize.load(std::memory_order_relaxed); }

void HTTPDelivery_c::SetDigestFirstSizeForTests(uint64_t bytes) {
  s_nDigestFirstSize.store(bytes == 0 ? k_nDigestFirstSize : bytes);
}

bool HTTPDelivery_c::IsDigestedFirst(HTTPTask_s* task) {
  uint32_t claim = 0;
  return task->m_bDigestExpected && task->HasTaskFlags(HTTPTASKFLAG_Decompress) && ReadDecompressedClaim(task, claim) &&
         claim > GetDigestFirstSize();
}

bool HTTPDelivery_c::InflatesInPieces(HTTPTask_s* task) {
  if (!task->HasTaskFlags(HTTPTASKFLAG_InPieces) || !task->HasTaskFlags(HTTPTASKFLAG_MemoryOnly) ||
      task->IsBodyStreamed() || !IsDigestedFirst(task))
    return false;
  // An inner compressed form is decoded or checked whole by the notifier: only plain
  // bytes are taken as they inflate.
  IOBuffer head;
  task->Seek(0, 0);
  const bool decoded = IOCompression::DecompressPrefix(*task, head, 4, nullptr);
  task->Seek(0, 0);
  head.Seek(0, 0);
  return decoded && !head.IsCompressed();
}

// ---- Result check ----

int HTTPDelivery_c::CheckTaskResult(HTTPTask_s* task) {
  if (IsDownloadLogOn()) {
    WriteDownloadLog(String::Formatted(
        "INFO: HTTPManager_c: Download task finished, ResourceID_t(%d:%d), size %d, speed %d.",
        static_cast<int>(task->m_ResourceID.m_nType), static_cast<int>(task->m_ResourceID.m_nInstance),
        static_cast<int>(task->m_nExpectedSize), static_cast<int>(m_Statistics.GetSpeed())));
  }
  const char* url = task->m_URL.GetCString();
  const char* ip = task->m_PrimaryIP.GetCString();
  // The body could not be written to its file as it came: final, as a write at
  // delivery would have been.
  if (task->IsBodyStreamed()) {
    const uint64_t streamed = task->GetBodySize();
    if (!task->FinishBodyWrites())
      dbPrint(DB_WARNING, k_Channel, "WriteFile: failed to write %llu bytes to %s",
              static_cast<unsigned long long>(streamed), task->m_TargetFile.GetCString());
  }
  if (task->HasBodyWriteFailed()) {
    dbPrint(DB_ERROR, k_Channel, "Download failed: write to disk failed %s", task->m_TargetFile.GetCString());
    task->m_nResponseCode = 0;
    return HTTPTASKRESULT_Fail;
  }
  // An answer other than 200 whose body was cut at its bound is judged by its status.
  const bool errorBodyCut = task->m_bErrorBodyCut && task->m_nTransferResult == CURLE_WRITE_ERROR;
  switch (errorBodyCut ? static_cast<uint32_t>(CURLE_OK) : task->m_nTransferResult) {
    case CURLE_OK:
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      dbPrint(DB_ERROR, k_Channel, "%s: failed to resolve proxy.", url);
      task->SetTaskFlags(HTTPTASKSTATUS_ConnectFailed);
      return HTTPTASKRESULT_Fail;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      dbPrint(DB_ERROR, k_Channel, "%s: failed to connect or resolve host. IP: %s", url, ip);
      task->SetTaskFlags(HTTPTASKSTATUS_ConnectFailed);
      return HTTPTASKRESULT_Retry;
    default:
      dbPrint(DB_ERROR, k_Channel, "%s: failed with cURL error %u IP: %s", url, task->m_nTransferResult, ip);
      return HTTPTASKRESULT_Retry;
  }
  task->ClearTaskFlags(HTTPTASKSTATUS_ConnectFailed);
  if (task->m_nResponseCode == 404) {
    task->SetTaskFlags(HTTPTASKSTATUS_NotFound);
    dbPrint(DB_ERROR, k_Channel, "%s: failed with error %ld IP: %s\n", url, task->m_nResponseCode, ip);
    return HTTPTASKRESULT_Retry;
  }
  if (task->m_nResponseCode != 200) {
    dbPrint(DB_ERROR, k_Channel, "%s: failed with error %ld IP: %s\n", url, task->m_nResponseCode, ip);
    return HTTPTASKRESULT_Retry;
  }
  // libcurl takes a 200 cut inside its headers, or before its announced end, for a
  // whole answer: it is a failed attempt.
  if (!task->m_bHeadersEnded) {
    dbPrint(DB_ERROR, k_Channel, "%s: the reply was cut inside its headers IP: %s\n", url, ip);
    return HTTPTASKRESULT_Retry;
  }
  if (task->m_bLengthAnnounced && task->GetBodySize() < task->m_nExpectedSize) {
    dbPrint(DB_ERROR, k_Channel, "%s: the reply was cut. Announced=%u, received=%llu IP: %s\n", url,
            task->m_nExpectedSize, static_cast<unsigned long long>(task->GetBodySize()), ip);
    return HTTPTASKRESULT_Retry;
  }
  // A size after decompression is compared once the body is decompressed, unless the
  // response announced the length of the body itself.
  if (task->m_nExpectedSize != 0 && !task->ComparesDecompressedSize() && task->GetBodySize() != task->m_nExpectedSize) {
    dbPrint(DB_ERROR, k_Channel, "%s: failed with incorrect size. Expected=%u, received=%llu IP: %s\n", url,
            task->m_nExpectedSize, static_cast<unsigned long long>(task->GetBodySize()), ip);
    return HTTPTASKRESULT_Retry;
  }
  if (IsMetaPage(task)) {
    dbPrint(DB_IMPORTANT, k_Channel, "%s returned a meta page IP: %s", url, ip);
    return HTTPTASKRESULT_Retry;
  }
  return HTTPTASKRESULT_Done;
}

bool IsMetaPage(HTTPTask_s* task) {
  uint64_t bodySize = 0;
  const uint8_t* data = task->GetBodyHead(bodySize);
  const size_t size = static_cast<size_t>(std::min<uint64_t>(bodySize, k_MetaPageScan));
  if (size == 0 || !data || memchr(data, 0, size)) return false;
  const std::string text = UpperAscii(data, size);
  return text.find("<HTML>") != std::string::npos && text.find("</HTML>") != std::string::npos &&
         text.find("HTTP-EQUIV=\"REFRESH\"") != std::string::npos;
}

// ---- Delivery ----

int HTTPDelivery_c::PrepareFinish(HTTPTask_s* task) {
  if (task->m_bPrepared) return task->m_nPreparedResult;
  int result = CheckTaskResult(task);
  if (result == HTTPTASKRESULT_Done) result = PrepareDelivery(task);
  task->m_bPrepared = true;
  task->m_nPreparedResult = result;
  return result;
}

int HTTPDelivery_c::DeliverTask(HTTPTask_s* task) {
  const int result = PrepareDelivery(task);
  return result == HTTPTASKRESULT_Done ? CompleteDelivery(task) : result;
}

int HTTPDelivery_c::PrepareDelivery(HTTPTask_s* task) {
  {
    ThreadMutexLock_c lock(m_Statistics.GetLock());
    m_Statistics.UpdateDownloadHistory(task);
    if (!task->m_bBesideRun) m_Statistics.GetCounters().m_nFilesCompleted += 1;
  }
  if (task->HasTaskFlags(HTTPTASKFLAG_Decompress)) return PrepareDecompression(task);
  return HTTPTASKRESULT_Done;
}

int HTTPDelivery_c::PrepareDecompression(HTTPTask_s* task) {
  task->Seek(0, 0);
  const uint64_t limit = task->m_nOutputLimit;
  auto refuse = [task] {
    const String text = "Resource can't be decompressed: " + DescribeTask(task);
    dbPrint(DB_ERROR, k_Channel, "%s", text.GetCString());
    vkReportAt(("HTTPManager: " + text).GetCString(), k_Src, 20, e_AssertSilent);
    return HTTPTASKRESULT_Retry;
  };
  // A claim past the bound can never fit: nothing is inflated for it.
  uint32_t claim = 0;
  if (ReadDecompressedClaim(task, claim) && claim > limit) return refuse();
  if (IsDigestedFirst(task)) {
    if (!DigestBeforeInflating(task, limit)) return refuse();
    if (task->m_BodyDigest.m_Digest != task->m_ExpectedDigest) {
      // Delivered as it came: its notifier refuses it by the digest beside it.
      dbPrint(DB_ERROR, k_Channel, "%s: the decompressed body's MD5 is %s, not %s; left compressed",
              task->m_URL.GetCString(), task->m_BodyDigest.m_Digest.ToHexString().GetCString(),
              task->m_ExpectedDigest.ToHexString().GetCString());
      return HTTPTASKRESULT_Done;
    }
  }
  // A body its notifier inflates in pieces is delivered as it came: it inflates to its
  // claim exactly or not at all.
  if (InflatesInPieces(task)) {
    task->m_BodyDigest.m_bInflateInPieces = true;
    return CheckDecompressedSize(task, claim);
  }
  // One byte past the bound tells a larger output from one that fits; the decoding
  // stops there. A body streamed to disk is decompressed from there, in pieces.
  const bool ok = task->IsBodyStreamed() ? task->DecompressStreamedBody(limit)
                                         : task->Decompress(limit + 1) && task->GetSize() <= limit;
  if (!ok) return refuse();
  return CheckDecompressedSize(task, task->GetBodySize());
}

int HTTPDelivery_c::CompleteDelivery(HTTPTask_s* task) {
  const uint32_t flags = task->GetTaskFlags();
  const bool backup = (flags & HTTPTASKFLAG_Backup) != 0;
  const String& target = task->m_TargetFile;
  if (!(flags & HTTPTASKFLAG_MemoryOnly)) {
    dbPrint(DB_IMPORTANT, k_Channel, "Downloaded '%s'", target.GetCString());
    vkKernel_n::SetFileAttributesNormal(target.GetCString());
    if (backup) IOFile::CreateBackup(target.GetCString());
    if (task->IsBodyStreamed()) {
      // The bytes are in the twin already: replacing the target is the write. A
      // failed replacement removed them, so there is nothing to write a second time.
      if (!task->CommitBody()) {
        dbPrint(DB_ERROR, k_Channel, "Failed to replace %s", target.GetCString());
        dbPrint(DB_ERROR, k_Channel, "Download succeeded but write to disk failed %s", target.GetCString());
        if (backup) IOFile::RestoreBackup(target.GetCString());
        task->m_nResponseCode = 0;
        return HTTPTASKRESULT_Fail;
      }
      // The twin kept the old file's permission bits; the replacement gets what a
      // write after the reset above would have given.
      vkKernel_n::SetFileAttributesNormal(target.GetCString());
    } else if (!WriteFile(target, task)) {
      // Something in the way of the target: move it aside and write once more.
      dbPrint(DB_WARNING, k_Channel, "Failed to replace %s, trying to rename it", target.GetCString());
      const String previous = target + ".prev";
      IOFile::Delete(previous.GetCString(), IOFILEFLAG_Absolute);
      bool written = false;
      if (IOFile::Move(target.GetCString(), previous.GetCString())) {
        written = WriteFile(target, task);
        if (!written) dbPrint(DB_ERROR, k_Channel, "Failed to replace %s", target.GetCString());
      } else {
        dbPrint(DB_ERROR, k_Channel, "Failed to rename %s", target.GetCString());
      }
      if (!written) {
        dbPrint(DB_ERROR, k_Channel, "Download succeeded but write to disk failed %s", target.GetCString());
        if (backup) IOFile::RestoreBackup(target.GetCString());
        task->m_nResponseCode = 0;
        return HTTPTASKRESULT_Fail;
      }
    }
  }

  if (!task->m_pNotifier) {
    if (backup) IOFile::DeleteBackup(target.GetCString());
    return HTTPTASKRESULT_Done;
  }
  // A streamed body is shown to the notifier as a view of the file just written.
  task->BeginBodyView();
  task->Seek(0, 0);
  const int result = task->m_pNotifier(task);
  task->EndBodyView();
  if (result != HTTPTASKRESULT_Done) {
    dbPrint(DB_ERROR, k_Channel, "Task notifier signaled failure: %s", DescribeTask(task).GetCString());
    if (backup) IOFile::RestoreBackup(target.GetCString());
  } else if (backup) {
    IOFile::DeleteBackup(target.GetCString());
  }
  return result;
}

// ---- File writes ----

bool WriteFile(const String& target, HTTPTask_s* task) {
  IOFile file;
  if (!file.Open(target.GetCString(),
                 IOFILEFLAG_Secure | IOFILEFLAG_Absolute | IOFILEFLAG_Truncate | IOFILEFLAG_Write)) {
    dbPrint(DB_WARNING, k_Channel, "WriteFile: failed to open %s", target.GetCString());
    return false;
  }
  if (!file.AppendStream(*task, true)) {
    dbPrint(DB_WARNING, k_Channel, "WriteFile: failed to write %d bytes to %s", static_cast<int>(task->GetSize()),
            target.GetCString());
    file.SetFailed(true);  // the partial save is discarded, never renamed over the target
    return false;
  }
  if (!file.Close()) {
    dbPrint(DB_WARNING, k_Channel, "WriteFile: failed to close %s", target.GetCString());
    return false;
  }
  return true;
}

bool WriteTraceFile(const String& name, HTTPTask_s* task) {
  std::string path = String::Formatted("RDB/Trace/%s", name.GetCString()).GetStdString();
  for (char& c : path)
    if (c != '\0' && strchr("\"*:<>?\\|", c)) c = '_';
  const uint64_t position = task->GetPos();
  const bool ok = WriteFile(String(path), task);
  if (!ok) dbPrint(DB_ERROR, "ResourceManager", "Couldn't write trace file: %s.\n", path.c_str());
  task->Seek(static_cast<int64_t>(position), 0);
  return ok;
}

// ---- Retries ----

int HTTPDelivery_c::RetryTask(HTTPTask_s* task) {
  m_BodyPool.RecycleBody(task);
  task->ResetBody();
  if (task->HasTaskFlags(HTTPTASKFLAG_NoRetry)) return HTTPTASKRESULT_Fail;
  task->m_nRetries += 1;
  if (task->m_nRetries > GetMaxRetries()) {
    const String message = "Giving up: " + DescribeTask(task);
    dbPrint(DB_ERROR, k_Channel, "%s", message.GetCString());
    WriteErrorLog(message);
    return HTTPTASKRESULT_Fail;
  }
  task->m_nFlags.fetch_and(k_HTTPTaskRetryKeepMask, std::memory_order_acq_rel);
  if (!task->HasTaskFlags(HTTPTASKFLAG_NoCache)) {
    dbPrint(DB_WARNING, k_Channel, "RetryTask: switching to NoCache mode: %s", DescribeTask(task).GetCString());
    task->SetTaskFlags(HTTPTASKFLAG_NoCache);
  } else if (!task->HasTaskFlags(HTTPTASKFLAG_Fallback) && task->m_nRetries > k_FallbackAfterRetries &&
             task->m_URL.StartsWith(m_PrimaryBase)) {
    const String message = "Switching to a fallback server: " + DescribeTask(task);
    dbPrint(DB_ERROR, k_Channel, "%s", message.GetCString());
    WriteErrorLog(message);
    task->SetTaskFlags(HTTPTASKFLAG_Fallback);
    task->m_URL = m_FallbackBase + String(task->m_URL, m_PrimaryBase.GetLength());
    task->m_nRetries = 0;
  }
  task->m_nNotBefore = GetTime64() + static_cast<int64_t>(GetRetryDelay()) * task->m_nRetries;
  return HTTPTASKRESULT_Retry;
}

void HTTPDelivery_c::FailTask(HTTPTask_s* task) {
  m_Statistics.UpdateDownloadHistory(task);
  dbPrint(DB_INFO1, k_Channel, "Failed download task: %s", DescribeTask(task).GetCString());
  // Optional downloads (NoRetry, NotCounted) never make the run's failure count.
  if (!task->HasTaskFlags(HTTPTASKFLAG_NoRetry | HTTPTASKFLAG_NotCounted)) {
    ThreadMutexLock_c lock(m_Statistics.GetLock());
    m_Statistics.GetCounters().m_nFilesFailed += 1;
  }
  task->SetTaskFlags(HTTPTASKSTATUS_Failed);
  if (task->m_pNotifier) task->m_pNotifier(task);
  if (task->HasTaskFlags(HTTPTASKFLAG_AssertOnFailure))
    vkReportAt(("HTTP task failed: " + DescribeTask(task)).GetCString(), k_Src, 10);
}
