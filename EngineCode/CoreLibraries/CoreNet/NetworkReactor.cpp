/*
 * Runs the network layer's asio service on a thread of its own and rewrites the network status
 * from a timer on that service. m_Lock guards the reactor's service, work guard and thread list,
 * while g_TimerLock guards the timer. Initialise brings the reactor up before the timer, and
 * Shutdown goes the other way, because the timer is built on the reactor's service and must be
 * gone before Stop deletes it.
 */
#include "CoreNet/NetworkReactor.h"

#include <tbb/task_arena.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <system_error>
#include <utility>

#include "CoreIO/BinaryStream/BinaryStreamData.h"
#include "CoreNet/NetStatistics.h"
#include "CoreTech/CoreTask/Thread.h"

namespace net {
namespace {
constexpr std::chrono::microseconds k_StatusInterval{5000000};
constexpr int k_nArenaThreads = 4;

// The timer and its handler meet under this lock: Stop may run while a wait completes.
std::mutex g_TimerLock;
std::unique_ptr<boost::asio::steady_timer> g_pTimer;

// The caller holds g_TimerLock. A handler already queued when the timer is cancelled still arrives
// without operation_aborted, so the null check after the status write is what keeps it from
// re-arming.
void ArmTimer() {
  g_pTimer->expires_after(k_StatusInterval);
  g_pTimer->async_wait([](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    WriteNetworkStatus();
    std::lock_guard<std::mutex> lock(g_TimerLock);
    if (g_pTimer) ArmTimer();
  });
}
}  // namespace

NetworkReactor::~NetworkReactor() { Stop(); }

boost::asio::io_context& NetworkReactor::GetService() {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!m_pService) m_pService = std::make_unique<boost::asio::io_context>();
  return *m_pService;
}

bool NetworkReactor::IsRunning() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return !m_Threads.empty();
}

void NetworkReactor::Start() {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!m_Threads.empty()) return;
  if (!m_pService) m_pService = std::make_unique<boost::asio::io_context>();
  // A service that was polled with no work counts as stopped, and run would return at once without
  // this.
  m_pService->restart();
  m_pWork = std::make_unique<WorkGuard_t>(m_pService->get_executor());
  vkKernel_n::JoinableThread_c thread;
  // A thread that cannot start is the caller's exception, as the service's own failures are.
  if (const int error = thread.Start([this] { Run(); }); error != 0)
    throw std::system_error(error, std::generic_category(), "network thread");
  m_Threads.push_back(std::move(thread));
}

void NetworkReactor::Stop() {
  std::vector<vkKernel_n::JoinableThread_c> threads;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_pService) m_pService->stop();
    // The threads are joined outside the lock: Run takes m_Lock to fetch the service, and a Stop
    // that held it while joining could wait for ever.
    threads.swap(m_Threads);
  }
  for (vkKernel_n::JoinableThread_c& t : threads) t.Join();
  std::lock_guard<std::mutex> lock(m_Lock);
  // The guard refers to the service's executor, so it goes first.
  m_pWork.reset();
  m_pService.reset();
}

bool NetworkReactor::Poll() {
  boost::system::error_code error;
  GetService().poll(error);
  return !error;
}

void NetworkReactor::Run() {
  SetThreadName("Network", 0xFFFFFFFF);
  boost::asio::io_context* service;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    service = m_pService.get();
  }
  tbb::task_arena arena(k_nArenaThreads);
  arena.execute([service] { service->run(); });
}

NetworkReactor& GetNetworkReactor() {
  static NetworkReactor s_Reactor;
  return s_Reactor;
}

void Initialise() {
  GetNetworkReactor().Start();
  StartStatisticsTimer();
}

void Shutdown() {
  StopStatisticsTimer();
  GetNetworkReactor().Stop();
  BinaryStreamData::ReleaseFreeBuffers();
}

void StartStatisticsTimer() {
  std::lock_guard<std::mutex> lock(g_TimerLock);
  if (g_pTimer) return;
  g_pTimer = std::make_unique<boost::asio::steady_timer>(GetNetworkReactor().GetService());
  ArmTimer();
}

void StopStatisticsTimer() {
  std::lock_guard<std::mutex> lock(g_TimerLock);
  if (!g_pTimer) return;
  g_pTimer->cancel();
  g_pTimer.reset();
}

}  // namespace net
