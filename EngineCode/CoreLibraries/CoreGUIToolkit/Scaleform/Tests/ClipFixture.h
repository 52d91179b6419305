#pragma once
// A clip manager whose loader reads small movies of the player's XML form from
// memory, by the last component of the name the URL builder gave, counting the
// reads of each; and the clean-up the clip tests need.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/FlashClipManager.h"
#include "CoreGUIToolkit/Scaleform/sf_convert.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace cliptest {

class MemoryMovies : public Scaleform::GFx::FileOpener {
 public:
  bool ReadFile(const char* url, size_t, Scaleform::Array<uint8_t>* out) override {
    std::string name(url);
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    ++m_cReads[name];
    auto it = m_cFiles.find(name);
    if (it == m_cFiles.end()) return false;
    out->assign(it->second.begin(), it->second.end());
    return true;
  }
  std::map<std::string, std::string> m_cFiles;
  std::map<std::string, int> m_cReads;
};

// A stage of w x h; with `framework` the root has LoadFlash, UnloadFlash and
// CustomHitTest. `widgets` is inner XML.
inline std::string MovieXML(int w, int h, bool framework, const std::string& widgets = std::string()) {
  return "<movie width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
         "\" framerate=\"30\" framework=\"" + (framework ? "true" : "false") + "\">" + widgets + "</movie>";
}

inline std::string RectXML(int x, int y, int w, int h, const char* color) {
  return "<rect id=\"r\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(w) +
         "\" height=\"" + std::to_string(h) + "\" color=\"" + color + "\"/>";
}

class ClipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Log.m_nMinLevel = DB_ERROR;
    m_pManager = Ptr_c<FlashClipManager>::Adopt(new FlashClipManager());
    m_pManager->GetLoader()->SetState(Scaleform::GFx::State_FileOpener, m_pMovies.GetPtr());
    m_pMovies->m_cFiles["GUIFramework.swf"] = MovieXML(100, 100, true, RectXML(0, 0, 50, 50, "#FFFF0000"));
  }
  void TearDown() override {
    m_pManager = nullptr;
    ActionScriptClass::SetMovie(nullptr);
    ActionScriptClass::ClearRegisteredClasses();
    vkKernel_n::SetMonotonicClockForTests(nullptr);
    FlashClipManager::SetDispatchObjectDiedForTests(nullptr);
    SFMovieWrapper::SetKeyStateSource(nullptr);
  }

  // One frame: advance, capture and render, so the next Advance runs again.
  void Frame(float seconds = 0.02f) {
    m_pManager->Advance(seconds);
    m_pManager->CaptureFrame();
    m_pManager->Render();
  }
  Scaleform::GFx::Value Get(const char* path) {
    Scaleform::GFx::Value v;
    ActionScriptClass::GetVariable(&v, path);
    return v;
  }

  testsupport::RecordingPrintBackend_c m_Log;
  Scaleform::Ptr<MemoryMovies> m_pMovies{new MemoryMovies()};
  Ptr_c<FlashClipManager> m_pManager;
};

}  // namespace cliptest
