/*
 * Turns the raw bytes of a minidump into plain fields that a test can compare. Parse copies the
 * bytes, checks the header, notes where each stream lies and then decodes the streams it knows.
 * Need guards the ranges, because U16, U32 and U64 read without a check of their own. Results are
 * added to the public fields without clearing them first, so each dump needs a fresh reader.
 */
#pragma once
// A small checked reader of minidump files for tests: header, stream
// directory, system information, thread list, exception and module list.
// Every offset is checked against the file size; Parse fails with a reason.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct MiniDumpThread_s {
  uint32_t threadId = 0;
  uint64_t stackStart = 0;
  uint32_t stackSize = 0, stackRva = 0;
  uint32_t contextSize = 0, contextRva = 0;
  uint64_t rip = 0, rsp = 0;
};

struct MiniDumpModule_s {
  uint64_t base = 0;
  uint32_t size = 0;
  std::string name;
};

class MiniDumpReader_c {
 public:
  // A missing stream is no error: its fields keep their defaults, and HasStream tells the two
  // cases apart. After a false return, whatever was decoded before the failing check stays in
  // place.
  bool Parse(const std::string& bytes) {
    m_Bytes = bytes;
    if (!Need(0, 32)) return Fail("short header");
    if (U32(0) != 0x504D444D) return Fail("bad signature");
    m_nVersion = U32(4) & 0xFFFF;
    uint32_t count = U32(8), dirRva = U32(12);
    if (count > 64 || !Need(dirRva, uint64_t(count) * 12)) return Fail("bad directory");
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t type = U32(dirRva + i * 12), size = U32(dirRva + i * 12 + 4), rva = U32(dirRva + i * 12 + 8);
      // Once this holds for a stream, the code below only has to compare its reads with the
      // stream's size, not with the file's.
      if (!Need(rva, size)) return Fail("stream outside the file");
      // When a type is listed twice, the later entry replaces the earlier one.
      m_Streams[type] = {rva, size};
    }
    if (m_Streams.count(7)) {
      auto [rva, size] = m_Streams[7];
      if (size < 56) return Fail("short system info");
      m_nArch = U16(rva);
      m_nPlatform = U32(rva + 20);
    }
    if (m_Streams.count(3)) {
      auto [rva, size] = m_Streams[3];
      if (size < 4) return Fail("short thread list");
      uint32_t n = U32(rva);
      // The product is taken in 64 bits: with n = 0x10000000, n * 48 would wrap to 0 in 32 bits
      // and pass.
      if (size < 4 + uint64_t(n) * 48) return Fail("thread list larger than its stream");
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t t = rva + 4 + i * 48;
        MiniDumpThread_s th;
        th.threadId = U32(t);
        th.stackStart = U64(t + 24);
        th.stackSize = U32(t + 32);
        th.stackRva = U32(t + 36);
        th.contextSize = U32(t + 40);
        th.contextRva = U32(t + 44);
        if (!Need(th.stackRva, th.stackSize)) return Fail("stack outside the file");
        // 0x100 is the least size that holds both registers read below, since rip at 0xF8 takes 8
        // bytes.
        if (th.contextSize < 0x100 || !Need(th.contextRva, th.contextSize)) return Fail("bad context");
        th.rsp = U64(th.contextRva + 0x98);
        th.rip = U64(th.contextRva + 0xF8);
        m_Threads.push_back(th);
      }
    }
    if (m_Streams.count(6)) {
      auto [rva, size] = m_Streams[6];
      if (size < 168) return Fail("short exception stream");
      m_nExceptionThread = U32(rva);
      m_nExceptionCode = U32(rva + 8);
      m_nExceptionAddress = U64(rva + 24);
      uint32_t np = U32(rva + 32);
      // Fifteen parameters end at 40 + 15 * 8 = 160, inside the 168 bytes required above, so the
      // loop needs no check.
      if (np > 15) return Fail("too many exception parameters");
      for (uint32_t i = 0; i < np; ++i) m_ExceptionParams.push_back(U64(rva + 40 + i * 8));
    }
    if (m_Streams.count(4)) {
      auto [rva, size] = m_Streams[4];
      if (size < 4) return Fail("short module list");
      uint32_t n = U32(rva);
      if (size < 4 + uint64_t(n) * 108) return Fail("module list larger than its stream");
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t m = rva + 4 + i * 108;
        MiniDumpModule_s mod;
        mod.base = U64(m);
        mod.size = U32(m + 8);
        uint32_t nameRva = U32(m + 20);
        if (!Need(nameRva, 4)) return Fail("module name outside the file");
        uint32_t len = U32(nameRva);
        // The length counts bytes of two-byte characters, so an odd one is malformed and would
        // make the loop read past the name.
        if (len % 2 != 0 || !Need(nameRva + 4, len)) return Fail("bad module name");
        for (uint32_t k = 0; k < len; k += 2) {
          uint16_t c = U16(nameRva + 4 + k);
          mod.name += c < 0x80 ? char(c) : '?';
        }
        m_Modules.push_back(mod);
      }
    }
    return true;
  }

  bool HasStream(uint32_t type) const { return m_Streams.count(type) != 0; }
  // The stack bytes of thread `index` that cover `address`, or false.
  bool StackHolds(size_t index, uint64_t address) const {
    const MiniDumpThread_s& t = m_Threads.at(index);
    // The end is exclusive: a stack at 0x1000 of 0x100 bytes holds 0x10FF but not 0x1100.
    return address >= t.stackStart && address < t.stackStart + t.stackSize;
  }

  std::string m_Error;
  uint32_t m_nVersion = 0;
  uint16_t m_nArch = 0;
  uint32_t m_nPlatform = 0;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> m_Streams;  // type -> rva, size
  std::vector<MiniDumpThread_s> m_Threads;
  std::vector<MiniDumpModule_s> m_Modules;
  uint32_t m_nExceptionThread = 0, m_nExceptionCode = 0;
  uint64_t m_nExceptionAddress = 0;
  std::vector<uint64_t> m_ExceptionParams;

 private:
  bool Fail(const char* why) {
    m_Error = why;
    return false;
  }
  // Both values stem from 32-bit fields, so the 64-bit sum cannot wrap.
  bool Need(uint64_t offset, uint64_t size) const { return offset + size <= m_Bytes.size(); }
  uint8_t B(uint64_t o) const { return static_cast<uint8_t>(m_Bytes[o]); }
  uint16_t U16(uint64_t o) const { return uint16_t(B(o) | B(o + 1) << 8); }
  uint32_t U32(uint64_t o) const { return uint32_t(U16(o)) | uint32_t(U16(o + 2)) << 16; }
  uint64_t U64(uint64_t o) const { return uint64_t(U32(o)) | uint64_t(U32(o + 4)) << 32; }
  std::string m_Bytes;
};

}  // namespace testsupport
