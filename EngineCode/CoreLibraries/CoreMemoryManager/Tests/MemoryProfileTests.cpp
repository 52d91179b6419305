#include <gtest/gtest.h>

#include <string>

#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryProfile.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "TestSupport/TempDir.h"

namespace {

using namespace MemoryManager_n;

uint32_t FrameSeven() { return 7; }

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Both records leave from one call site, so their stacks are the same.
__attribute__((noinline)) void RecordTwice(const void* block) {
  for (volatile int i = 0; i < 2; i = i + 1) {
    TrackAllocation(block, nullptr, 24, 1);
    asm volatile("");
  }
}

TEST(MemoryProfileTest, ResumePauseWriteMarkersModulesAndRecords) {
  Initialize();
  testsupport::TempDir_c dir;
  SetProfileFolder(dir.Str().c_str());
  SetProfileFrameSource(&FrameSeven);

  TrackAllocation(reinterpret_cast<void*>(0x1111), nullptr, 8, 1);  // not running: nothing
  ResumeProfiling();
  ASSERT_TRUE(IsProfileOpen());
  ASSERT_TRUE(IsProfileRunning());
  std::string path = GetProfilePath();
  EXPECT_EQ(path.rfind(dir.Str(), 0), 0u);
  EXPECT_NE(path.find("ClientMemoryProfile "), std::string::npos);

  RecordTwice(reinterpret_cast<void*>(0xABC0));
  ProfileMarker("");
  ProfileMarker(std::string(4000, 'x').c_str());
  ProfileMarker("checkpoint");
  ProfileThreadName("worker");
  ProfileText(nullptr);
  PauseProfiling();
  EXPECT_FALSE(IsProfileRunning());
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
  // Symbols precede the first record only; the second repeats the same indices.
  std::string firstLine = text.substr(first, text.find("\r\n", first) - first);
  std::string secondLine = text.substr(second, text.find("\r\n", second) - second);
  EXPECT_EQ(firstLine, secondLine);
  EXPECT_NE(firstLine.find(") 0:"), std::string::npos) << firstLine;
  EXPECT_EQ(text.substr(0, first).find("\r\nS("), text.substr(0, first).find("\r\nS(0x"));
  EXPECT_NE(text.substr(0, first).find("\r\nS("), std::string::npos);
  EXPECT_EQ(text.substr(first, second - first).find("\r\nS("), std::string::npos);

  EXPECT_EQ(CountOf(text, "M(7) "), 3u);  // resumed, checkpoint, paused
  EXPECT_NE(text.find("M(7) checkpoint\r\nU("), std::string::npos);
  EXPECT_NE(text.find("\r\nN("), std::string::npos);
  EXPECT_NE(text.find(") worker\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nG("), std::string::npos);
  EXPECT_NE(text.find("M(7) Profiling Paused\r\nU("), std::string::npos);
  EXPECT_EQ(text.find("after pause"), std::string::npos);
  EXPECT_EQ(text.find("xxxx"), std::string::npos);
}

TEST(MemoryProfileTest, UnwritableFolderOpensNothing) {
  testsupport::TempDir_c dir;
  SetProfileFolder((dir.Str() + "/missing").c_str());
  EXPECT_FALSE(OpenProfile());
  EXPECT_FALSE(IsProfileOpen());
  SetProfileFolder(dir.Str().c_str());
}

}  // namespace
