// Writes the reply fuzzer's seeds: a string reply and category replies, plain and
// compressed.
#include <string>

#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/FuzzSeeds.h"

namespace {
// High byte first, as the fuzz target reassembles the count: 3 becomes the bytes 0, 0, 0, 3.
std::string BE32(uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  return out;
}
// The length leaves out the zero byte written after the text: "one %d" is stored with 6 but takes
// 7 bytes.
std::string Record(uint32_t id, const std::string& text, uint32_t flags) {
  return BE32(id) + BE32(static_cast<uint32_t>(text.size())) + text + std::string(1, '\0') + BE32(flags);
}
}  // namespace

int main(int argc, char** argv) {
  const std::string records = Record(1, "one %d", 3) + Record(2, "", 0) + Record(3, "[x] two", 1);
  // The first byte selects the path: 1 is odd and means a string reply, 0 a category reply.
  return testsupport::WriteSeeds(
      argc, argv,
      {std::string(1, '\1') + "hello" + std::string(1, '\0') + BE32(5), std::string(1, '\0') + BE32(3) + records,
       std::string(1, '\0') + BE32(3) + testsupport::MakeZlibBuffer(records),
       std::string(1, '\0') + BE32(0) + testsupport::MakeZlibBuffer("")});
}
