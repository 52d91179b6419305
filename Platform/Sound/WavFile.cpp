/*
 * Turns a WAV file into format fields and a vector of whole PCM frames. LoadWav reads the file
 * through the kernel file layer and hands the bytes to ParseWav, which walks the chunks once from
 * front to back and has ParseFormat check the format chunk. The walk ends at the first data chunk;
 * the format must be known by then, because the block size decides how many bytes are kept.
 */
#include "Platform/Sound/WavFile.h"

#include <cstring>

#include "Platform/Kernel/FileLayer.h"

namespace vkSound_n {
namespace {

// Each byte is widened before its shift, since 0x80 or more shifted by 24 would overflow an int.
// The caller makes sure that four bytes are there.
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Fields are stored before they are checked, so a refused format can leave its values in `s`; they
// count only with e_WavOk.
int ParseFormat(const uint8_t* p, uint32_t size, WavSound_s& s) {
  if (size < 16) return e_WavBadFormat;
  if (U16(p) != 1) return e_WavNotPCM;
  s.m_nChannels = U16(p + 2);
  s.m_nSampleRate = U32(p + 4);
  // The byte rate at offset 8 is passed over unread.
  s.m_nBlockAlign = U16(p + 12);
  s.m_nBitsPerSample = U16(p + 14);
  const uint16_t bits = s.m_nBitsPerSample;
  if (s.m_nChannels < 1 || s.m_nChannels > 8) return e_WavBadFormat;
  if (s.m_nSampleRate < 1000 || s.m_nSampleRate > 384000) return e_WavBadFormat;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return e_WavBadFormat;
  // Stereo 16-bit needs 2 * (16 / 8) = 4. With the ranges above, the block size lies between 1 and
  // 32, so ParseWav can divide by it.
  if (s.m_nBlockAlign != s.m_nChannels * (bits / 8)) return e_WavBadFormat;
  return e_WavOk;
}

}  // namespace

int ParseWav(const uint8_t* data, size_t size, WavSound_s& o_Sound) {
  o_Sound = WavSound_s();
  if (size > k_nMaxWavFileSize) return e_WavTooLarge;
  if (data == nullptr || size < 12) return size >= 4 && memcmp(data, "RIFF", 4) == 0 ? e_WavTruncated : e_WavNotRiff;
  if (memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) return e_WavNotRiff;
  // The RIFF size leaves out its own 8-byte header. The sum is made in 64 bits, so a size near
  // 0xFFFFFFFF cannot wrap. Bytes after riffEnd are ignored.
  const uint64_t riffEnd = uint64_t{U32(data + 4)} + 8;
  if (riffEnd > size) return e_WavChunkTooLarge;
  bool haveFormat = false;
  uint64_t at = 12;
  // An odd last chunk without its pad byte puts `at` one past riffEnd, which must end the loop
  // too.
  while (at < riffEnd) {
    if (riffEnd - at < 8) return e_WavTruncated;
    const uint8_t* chunk = data + at;
    const uint32_t chunkSize = U32(chunk + 4);
    // Cannot go below zero, as at least 8 bytes were left above.
    const uint64_t left = riffEnd - at - 8;
    if (chunkSize > left) return e_WavChunkTooLarge;
    const uint8_t* body = chunk + 8;
    if (memcmp(chunk, "fmt ", 4) == 0) {
      const int result = ParseFormat(body, chunkSize, o_Sound);
      if (result != e_WavOk) return result;
      haveFormat = true;
    } else if (memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return e_WavNoFormat;
      // 7 bytes in frames of 4 keep 7 - 7 % 4 = 4 bytes, one frame.
      const uint32_t whole = chunkSize - chunkSize % o_Sound.m_nBlockAlign;
      o_Sound.m_Samples.assign(body, body + whole);
      return e_WavOk;
    }
    // The pad byte of an odd size may be missing at the very end.
    at += 8 + uint64_t{chunkSize} + (chunkSize & 1);
  }
  return haveFormat ? e_WavNoData : e_WavNoFormat;
}

int LoadWav(const char* path, WavSound_s& o_Sound) {
  o_Sound = WavSound_s();
  const int fd = vkKernel_n::FileOpen(path, vkKernel_n::e_FileRead);
  if (fd == vkKernel_n::k_FileInvalidHandle) return e_WavCannotRead;
  const int64_t size = vkKernel_n::FileGetSize(fd);
  int result = e_WavCannotRead;
  // Checked before the buffer is allocated; it also keeps the size within the 32 bits that
  // FileRead is given.
  if (size > static_cast<int64_t>(k_nMaxWavFileSize)) {
    result = e_WavTooLarge;
  } else if (size >= 0) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    const int64_t got = bytes.empty() ? 0 : vkKernel_n::FileRead(fd, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // A short read stays e_WavCannotRead. An empty file goes on to ParseWav, which finds no RIFF
    // header.
    if (got == size) result = ParseWav(bytes.data(), bytes.size(), o_Sound);
  }
  vkKernel_n::FileClose(fd);
  return result;
}

const char* GetWavResultText(int result) {
  switch (result) {
    case e_WavOk:
      return "ok";
    case e_WavNotRiff:
      return "not a RIFF WAVE file";
    case e_WavTruncated:
      return "truncated";
    case e_WavChunkTooLarge:
      return "a chunk passes the end of the file";
    case e_WavNoFormat:
      return "no format chunk before the data";
    case e_WavNotPCM:
      return "not PCM";
    case e_WavBadFormat:
      return "unsupported sample format";
    case e_WavNoData:
      return "no data chunk";
    case e_WavTooLarge:
      return "file too large";
    case e_WavCannotRead:
      return "cannot read the file";
    default:
      return "unknown error";
  }
}

}  // namespace vkSound_n
