// Completion of a finished transfer: the protocol-level check, delivery of the body
// to its file and notifier, and the file writes.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/File/IOFile.h"
#include "Platform/Kernel/FileAttributes.h"

namespace {
constexpr const char* k_Channel = "HTTPManager";
constexpr const char* k_Src = "HTTPManager";
constexpr uint32_t k_MetaPageScan = 1024;

std::atomic<uint64_t> s_nDigestFirstSize{HTTPManager_c::k_nDigestFirstSize};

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

uint64_t HTTPManager_c::GetDigestFirstSize() { return s_nDigestFirstSize.load(std::memory_order_relaxed); }

void HTTPManager_c::SetDigestFirstSizeForTests(uint64_t bytes) {
  s_nDigestFirstSize.store(bytes == 0 ? k_nDigestFirstSize : bytes);
}

bool HTTPManager_c::IsDigestedFirst(HTTPTask_s* task) {
  uint32_t claim = 0;
  return task->m_bDigestExpected && task->HasTaskFlags(HTTPTASKFLAG_Decompress) && ReadDecompressedClaim(task, claim) &&
         claim > GetDigestFirstSize();
}

int HTTPManager_c::CheckTaskResult(HTTPTask_s* task) {
  if (m_pDownloadLog.load()) {
    WriteDownloadLog(String::Formatted(
        "INFO: HTTPManager_c: Download task finished, ResourceID_t(%d:%d), size %d, speed %d.",
        static_cast<int>(task->m_ResourceID.m_nType), static_cast<int>(task->m_ResourceID.m_nInstance),
        static_cast<int>(task->m_nExpectedSize), static_cast<int>(GetSpeed())));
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

int HTTPManager_c::PrepareFinish(HTTPTask_s* task) {
  if (task->m_bPrepared) return task->m_nPreparedResult;
  int result = CheckTaskResult(task);
  if (result == HTTPTASKRESULT_Done) result = PrepareDelivery(task);
  task->m_bPrepared = true;
  task->m_nPreparedResult = result;
  return result;
}

int HTTPManager_c::DeliverTask(HTTPTask_s* task) {
  const int result = PrepareDelivery(task);
  return result == HTTPTASKRESULT_Done ? CompleteDelivery(task) : result;
}

int HTTPManager_c::PrepareDelivery(HTTPTask_s* task) {
  {
    ThreadMutexLock_c lock(m_Lock);
    UpdateDownloadHistory(task);
    if (!task->m_bBesideRun) m_Statistics.m_nFilesCompleted += 1;
  }
  if (task->HasTaskFlags(HTTPTASKFLAG_Decompress)) return PrepareDecompression(task);
  return HTTPTASKRESULT_Done;
}

int HTTPManager_c::PrepareDecompression(HTTPTask_s* task) {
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
  // One byte past the bound tells a larger output from one that fits; the decoding
  // stops there. A body streamed to disk is decompressed from there, in pieces.
  const bool ok = task->IsBodyStreamed() ? task->DecompressStreamedBody(limit)
                                         : task->Decompress(limit + 1) && task->GetSize() <= limit;
  if (!ok) return refuse();
  if (task->ComparesDecompressedSize() && task->GetBodySize() != task->m_nRequestedSize) {
    dbPrint(DB_ERROR, k_Channel, "%s: failed with incorrect size. Expected=%u, decompressed=%llu IP: %s\n",
            task->m_URL.GetCString(), task->m_nRequestedSize, static_cast<unsigned long long>(task->GetBodySize()),
            task->m_PrimaryIP.GetCString());
    return HTTPTASKRESULT_Retry;
  }
  return HTTPTASKRESULT_Done;
}

int HTTPManager_c::CompleteDelivery(HTTPTask_s* task) {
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
