#pragma once
// The system's text for an error code, for messages to people and logs.

#include <string>

namespace vkKernel_n {

// "No such file or directory" for ENOENT; "Unknown error N" for a code the
// system has no text for. Safe on any thread.
std::string ErrorText(int error);

}  // namespace vkKernel_n
