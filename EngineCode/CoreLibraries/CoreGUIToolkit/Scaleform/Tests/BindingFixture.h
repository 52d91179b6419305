/*
 * Gives tests a movie without touching the disk: MakeMovie asks the loader for a file, and the
 * loader gets its bytes from the opener installed by SetUp. The current movie and the class
 * registry are shared by the whole process, so TearDown resets them for the next test. A fixture
 * that overrides either method has to call the base one.
 */
#pragma once
// A loader serving one empty movie from memory, and the clean-up every binding
// test needs: no current movie, an empty registry, the process clock.

#include <gtest/gtest.h>

#include <cstring>

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/sf_convert.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace bindingtest {

class MemoryOpener : public Scaleform::GFx::FileOpener {
 public:
  // Ignores the name, so every file asked for exists. The length from strlen leaves the
  // terminating zero out of the data.
  bool ReadFile(const char*, size_t, Scaleform::Array<uint8_t>* out) override {
    static const char k_szMovie[] = "<movie width=\"2\" height=\"2\"/>";
    out->assign(k_szMovie, k_szMovie + strlen(k_szMovie));
    return true;
  }
};

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Loader.SetState(Scaleform::GFx::State_FileOpener, m_pOpener.GetPtr());
    m_Log.m_nMinLevel = DB_ERROR;
  }
  void TearDown() override {
    // Has to precede the clearing, which uninstalls nothing: with the registry emptied first, no
    // class would be left to uninstall from the movie.
    ActionScriptClass::SetMovie(nullptr);
    ActionScriptClass::ClearRegisteredClasses();
    vkKernel_n::SetMonotonicClockForTests(nullptr);
  }
  // Null when the loader gives no definition.
  Scaleform::Ptr<Scaleform::GFx::Movie> MakeMovie() {
    Scaleform::Ptr<Scaleform::GFx::MovieDef> def =
        m_Loader.CreateMovie("test.swf", Scaleform::GFx::Loader::LoadWaitFrame1);
    return def ? def->CreateInstance(Scaleform::GFx::MemoryParams()) : Scaleform::Ptr<Scaleform::GFx::Movie>();
  }
  // A movie made current.
  Scaleform::Ptr<Scaleform::GFx::Movie> MakeCurrentMovie() {
    Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeMovie();
    ActionScriptClass::SetMovie(movie.GetPtr());
    return movie;
  }
  Scaleform::GFx::Value Get(const char* path) {
    Scaleform::GFx::Value v;
    // The result is ignored: v starts undefined, so a read without a movie comes back as
    // undefined.
    ActionScriptClass::GetVariable(&v, path);
    return v;
  }

  testsupport::RecordingPrintBackend_c m_Log;
  Scaleform::Ptr<MemoryOpener> m_pOpener{new MemoryOpener()};
  Scaleform::GFx::Loader m_Loader;
};

}  // namespace bindingtest
