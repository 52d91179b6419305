/*
 * Plays WAV files through ALSA without holding up the caller for the playback. PlaySound loads the
 * file on the calling thread, counts the sound and starts a detached thread, which opens the
 * device, writes the samples and lowers the count. WaitForSounds sleeps until the count is zero.
 * One mutex guards the count, the log callback and the device name.
 */
#include "Platform/Sound/Sound.h"

#include <alsa/asoundlib.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "Platform/Sound/WavFile.h"

namespace vkSound_n {
namespace {

std::mutex s_Lock;
std::condition_variable s_Done;
int s_nPlaying = 0;
SoundLog_t s_pLog = nullptr;
std::string s_Device = "default";

// Copies the callback out and calls it unlocked, so it may itself call SetSoundLog. Callers must
// not hold s_Lock.
void Log(const std::string& line) {
  SoundLog_t log;
  {
    std::lock_guard<std::mutex> lock(s_Lock);
    log = s_pLog;
  }
  if (log != nullptr)
    log(line.c_str());
  else
    fprintf(stderr, "%s\n", line.c_str());
}

// ALSA reports through its own error handler to stderr; our one line says it instead.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

snd_pcm_format_t FormatOf(const WavSound_s& s) {
  switch (s.m_nBitsPerSample) {
    case 8:
      return SND_PCM_FORMAT_U8;
    case 16:
      return SND_PCM_FORMAT_S16_LE;
    case 24:
      return SND_PCM_FORMAT_S24_3LE;
    default:
      return SND_PCM_FORMAT_S32_LE;
  }
}

// Takes its arguments by value because the detached thread outlives the PlaySound call that
// started it.
void Play(std::shared_ptr<const WavSound_s> sound, std::string device, std::string path) {
  snd_pcm_t* pcm = nullptr;
  int error = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  if (error == 0)
    error = snd_pcm_set_params(pcm, FormatOf(*sound), SND_PCM_ACCESS_RW_INTERLEAVED, sound->m_nChannels,
                               sound->m_nSampleRate, 1, 500000);
  if (error < 0) {
    Log("Sound: cannot play " + path + " on device \"" + device + "\": " + snd_strerror(error));
  } else {
    const uint8_t* at = sound->m_Samples.data();
    snd_pcm_uframes_t left = sound->FrameCount();
    while (left > 0) {
      snd_pcm_sframes_t n = snd_pcm_writei(pcm, at, left);
      // A successful recovery returns 0, so position and remainder stay put and the loop writes
      // the same frames again.
      if (n < 0) n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
      if (n < 0) {
        Log("Sound: playing " + path + " failed: " + snd_strerror(static_cast<int>(n)));
        break;
      }
      // ALSA counts frames while the pointer counts bytes: 1000 frames of 16-bit stereo advance it
      // by 4000.
      at += static_cast<size_t>(n) * sound->m_nBlockAlign;
      left -= static_cast<snd_pcm_uframes_t>(n);
    }
    // Waits for the buffered tail, which closing at once would cut off.
    if (left == 0) snd_pcm_drain(pcm);
  }
  if (pcm != nullptr) snd_pcm_close(pcm);
  // The count drops only after the device is closed, so WaitForSounds returns with no device still
  // in use.
  std::lock_guard<std::mutex> lock(s_Lock);
  --s_nPlaying;
  s_Done.notify_all();
}

}  // namespace

void SetSoundLog(SoundLog_t log) {
  std::lock_guard<std::mutex> lock(s_Lock);
  s_pLog = log;
}

void SetSoundDevice(const char* name) {
  std::lock_guard<std::mutex> lock(s_Lock);
  s_Device = name ? name : "default";
}

// True means only that a thread was started; device errors show up later, in the log.
bool PlaySound(const char* path) {
  auto sound = std::make_shared<WavSound_s>();
  const std::string name = path ? path : "";
  const int result = LoadWav(name.c_str(), *sound);
  if (result != e_WavOk) {
    Log("Sound: cannot play " + name + ": " + GetWavResultText(result));
    return false;
  }
  static std::once_flag s_Quiet;
  std::call_once(s_Quiet, [] { snd_lib_error_set_handler(&QuietAlsa); });
  std::string device;
  {
    std::lock_guard<std::mutex> lock(s_Lock);
    device = s_Device;
    // Counted before the thread exists, or a WaitForSounds right after this call could miss the
    // sound.
    ++s_nPlaying;
  }
  try {
    std::thread(Play, std::shared_ptr<const WavSound_s>(sound), device, name).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lock(s_Lock);
      --s_nPlaying;
      s_Done.notify_all();
    }
    Log("Sound: cannot play " + name + ": no thread (" + e.what() + ")");
    return false;
  }
  return true;
}

void WaitForSounds() {
  std::unique_lock<std::mutex> lock(s_Lock);
  s_Done.wait(lock, [] { return s_nPlaying == 0; });
}

}  // namespace vkSound_n
