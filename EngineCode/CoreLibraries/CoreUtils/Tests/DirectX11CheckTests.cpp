#include <gtest/gtest.h>
#include <stdlib.h>

#include "CoreUtils/DirectX11Check.h"
#include "Platform/Renderer/Direct3D11.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {

using namespace Direct3D11_n;

constexpr const char* k_szCrashText = "D3D11CreateDevice() CRASHED! Reverting to DX9-only.";

class DirectX11CheckTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("VK_D3D11_HARDWARE"); }
  void TearDown() override {
    SetStandIn(nullptr);
    SetSystemFolder(nullptr);
    unsetenv("VK_D3D11_HARDWARE");
  }
};

TEST_F(DirectX11CheckTest, AnswersFromTheRuntimeSetting) {
  // The answer turns true at feature level 10.0; lower levels, failures and unknown text all give
  // false.
  struct Case {
    const char* setting;  // nullptr: unset
    bool answer;
  } cases[] = {{nullptr, false}, {"", false},    {"none", false}, {"noentry", false}, {"fail", false}, {"9.1", false},
               {"9.3", false},   {"10.0", true}, {"10.1", true},  {"11.0", true},     {"bogus", false}};
  testsupport::RecordingPrintBackend_c log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    if (c.setting)
      setenv("VK_D3D11_HARDWARE", c.setting, 1);
    else
      unsetenv("VK_D3D11_HARDWARE");
    const int32_t modules = GetLoadedModuleCount();
    EXPECT_EQ(CheckForDirectX11Hardware(), c.answer);
    EXPECT_EQ(GetLiveObjectCount(), 0);          // device and context released
    EXPECT_EQ(GetLoadedModuleCount(), modules);  // runtime freed
  }
  // An ordinary "no" is silent, whatever its cause; only a crash is logged.
  EXPECT_TRUE(log.Calls().empty());
}

TEST_F(DirectX11CheckTest, CrashInsideTheRuntimeIsLoggedOncePerCallAndAnswersFalse) {
  const StandIn_t crash{e_RuntimeCreationCrashes, e_FeatureLevel_11_0};
  SetStandIn(&crash);
  testsupport::RecordingPrintBackend_c log;
  const int32_t modules = GetLoadedModuleCount();
  EXPECT_FALSE(CheckForDirectX11Hardware());
  EXPECT_FALSE(CheckForDirectX11Hardware());
  const auto calls = log.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.level, DB_ERROR);
    EXPECT_EQ(call.type, "CheckForDirectX11Hardware");
    EXPECT_EQ(call.text, k_szCrashText);
  }
  // Each of the two crashed calls leaves its own load of the runtime behind, hence plus two.
  EXPECT_EQ(GetLoadedModuleCount(), modules + 2);  // left loaded after a crash
  EXPECT_EQ(GetLiveObjectCount(), 0);
}

TEST_F(DirectX11CheckTest, SystemFolderPathAndItsFailure) {
  testsupport::TempDir_c dir;
  SetSystemFolder(dir.Path().string().c_str());
  // Folder and name are joined as they are, so the caller supplies the separator.
  EXPECT_STREQ(GetSystemFolderPath("\\D3D11.dll").GetCString(), (dir.Path().string() + "\\D3D11.dll").c_str());

  const StandIn_t present{e_RuntimeCreatesDevice, e_FeatureLevel_11_0};
  // With a device on offer, the false answers below can come only from the folder.
  SetStandIn(&present);
  EXPECT_TRUE(CheckForDirectX11Hardware());
  for (const char* missing : {"", "/nonexistent-system-folder"}) {
    SCOPED_TRACE(missing);
    SetSystemFolder(missing);
    EXPECT_TRUE(GetSystemFolderPath("\\D3D11.dll").IsEmpty());
    EXPECT_FALSE(CheckForDirectX11Hardware());
  }
  // Null brings the default folder back, which gives a path again.
  SetSystemFolder(nullptr);
  EXPECT_FALSE(GetSystemFolderPath("\\D3D11.dll").IsEmpty());
}

}  // namespace
