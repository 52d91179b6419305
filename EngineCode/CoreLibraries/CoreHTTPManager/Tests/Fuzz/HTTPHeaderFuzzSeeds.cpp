// Writes the header fuzzer's seed corpus: the answers of the transfer tests (a
// plain 200, lengths with blanks and in any case, a redirect whose first answer
// announces another length, error pages, a length past 32 bits, chunked and closed
// bodies), each after the 6 bytes that set up its task.
#include <string>

#include "TestSupport/FuzzSeeds.h"

namespace {
// Flags, the requested size (little-endian) and the body limit's byte.
std::string Config(char flags, uint32_t requested, char limit) {
  std::string c(1, flags);
  for (int i = 0; i < 4; ++i) c += char((requested >> (8 * i)) & 0xFF);
  return c + limit;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string seeds[] = {
      Config(0, 5, 0) + ok + "Content-Length: 5\r\n\r\nhello",
      Config(0, 0, 16) + ok + "content-length:\t  12\r\nContent-Type: text/plain\r\n\r\nhello world!",
      Config(0, 5, 0) + "HTTP/1.1 302 Found\r\nContent-Length: 40\r\nLocation: /b\r\n\r\n" + ok +
          "Content-Length: 5\r\n\r\nhello",
      Config(0, 0, 1) + "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
      Config(0, 5, 0) + ok + "Content-Length: 10737418240\r\n\r\n",
      Config(0, 0, 1) + ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(300, 'x'),
      Config(3, 64, 0) + ok + "Content-Length: 20\r\nContent-Encoding: identity\r\n\r\nIOz1" + std::string(16, '\0'),
      Config(0, 7, 0) + "HTTP/2 200\r\n\r\nno length",
      Config(0, 0, 0) + "HTTP/1.0 500 Internal Server Error\r\n\r\n" + std::string(200, 'e'),
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
