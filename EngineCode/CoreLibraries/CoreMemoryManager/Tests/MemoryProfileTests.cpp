/*
 * Runs the memory profiler against files in a temporary folder and compares the text it writes:
 * markers, thread names, allocation records with their stacks, and walks over the live heaps. A
 * test sets the folder, opens or resumes the profile, causes events, closes it and only then reads
 * the file. The folder, the frame source and the allocation hooks are shared by the process, so
 * each test sets the folder anew and puts back the frame source or hooks it changed.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>

#include "CoreMemoryManager/AllocationHooks.h"
#include "CoreMemoryManager/HeapArea.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryProfile.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "TestSupport/TempDir.h"

namespace {

using namespace MemoryManager_n;

// A fixed frame number, which makes the 7 in the expected lines predictable.
uint32_t FrameSeven() { return 7; }

std::string Format(const char* fmt, uintptr_t a, uintptr_t b) {
  char text[128];
  snprintf(text, sizeof(text), fmt, a, b);
  return text;
}

// The search moves on by a single character, so overlapping matches count as well: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two records whose stacks differ at most in the return address of this call site.
__attribute__((noinline)) void RecordTwice(const void* block) {
  TrackAllocation(block, nullptr, 24, 1);
  TrackAllocation(block, nullptr, 24, 1);
  // Keeps the second call from becoming a tail call, which would take this function's frame out of
  // its stack.
  asm volatile("");
}

TEST(MemoryProfileTest, ResumePauseWriteMarkersModulesAndRecords) {
  Initialize();
  testsupport::TempDir_c dir;
  SetProfileFolder(dir.Str().c_str());
  SetProfileFrameSource(&FrameSeven);

  TrackAllocation(reinterpret_cast<void*>(0x1111), nullptr, 8, 1);  // not running: nothing
  // Resuming opens the profile by itself when none is open, so OpenProfile isn't needed here.
  ResumeProfiling();
  ASSERT_TRUE(IsProfileOpen());
  ASSERT_TRUE(IsProfileRunning());
  std::string path = GetProfilePath();
  EXPECT_EQ(path.rfind(dir.Str(), 0), 0u);
  EXPECT_NE(path.find("ClientMemoryProfile "), std::string::npos);

  RecordTwice(reinterpret_cast<void*>(0xABC0));
  // The empty marker and the one of 4000 characters must leave nothing in the file; the marker
  // count and the search for "xxxx" below check this.
  ProfileMarker("");
  ProfileMarker(std::string(4000, 'x').c_str());
  ProfileMarker("checkpoint");
  ProfileThreadName("worker");
  ProfileText(nullptr);
  HeapArea_c* area = HeapArea_c::Create(1 << 16);
  ASSERT_NE(area, nullptr);
  void* block = area->Allocate(40, 8);
  // Called while the block is alive, since the walk lists only blocks in use; its H line holds the
  // heap, the block and the size of 40.
  ProfileHeaps();
  area->Free(block);
  HeapArea_c::Destroy(area);
  PauseProfiling();
  EXPECT_FALSE(IsProfileRunning());
  // The file is still open here, so it is the pause that must drop this marker.
  ProfileMarker("after pause");
  CloseProfile();
  EXPECT_FALSE(IsProfileOpen());
  SetProfileFrameSource(nullptr);

  std::string text = testsupport::ReadFile(path);
  ASSERT_EQ(text.rfind("M(7) Profiling Resumed\r\nU(", 0), 0u) << text.substr(0, 200);
  EXPECT_EQ(CountOf(text, "A(0000000000001111"), 0u);
  std::string record = "A(000000000000ABC0,0000000000000000,24,1,7,";
  size_t first = text.find(record);
  ASSERT_NE(first, std::string::npos);
  size_t second = text.find(record, first + 1);
  ASSERT_NE(second, std::string::npos);
  // Every index is defined by an S line before its first use; the second
  // record reuses the first one's indices and defines at most its own call site.
  std::string firstLine = text.substr(first, text.find("\r\n", first) - first);
  std::string secondLine = text.substr(second, text.find("\r\n", second) - second);
  // A stack is written as indices that each end in a colon, such as 0:1:2:, so counting colons
  // counts the frames.
  size_t indices = CountOf(firstLine, ":");
  ASSERT_GT(indices, 2u);
  EXPECT_NE(firstLine.find(") 0:1:"), std::string::npos) << firstLine;
  EXPECT_EQ(CountOf(text.substr(0, first), "\r\nS("), indices);
  EXPECT_LE(CountOf(text.substr(first, second - first), "\r\nS("), 1u);
  EXPECT_EQ(CountOf(secondLine, ":"), indices);
  // Length of the common start of both lines. It must reach past the first character of the stack,
  // or the second record didn't reuse the first one's indices.
  size_t same = 0;
  for (size_t i = 0; i < firstLine.size() && i < secondLine.size() && firstLine[i] == secondLine[i]; ++i) ++same;
  EXPECT_GT(same, firstLine.find(") ") + 2) << secondLine;  // shares the leading indices

  EXPECT_EQ(CountOf(text, "M(7) "), 3u);  // resumed, checkpoint, paused
  EXPECT_NE(text.find("M(7) checkpoint\r\nU("), std::string::npos);
  EXPECT_NE(text.find("\r\nN("), std::string::npos);
  EXPECT_NE(text.find(") worker\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nG("), std::string::npos);
  EXPECT_NE(text.find("M(7) Profiling Paused\r\nU("), std::string::npos);
  EXPECT_NE(text.find(Format("H(%016" PRIXPTR ",%016" PRIXPTR ",40)\r\n", reinterpret_cast<uintptr_t>(area),
                             reinterpret_cast<uintptr_t>(block))),
            std::string::npos);
  EXPECT_EQ(text.find("after pause"), std::string::npos);
  EXPECT_EQ(text.find("xxxx"), std::string::npos);
}

// The heap walk covers every live heap: the default heap and one made before the
// allocation hooks were installed, whose creation the hooks never saw.
TEST(MemoryProfileTest, HeapWalkIncludesHeapsMadeBeforeTheHooks) {
  Initialize();
  // Remembered so that the test can leave the hooks as it found them.
  const bool hooksWereInstalled = AreAllocationHooksInstalled();
  RemoveAllocationHooks();
  HeapArea_c* early = HeapArea_c::Create(1 << 16);
  ASSERT_NE(early, nullptr);
  ASSERT_TRUE(InstallAllocationHooks());
  void* earlyBlock = early->Allocate(40, 8);
  void* defaultBlock = AllocateAligned(5000, 8, 0);  // heap path: the default heap
  ASSERT_NE(defaultBlock, nullptr);

  testsupport::TempDir_c dir;
  SetProfileFolder(dir.Str().c_str());
  ASSERT_TRUE(OpenProfile());
  ProfileHeaps();
  CloseProfile();
  const std::string text = testsupport::ReadFile(GetProfilePath());
  // The blocks are freed before the checks, so a failed check leaks nothing; from here on the
  // pointers serve only as addresses to compare.
  Free(defaultBlock);
  early->Free(earlyBlock);
  HeapArea_c::Destroy(early);
  if (!hooksWereInstalled) RemoveAllocationHooks();

  EXPECT_NE(text.find(Format("H(%016" PRIXPTR ",%016" PRIXPTR ",40)\r\n", reinterpret_cast<uintptr_t>(early),
                             reinterpret_cast<uintptr_t>(earlyBlock))),
            std::string::npos)
      << text;
  // The default heap's block holds the pointer AllocateAligned returned.
  bool found = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    uintptr_t heap = 0, block = 0;
    size_t size = 0;
    if (sscanf(line.c_str(), "H(%" SCNxPTR ",%" SCNxPTR ",%zu)", &heap, &block, &size) != 3) continue;
    const uintptr_t p = reinterpret_cast<uintptr_t>(defaultBlock);
    // The heap's own block starts ahead of p, with the service block in between, so p is looked
    // for inside the block's range and not at its start.
    if (heap != reinterpret_cast<uintptr_t>(early) && block <= p && p < block + size) found = true;
  }
  EXPECT_TRUE(found) << text;
}

TEST(MemoryProfileTest, UnopenableProfileKeepsRunningAndWritesNothing) {
  testsupport::TempDir_c dir;
  // The folder doesn't exist, so the file can't be created. Running and open are separate states:
  // resuming still sets the first, and the marker is dropped without harm.
  SetProfileFolder((dir.Str() + "/missing").c_str());
  EXPECT_FALSE(OpenProfile());
  ResumeProfiling();
  EXPECT_FALSE(IsProfileOpen());
  EXPECT_TRUE(IsProfileRunning());
  ProfileMarker("lost");
  PauseProfiling();
  EXPECT_FALSE(IsProfileRunning());
  SetProfileFolder(dir.Str().c_str());
}

}  // namespace
