// The kit's set-up: allocator, loader states, URL builder folders and renderer parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/FlashClipManager.h"
#include "CoreGUIToolkit/Scaleform/ScaleformAllocator.h"
#include "CoreGUIToolkit/Scaleform/ScaleformURLBuilder.h"
#include "CoreIO/File/IOFile.h"
#include "CorePtr/Ptr.h"
#include "CoreUtils/DistributedValue.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace fs = std::filesystem;
using namespace Scaleform::GFx;

namespace {

// Resolved folders keep the engine's '\\' separators; compared with '/'.
std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// A data folder as the first search path, the working folder inside it, and
// the "CustomGui" setting set or absent.
class SetupTest : public ::testing::Test {
 protected:
  // The working folder is moved into the temporary folder because the builder can return paths
  // relative to it, such as "void/x.swf". The old one is saved for TearDown.
  void SetUp() override {
    m_OldCwd = fs::current_path();
    fs::create_directories(m_Tmp.Path() / "work");
    fs::current_path(m_Tmp.Path() / "work");
    IOFile::ClearSearchPaths();
    IOFile::AddSearchPath((m_Tmp.Str() + "/data/").c_str());
  }
  void TearDown() override {
    // The clip manager registers the clip loader class.
    ActionScriptClass::ClearRegisteredClasses();
    // The setting would otherwise last into the next test, and some tests need it to be absent.
    DistributedValue_c::DeleteVariable(String("CustomGui"));
    IOFile::ClearSearchPaths();
    // The working folder is left before the fixture's members, m_Tmp among them, are destroyed.
    // Windows does not remove a folder that is a process's current one.
    fs::current_path(m_OldCwd);
  }
  // The path is relative to the temporary folder, not to the search path, so callers write "data/"
  // themselves. Data adds that part on its own.
  void Put(const std::string& relative) {
    ASSERT_TRUE(testsupport::WriteFile(m_Tmp.File(relative), "<movie width=\"2\" height=\"2\"/>"));
  }
  std::string Build(ScaleformURLBuilder& builder, const char* name) {
    Scaleform::String out;
    // The last field gets a text that appears in no expected result, so a builder that used it
    // would fail the checks.
    builder.BuildURL(&out, {URLBuilder::File_Regular, Scaleform::String(name), Scaleform::String("ignored")});
    return Slashes(out.c_str());
  }
  std::string Data(const std::string& relative) { return m_Tmp.Str() + "/data/" + relative; }

  testsupport::TempDir_c m_Tmp;
  testsupport::RecordingPrintBackend_c m_Log;
  fs::path m_OldCwd;
};

}  // namespace

TEST_F(SetupTest, CustomGuiFolderServesMoviesUnlessTheCustomFolderHasThem) {
  Put("skin/Patcher.swf");
  Put("skin/Other.swf");
  // Patcher.swf exists in both places and the copy under the data path must win. Other.swf exists
  // only in the folder named by the setting, so it is served from there.
  Put("data/GUI/Custom/Flash/Patcher.swf");
  DistributedValue_c::AddVariable(String("CustomGui"), Variant(String((m_Tmp.Str() + "/skin").c_str())), false);
  ScaleformURLBuilder builder;
  EXPECT_EQ(Build(builder, "Patcher.swf"), Data("GUI/Custom/Flash/Patcher.swf"));
  EXPECT_EQ(Build(builder, "Other.swf"), m_Tmp.Str() + "/skin/Other.swf");
}

TEST_F(SetupTest, WithoutTheSettingTheDefaultFolderIsUnderTheDataPath) {
  Put("data/GUI/Default/Flash/GUIFramework.swf");
  ScaleformURLBuilder builder;
  EXPECT_EQ(Build(builder, "GUIFramework.swf"), Data("GUI/Default/Flash/GUIFramework.swf"));
  EXPECT_EQ(builder.GetCustomFolder(), "/") << "no custom folder";
  // The folder "void" in the working folder stands for the absent setting.
  fs::create_directories("void");
  // A second builder, made once the folder exists, is asked for the same name. It now finds "void"
  // although that folder has no such file, and the default folder is no longer used.
  ScaleformURLBuilder quirk;
  EXPECT_EQ(Build(quirk, "GUIFramework.swf"), "void/GUIFramework.swf");
}

TEST_F(SetupTest, NamesOutsideTheFoldersPassOrAreRefused) {
  ScaleformURLBuilder builder;
  // Names with a scheme in front come back unchanged, without a search through the folders.
  EXPECT_EQ(Build(builder, "rdb:12:7"), "rdb:12:7");
  EXPECT_EQ(Build(builder, "img://icon"), "img://icon");
  EXPECT_EQ(Build(builder, "x.swf"), "void/x.swf") << "nothing resolves: the setting's text";
  // Covers a parent component at the start, in the middle, behind backslashes and alone, then a
  // rooted path and a drive path. Each gives an empty URL and a log entry.
  for (const char* bad : {"../secret.swf", "Banners/../../x.png", "Banners\\..\\x.png", "..", "/etc/passwd", "C:\\x"}) {
    // Cleared for each name, so an earlier refusal cannot satisfy the check.
    m_Log.Clear();
    EXPECT_EQ(Build(builder, bad), "") << bad;
    EXPECT_TRUE(m_Log.Contains("refused")) << bad;
  }
  EXPECT_EQ(Build(builder, "a..b.swf"), "void/a..b.swf") << "only a whole component counts";
}

