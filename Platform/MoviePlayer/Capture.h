#pragma once
// Player-internal: one captured frame of a movie, as the renderer draws it.

#include "Platform/MoviePlayer/Clip.h"
#include "Platform/MoviePlayer/Event.h"
#include "Platform/MoviePlayer/Movie.h"

namespace MoviePlayer_n {
namespace GFx {

struct CaptureData : public RefCountBase {
  Viewport viewport;
  uint32_t nBackgroundColor = 0;
  float fBackgroundAlpha = 0;
  // Widgets in drawing order, in stage coordinates.
  Array<WidgetState_s> cItems;
};

class MovieDisplayHandle::Data : public RefCountBase {
 public:
  Ptr<CaptureData> pLatest;
  uint64_t nSerial = 0;
  uint64_t nTaken = 0;
  Ptr<CaptureData> pCurrent;
};

}  // namespace GFx
}  // namespace MoviePlayer_n
