// Writes the server-reply fuzzer's seed corpus: a hello answer with dataset
// information, then one well-formed reply per exchange, behind its choice byte.
#include <string>

#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/FuzzSeeds.h"

namespace {
// Low byte first: 7 becomes 07 00 00 00.
void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// 13 bytes: a tag, the status and eight zeros.
std::string Status(uint32_t status) {
  std::string s(1, '\x01');
  PutU32(s, status);
  return s + std::string(8, '\0');
}

// The name, its terminator and the number 7 take 9 bytes; zeros fill the block to 256.
std::string Greeting() {
  std::string block = "Live";
  block.push_back('\0');
  PutU32(block, 7);
  block.resize(256, '\0');
  return Status(0) + std::string(1, '\x0D') + block;
}

// The size field counts the packet as sent, so a compressed packet gives its compressed size.
std::string Table(const std::string& packet, bool compressed) {
  std::string s(1, '\x1E');
  s += std::string(8, '\0');
  PutU32(s, 0);
  s.push_back(compressed ? 1 : 0);
  PutU32(s, static_cast<uint32_t>(packet.size()));
  PutU32(s, 0);
  return s + packet;
}
}  // namespace

int main(int argc, char** argv) {
  std::string packet;
  PutU32(packet, 1);
  PutU32(packet, 7);
  PutU32(packet, 12);
  PutU32(packet, 1);
  PutU32(packet, 9);
  packet += std::string(16, '\x22');
  std::string data(1, '\x02');
  data += std::string(8, '\0');
  PutU32(data, 5);
  data += "bytes";
  std::string opened(1, '\x14');
  PutU32(opened, 3);
  PutU32(opened, 100);
  // One byte of data, matching choice byte 3, which asks for 1 + 3 / 7 = 1.
  std::string chunk(1, '\x15');
  PutU32(chunk, 1);
  chunk += "z";
  std::string name(1, '\x0D');
  name += "Other";
  // The tag byte plus a 256-byte name block.
  name.resize(257, '\0');
  // The choice byte precedes the greeting because the fuzzer takes it before connecting. Later
  // exchanges in a seed need no second greeting while the connection stays open: the fourth seed
  // opens, reads and closes with 2, 3 and 6.
  const std::string seeds[] = {
      std::string(1, '\0') + Greeting() + Table(packet, false),
      std::string(1, '\0') + Greeting() + Table(testsupport::MakeZlibBuffer(packet), true),
      std::string(1, '\x01') + Greeting() + data,
      std::string(1, '\x02') + Greeting() + opened + std::string(1, '\x03') + chunk + std::string(1, '\x06') +
          Status(0),
      std::string(1, '\x03') + Greeting() + Status(42),
      std::string(1, '\x04') + Greeting() + name + std::string(1, '\x05') + Status(0),
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
