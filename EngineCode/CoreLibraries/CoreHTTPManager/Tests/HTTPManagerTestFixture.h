#pragma once
// A download manager whose transfer layer is faked: a start is granted a dummy
// handle (or refused), and the test ends a transfer by giving it a finished-
// transfer record. The thread idles, running jobs posted to it, and the seconds
// clock is the fixture's.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "CoreHTTPManager/HTTPManager.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace httptest {

inline std::atomic<int64_t> g_nNow{1000};
// Seconds, read by the manager through the kernel's monotonic clock (microseconds).
inline int64_t FakeClock() { return g_nNow.load() * 1000000; }

class TestManager_c : public HTTPManager_c {
 public:
  ~TestManager_c() override { Stop(); }

  bool StartThread() { return Start(true); }

  // Runs `job` on the manager thread and waits for it.
  void RunOnManagerThread(std::function<void()> job) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
      std::lock_guard<std::mutex> lock(m_JobLock);
      m_Job = [&job, &done] {
        job();
        done.set_value();
      };
    }
    Set();
    finished.wait();
  }

  // Ends an attempt as the transfer layer does: out of the processing list, no
  // handle, the result of the transfer and its body.
  void EndTransfer(HTTPTask_s* task, uint32_t curlCode, long status, const std::string& body = std::string()) {
    ASSERT_TRUE(RemoveFromProcessing(task));
    task->m_pHandle = nullptr;
    task->m_nTransferResult = curlCode;
    task->m_nResponseCode = status;
    task->m_bHeadersEnded = true;
    task->m_PrimaryIP = "127.0.0.1";
    task->Reset(true);
    if (!body.empty()) task->Write(body.data(), static_cast<uint32_t>(body.size()));
  }

  std::deque<HTTPTask_s*>& Pending(int q) { return m_aPending[q]; }
  std::vector<HTTPTask_s*>& Processing(int q) { return m_aProcessing[q]; }

  bool m_bGrant = true;
  std::atomic<int> m_nAcquired{0};
  int m_nBandwidthCalls = 0;

 protected:
  int Run() override {
    SetName("HTTP Manager");
    while (!IsStopRequested()) {
      Wait(20);
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(m_JobLock);
        job.swap(m_Job);
      }
      if (job) job();
    }
    return 0;
  }
  bool AcquireTransfer(HTTPTask_s* task) override {
    if (!m_bGrant) return false;
    ++m_nAcquired;
    task->m_pHandle = this;
    return true;
  }
  void ApplyBandwidthLimits() override { ++m_nBandwidthCalls; }

 private:
  std::mutex m_JobLock;
  std::function<void()> m_Job;
};

// A running fake manager with the fake clock and a log recorder.
class HTTPManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nNow = 1000;
    vkKernel_n::SetMonotonicClockForTests(&FakeClock);
    m_Manager.SetBaseURLs("http://primary.test/patch", "http://fallback.test/patch/");
    ASSERT_TRUE(m_Manager.StartThread());
  }
  void TearDown() override { vkKernel_n::SetMonotonicClockForTests(nullptr); }

  testsupport::RecordingPrintBackend_c m_Log;
  TestManager_c m_Manager;
};

}  // namespace httptest
