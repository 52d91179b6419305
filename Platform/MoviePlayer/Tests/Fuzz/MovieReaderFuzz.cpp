// Movie files are outside data: the sniffing and the reader must refuse
// whatever does not fit, without reading past the input.
#include <cstddef>
#include <cstdint>

#include "CoreDebug/DebugPrint.h"
#include "Platform/MoviePlayer/MovieReader.h"
#include "TestSupport/QuietPrintBackend.h"

namespace {
using QuietBackend = testsupport::QuietPrintBackend_c;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietBackend quiet;
  static bool installed = (dbSetPrintBackend(&quiet), true);
  (void)installed;
  using namespace MoviePlayer_n::GFx;
  if (SniffMovieFile(data, size) == MovieFileKind_e::XML) {
    MovieDesc_s desc;
    ReadMovieXML(data, size, "fuzz", &desc);
  }
  return 0;
}
