#pragma once
// The network layer's reactor: one io_context whose completion handlers (socket
// reads and writes, the status timer) all run on one thread named "Network". A
// work guard keeps it running while idle. Connections are made on its service
// (which exists from the first use until Stop) and must all be released before
// Stop, since their sockets belong to it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Kernel/Threads.h"

namespace net {

class NetworkReactor {
 public:
  NetworkReactor() = default;
  ~NetworkReactor();
  NetworkReactor(const NetworkReactor&) = delete;
  NetworkReactor& operator=(const NetworkReactor&) = delete;

  // A new service (unless one is already in use), a work guard, one thread running Run.
  void Start();
  // Stops the service, joins the thread, drops the work guard and deletes the service.
  void Stop();
  // Runs every ready handler on the calling thread without waiting; false on an error.
  bool Poll();
  // The reactor thread's body: names it, gives it a task arena of 4 threads and runs
  // the service until it is stopped.
  void Run();

  // The service, made on first use.
  boost::asio::io_context& GetService();
  bool IsRunning() const;

 private:
  using WorkGuard_t = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  mutable std::mutex m_Lock;
  std::unique_ptr<boost::asio::io_context> m_pService;
  std::unique_ptr<WorkGuard_t> m_pWork;
  std::vector<vkKernel_n::JoinableThread_c> m_Threads;
};

NetworkReactor& GetNetworkReactor();

// Starts the reactor, then the status timer.
void Initialise();
// Stops the status timer and the reactor, then gives the free binary-stream
// buffers back to the memory pool.
void Shutdown();
// Arms the status timer: WriteNetworkStatus every 5 seconds on the reactor thread.
void StartStatisticsTimer();
// Cancels the pending wait and deletes the timer.
void StopStatisticsTimer();

}  // namespace net
