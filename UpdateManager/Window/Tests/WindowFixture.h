#pragma once
// An interface window on test movies read from memory: "Patcher.swf" is an
// 800 x 600 stage, transparent but for a button (the external call "StartGame")
// at (600, 500) of 160 x 40 and a blue square at (100, 100) of 50 x 50;
// "GUIFramework.swf" is an empty framework. The external interface records
// the calls. The pump's backend is the test's.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "Platform/Renderer/Direct3D9.h"
#include "Platform/Window/MessagePump.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "UpdateManager/Window/PatcherScaleformGUI.h"

namespace windowtest {

class MemoryMovies : public Scaleform::GFx::FileOpener {
 public:
  bool ReadFile(const char* url, size_t, Scaleform::Array<uint8_t>* out) override {
    std::string name(url);
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    auto it = m_cFiles.find(name);
    if (it == m_cFiles.end()) return false;
    out->assign(it->second.begin(), it->second.end());
    return true;
  }
  std::map<std::string, std::string> m_cFiles;
};

class RecordedCalls : public Scaleform::GFx::ExternalInterface {
 public:
  void Callback(Scaleform::GFx::Movie*, const char* method, const Scaleform::GFx::Value*, unsigned) override {
    m_cCalls.push_back(method);
  }
  std::vector<std::string> m_cCalls;
};

inline const char* PatcherMovie() {
  return "<movie width=\"800\" height=\"600\" framerate=\"30\" framework=\"false\">"
         "<rect id=\"square\" x=\"100\" y=\"100\" width=\"50\" height=\"50\" color=\"#FF0000FF\"/>"
         "<button id=\"play\" x=\"600\" y=\"500\" width=\"160\" height=\"40\" label=\"Play\" color=\"#FFFFFFFF\" "
         "back=\"#FF3C64B4\"><click call=\"StartGame\"/></button>"
         "</movie>";
}

inline const char* FrameworkMovie() {
  return "<movie width=\"800\" height=\"600\" framerate=\"30\" framework=\"true\"></movie>";
}

// Probe points inside the square and the button, and on transparent stage.
constexpr float k_fSquareX = 125.0f, k_fSquareY = 125.0f;
constexpr float k_fButtonX = 610.0f, k_fButtonY = 510.0f;
constexpr float k_fEmptyX = 10.0f, k_fEmptyY = 10.0f;

class WindowTestBase : public ::testing::Test {
 protected:
  void TearDown() override {
    m_pGUI = nullptr;
    g_ScaleformGUI = nullptr;
    Direct3D9_n::Device_c::SetCooperativeLevelForTests(Direct3D9_n::k_nOK);
    Direct3D9_n::Direct3D9_c::FailDeviceCreationsForTests(0);
    ActionScriptClass::SetMovie(nullptr);
    ActionScriptClass::ClearRegisteredClasses();
    vkWindow_n::MessagePump_c::GetInstance().SetBackend(nullptr);
    vkWindow_n::MessagePump_c::GetInstance().Clear();
    EXPECT_EQ(Direct3D9_n::GetLiveObjectCount(), 0) << "the window releases every device object";
  }

  // A window object whose loader reads the test movies; not yet initialised.
  void MakeGUI() {
    m_Log.m_nMinLevel = DB_ERROR;
    m_pGUI = CreatePatcherScaleformGUI();
    ASSERT_TRUE(m_pGUI);
    m_pMovies->m_cFiles["Patcher.swf"] = PatcherMovie();
    m_pMovies->m_cFiles["GUIFramework.swf"] = FrameworkMovie();
    m_pGUI->GetLoader()->SetState(Scaleform::GFx::State_FileOpener, m_pMovies.GetPtr());
    m_pGUI->GetLoader()->SetState(Scaleform::GFx::State_ExternalInterface, m_pCalls.GetPtr());
  }

  // The frame's pixel (0xAARRGGBB, premultiplied) as the window was last given it.
  uint32_t DIBPixel(float x, float y) const {
    const uint8_t* p =
        m_pGUI->GetDIBBits() + (static_cast<size_t>(y) * m_pGUI->GetWidth() + static_cast<size_t>(x)) * 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }

  // Hands every queued event to the window; the quit code, or -1 without a quit.
  int32_t Pump() {
    int32_t nQuit = -1;
    vkWindow_n::WindowEvent_s e;
    while (vkWindow_n::MessagePump_c::GetInstance().PeekEvent(e)) {
      if (e.m_eType == vkWindow_n::e_WindowEventQuit)
        nQuit = e.m_nCode;
      else
        m_nLastResult = m_pGUI->WndProc(e);
    }
    return nQuit;
  }

  testsupport::RecordingPrintBackend_c m_Log;
  Scaleform::Ptr<MemoryMovies> m_pMovies{new MemoryMovies()};
  Scaleform::Ptr<RecordedCalls> m_pCalls{new RecordedCalls()};
  Ptr_c<PatcherScaleformGUI> m_pGUI;
  intptr_t m_nLastResult = 0;
};

}  // namespace windowtest
