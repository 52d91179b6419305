/*
 * Checks address lookup, library loading, the walk over loaded modules and the replaceable clocks
 * against the running test program itself. LocalFunction supplies a code address inside this
 * program, and Found_s carries it into the module walk through the context pointer and brings the
 * results back. The clock test feeds both clocks from one global through FakeClock, and has to
 * remove the overrides before its last checks, which read real time.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/Modules.h"

using namespace vkKernel_n;

namespace {
// Internal linkage keeps this out of the exported symbols, so the lookup test expects only a
// module base for it, not a name.
__attribute__((noinline)) int LocalFunction(int x) { return x * 3 + 1; }

// The address is set before the walk; the callback only raises the flags, so a match survives the
// modules visited after it.
struct Found_s {
  uintptr_t address;
  bool covered = false;
  bool sawLibc = false;
};
}  // namespace

TEST(Modules, LookupNamesTheModuleAndExportedSymbolOrReportsAnUnmappedAddress) {
  AddressInfo_s info;
  ASSERT_EQ(LookupAddress(reinterpret_cast<const void*>(&snprintf), &info), 0);
  ASSERT_NE(info.m_pModulePath, nullptr);
  // A sanitizer's runtime interposes snprintf.
  const std::string path = info.m_pModulePath;
  EXPECT_TRUE(path.find("libc") != std::string::npos || path.find("san.so") != std::string::npos) << path;
  ASSERT_NE(info.m_pSymbolName, nullptr);
  EXPECT_EQ(info.m_pSymbolAddress, reinterpret_cast<const void*>(&snprintf));

  ASSERT_EQ(LookupAddress(reinterpret_cast<const void*>(&LocalFunction), &info), 0);
  EXPECT_NE(info.m_pModuleBase, nullptr);

  // A stale value planted here shows that a failed lookup clears the outputs instead of leaving
  // the previous answer.
  info.m_pModulePath = "stale";
  EXPECT_EQ(LookupAddress(reinterpret_cast<const void*>(uintptr_t(0x10)), &info), ENXIO);
  EXPECT_EQ(info.m_pModulePath, nullptr);
  EXPECT_EQ(info.m_pSymbolName, nullptr);
}

TEST(Modules, LibraryLoadsWithItsEntryPointsAndAMissingOneIsAnError) {
  // Starts non-null so that the check below proves a failed open writes null.
  LibraryHandle_t library = reinterpret_cast<LibraryHandle_t>(1);
  EXPECT_EQ(OpenLibrary("libvk-no-such-library.so.9", &library), ENOENT);
  EXPECT_EQ(library, nullptr);
  EXPECT_EQ(FindLibrarySymbol(nullptr, "malloc"), nullptr);
  CloseLibrary(nullptr);

  ASSERT_EQ(OpenLibrary("libdw.so.1", &library), 0);
  ASSERT_NE(library, nullptr);
  EXPECT_NE(FindLibrarySymbol(library, "dwfl_begin"), nullptr);
  EXPECT_EQ(FindLibrarySymbol(library, "vk_no_such_entry_point"), nullptr);
  CloseLibrary(library);
}

TEST(Modules, LoadedModulesCoverTheProgramsCode) {
  Found_s found{reinterpret_cast<uintptr_t>(&LocalFunction)};
  ForEachLoadedModule(
      [](const LoadedModule_s& module, void* context) {
        auto* f = static_cast<Found_s*>(context);
        EXPECT_LT(module.m_nLow, module.m_nHigh);
        // The range is half-open: m_nLow belongs to the module, m_nHigh is the first address past
        // it.
        if (module.m_nLow <= f->address && f->address < module.m_nHigh) f->covered = true;
        if (strstr(module.m_pPath, "libc.so") != nullptr) f->sawLibc = true;
      },
      &found);
  EXPECT_TRUE(found.covered);
  EXPECT_TRUE(found.sawLibc);
  EXPECT_EQ(LocalFunction(2), 7);
}

namespace {
int64_t g_nFakeMicroseconds = 0;
int64_t FakeClock() { return g_nFakeMicroseconds; }
}  // namespace

// One override per clock, in microseconds; every unit follows it.
TEST(Clock, OverridesReadInMicrosecondsAndEveryUnitFollows) {
  SetMonotonicClockForTests(&FakeClock);
  SetCalendarClockForTests(&FakeClock);
  // Negative times tell the roundings apart: milliseconds drop the fraction towards zero, seconds
  // round down. So -1'000'001 gives -1000 ms but -2 s.
  const struct {
    int64_t micros, millis, seconds;
  } cases[] = {
      {0, 0, 0}, {999, 0, 0}, {1'999'999, 1999, 1}, {-1, 0, -1}, {-1'000'000, -1000, -1}, {-1'000'001, -1000, -2}};
  for (const auto& c : cases) {
    g_nFakeMicroseconds = c.micros;
    EXPECT_EQ(MonotonicMicroseconds(), c.micros);
    EXPECT_EQ(MonotonicMilliseconds(), c.millis) << c.micros;
    EXPECT_EQ(CalendarMicroseconds(), c.micros);
    EXPECT_EQ(CalendarSeconds(), c.seconds) << c.micros;
  }
  SetMonotonicClockForTests(nullptr);
  SetCalendarClockForTests(nullptr);
  const int64_t first = MonotonicMicroseconds();
  // Equality is allowed, as two reads can fall in the same microsecond.
  EXPECT_GE(MonotonicMicroseconds(), first);
  EXPECT_GT(CalendarSeconds(), 1'600'000'000);  // after 2020
}
