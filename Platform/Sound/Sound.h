#pragma once
// Playing a WAV file. PlaySound checks the file at once and plays it with ALSA
// on a thread of its own, which ends when the sound has played. When the device
// does not open, nothing is played and one line is logged. Sounds may overlap;
// every call is safe from any thread.
//
// This layer sits below the log system: its lines go to the log sink the
// application installs (stderr until then).

#include <cstdint>

namespace vkSound_n {

using SoundLog_t = void (*)(const char* line);
// Installs the sink of this layer's log lines (null: stderr).
void SetSoundLog(SoundLog_t log);
// The ALSA device to play on ("default" until set; null restores it).
void SetSoundDevice(const char* name);

// Loads the PCM WAV file at an engine path and starts playing it. False, with
// one log line, when the file is missing or not a PCM WAV file.
bool PlaySound(const char* path);
// Waits until every sound started so far has played or failed to open its device.
void WaitForSounds();

}  // namespace vkSound_n
