// "IOz1" decompression through IOCompression against plain zlib uncompress of the
// same zlib stream, into a reused output block. Compare the bytes/second figures:
// the tagged path should stay within 5% of zlib.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/File/IOBuffer.h"

namespace {

// Both benchmarks decode the one compressed buffer that Packed() makes from Data(), so they differ
// in the decoder and not in the input. Each buffer is a function-local static built on first use,
// and both benchmarks call Packed() ahead of their timed loop, which keeps generation and
// compression out of the figures. Throughput counts uncompressed bytes, 16,777,216 per iteration.
constexpr size_t k_DataSize = 16 << 20;

// Text-like runs mixed with incompressible stretches, like game data.
const std::string& Data() {
  static const std::string data = [] {
    std::mt19937 engine(42);
    std::string out;
    out.reserve(k_DataSize);
    static const char* const k_Words[] = {"texture ", "mesh ", "patch ", "resource ", "index ", "0x1F ", "data\n"};
    while (out.size() < k_DataSize) {
      // One chunk in eight is random: 256 bytes against about 402 for an average word chunk, so
      // roughly 8% of the data.
      if (engine() % 8 == 0) {
        for (int i = 0; i < 256; ++i) out.push_back(static_cast<char>(engine()));
      } else {
        for (int i = 0; i < 64; ++i) out += k_Words[engine() % 7];
      }
    }
    // The last chunk can overshoot, by up to 575 bytes for 64 nine-letter words, so the excess is
    // cut.
    out.resize(k_DataSize);
    return out;
  }();
  return data;
}

IOBuffer& Packed() {
  static IOBuffer packed = [] {
    IOBuffer buffer;
    buffer.Write(Data().data(), static_cast<uint32_t>(Data().size()));
    buffer.Compress();
    return buffer;
  }();
  return packed;
}

void BM_IOz1Decompress(benchmark::State& state) {
  IOBuffer& packed = Packed();
  IOBuffer out;
  for (auto _ : state) {
    // The buffer is shared between iterations, so each decode starts from position 0 again.
    packed.Seek(0, 0);
    if (!packed.DecompressTo(out, 0)) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out.GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_DataSize));
}
BENCHMARK(BM_IOz1Decompress)->Unit(benchmark::kMillisecond);

void BM_ZlibUncompress(benchmark::State& state) {
  IOBuffer& packed = Packed();
  const Bytef* stream = packed.GetData() + 8;
  const uLong streamSize = static_cast<uLong>(packed.GetSize() - 8);
  std::vector<Bytef> out(k_DataSize);
  for (auto _ : state) {
    // uncompress takes the capacity here and overwrites it with the decoded length, so it is set
    // anew each time.
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, stream, streamSize) != Z_OK) state.SkipWithError("uncompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_DataSize));
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);

}  // namespace
