// Applies 1,000 deltas to resources of 16 KiB to 2 MiB (sizes spread evenly on
// a log scale) from memory into memory, with XDeltaDecode and with the xdelta3
// library's own one-call decoder xd3_decode_memory on the same inputs, in
// rounds: per resource both decoders, the first of the two alternating from
// resource to resource and from round to round. Each side's timing covers its
// decode and its output's allocation; checking the outputs is not timed. Prints
// each round's totals and ratio (XDeltaDecode / xd3_decode_memory) and the median
// of the rounds' ratios.
//
// Usage: XDeltaBench [count=1000] [rounds=5]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/XDelta.h"
#include "ThirdParty/XDelta3.h"

namespace {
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

// XDeltaDecode of the resource; its time in seconds, negative for a wrong result.
double Ours(Resource_s& r) {
  IOBuffer source, patch, out;
  source.AttachMemory(r.m_Old.data(), r.m_Old.size(), false);
  patch.AttachMemory(r.m_Delta.data(), r.m_Delta.size(), false);
  const auto start = Clock_t::now();
  const bool ok = XDeltaDecode(source, patch, out, r.m_nNewSize);
  const double seconds = std::chrono::duration<double>(Clock_t::now() - start).count();
  if (!ok || out.GetSize() != r.m_nNewSize ||
      Checksum(reinterpret_cast<const char*>(out.GetData()), r.m_nNewSize) != r.m_nNewSum)
    return -1;
  return seconds;
}

// The library's xd3_decode_memory of the resource, into a buffer of the new size.
double Library(const Resource_s& r) {
  const auto start = Clock_t::now();
  std::unique_ptr<uint8_t[]> out(new uint8_t[r.m_nNewSize]);
  usize_t size = 0;
  const int result = xd3_decode_memory(reinterpret_cast<const uint8_t*>(r.m_Delta.data()), usize_t(r.m_Delta.size()),
                                       reinterpret_cast<const uint8_t*>(r.m_Old.data()), usize_t(r.m_Old.size()),
                                       out.get(), &size, usize_t(r.m_nNewSize), 0);
  const double seconds = std::chrono::duration<double>(Clock_t::now() - start).count();
  if (result != 0 || size != r.m_nNewSize || Checksum(reinterpret_cast<const char*>(out.get()), size) != r.m_nNewSum)
    return -1;
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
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

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double ours = 0, library = 0;
    for (size_t i = 0; i < resources.size(); ++i) {
      const bool oursFirst = (i + size_t(round)) % 2 == 0;
      const double first = oursFirst ? Ours(resources[i]) : Library(resources[i]);
      const double second = oursFirst ? Library(resources[i]) : Ours(resources[i]);
      const double o = oursFirst ? first : second, l = oursFirst ? second : first;
      if (o < 0 || l < 0) {
        fprintf(stderr, "resource %zu: %s gave a wrong result\n", i, o < 0 ? "XDeltaDecode" : "xd3_decode_memory");
        return 1;
      }
      ours += o;
      library += l;
    }
    printf("round %d: XDeltaDecode %.3f s (%.0f MiB/s decoded), xd3_decode_memory %.3f s (%.0f MiB/s), ratio %.3f\n",
           round + 1, ours, double(newBytes) / (1 << 20) / ours, library, double(newBytes) / (1 << 20) / library,
           ours / library);
    ratios.push_back(ours / library);
  }
  printf("median ratio (XDeltaDecode / xd3_decode_memory) of %d rounds: %.3f\n", rounds, Median(ratios));
  return 0;
}
