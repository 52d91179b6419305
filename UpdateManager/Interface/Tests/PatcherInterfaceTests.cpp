// The interface's loader states: the translator's keys, the cursor requests and
// the external interface's route to a script class.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/ObsoleteActionScriptClass.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TextDatabase/ldbface.h"
#include "UpdateManager/Callbacks/SFCallback.h"
#include "UpdateManager/Interface/PatcherExternalInterface.h"
#include "UpdateManager/Interface/PatcherTranslator.h"
#include "UpdateManager/Interface/SFPatcherUserEventHandler.h"

namespace {

using Scaleform::GFx::Translator;

// Each test starts with one text in category 100 and one in category 14000, and the database
// instance is destroyed afterwards so that no text carries over to another test.
class PatcherTranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Log.m_nMinLevel = DB_ERROR;
    // Needed for the key "$Patcher:Play": the text is stored under the number 14000, and only this
    // registration ties the name to it.
    LDB_n::RegisterCategoryName("Patcher", 14000);
    AddText(100, LDB_n::HashToken("Hello"), "Hallo");
    AddText(14000, LDB_n::HashToken("Play"), "Spielen");
  }
  void TearDown() override {
    LDB_n::ScopedLock cLock;
    LDB_c::DestroyInstance();
  }
  // The size passed on includes the terminator, so "Hallo" takes 6 bytes. The raw pointer has to
  // be used before the block is moved into the database, because pBlock is null after that.
  static void AddText(uint32_t nCategory, uint32_t nId, const std::string& cText) {
    LDB_n::ScopedLock cLock;
    LDB_c& db = LDB_c::GetInstance();
    std::unique_ptr<char[]> pBlock(new char[cText.size() + 1]);
    std::memcpy(pBlock.get(), cText.c_str(), cText.size() + 1);
    db.AddText(nCategory, nId, pBlock.get(), uint32_t(cText.size() + 1), 0, false, false);
    db.AddTextBlock(std::move(pBlock));
    db.MarkCategoryLoaded(nCategory);
  }
  // The result, or "<untranslated>", with "(html)" when marked so.
  static std::string Translate(const char16_t* pzKey, unsigned nFlags = 0) {
    // Goes through the player's entry point and not TranslateKey, so the key's conversion and the
    // html flag are tested too.
    PatcherTranslator cTranslator;
    Translator::TranslateInfo cInfo(pzKey, nFlags);
    cTranslator.Translate(&cInfo);
    if (!cInfo.IsTranslated()) return "<untranslated>";
    return std::string(cInfo.GetResult().c_str()) + (cInfo.IsResultHtml() ? "(html)" : "");
  }
  testsupport::RecordingPrintBackend_c m_Log;
};

TEST_F(PatcherTranslatorTest, Keys) {
  struct Case_s {
    const char* pzName;
    const char16_t* pzKey;
    unsigned nFlags;
    const char* pzResult;
  } aCases[] = {
      {"escaped dollar", u"$$word", 0, "$word"},
      {"no leading dollar", u"word", 0, "<untranslated>"},
      {"a lone dollar", u"$", 0, "<untranslated>"},
      {"empty", u"", 0, "<untranslated>"},
      {"category number and token", u"$100:Hello", 0, "Hallo"},
      {"category name and token", u"$Patcher:Play", 0, "Spielen"},
      {"a plain token is of the common category", u"$Hello", 0, "Hallo"},
      {"localized markup", u"$<localized category=\"14000\" token=\"Play\">", 0, "Spielen"},
      {"html key gives an html result", u"$$<b>x</b>", Translator::TranslateInfo::Flag_SourceHtml, "$<b>x</b>(html)"},
  };
  for (const Case_s& c : aCases) EXPECT_EQ(Translate(c.pzKey, c.nFlags), c.pzResult) << c.pzName;
  EXPECT_EQ(PatcherTranslator().GetCaps(), 3u);
}

// Keeps the requests in order, so a test can compare the whole sequence and not just the last
// cursor.
class CursorRecorder : public PatcherCursorProvider_i {
 public:
  void SetCursor(PatcherCursor_e e) override { m_cCursors.push_back(int(e)); }
  std::vector<int> m_cCursors;
};

TEST(SFPatcherUserEventHandlerTest, CursorShapesOfTheFirstMouse) {
  CursorRecorder cRecorder;
  SFPatcherUserEventHandler::SetCursorProvider(&cRecorder);
  SFPatcherUserEventHandler cHandler;
  using Scaleform::GFx::MouseCursorEvent;
  // Shape 3 falls into the handler's default case and must add nothing to the record.
  for (unsigned nShape : {0u, 1u, 2u, 3u}) cHandler.HandleEvent(nullptr, MouseCursorEvent(nShape, 0));
  cHandler.HandleEvent(nullptr, MouseCursorEvent(1, 1));  // another mouse
  cHandler.HandleEvent(nullptr, Scaleform::GFx::Event(Scaleform::GFx::Event::MouseMove));
  // Also needed for cleanup: the shared pointer would otherwise outlive cRecorder, which is a
  // local. The request after it checks that a null provider is tolerated.
  SFPatcherUserEventHandler::SetCursorProvider(nullptr);
  cHandler.HandleEvent(nullptr, MouseCursorEvent(0, 0));
  EXPECT_EQ(cRecorder.m_cCursors, (std::vector<int>{e_PatcherCursorArrow, e_PatcherCursorHand, e_PatcherCursorIBeam}));
}

// A script class with one callback, Add, that counts its calls so the test can tell forwarded
// calls from refused ones.
class Named : public ObsoleteActionScriptClass {
 public:
  Named() { RegisterSFCallback(*GetInterface(), String("Add"), this, &Named::Add); }
  int Add(int a, int b) {
    m_nCalls++;
    return a + b;
  }
  int m_nCalls = 0;
};

TEST(PatcherExternalInterfaceTest, ForwardsTheCallToTheNamedClass) {
  testsupport::RecordingPrintBackend_c cLog;
  cLog.m_nMinLevel = DB_ERROR;
  Ptr_c<Named> pNamed = Ptr_c<Named>::Adopt(new Named());
  ActionScriptClass::RegisterObsoleteClass(String("Patcher"), pNamed);
  PatcherExternalInterface cInterface;
  using Scaleform::GFx::Value;
  // The first value names the class and the other two become a and b, so the count of 3 includes
  // the name. With a count of 2 only one number is left for two parameters.
  const Value aArgs[] = {Value("Patcher"), Value(2.0), Value(3.0)};
  cInterface.Callback(nullptr, "Add", aArgs, 3);
  cInterface.Callback(nullptr, "Add", aArgs, 2);  // too few: refused
  const Value aOther[] = {Value("Other"), Value(2.0), Value(3.0)};
  cInterface.Callback(nullptr, "Add", aOther, 3);  // no such class
  EXPECT_EQ(pNamed->m_nCalls, 1);
  EXPECT_TRUE(cLog.Contains("Class Other not registered"));
  // The registration outlives this test unless it is cleared here.
  ActionScriptClass::ClearObsoleteClasses();
}

}  // namespace
