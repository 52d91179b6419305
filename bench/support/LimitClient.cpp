#include "bench/support/LimitClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace benchsupport {
namespace {

// A body buffer that grows by doubling and is never shrunk or zero-filled.
struct Body_s {
  std::unique_ptr<uint8_t[]> m_pData;
  size_t m_nSize = 0;
  size_t m_nCapacity = 0;
};

size_t Append(char* data, size_t size, size_t count, void* user) {
  Body_s& body = *static_cast<Body_s*>(user);
  const size_t n = size * count;
  if (body.m_nSize + n > body.m_nCapacity) {
    const size_t capacity = std::max(body.m_nSize + n, body.m_nCapacity * 2);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
    if (body.m_nSize) memcpy(bigger.get(), body.m_pData.get(), body.m_nSize);
    body.m_pData = std::move(bigger);
    body.m_nCapacity = capacity;
  }
  memcpy(body.m_pData.get() + body.m_nSize, data, n);
  body.m_nSize += n;
  return n;
}

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// The update manager starts the write-back of its data file every 8 MiB stored, on a
// thread of its own, so that the one sync at the end finds little to wait for.
constexpr uint64_t k_WritebackStep = 8ull << 20;

struct Shared_s {
  const std::vector<LimitFile_s>* m_pFiles = nullptr;
  int m_nFd = -1;
  std::atomic<size_t> m_nNext{0};
  std::atomic<uint64_t> m_nOffset{0};
  std::atomic<size_t> m_nDone{0};
  std::atomic<bool> m_bFailed{false};
  std::mutex m_ErrorLock;
  std::string m_Error;
  // Write-back: bytes written since the last start, and the flusher's wake-up.
  std::mutex m_FlushLock;
  std::condition_variable m_FlushWanted;
  uint64_t m_nUnflushed = 0;
  bool m_bFlushDue = false;
  bool m_bWritersDone = false;

  void Fail(const std::string& error) {
    std::lock_guard<std::mutex> lock(m_ErrorLock);
    if (m_Error.empty()) m_Error = error;
    m_bFailed = true;
  }
  void Written(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_FlushLock);
    m_nUnflushed += bytes;
    if (m_nUnflushed < k_WritebackStep) return;
    m_nUnflushed = 0;
    m_bFlushDue = true;
    m_FlushWanted.notify_one();
  }
};

void Flusher(Shared_s& shared) {
  std::unique_lock<std::mutex> lock(shared.m_FlushLock);
  for (;;) {
    shared.m_FlushWanted.wait(lock, [&] { return shared.m_bFlushDue || shared.m_bWritersDone; });
    if (!shared.m_bFlushDue) return;
    shared.m_bFlushDue = false;
    lock.unlock();
    sync_file_range(shared.m_nFd, 0, 0, SYNC_FILE_RANGE_WRITE);
    lock.lock();
  }
}

// Checks the body's MD5 and writes it at the next free offset; false on a failure.
bool Store(Shared_s& shared, const LimitFile_s& file, const Body_s& body) {
  MD5Digest_t digest;
  MD5Digest_t::FromBuffer(body.m_pData.get(), body.m_nSize, digest);
  if (file.m_bCheck && digest != file.m_Expected) {
    shared.Fail(file.m_Url + ": wrong MD5");
    return false;
  }
  const uint64_t at = shared.m_nOffset.fetch_add(body.m_nSize);
  for (size_t written = 0; written < body.m_nSize;) {
    const ssize_t n = pwrite(shared.m_nFd, body.m_pData.get() + written, body.m_nSize - written, off_t(at + written));
    if (n <= 0) {
      shared.Fail("write failed: " + std::string(strerror(errno)));
      return false;
    }
    written += size_t(n);
  }
  shared.Written(body.m_nSize);
  shared.m_nDone.fetch_add(1);
  return true;
}

// One connection: its fetching thread (the caller) and a thread that hashes and
// writes each body while the next one arrives, over two body buffers.
class Connection_c {
 public:
  explicit Connection_c(Shared_s& shared) : m_Shared(shared) {}
  void Run() {
    std::thread store([this] { StoreLoop(); });
    Fetch();
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_bFetchDone = true;
    }
    m_Changed.notify_all();
    store.join();
  }

 private:
  void Fetch();
  void StoreLoop();

  Shared_s& m_Shared;
  Body_s m_aBodies[2];
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  int m_nReady = -1;  // the body waiting to be stored, -1: none
  const LimitFile_s* m_pReady = nullptr;
  bool m_abBusy[2] = {false, false};  // fetched, not yet stored
  bool m_bFetchDone = false;
};

