// Writes the seed corpus of BinaryStreamFuzz: small well-formed streams of each
// string kind, a nested stream and a buffer, in both byte orders.
#include <string>

#include "TestSupport/FuzzSeeds.h"

namespace {
std::string Be16(unsigned v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string Be32(unsigned v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }
}  // namespace

int main(int argc, char** argv) {
  const std::string seeds[] = {
      std::string("\x01", 1) + Be16(5) + "hello" + Be32(3) + "abc",
      std::string("\x03", 1) + Be32(2) + "hi" + Be16(4) + "four",
      std::string("\x05", 1) + Be32(9) + Be16(7) + "payload",
      std::string("\x01", 1) + std::string("\xFF\xFF\x01\xFF", 4) + Be32(3) + "xyz",
      std::string("\x0C", 1) + std::string("\x04\x00\x00\x00", 4) + "data",
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
