// Sources made by LocalRDBSource_c::Create in these tests grow their data files
// as they are written instead of reserving 1 GiB each; the tests of
// pre-allocation construct their sources with the flag they need.

#include "CoreResourceDatabase/LocalRDBSource.h"

namespace {
const bool g_bNoPreallocation = (LocalRDBSource_c::SetPreallocationForTests(false), true);
}  // namespace
