// Applies 1,000 deltas to resources of 16 KiB to 2 MiB (sizes spread evenly on
// a log scale) from memory into memory, with XDeltaDecode and with the xdelta3
// library's own decode loop given what XDeltaDecode has (the source as one loaded
// block, the window size, each target window lent a span of the output, so nothing
// is copied out), in rounds: per resource both decoders, the first of the two
// alternating from resource to resource and from round to round. Each side decodes
// into one output it reuses, and its timing covers the decode with its stream's
// set-up; every output is checked (size and checksum), untimed. Prints each round's
// totals and ratio (XDeltaDecode / library loop) and the median and range of the
// rounds' ratios. (The library's one-call xd3_decode_memory is no peer: it decodes
// into buffers of its own and copies the result out.)
//
// Usage: XDeltaBench [count=1000] [rounds=5]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/XDelta.h"
#include "ThirdParty/XDelta3.h"
#include "bench/support/Rounds.h"

namespace {
using benchsupport::Median;
using Clock_t = std::chrono::steady_clock;

constexpr uint32_t k_nMinSize = 16 << 10;
constexpr uint32_t k_nMaxSize = 2 << 20;

uint64_t s_nState = 0x9E3779B97F4A7C15ull;
uint64_t Next() {
  s_nState ^= s_nState << 13;
  s_nState ^= s_nState >> 7;
  s_nState ^= s_nState << 17;
  return s_nState;
}

std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = char(Next() >> 24);
  return out;
}

// A new version: a few blocks replaced, one removed, new bytes inserted.
std::string Edited(const std::string& old) {
  std::string next = old;
  for (int k = 0; k < 4; ++k) {
    const size_t at = size_t(Next() % next.size());
    next.replace(at, std::min<size_t>(next.size() - at, 256), RandomBytes(256));
  }
  next.erase(size_t(Next() % (next.size() / 2)), next.size() / 50);
  next.insert(size_t(Next() % next.size()), RandomBytes(next.size() / 50 + 1));
  return next;
}

