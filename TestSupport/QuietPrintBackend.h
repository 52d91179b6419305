#pragma once
// A print backend that prints nothing: fuzz targets install it so that a
// rejected input's log lines do not flood their output.

#include "CoreDebug/DebugPrint.h"

namespace testsupport {

class QuietPrintBackend_c final : public dbPrintBackend_c {
 public:
  bool ShouldPrint(int32_t, const char*) override { return false; }
  void Print(int32_t, const char*, const char*) override {}
};

}  // namespace testsupport
