#include "Platform/Window/MessagePump.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Platform/Window/HeadlessBackend.h"

namespace vkWindow_n {
namespace {

// Write end of the self-pipe of the pump whose handlers are installed.
std::atomic<int> g_nSignalWriteFd{-1};
struct sigaction g_OldTerm;
struct sigaction g_OldInt;

void OnTerminationSignal(int nSignal) {
  const int saved = errno;
  const int fd = g_nSignalWriteFd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(nSignal);
    ssize_t written = write(fd, &byte, 1);  // a full pipe already holds a request
    (void)written;
  }
  errno = saved;
}

}  // namespace

MessagePump_c& MessagePump_c::GetInstance() {
  // Never destroyed: other threads may post until the process ends.
  static MessagePump_c* s_pcPump = new MessagePump_c;
  return *s_pcPump;
}

MessagePump_c::MessagePump_c() : m_pcBackend(new HeadlessBackend_c) {
  m_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pipe2(m_nSignalFds, O_CLOEXEC | O_NONBLOCK) != 0) m_nSignalFds[0] = m_nSignalFds[1] = -1;
}

MessagePump_c::~MessagePump_c() {
  RemoveTerminationSignals();
  if (m_nWakeFd >= 0) close(m_nWakeFd);
  for (int fd : m_nSignalFds)
    if (fd >= 0) close(fd);
}

void MessagePump_c::SetBackend(std::unique_ptr<WindowBackend_c> pcBackend) {
  m_pcBackend = pcBackend ? std::move(pcBackend) : std::unique_ptr<WindowBackend_c>(new HeadlessBackend_c);
}

void MessagePump_c::PostEvent(const WindowEvent_s& cEvent) {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_cQueue.push_back(cEvent);
  }
  if (m_nWakeFd >= 0) {
    const uint64_t one = 1;
    ssize_t written = write(m_nWakeFd, &one, sizeof one);  // only fails when the counter is full: awake anyway
    (void)written;
  }
}

void MessagePump_c::PostQuit(int32_t nCode) {
  m_nQuitCode.store(nCode);
  m_bQuitPending.store(true);
  if (m_nWakeFd >= 0) {
    const uint64_t one = 1;
    ssize_t written = write(m_nWakeFd, &one, sizeof one);
    (void)written;
  }
}

void MessagePump_c::CollectSignals() {
  if (m_nSignalFds[0] < 0) return;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = read(m_nSignalFds[0], bytes, sizeof bytes);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(m_Lock);
    for (ssize_t i = 0; i < n; ++i) {
      WindowEvent_s cEvent;
      cEvent.m_eType = e_WindowEventClose;
      cEvent.m_nCode = bytes[i];
      m_cQueue.push_back(cEvent);
    }
  }
}

bool MessagePump_c::PeekEvent(WindowEvent_s& o_cEvent) {
  // Whatever is posted after this is in the queue by the time the wait looks.
  DrainWakeFds();
  CollectSignals();
  // The display's events are translated a batch at a time, once what came
  // before them has been handled (a press decides whether a drag begins).
  bool bQueueEmpty;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    bQueueEmpty = m_cQueue.empty();
  }
  if (bQueueEmpty) m_pcBackend->CollectEvents(*this);
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_cQueue.empty()) {
      o_cEvent = m_cQueue.front();
      m_cQueue.pop_front();
      return true;
    }
  }
  if (m_bQuitPending.exchange(false)) {
    o_cEvent = WindowEvent_s();
    o_cEvent.m_eType = e_WindowEventQuit;
    o_cEvent.m_nCode = m_nQuitCode.load();
    return true;
  }
  return false;
}

void MessagePump_c::DrainWakeFds() {
  if (m_nWakeFd < 0) return;
  uint64_t count = 0;
  ssize_t n = read(m_nWakeFd, &count, sizeof count);
  (void)n;
}

bool MessagePump_c::Wait(int32_t nTimeoutMs) {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_cQueue.empty() || m_bQuitPending.load()) return true;
  }
  if (m_pcBackend->HasPendingEvents()) return true;
  pollfd fds[3];
  nfds_t count = 0;
  if (m_nWakeFd >= 0) fds[count++] = {m_nWakeFd, POLLIN, 0};
  if (m_nSignalFds[0] >= 0) fds[count++] = {m_nSignalFds[0], POLLIN, 0};
  const int display = m_pcBackend->GetEventFd();
  if (display >= 0) fds[count++] = {display, POLLIN, 0};
  return poll(fds, count, nTimeoutMs < 0 ? 0 : nTimeoutMs) > 0;
}

void MessagePump_c::Clear() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_cQueue.clear();
  m_bQuitPending.store(false);
  m_nQuitCode.store(0);
}

int MessagePump_c::InstallTerminationSignals() {
  if (m_nSignalFds[1] < 0) return EBADF;
  g_nSignalWriteFd.store(m_nSignalFds[1]);
  struct sigaction action = {};
  action.sa_handler = &OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Installed again (after another handler took the signals): the first saved handlers stay.
  if (m_bSignalsInstalled)
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0 ? 0 : errno;
  if (sigaction(SIGTERM, &action, &g_OldTerm) != 0) return errno;
  if (sigaction(SIGINT, &action, &g_OldInt) != 0) {
    const int error = errno;
    sigaction(SIGTERM, &g_OldTerm, nullptr);
    return error;
  }
  m_bSignalsInstalled = true;
  return 0;
}

void MessagePump_c::RemoveTerminationSignals() {
  if (!m_bSignalsInstalled) return;
  sigaction(SIGTERM, &g_OldTerm, nullptr);
  sigaction(SIGINT, &g_OldInt, nullptr);
  g_nSignalWriteFd.store(-1);
  m_bSignalsInstalled = false;
}

}  // namespace vkWindow_n
