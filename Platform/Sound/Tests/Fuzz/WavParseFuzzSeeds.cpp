// Writes the WAV fuzzer's seed corpus: the reader tests' files, good and faulty.
#include <string>

#include "../WavFixture.h"
#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  using namespace soundtest;
  // Stereo 16-bit frames take 4 bytes, so 40 bytes make 10 whole frames. The cut seed below is
  // this file less its last byte.
  const std::string good = Riff(Format(2, 44100, 16) + Chunk("data", std::string(40, '\x11')));
  // The first five seeds parse. The others fail: two with a chunk past the end, one as not PCM,
  // one with no format before its data.
  const std::string seeds[] = {
      good,
      Riff(Format(1, 8000, 8) + Chunk("LIST", "abc") + Chunk("data", "abcde")),
      Riff(Format(2, 22050, 16) + Chunk("data", std::string(7, 'x'))),
      Riff(Format(1, 48000, 24) + Chunk("data", std::string(9, 'x'))),
      Riff(Format(4, 8000, 32) + Chunk("data", std::string(32, 'y'))),
      good.substr(0, good.size() - 1),
      Riff(Format(1, 8000, 8) + Chunk("data", "ab", 0xFFFFFFF0u)),
      Riff(Format(1, 8000, 32, 3) + Chunk("data", "abcd")),
      Riff(Chunk("data", "ab") + Format(1, 8000, 8)),
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
