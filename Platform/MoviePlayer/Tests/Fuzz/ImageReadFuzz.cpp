// Banner images come from the server: the PNG and JPEG readers refuse what
// does not decode, and an image they give has sides within the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CoreDebug/DebugPrint.h"
#include "Platform/MoviePlayer/Clip.h"
#include "Platform/MoviePlayer/State.h"
#include "TestSupport/QuietPrintBackend.h"

namespace {
using QuietBackend = testsupport::QuietPrintBackend_c;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace MoviePlayer_n;
  using namespace MoviePlayer_n::GFx;
  static QuietBackend quiet;
  static bool installed = (dbSetPrintBackend(&quiet), true);
  (void)installed;
  static Ptr<ImageFileReader> readers[] = {CreatePNGSupport(), CreateJPEGSupport()};
  for (const Ptr<ImageFileReader>& reader : readers) {
    // Every reader sees every input, whether its format matches or not.
    reader->MatchFormat(data, size);
    Ptr<Image> image = reader->Read(data, size, "fuzz");
    if (image && (image->GetWidth() < 1 || image->GetHeight() < 1 || image->GetWidth() > Image::k_MaxSide ||
                  image->GetHeight() > Image::k_MaxSide))
      abort();
  }
  return 0;
}
