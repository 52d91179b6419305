#pragma once
// The completion of one finished transfer: the protocol-level check, delivery of the
// body to its file and notifier, the retries with the move to the fallback server,
// and the final failure. Runs on a completion thread, without the manager's lock;
// keeps the servers' bases, the retry count and the download and error logs.

#include <atomic>
#include <cstdint>
#include <memory>

#include "CoreString/String.h"

struct HTTPTask_s;
class HTTPBodyPool_c;
class HTTPStatistics_c;

namespace corelogger {
class SyncLog;
}

class HTTPDelivery_c {
 public:
  // Receives one line of the resource manager's download log.
  using DownloadLogWriter_t = void (*)(const char* line);

  HTTPDelivery_c(HTTPStatistics_c& statistics, HTTPBodyPool_c& bodyPool);
  ~HTTPDelivery_c();
  HTTPDelivery_c(const HTTPDelivery_c&) = delete;
  HTTPDelivery_c& operator=(const HTTPDelivery_c&) = delete;

  // ---- Servers, retries and logs ----
  // Bases with a trailing "/"; an empty fallback means the primary. Queued tasks keep
  // their URLs.
  void SetBaseURLs(const String& primary, const String& fallback);
  const String& GetPrimaryBaseURL() const { return m_PrimaryBase; }
  const String& GetFallbackBaseURL() const { return m_FallbackBase; }
  // Retries allowed per server (1 until set); applies to queued tasks too.
  void SetMaxRetries(uint32_t n) { m_nMaxRetries.store(n, std::memory_order_relaxed); }
  uint32_t GetMaxRetries() const { return m_nMaxRetries.load(std::memory_order_relaxed); }
  // Seconds of delay per retry granted (2); a stall restart waits as long.
  static uint32_t GetRetryDelay();
  static void SetRetryDelayForTests(uint32_t secondsPerRetry);
  // Set by the resource manager while its download log is on; null switches it off.
  void SetDownloadLogWriter(DownloadLogWriter_t writer) { m_pDownloadLog.store(writer); }
  bool IsDownloadLogOn() const { return m_pDownloadLog.load() != nullptr; }
  void WriteDownloadLog(const String& line);
  // "DownloadErrors.txt" while the manager runs.
  void OpenErrorLog(const char* fileName);
  void CloseErrorLog();
  void WriteErrorLog(const String& message);
  // "%s (%s), flags: ..." with the target file, or "(type:instance)" for memory-only tasks.
  static String DescribeTask(const HTTPTask_s* task);

  // ---- Completion of a finished transfer ----
  // 1: try again (no-cache first, the fallback server after the fifth failure on the
  // primary), not before now + 2 x retries; 2: give up.
  int RetryTask(HTTPTask_s* task);
  // Final failure: counts it, sets HTTPTASKSTATUS_Failed and tells the notifier.
  void FailTask(HTTPTask_s* task);
  // Judges a finished transfer by its libcurl result and HTTP status: 0 good, 1 retry,
  // 2 final.
  int CheckTaskResult(HTTPTask_s* task);
  // Decompresses, writes the target (with backup and recovery) and calls the notifier;
  // 0, 1, 2 or the notifier's value. The two halves: PrepareDelivery (history,
  // counts, decompression) and CompleteDelivery (the target and the notifier).
  int DeliverTask(HTTPTask_s* task);
  int PrepareDelivery(HTTPTask_s* task);
  int CompleteDelivery(HTTPTask_s* task);
  // The decompression step of PrepareDelivery (HTTPTASKFLAG_Decompress).
  int PrepareDecompression(HTTPTask_s* task);
  // CheckTaskResult then PrepareDelivery, once per attempt: the result is kept in the
  // task, so that a body hashed with its batch is not judged twice.
  int PrepareFinish(HTTPTask_s* task);
  // Bodies to decompress with an expected digest whose header claims more than this are
  // hashed as they inflate before they are decompressed (16 MiB); smaller ones are
  // decompressed at once, within the completion budget, and hashed after.
  static constexpr uint64_t k_nDigestFirstSize = 16ull << 20;
  static uint64_t GetDigestFirstSize();
  static void SetDigestFirstSizeForTests(uint64_t bytes);
  // The body is hashed as it inflates before it is decompressed (see m_ExpectedDigest).
  static bool IsDigestedFirst(HTTPTask_s* task);
  // A memory-only body hashed first whose notifier inflates it in pieces
  // (HTTPTASKFLAG_InPieces) and whose first inflated bytes carry no compressed
  // form: once its digest matched it is delivered as it came, never inflated whole.
  static bool InflatesInPieces(HTTPTask_s* task);

 private:
  HTTPStatistics_c& m_Statistics;
  HTTPBodyPool_c& m_BodyPool;
  String m_PrimaryBase;
  String m_FallbackBase;
  std::atomic<uint32_t> m_nMaxRetries{1};
  std::atomic<DownloadLogWriter_t> m_pDownloadLog{nullptr};
  std::unique_ptr<corelogger::SyncLog> m_pErrorLog;
};

// True when the first 1024 bytes of the body (up to a zero byte, which rules it out)
// hold "<HTML>", "</HTML>" and HTTP-EQUIV="Refresh", ignoring case.
bool IsMetaPage(HTTPTask_s* task);
// Writes the whole body to `target` by a secure save; false with a warning on failure.
bool WriteFile(const String& target, HTTPTask_s* task);
// Writes the body to "RDB/Trace/<name>" for debugging (reserved characters become "_").
bool WriteTraceFile(const String& name, HTTPTask_s* task);
