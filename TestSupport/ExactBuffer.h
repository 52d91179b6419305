#pragma once
// An IOBuffer holding given bytes exactly, in a heap block of their own size, so
// that AddressSanitizer sees a read one past their end. Position 0.

#include <cstdlib>
#include <cstring>
#include <string>

#include "CoreIO/File/IOBuffer.h"

namespace testsupport {

struct ExactBuffer_s {
  explicit ExactBuffer_s(const std::string& bytes) {
    if (!bytes.empty()) {
      void* block = malloc(bytes.size());
      memcpy(block, bytes.data(), bytes.size());
      m_Buffer.AttachMemory(block, bytes.size(), true);
    }
  }
  IOBuffer m_Buffer;
};

}  // namespace testsupport
