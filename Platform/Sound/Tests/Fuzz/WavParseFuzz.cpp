// WAV files are outside data: the reader refuses what does not fit, and a
// sound it accepts has a valid PCM format and whole frames taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Platform/Sound/WavFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vkSound_n;
  WavSound_s sound;
  const int result = ParseWav(data, size, sound);
  if (GetWavResultText(result) == nullptr) abort();
  if (result != e_WavOk) return 0;
  const uint16_t bits = sound.m_nBitsPerSample;
  if (sound.m_nChannels < 1 || sound.m_nChannels > 8 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
      sound.m_nBlockAlign != sound.m_nChannels * bits / 8)
    abort();
  if (sound.m_Samples.size() % sound.m_nBlockAlign != 0 || sound.m_Samples.size() > size) abort();
  return 0;
}
