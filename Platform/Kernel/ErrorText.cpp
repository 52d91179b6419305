#include "Platform/Kernel/ErrorText.h"

#include <cstring>

namespace vkKernel_n {

std::string ErrorText(int error) {
  // The GNU strerror_r: the text may be a static string instead of the buffer.
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace vkKernel_n