void Connection_c::Fetch() {
  CURL* curl = curl_easy_init();
  if (!curl) return m_Shared.Fail("curl_easy_init failed");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The receive buffer the update manager uses; allocated once with the handle.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L << 10);
  for (int next = 0;; next ^= 1) {
    const size_t i = m_Shared.m_nNext.fetch_add(1);
    if (i >= m_Shared.m_pFiles->size() || m_Shared.m_bFailed) break;
    {
      // The buffer is free once its last body is stored.
      std::unique_lock<std::mutex> lock(m_Lock);
      m_Changed.wait(lock, [&] { return !m_abBusy[next]; });
    }
    const LimitFile_s& file = (*m_Shared.m_pFiles)[i];
    Body_s& body = m_aBodies[next];
    body.m_nSize = 0;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_URL, file.m_Url.c_str());
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) {
      m_Shared.Fail(file.m_Url + ": " +
                    (code != CURLE_OK ? curl_easy_strerror(code) : "status " + std::to_string(status)));
      break;
    }
    {
      // The store thread has taken the previous body: only one waits at a time.
      std::unique_lock<std::mutex> lock(m_Lock);
      m_Changed.wait(lock, [&] { return m_nReady < 0; });
      m_abBusy[next] = true;
      m_nReady = next;
      m_pReady = &file;
    }
    m_Changed.notify_all();
  }
  curl_easy_cleanup(curl);
}

void Connection_c::StoreLoop() {
  for (;;) {
    int index = -1;
    const LimitFile_s* file = nullptr;
    {
      std::unique_lock<std::mutex> lock(m_Lock);
      m_Changed.wait(lock, [&] { return m_nReady >= 0 || m_bFetchDone; });
      if (m_nReady < 0) return;
      index = m_nReady;
      file = m_pReady;
      m_nReady = -1;
    }
    m_Changed.notify_all();
    // After a failure the bodies still fetched are only released.
    if (!m_Shared.m_bFailed) Store(m_Shared, *file, m_aBodies[index]);
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_abBusy[index] = false;
    }
    m_Changed.notify_all();
  }
}

}  // namespace

LimitRun_s RunLimitClient(const std::vector<LimitFile_s>& files, uint32_t connections, const std::string& outFile) {
  LimitRun_s run;
  static const bool s_bInit = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!s_bInit) {
    run.m_Error = "curl_global_init failed";
    return run;
  }
  Shared_s shared;
  shared.m_pFiles = &files;
  shared.m_nFd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (shared.m_nFd < 0) {
    run.m_Error = outFile + ": " + strerror(errno);
    return run;
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  std::thread flusher([&shared] { Flusher(shared); });
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < std::max<uint32_t>(connections, 1); ++i)
    threads.emplace_back([&shared] { Connection_c(shared).Run(); });
  for (std::thread& thread : threads) thread.join();
  const auto written = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(shared.m_FlushLock);
    shared.m_bWritersDone = true;
  }
  shared.m_FlushWanted.notify_one();
  flusher.join();
  run.m_fSeconds = std::chrono::duration<double>(written - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const bool synced = fdatasync(shared.m_nFd) == 0;
  run.m_fSyncSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
  if (!synced) shared.Fail("sync failed: " + std::string(strerror(errno)));
  close(shared.m_nFd);
  run.m_fCpuSeconds =
      Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) - Seconds(before.ru_stime);
  run.m_nMinorFaults = uint64_t(after.ru_minflt - before.ru_minflt);
  run.m_nBytes = shared.m_nOffset.load();
  run.m_nFiles = shared.m_nDone.load();
  run.m_Error = shared.m_Error;
  run.m_bOk = !shared.m_bFailed && run.m_nFiles == files.size();
  if (run.m_bOk == false && run.m_Error.empty()) run.m_Error = "not every file arrived";
  return run;
}

}  // namespace benchsupport
