#pragma once
// Test movies, an in-memory file opener and image fixtures for the player's tests.

#include <map>
#include <string>
#include <vector>

#include "Platform/MoviePlayer/Movie.h"

namespace movietest {

// 64x32: background, a status text and a progress bar bound to two signals,
// an image bound to a third, and a button whose click calls "StartGame".
inline std::string TestMovieXML() {
  return R"(<?xml version="1.0"?>
<!-- test movie -->
<movie width="64" height="32" framerate="25">
  <signal path="_global.test.SignalStatus"/>
  <signal path="_global.test.SignalProgress"/>
  <signal path="_global.test.SignalImage"/>
  <rect id="bg" x="0" y="0" width="64" height="32" color="#FF102030"/>
  <text id="status" x="0" y="0" width="40" height="12" size="10" color="#FFFFFFFF">start</text>
  <image id="pic" x="0" y="12" width="8" height="8"/>
  <progress id="bar" x="0" y="24" width="64" height="8" color="#FF00FF00" back="#FF0000FF"/>
  <button id="play" x="40" y="12" width="24" height="10" label="" back="#FFFF0000">
    <click call="StartGame"><arg>Patcher</arg><arg type="number">2</arg><arg type="bool">true</arg></click>
  </button>
  <bind signal="_global.test.SignalStatus" arg="0" widget="status" property="text"/>
  <bind signal="_global.test.SignalProgress" arg="0" widget="bar" property="value"/>
  <bind signal="_global.test.SignalProgress" arg="1" widget="play" property="enabled"/>
  <bind signal="_global.test.SignalImage" arg="0" widget="pic" property="src"/>
</movie>
)";
}

inline std::string FrameworkXML() { return R"(<movie width="64" height="32" framework="true"/>)"; }

// Serves files from memory; every name read is recorded.
class MemoryFileOpener : public MoviePlayer_n::GFx::FileOpener {
 public:
  bool ReadFile(const char* url, size_t maxSize, MoviePlayer_n::Array<uint8_t>* out) override;
  std::map<std::string, std::string> m_Files;
  std::vector<std::string> m_Read;
};

std::string MakePNG(int width, int height, uint32_t argb);
std::string MakeJPEG(int width, int height, uint8_t r, uint8_t g, uint8_t b);

// BGRA pixel of a frame buffer as 0xAARRGGBB.
inline uint32_t PixelAt(const std::vector<uint8_t>& frame, int width, int x, int y) {
  const uint8_t* p = &frame[size_t(y * width + x) * 4];
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

}  // namespace movietest
