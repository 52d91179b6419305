#include "bench/support/LimitClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

struct Shared_s {
  const std::vector<LimitFile_s>* m_pFiles = nullptr;
  int m_nFd = -1;
  std::atomic<size_t> m_nNext{0};
  std::atomic<uint64_t> m_nOffset{0};
  std::atomic<size_t> m_nDone{0};
  std::atomic<bool> m_bFailed{false};
  std::mutex m_ErrorLock;
  std::string m_Error;

  void Fail(const std::string& error) {
    std::lock_guard<std::mutex> lock(m_ErrorLock);
    if (m_Error.empty()) m_Error = error;
    m_bFailed = true;
  }
};

void Connection(Shared_s& shared) {
  CURL* curl = curl_easy_init();
  if (!curl) return shared.Fail("curl_easy_init failed");
  Body_s body;
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The receive buffer the update manager uses; allocated once with the handle.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L << 10);
  for (;;) {
    const size_t i = shared.m_nNext.fetch_add(1);
    if (i >= shared.m_pFiles->size() || shared.m_bFailed) break;
    const LimitFile_s& file = (*shared.m_pFiles)[i];
    body.m_nSize = 0;
    curl_easy_setopt(curl, CURLOPT_URL, file.m_Url.c_str());
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) {
      shared.Fail(file.m_Url + ": " +
                  (code != CURLE_OK ? curl_easy_strerror(code) : "status " + std::to_string(status)));
      break;
    }
    MD5Digest_t digest;
    MD5Digest_t::FromBuffer(body.m_pData.get(), body.m_nSize, digest);
    if (file.m_bCheck && digest != file.m_Expected) {
      shared.Fail(file.m_Url + ": wrong MD5");
      break;
    }
    const uint64_t at = shared.m_nOffset.fetch_add(body.m_nSize);
    for (size_t written = 0; written < body.m_nSize;) {
      const ssize_t n = pwrite(shared.m_nFd, body.m_pData.get() + written, body.m_nSize - written, off_t(at + written));
      if (n <= 0) {
        shared.Fail("write failed: " + std::string(strerror(errno)));
        break;
      }
      written += size_t(n);
    }
    shared.m_nDone.fetch_add(1);
  }
  curl_easy_cleanup(curl);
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
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < std::max<uint32_t>(connections, 1); ++i)
    threads.emplace_back([&shared] { Connection(shared); });
  for (std::thread& thread : threads) thread.join();
  const auto written = std::chrono::steady_clock::now();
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