TEST(ScaleformAllocatorTest, AlignsAllocationsToAtLeast16) {
  ScaleformAllocator& a = g_ScaleformAllocator;
  // Alignments up to 16 must all give addresses that are multiples of 16, for sizes from 24 to 39
  // bytes.
  for (size_t align : {size_t(1), size_t(4), size_t(8), size_t(16)}) {
    for (int i = 0; i < 16; ++i) {
      void* p = a.Alloc(size_t(24 + i), align);
      ASSERT_TRUE(p);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << align;
      // Free is given the same size and alignment as the matching Alloc.
      a.Free(p, size_t(24 + i), align);
    }
  }
  void* p = a.Alloc(40, 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  memset(p, 0x5A, 40);
  // The block grows and its alignment rises from 64 to 128, so it may have to move. Byte 39, the
  // last of the old 40, shows that the whole content was carried over.
  void* q = a.Realloc(p, 40, 5000, 128);
  ASSERT_TRUE(q);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 128, 0u) << "the requested alignment";
  EXPECT_EQ(static_cast<uint8_t*>(q)[39], 0x5A);
  a.Free(q, 5000, 128);
  // A request for 8 GiB is answered with null.
  EXPECT_EQ(a.Alloc(size_t(1) << 33, 16), nullptr);
  EXPECT_STREQ(a.GetHeap().GetName(), "Scaleform");
}

TEST_F(SetupTest, ClipManagerInstallsTheLoaderStatesAndRendererParameters) {
  Put("data/GUI/Default/Flash/GUIFramework.swf");
  // GetInstance finds the manager while it lives. It returns null again after the last reference
  // is dropped at the end of the test.
  Ptr_c<FlashClipManager> manager = Ptr_c<FlashClipManager>::Adopt(new FlashClipManager());
  EXPECT_EQ(FlashClipManager::GetInstance(), manager.Get());
  Loader* loader = manager->GetLoader();
  ASSERT_TRUE(loader);
  // Checks that each state is present and stored under its own type, since a lookup by type relies
  // on both.
  for (StateType t : {State_FileOpener, State_ZlibSupport, State_URLBuilder, State_XMLSupport,
                      State_ImageFileHandlerRegistry, State_AS2Support, State_AS3Support, State_ParseControl}) {
    ASSERT_TRUE(loader->GetState(t)) << t;
    EXPECT_EQ(loader->GetState(t)->GetStateType(), t);
  }
  EXPECT_TRUE(dynamic_cast<ScaleformURLBuilder*>(loader->GetState(State_URLBuilder)));
  EXPECT_EQ(static_cast<ParseControl*>(loader->GetState(State_ParseControl))->GetParseFlags(), 0u);
  EXPECT_EQ(static_cast<ImageFileHandlerRegistry*>(loader->GetState(State_ImageFileHandlerRegistry))->GetHandlerCount(),
            2u);
  EXPECT_FALSE(loader->GetState(State_ExternalInterface));
  // The movie's name resolves through the URL builder to the default folder on disk.
  Scaleform::Ptr<MovieDef> def = loader->CreateMovie("GUIFramework.swf", Loader::LoadWaitFrame1);
  ASSERT_TRUE(def);
  EXPECT_EQ(Slashes(def->GetFileURL()), Data("GUI/Default/Flash/GUIFramework.swf"));
  // Released here so that the definition does not outlive the manager whose loader made it.
  def = Scaleform::Ptr<MovieDef>();

  Scaleform::Ptr<Scaleform::Render::D3D9::HAL> hal(new Scaleform::Render::D3D9::HAL());
  manager->InitRenderer(hal.GetPtr());
  Scaleform::Render::Renderer2D* first = manager->GetRenderer();
  ASSERT_TRUE(first);
  const auto& mesh = first->GetMeshCacheConfig()->GetParams();
  // The three sizes are 3, 12 and 4 times 1024 * 1024.
  EXPECT_EQ(mesh.MemReserve, 0x300000u);
  EXPECT_EQ(mesh.MemLimit, 0xC00000u);
  EXPECT_EQ(mesh.LRUTailSize, 0x400000u);
  EXPECT_EQ(mesh.Tuning[5], 6144u);
  const auto& glyph = first->GetGlyphCacheConfig()->GetParams();
  EXPECT_EQ(glyph.MaxSlotHeight, 48u);
  EXPECT_EQ(glyph.MaxVectorCacheSize, 500u);
  EXPECT_FALSE(glyph.Switches[1]);
  // A second call with the same HAL must leave that HAL in place.
  manager->InitRenderer(hal.GetPtr());
  EXPECT_EQ(manager->GetRenderHAL(), hal.GetPtr());
  manager = Ptr_c<FlashClipManager>();
  EXPECT_EQ(FlashClipManager::GetInstance(), nullptr);
}
