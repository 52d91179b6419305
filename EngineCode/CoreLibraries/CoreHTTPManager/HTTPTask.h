#pragma once
// One download of the download manager. The task is its own response body: it is
// an IOBuffer, and the finished task is the downloaded data. Tasks are made,
// queued, completed and destroyed by HTTPManager_c alone; callers see them only
// in their notifier.
//
// Invariants: a task is in at most one of the manager's four containers (two
// pending queues, two processing lists); it holds a transfer handle exactly while
// it is in a processing list. The flag word changes only by atomic OR and AND,
// since the manager thread sets status bits while other threads read them.
//
// The body of a file task (a target file, neither HTTPTASKFLAG_MemoryOnly nor
// HTTPTASKFLAG_Decompress) is written, as its 200 answer arrives, into a twin of
// the target, which replaces the target at delivery; only its first bytes stay in
// memory (the meta-page check). Its notifier then sees the bytes through a private
// view of the written file, valid until the notifier returns. A twin that cannot be
// made leaves the body in memory. Every way out other than delivery removes the twin.
// With the manager's body writer, the chunks are copied into its blocks and written on
// its thread; every step that hands the twin on, closes or removes it waits for (or
// drops) the writes still pending first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoreHTTPManager/HTTPBodyWriter.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreString/String.h"
#include "CoreUtils/ResourceID.h"

struct curl_slist;
class HTTPManager_c;

// Request flags (low bits) given to AddTask, and status bits (top four) set by the manager.
enum HTTPTaskFlags_e : uint32_t {
  HTTPTASKFLAG_Sync = 0x1,               // AddTask starts the task at once and waits for it
  HTTPTASKFLAG_MemoryOnly = 0x2,         // no file; the body is for the notifier
  HTTPTASKFLAG_AbsoluteURL = 0x4,        // the URL as given, without the primary base
  HTTPTASKFLAG_ResourceID = 0x8,         // the user data points to a ResourceID_t to copy
  HTTPTASKFLAG_NoCache = 0x10,           // ask caches for a fresh copy; set by the first retry
  HTTPTASKFLAG_NoDedupe = 0x20,          // never merged with a queued task of the same URL
  HTTPTASKFLAG_Decompress = 0x40,        // a compressed-buffer body is unpacked before delivery
  HTTPTASKFLAG_NoRetry = 0x80,           // the first failure is final, and not counted as failed
  HTTPTASKFLAG_SecondQueue = 0x100,      // background queue: paused while ordinary transfers run
  HTTPTASKFLAG_Fallback = 0x200,         // moved to the fallback server (once only)
  HTTPTASKFLAG_AssertOnFailure = 0x400,  // the final failure raises an assertion
  HTTPTASKFLAG_Backup = 0x800,           // the replaced file is kept until delivery succeeded
  HTTPTASKFLAG_TestHeader = 0x1000,      // sends "X-VARNEK-TEST: 1" unless no-cache headers apply
  HTTPTASKFLAG_NotCounted = 0x2000,      // beside the run: in no statistic, holds no wait for idle downloads
  HTTPTASKFLAG_PlainSize = 0x4000,       // the expected size is the body's after HTTPTASKFLAG_Decompress
  HTTPTASKFLAG_TimeLimited = 0x8000,     // a small file the run waits for: each attempt has a total time
  HTTPTASKFLAG_InPieces = 0x10000,       // the notifier may inflate a large digest-first body in pieces

  HTTPTASKSTATUS_NotFound = 0x10000000,       // last attempt: HTTP 404
  HTTPTASKSTATUS_ConnectFailed = 0x20000000,  // last attempt: proxy or host not resolved, or no connection
  HTTPTASKSTATUS_SizeKnown = 0x40000000,      // a Content-Length was seen and the body reserved
  HTTPTASKSTATUS_Failed = 0x80000000,         // failed for good
};

// Most bytes of a body, or of a decompressed body, when nothing smaller applies.
constexpr uint64_t k_HTTPDefaultSizeLimit = 1ull << 30;
// Most bytes of its output a notifier that inflates a body in pieces holds at once.
constexpr uint64_t k_HTTPInflatedPieceBytes = 4ull << 20;

