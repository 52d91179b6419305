#pragma once
// RIFF WAVE files of PCM samples: "RIFF", u32 size, "WAVE", then chunks of a
// four-character id, a u32 size and the data (padded to an even length). The
// "fmt " chunk (format 1, 1 to 8 channels, 8, 16, 24 or 32 bits, a block size of
// channels * bits / 8) must come before "data"; other chunks are skipped. No
// chunk may pass the end of the file or of the RIFF size; files are at most
// k_nMaxWavFileSize bytes. All sizes little-endian.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vkSound_n {

constexpr size_t k_nMaxWavFileSize = 64u << 20;

enum WavResult_e : int {
  e_WavOk = 0,
  e_WavNotRiff,        // no "RIFF" ... "WAVE" header
  e_WavTruncated,      // the file ends inside a header
  e_WavChunkTooLarge,  // a chunk passes the end of the file or of the RIFF size
  e_WavNoFormat,       // "data" before "fmt ", or no "fmt "
  e_WavNotPCM,         // a format other than PCM (1)
  e_WavBadFormat,      // channels, rate, bits or block size out of range
  e_WavNoData,         // no "data" chunk
  e_WavTooLarge,       // the file passes k_nMaxWavFileSize
  e_WavCannotRead,     // the file does not open or read
};

struct WavSound_s {
  uint16_t m_nChannels = 0;
  uint32_t m_nSampleRate = 0;
  uint16_t m_nBitsPerSample = 0;
  uint16_t m_nBlockAlign = 0;
  std::vector<uint8_t> m_Samples;  // whole frames only; a partial last frame is dropped

  uint64_t FrameCount() const { return m_nBlockAlign ? m_Samples.size() / m_nBlockAlign : 0; }
};

// Parses a whole file held in memory; e_WavOk with `o_Sound` filled, else the fault.
int ParseWav(const uint8_t* data, size_t size, WavSound_s& o_Sound);
// Reads and parses the file at an engine path.
int LoadWav(const char* path, WavSound_s& o_Sound);
// A short English text of a WavResult_e.
const char* GetWavResultText(int result);

}  // namespace vkSound_n
