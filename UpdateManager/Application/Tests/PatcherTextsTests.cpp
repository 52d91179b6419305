/*
 * Checks how a group and a text number turn into a patcher text, first from the built-in texts
 * alone and then with a lookup function installed. The lookup outlasts the call that sets it, so
 * both tests put it to null, one at its start and one before its last check.
 */
#include <gtest/gtest.h>

#include "CoreIO/Codec/ElfHash.h"
#include "UpdateManager/Application/PatcherTexts.h"

TEST(PatcherTexts, BuiltInTextsWithoutATextDatabase) {
  SetPatcherTextLookup(nullptr);
  struct Case_s {
    int32_t m_nGroup;
    uint32_t m_nId;
    const char* m_pzText;
  } const cases[] = {
      {14000, 153, "Client Crash Detected"},
      {14000, 11, "Starting"},
      {14000, 150, "Unable to locate LocalConfig.xml in the client's installation folder."},
      {14000, 400, "Stelvar"},
      {14000, 116, "Fatal Error: Not all resources were downloaded correctly. Please restart the Update Manager."},
      {14000, 13, "Text not found"},
      {14500, 2050, "Verifying Resource Database..."},
      {14500, 1, "Text not found"},
      {100, 153, "Text not found"},
      {14000, ElfHashString("initFailBody"), "Failed to initialize GUI"},
      {14000, ElfHashString("initFailTitle"), "Initialization Error"},
      {14000, ElfHashString("Unpacking"), "Unpacking..."},
  };
  // Both ways of reading, the returned C string and the filled String, must agree.
  for (const Case_s& c : cases) {
    EXPECT_STREQ(GetLocalizedText(c.m_nGroup, c.m_nId), c.m_pzText) << c.m_nGroup << "/" << c.m_nId;
    String cText;
    GetPatcherText(cText, c.m_nGroup, c.m_nId);
    EXPECT_EQ(cText.GetStdString(), c.m_pzText);
  }
  // A token gives the same text as its ElfHashString number in the table above.
  String cText;
  GetPatcherTextByToken(cText, 14000, "initFailTitle");
  EXPECT_EQ(cText.GetStdString(), "Initialization Error");
}

TEST(PatcherTexts, TheTextDatabaseHookComesFirst) {
  // Only 14000/300 is replaced. Other numbers get back the default handed in, so 301 still reads
  // "Cancel".
  SetPatcherTextLookup([](uint32_t nGroup, uint32_t nId, const char* pzDefault) {
    return nGroup == 14000 && nId == 300 ? String("Spielen") : String(pzDefault);
  });
  String cText;
  GetPatcherText(cText, 14000, 300);
  EXPECT_EQ(cText.GetStdString(), "Spielen");
  GetPatcherText(cText, 14000, 301);
  EXPECT_EQ(cText.GetStdString(), "Cancel");
  SetPatcherTextLookup(nullptr);
  GetPatcherText(cText, 14000, 300);
  EXPECT_EQ(cText.GetStdString(), "Play");
}