// A retry clears NotFound, ConnectFailed and Failed in one AND.
constexpr uint32_t k_HTTPTaskRetryKeepMask = 0x4FFFFFFF;
// Notifiers treat a task with any of these bits as failed.
constexpr uint32_t k_HTTPTaskFailureMask = 0xB0000000;
// Alias used by the update manager for HTTPTASKSTATUS_ConnectFailed.
constexpr uint32_t HTTPTASKSTATUS_NoConnection = HTTPTASKSTATUS_ConnectFailed;

// Completion codes of the completion steps and of notifiers.
enum HTTPTaskResult_e : int {
  HTTPTASKRESULT_Done = 0,
  HTTPTASKRESULT_Retry = 1,
  HTTPTASKRESULT_Fail = 2,
};

// The digest of a finished body, computed before its notifier runs (with the other
// resource bodies of its batch, or as it inflated against an expected digest), in the
// domain the database's insert checks.
struct HTTPBodyDigest_s {
  MD5Digest_t m_Digest;
  bool m_bComputed = false;
  // The body is still "IOz1"/"IOz2", its digest the one expected: it inflates to plain
  // (untagged) bytes of its claimed size, which its notifier takes in pieces as they
  // inflate (HTTPTASKFLAG_InPieces), at most k_HTTPInflatedPieceBytes at a time.
  bool m_bInflateInPieces = false;
};

// The digest of a resource body in the domain the database's insert checks: over the
// decompressed bytes for "IOz1"/"IOz2" (taken as they are decoded, at most `limit` of
// them, with no copy kept), over the body as it is for the codec form and plain bytes.
// False when an "IOz1"/"IOz2" body does not decompress to its stored size within `limit`.
bool DigestResourceBody(IOBuffer& body, MD5Digest_t& out, uint64_t limit);

struct HTTPTask_s;
// Sets the task's size bounds from AddTask's flags, expected size and size limit, as
// AddTask documents them; 0 and anything past k_HTTPDefaultSizeLimit become that.
void SetTaskSizeBounds(HTTPTask_s* task, uint32_t flags, uint32_t expectedSize, uint64_t sizeLimit);
// Whole seconds of the kernel's monotonic clock (never stepped with the system time;
// tests replace that clock).
int64_t GetTime64();
// A thread count from the environment variable `name`: 1 to `most`, else 0 (unset or out of range).
uint32_t CountFromEnvironment(const char* name, uint32_t most);

// Runs on one of the manager's completion threads without the manager lock (resource
// deliveries side by side, the other tasks one at a time in the order their transfers
// finished); returns an HTTPTaskResult_e after a delivery, and is called once more
// (result ignored) after the final failure.
using HTTPTaskNotifier_t = int (*)(HTTPTask_s* task);

struct HTTPTask_s : public IOBuffer {
  HTTPTask_s() = default;
  // Frees the header list; the transfer handle has gone back to the manager's pool.
  ~HTTPTask_s() override;
  HTTPTask_s(const HTTPTask_s&) = delete;
  HTTPTask_s& operator=(const HTTPTask_s&) = delete;

  uint32_t GetTaskFlags() const { return m_nFlags.load(std::memory_order_acquire); }
  bool HasTaskFlags(uint32_t bits) const { return (GetTaskFlags() & bits) != 0; }
  void SetTaskFlags(uint32_t bits) { m_nFlags.fetch_or(bits, std::memory_order_acq_rel); }
  void ClearTaskFlags(uint32_t bits) { m_nFlags.fetch_and(~bits, std::memory_order_acq_rel); }
  bool IsTaskFailed() const { return HasTaskFlags(k_HTTPTaskFailureMask); }
  uint32_t GetQueueIndex() const { return HasTaskFlags(HTTPTASKFLAG_SecondQueue) ? 1 : 0; }

  // The extra request headers of a start, or none. The list is built by the first
  // start that needs one, from the flags at that moment, and kept unchanged after:
  // with NoCache the two no-cache headers, else with TestHeader the test header.
  const std::vector<std::string>* GetRequestHeaders();
  // The same headers as a libcurl list, built once with them; none when no extra
  // header applies (or the list cannot be built).
  curl_slist* GetRequestHeaderList();