std::string Encode(const std::string& source, const std::string& target) {
  std::vector<uint8_t> out(target.size() + target.size() / 2 + 4096);
  usize_t size = 0;
  if (xd3_encode_memory(reinterpret_cast<const uint8_t*>(target.data()), usize_t(target.size()),
                        reinterpret_cast<const uint8_t*>(source.data()), usize_t(source.size()), out.data(), &size,
                        usize_t(out.size()), 0) != 0)
    return std::string();
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

struct Resource_s {
  std::string m_Old;
  std::string m_Delta;
  size_t m_nNewSize = 0;
  uint64_t m_nNewSum = 0;
};

uint64_t Checksum(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
  return h;
}

// XDeltaDecode of the resource into `out` (reused: its block is kept); its time in
// seconds, negative for a wrong result.
double Ours(Resource_s& r, IOBuffer& out) {
  IOBuffer source, patch;
  source.AttachMemory(r.m_Old.data(), r.m_Old.size(), false);
  patch.AttachMemory(r.m_Delta.data(), r.m_Delta.size(), false);
  out.Reset(false);
  const auto start = Clock_t::now();
  const bool ok = XDeltaDecode(source, patch, out, r.m_nNewSize);
  const double seconds = std::chrono::duration<double>(Clock_t::now() - start).count();
  if (!ok || out.GetSize() != r.m_nNewSize ||
      Checksum(reinterpret_cast<const char*>(out.GetData()), r.m_nNewSize) != r.m_nNewSum)
    return -1;
  return seconds;
}

// The library's own decode loop, with what XDeltaDecode gives it: the whole source as
// one loaded block, the same window size, and each target window's span of the output
// (`out`, reused, of `capacity` bytes) lent to the decoder, so that nothing is copied
// out of a window buffer of its own. The output's size, or -1 when decoding failed.
int64_t LibraryLoop(const Resource_s& r, uint8_t* out, size_t capacity) {
  xd3_stream stream;
  xd3_config config;
  memset(&stream, 0, sizeof stream);
  memset(&config, 0, sizeof config);
  config.winsize = 0x8000;
  if (xd3_config_stream(&stream, &config) != 0) return -1;
  xd3_source block;
  memset(&block, 0, sizeof block);
  block.blksize = usize_t(r.m_Old.size());
  block.max_winsize = block.blksize;
  block.onblk = usize_t(r.m_Old.size());
  block.curblk = reinterpret_cast<const uint8_t*>(r.m_Old.data());
  int result = xd3_set_source_and_size(&stream, &block, r.m_Old.size());
  xd3_avail_input(&stream, reinterpret_cast<const uint8_t*>(r.m_Delta.data()), usize_t(r.m_Delta.size()));
  xd3_set_flags(&stream, stream.flags | XD3_FLUSH);
  size_t produced = 0;
  const uint8_t* lent = nullptr;
  while (result == 0) {
    result = xd3_decode_input(&stream);
    if (result == XD3_INPUT) {
      result = xd3_close_stream(&stream);
      break;
    }
    if (result == XD3_OUTPUT) {
      if (produced + stream.avail_out > capacity) break;
      if (stream.next_out != lent) memcpy(out + produced, stream.next_out, stream.avail_out);
      produced += stream.avail_out;
      xd3_consume_output(&stream);
      result = 0;
    } else if (result == XD3_GOTHEADER || result == XD3_WINSTART) {
      lent = nullptr;
      stream.next_out = nullptr;
      stream.space_out = 0;
      if (stream.dec_lastwin == nullptr && stream.dec_tgtlen != 0 && produced + stream.dec_tgtlen <= capacity) {
        stream.next_out = out + produced;
        stream.space_out = stream.dec_tgtlen;
        lent = stream.next_out;
      }
      result = 0;
    } else if (result == XD3_WINFINISH) {
      result = 0;
    }
  }
  xd3_free_stream(&stream);
  return result == 0 ? int64_t(produced) : -1;
}

// LibraryLoop of the resource; its time in seconds, negative for a wrong result.
double Library(const Resource_s& r, uint8_t* out, size_t capacity) {
  const auto start = Clock_t::now();
  const int64_t size = LibraryLoop(r, out, capacity);
  const double seconds = std::chrono::duration<double>(Clock_t::now() - start).count();
  if (size != int64_t(r.m_nNewSize) || Checksum(reinterpret_cast<const char*>(out), r.m_nNewSize) != r.m_nNewSum)
    return -1;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  // Sources are kept; new versions only as their size and checksum.
  std::vector<Resource_s> resources(count);
  uint64_t oldBytes = 0, deltaBytes = 0, newBytes = 0;
  const double span = std::log(double(k_nMaxSize) / k_nMinSize);
  for (Resource_s& r : resources) {
    const size_t size = size_t(k_nMinSize * std::exp(span * double(Next() % 1000001) / 1e6));
    r.m_Old = RandomBytes(size);
    const std::string next = Edited(r.m_Old);
    r.m_Delta = Encode(r.m_Old, next);
    if (r.m_Delta.empty()) {
      fprintf(stderr, "encoding failed\n");
      return 1;
    }
    r.m_nNewSize = next.size();
    r.m_nNewSum = Checksum(next.data(), next.size());
    oldBytes += r.m_Old.size();
    deltaBytes += r.m_Delta.size();
    newBytes += next.size();
  }
  printf("%zu deltas: %.1f MiB of old resources, %.1f MiB of deltas, %.1f MiB decoded\n", count,
         double(oldBytes) / (1 << 20), double(deltaBytes) / (1 << 20), double(newBytes) / (1 << 20));

  // Both sides decode into an output of their own that they reuse, large enough for
  // every result: neither allocates or first touches its output in the timed span.
  size_t largest = 0;
  for (const Resource_s& r : resources) largest = std::max(largest, r.m_nNewSize);
  IOBuffer ours(largest);
  ours.ZeroFill();
  std::unique_ptr<uint8_t[]> theirs(new uint8_t[largest]);
  memset(theirs.get(), 0, largest);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double oursTotal = 0, libraryTotal = 0;
    for (size_t i = 0; i < resources.size(); ++i) {
      const bool oursFirst = (i + size_t(round)) % 2 == 0;
      auto library = [&] { return Library(resources[i], theirs.get(), largest); };
      const double first = oursFirst ? Ours(resources[i], ours) : library();
      const double second = oursFirst ? library() : Ours(resources[i], ours);
      const double o = oursFirst ? first : second, l = oursFirst ? second : first;
      if (o < 0 || l < 0) {
        fprintf(stderr, "resource %zu: %s gave a wrong result\n", i, o < 0 ? "XDeltaDecode" : "the library's loop");
        return 1;
      }
      oursTotal += o;
      libraryTotal += l;
    }
    const double mib = double(newBytes) / (1 << 20);
    printf("round %d: XDeltaDecode %.3f s (%.0f MiB/s decoded), library loop %.3f s (%.0f MiB/s), ratio %.3f\n",
           round + 1, oursTotal, mib / oursTotal, libraryTotal, mib / libraryTotal, oursTotal / libraryTotal);
    ratios.push_back(oursTotal / libraryTotal);
  }
  printf("Median ratio XDeltaDecode / library loop: %.3f (rounds %.3f to %.3f, %d rounds)\n", Median(ratios),
         benchsupport::Smallest(ratios), benchsupport::Largest(ratios), rounds);
  return 0;
}
