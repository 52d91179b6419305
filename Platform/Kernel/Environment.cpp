/*
 * Wraps the C library's environment calls, checking names first and returning error codes.
 */
#include "Platform/Kernel/Environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vkKernel_n {
namespace {

// An '=' is refused because it separates name and value in an environment entry.
bool IsValidName(const char* name) { return name != nullptr && *name != '\0' && strchr(name, '=') == nullptr; }

}  // namespace

const char* GetEnvironmentValue(const char* name) { return IsValidName(name) ? getenv(name) : nullptr; }

int SetEnvironmentValue(const char* name, const char* value) {
  if (!IsValidName(name) || value == nullptr) return EINVAL;
  // The 1 makes setenv replace an existing value.
  return setenv(name, value, 1) == 0 ? 0 : errno;
}

int UnsetEnvironmentValue(const char* name) {
  if (!IsValidName(name)) return EINVAL;
  return unsetenv(name) == 0 ? 0 : errno;
}

}  // namespace vkKernel_n