  // ---- The body (manager thread) ----
  static constexpr uint32_t k_nBodyHeadSize = 1024;
  // True when a 200 body goes to the twin of the target rather than into memory.
  bool StreamsBody() const;
  bool IsBodyStreamed() const { return m_pBodyFile != nullptr; }
  // Bytes of the body received so far, in the twin or in memory.
  uint64_t GetBodySize() { return IsBodyStreamed() ? m_nStreamedSize : GetSize(); }
  // The first bytes of the body (at most k_nBodyHeadSize of a streamed one).
  const uint8_t* GetBodyHead(uint64_t& size);
  // Appends a chunk; `final` tells a 200 answer's body, which a file task streams.
  // False when the chunk was not taken (memory, or a failed write to the twin, which
  // is then removed and marked).
  bool AppendBody(const void* data, uint32_t size, bool final);
  // A write to the twin failed during this attempt (known once FinishBodyWrites ran).
  bool HasBodyWriteFailed() const { return m_bBodyWriteFailed; }
  // The end of the transfer (its thread): hands the last block to the writer.
  void FlushBody();
  // Waits for the writes of a streamed body; false, with the twin removed and the
  // write marked failed, when one of them failed.
  bool FinishBodyWrites();
  // Replaces the target by the streamed twin; false (twin removed) on failure.
  bool CommitBody();
  // Decompresses a streamed "IOz1"/"IOz2" body from its twin into a new twin of the
  // target (at most `limit` bytes, in pieces), which takes the old one's place;
  // untagged bytes stay as they are. False (twins removed) when it does not decompress.
  bool DecompressStreamedBody(uint64_t limit);
  // The MD5 of a streamed "IOz1"/"IOz2" body's decompressed bytes, read from its twin
  // in pieces (at most `limit` of them); false as IOCompression::DigestDecompressedFile.
  bool DigestStreamedBody(MD5Digest_t& out, uint64_t limit);
  // Drops the body: twin removed, memory freed, ready for a new attempt.
  void ResetBody();
  // After CommitBody: the buffer becomes a private view of the written file (none for
  // an empty one); EndBodyView drops it again.
  bool BeginBodyView();
  void EndBodyView();
  // The body went to the target as it arrived: the target file holds it (and the
  // buffer, during the notifier, is a view of that file).
  bool IsBodyOnDisk() const { return m_bCommitted; }

  // ---- Completion (one completion thread at a time) ----
  // The body's digest when it was computed with others of its batch or as it inflated;
  // null otherwise (the notifier then hashes the body itself).
  const HTTPBodyDigest_s* GetBodyDigest() const { return m_BodyDigest.m_bComputed ? &m_BodyDigest : nullptr; }
  HTTPBodyDigest_s m_BodyDigest;
  // The result check and the steps of delivery before the notifier have run (with their
  // result in m_nPreparedResult): the task waits for its notifier after a batch digest.
  bool m_bPrepared = false;
  int m_nPreparedResult = 0;
  // Set when the task is handed to the completion threads; charged to their shared
  // budget while it is being completed (under the manager's completion lock).
  uint64_t m_nCompletionFootprint = 0;
  bool m_bBudgetCharged = false;
  // Drops the batch state before another attempt or the end.
  void ResetCompletionState();
  // The MD5 the body must have, over its decompressed bytes for "IOz1"/"IOz2" (set by
  // AddTask when the caller knows it). A body to decompress whose claim passes
  // HTTPDelivery_c::GetDigestFirstSize is hashed as it inflates before anything is kept
  // of it, and decompressed only when that digest is this one (or, when its notifier
  // inflates it in pieces, delivered as it came: HTTPDelivery_c::InflatesInPieces):
  // otherwise it is delivered as it came, with the digest in m_BodyDigest for the
  // notifier to refuse.
  MD5Digest_t m_ExpectedDigest;
  bool m_bDigestExpected = false;

