/*
 * Starts threads through std::thread and turns a std::system_error from a failed start into an
 * error code.
 */
#include "Platform/Kernel/Threads.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace vkKernel_n {

uint32_t ProcessorCount() { return std::thread::hardware_concurrency(); }

int StartDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return 0;
  } catch (const std::system_error& error) {
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
  }
}

int JoinableThread_c::Start(std::function<void()> body) {
  // Assigning over a joinable std::thread would end the process through std::terminate. A thread
  // whose body has finished still counts until Join.
  if (m_Thread.joinable()) return EBUSY;
  try {
    m_Thread = std::thread(std::move(body));
    return 0;
  } catch (const std::system_error& error) {
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
  }
}

void JoinableThread_c::Join() {
  if (m_Thread.joinable()) m_Thread.join();
}

}  // namespace vkKernel_n
