// Dated file names for dumps and statistics.

#include <ctime>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFile.h"
#include "CoreString/String.h"
#include "CoreUtils/DeltaTimer.h"
#include "Platform/Kernel/Clock.h"

String IOFile::MakeDatedFileName(const char* prefix) {
  char stamp[64] = "";
  const time_t now = static_cast<time_t>(vkKernel_n::CalendarSeconds());
  struct tm local;
  // If the local time cannot be obtained, stamp stays empty and the name has two spaces between
  // prefix and frame number. A null prefix leaves a leading space.
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d (%H%M)", &local);
  return String(FormatStdString("%s %s %d.txt", prefix ? prefix : "", stamp, static_cast<int>(GetFrameNumber())));
}
