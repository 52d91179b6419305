/*
 * Turns a byte count into a short text by integer division alone; the value-returning form wraps
 * the one that fills the caller's String.
 */
#include "UpdateManager/Application/ByteSize.h"

#include <cinttypes>

namespace {

const char* const k_apzUnits[] = {"KB", "MB", "GB", "TB"};

}  // namespace

bool StrFormatByteSize(uint64_t nBytes, String& o_cText) {
  if (nBytes < 1024) {
    o_cText = String::Formatted("%" PRIu64 " bytes", nBytes);
    return true;
  }
  // Integer digits, so that the cut is exact (the rest stays below 2^40).
  int nUnit = 0;
  uint64_t nDivisor = 1024;
  // Stepping at 1000 instead of 1024 keeps the whole part to three digits below TB: 1024000 bytes
  // make 1000 KB, so the divisor becomes 1048576 and nWhole 0.
  while (nUnit < 3 && nBytes / nDivisor >= 1000) {
    ++nUnit;
    nDivisor *= 1024;
  }
  const uint64_t nWhole = nBytes / nDivisor;
  const uint64_t nRest = nBytes % nDivisor;
  if (nWhole >= 100) {
    o_cText = String::Formatted("%" PRIu64 " %s", nWhole, k_apzUnits[nUnit]);
  } else if (nWhole >= 10) {
    const uint64_t nTenths = nRest * 10 / nDivisor;
    o_cText = String::Formatted("%" PRIu64 ".%" PRIu64 " %s", nWhole, nTenths, k_apzUnits[nUnit]);
  } else {
    const uint64_t nHundredths = nRest * 100 / nDivisor;
    // The padding keeps the place value: 1075 bytes leave 51, 51 * 100 / 1024 is 4, shown as 1.04
    // and not 1.4.
    o_cText = String::Formatted("%" PRIu64 ".%02" PRIu64 " %s", nWhole, nHundredths, k_apzUnits[nUnit]);
  }
  return true;
}

String StrFormatByteSize(uint64_t nBytes) {
  String cText;
  StrFormatByteSize(nBytes, cText);
  return cText;
}