  ResourceID_t m_ResourceID;  // copied with HTTPTASKFLAG_ResourceID, else zero
  String m_TargetFile;        // where a delivered body is written; may be empty
  String m_URL;               // full URL; rewritten by the move to the fallback server
  std::atomic<uint32_t> m_nFlags{0};
  void* m_pHandle = nullptr;    // libcurl easy handle while in a processing list
  uint32_t m_nTransferSet = 0;  // the set whose thread drives the handle (under the manager lock)
  HTTPTaskNotifier_t m_pNotifier = nullptr;
  void* m_pUserData = nullptr;     // the caller's, handed back unchanged
  long m_nResponseCode = 0;        // HTTP status of the last attempt; 0 after a failed write
  uint32_t m_nTransferResult = 0;  // libcurl result code of the last attempt
  uint32_t m_nExpectedSize = 0;    // 0 = unknown; follows each Content-Length
  // The size bounds, fixed by AddTask. With a requested size the body must be exactly
  // that size, unless it is the size after decompression (HTTPTASKFLAG_PlainSize);
  // otherwise the body may hold up to the body limit. The decompressed body holds at
  // most the output limit, and never more than its own header declares.
  uint32_t m_nRequestedSize = 0;                     // the expected size the caller gave
  uint64_t m_nBodyLimit = k_HTTPDefaultSizeLimit;    // most bytes a response body may bring
  uint64_t m_nOutputLimit = k_HTTPDefaultSizeLimit;  // most bytes the decompressed body may hold
  bool m_bExactBody = false;                         // the body must be m_nRequestedSize bytes
  // The requested size is the size after decompression and the response gave no
  // length: the decompressed body is what is compared with it.
  bool ComparesDecompressedSize() const { return !m_bExactBody && m_nRequestedSize != 0 && !m_bLengthAnnounced; }
  uint32_t m_nRetries = 0;      // retries granted on the current server
  int64_t m_nNotBefore = 0;     // seconds; not started earlier
  int64_t m_nLastActivity = 0;  // seconds; creation, start, each header line or body chunk
  String m_PrimaryIP;           // server address of the last attempt, or "unresolved"
  uint64_t m_nSerial = 0;       // unique per manager; WaitForTask waits on it, never on the address
  bool m_bStarted = false;      // has been in flight at least once (under the manager lock)
  bool m_bBesideRun = false;    // counted in the manager's tasks beside the run until destroyed

  // Transfer state, under the manager lock.
  HTTPManager_c* m_pManager = nullptr;  // the owner, for the transfer callbacks
  // Writes a streamed body off the transfer thread; null: the chunks are written as they come.
  HTTPBodyWriter_c* m_pBodyWriter = nullptr;
  uint32_t m_nAttemptExpectedSize = 0;  // expected size when the attempt began; each status line returns to it
  long m_nHeaderStatus = 0;             // HTTP status of the response whose header lines arrive
  bool m_bLengthAnnounced = false;      // that response has a Content-Length
  bool m_bHeadersEnded = false;         // that response's headers ended with their blank line
  bool m_bErrorBodyCut = false;         // the body of an answer other than 200 passed its bound and was cut
  uint64_t m_nReceiveCap = 0;           // bytes per second set on the transfer, 0 = none
  bool m_bPaused = false;               // paused behind ordinary transfers; exempt from the stall restart
  // Seconds; the attempt's start, moved on by the time it was paused and by the waits in
  // the queue after its stall restarts (a stall restart goes on with the same attempt).
  int64_t m_nAttemptStart = 0;
  uint64_t m_nEarlierBytes = 0;    // bytes the attempt received before its stall restarts
  bool m_bStallRestarted = false;  // waits to go on with the attempt, since m_nStallRestartAt
  int64_t m_nStallRestartAt = 0;   // seconds
  int64_t m_nPausedSince = 0;      // seconds; while paused

 private:
  std::vector<std::string> m_RequestHeaders;
  bool m_bRequestHeadersBuilt = false;
  curl_slist* m_pHeaderList = nullptr;

  void AbandonBodyFile();

  std::unique_ptr<IOFile> m_pBodyFile;  // the twin of a streamed body
  HTTPBodyWriter_c::Stream_s m_Stream;  // its writes in m_pBodyWriter
  uint64_t m_nStreamedSize = 0;         // bytes written to it
  std::string m_Head;                   // its first bytes, up to k_nBodyHeadSize
  bool m_bStreamRefused = false;        // the twin could not be made: memory this attempt
  bool m_bBodyWriteFailed = false;
  bool m_bCommitted = false;  // the twin replaced the target
  void* m_pView = nullptr;    // BeginBodyView's mapping
  uint64_t m_nViewSize = 0;
};
