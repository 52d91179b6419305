// Preference files: defaults from the installation, the player's file in the
// per-user folder, the settings carried over from the previous format, and no
// player's file when there is no usable per-user folder. Every test runs with
// its own HOME and XDG folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "CoreUtils/DistributedValue.h"
#include "CoreUtils/Message.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Preferences/Preferences.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

const char k_szOther[] = "GraphicsQuality";  // a preference that is not carried over

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Log.m_nMinLevel = DB_ERROR;
    g_InstallFolder = String(m_Dir.File("install") + "/");
    g_UserDataFolder = String("/Varnek/HLV/");
    Forget();
  }
  void TearDown() override {
    Forget();
    g_InstallFolder = String();
    g_UserDataFolder = String();
  }
  static void Forget() {
    for (const char* name : k_PreferencesCarriedOver) DistributedValue_c::DeleteVariable(String(name));
    DistributedValue_c::DeleteVariable(String(k_szOther));
  }
  std::string Default(const char* name) const { return m_Dir.File("install/Data/Gui/Default/") + name; }
  std::string UserFile(const char* name) const { return m_Dir.File("xdg/Varnek/HLV/Prefs/") + name; }
  // Defaults of the eight carried settings and one other, all "default".
  void WriteDefaults() const {
    std::string xml = "<Root>";
    for (const char* name : k_PreferencesCarriedOver)
      xml += std::string("<Value name='") + name + "' value='&quot;default&quot;'/>";
    xml += std::string("<Value name='") + k_szOther + "' value='&quot;default&quot;'/></Root>";
    ASSERT_TRUE(WriteFile(Default("MainPrefs.xml"), xml));
  }
  // A player's file setting every one of the nine to `value`.
  void WriteUserFile(const char* file, const std::string& value) const {
    std::string xml = "<Root>";
    for (const char* name : k_PreferencesCarriedOver)
      xml += std::string("<Value name='") + name + "' value='&quot;" + value + "&quot;'/>";
    xml += std::string("<Value name='") + k_szOther + "' value='&quot;" + value + "&quot;'/></Root>";
    ASSERT_TRUE(WriteFile(UserFile(file), xml));
  }
  static std::string Value(const char* name) {
    std::string text;
    DistributedValue_c::GetDValue(String(name)).ToString(text);
    return text;
  }

  testsupport::TempDir_c m_Dir;
  testsupport::ScopedEnv_c m_Home{"HOME", m_Dir.File("home")};
  testsupport::ScopedEnv_c m_Data{"XDG_DATA_HOME", m_Dir.File("xdg")};
  testsupport::ScopedEnv_c m_Config{"XDG_CONFIG_HOME", m_Dir.File("config")};
  testsupport::RecordingPrintBackend_c m_Log;
};

}  // namespace

TEST_F(PrefsTest, FirstStartWithThePreviousFormatCarriesOverExactlyTheEightSettings) {
  WriteDefaults();
  WriteUserFile("Prefs_2.xml", "old");
  LoadPreferences();
  for (const char* name : k_PreferencesCarriedOver) EXPECT_EQ(Value(name), "\"old\"") << name;
  EXPECT_EQ(Value(k_szOther), "\"default\"");
  // The next save writes the current format; the previous file stays as it was.
  SavePreferences();
  const std::string saved = ReadFile(UserFile("Prefs_3.xml"));
  EXPECT_NE(saved.find("name=\"Language\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("old"), std::string::npos) << saved;
  EXPECT_NE(ReadFile(UserFile("Prefs_2.xml")).find("old"), std::string::npos);
}

TEST_F(PrefsTest, TheCurrentFormatWinsOverThePreviousOne) {
  WriteDefaults();
  WriteUserFile("Prefs_2.xml", "old");
  ASSERT_TRUE(WriteFile(UserFile("Prefs_3.xml"),
                        "<Root><Value name='Language' value='&quot;new&quot;'/>"
                        "<Value name='GraphicsQuality' value='&quot;new&quot;'/></Root>"));
  LoadPreferences();
  EXPECT_EQ(Value("Language"), "\"new\"");
  EXPECT_EQ(Value(k_szOther), "\"new\"");
  EXPECT_EQ(Value("AudioLanguage"), "\"old\"");  // only in the previous file
}

TEST_F(PrefsTest, MissingDefaultsFilesAreSkippedAndTheRestStillLoads) {
  ASSERT_TRUE(WriteFile(Default("BundlePrefs.xml"),
                        "<Root><Value name='SelectedBundleGroups' value='&quot;none&quot;'/></Root>"));
  ASSERT_TRUE(WriteFile(UserFile("Prefs_3.xml"),
                        "<Root><Value name='SelectedBundleGroups' value='&quot;hd&quot;'/>"
                        "<Value name='GraphicsQuality' value='&quot;fr&quot;'/></Root>"));
  LoadPreferences();
  EXPECT_EQ(Value("SelectedBundleGroups"), "\"hd\"");
  // A player's file never defines a setting (but for the program's own choices).
  EXPECT_FALSE(DistributedValue_c::DoesVariableExist(String(k_szOther)));
  EXPECT_EQ(DistributedValue_c::GetVariableCategory(String("SelectedBundleGroups")), e_DValueCategoryPreferences);
}

TEST_F(PrefsTest, SavedValuesComeBackAndTheFolderIsTheOwnersAlone) {
  WriteDefaults();
  LoadPreferences();
  DistributedValue_c::SetDValue(String("Language"), Variant(String("de")));
  DistributedValue_c::SetDValue(String(k_szOther), Variant(String("high")));
  SavePreferences();
  struct stat st;
  ASSERT_EQ(stat(m_Dir.File("xdg/Varnek/HLV").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Forget();
  LoadPreferences();
  EXPECT_EQ(Value("Language"), "\"de\"");
  EXPECT_EQ(Value(k_szOther), "\"high\"");
  EXPECT_EQ(Value("AudioLanguage"), "\"default\"");
}

// A choice of a setting no defaults file defined is kept and saved, not dropped;
// a defined one keeps its range.
TEST_F(PrefsTest, SetPreferenceKeepsChoicesOfUndefinedSettingsAndSavesThem) {
  ASSERT_TRUE(WriteFile(Default("MainPrefs.xml"),
                        std::string("<Root><Value name='") + k_szOther + "' value='5' min='0' max='10'/></Root>"));
  LoadPreferences();
  ASSERT_FALSE(DistributedValue_c::DoesVariableExist(String("Language")));
  SetPreference("Language", Variant(String("fr")));
  SetPreference(k_szOther, Variant(int32_t(12)));
  EXPECT_EQ(Value("Language"), "\"fr\"");
  EXPECT_EQ(Value(k_szOther), "10");
  SavePreferences();
  const std::string saved = ReadFile(UserFile("Prefs_3.xml"));
  EXPECT_NE(saved.find("name=\"Language\" value='&quot;fr&quot;'"), std::string::npos) << saved;
}

// The choices the program stores come back at the next start though no
// defaults file defines them; choices never made are not invented.
TEST_F(PrefsTest, ChoicesOfUndefinedSettingsAreReadBackAtTheNextStart) {
  LoadPreferences();
  Message cGroups;
  cGroups.AddInt32("Extras", 1);
  cGroups.AddInt32("Voices", 0);
  SetPreference("Language", Variant(String("fr")));
  SetPreference("AudioLanguage", Variant(String("de")));
  SetPreference("SelectedBundleGroups", Variant(cGroups));
  SavePreferences();

  Forget();  // the next start
  LoadPreferences();
  EXPECT_EQ(Value("Language"), "\"fr\"");
  EXPECT_EQ(Value("AudioLanguage"), "\"de\"");
  const Message cBack = DistributedValue_c::GetDValue(String("SelectedBundleGroups")).GetArchive();
  int32_t nExtras = -1, nVoices = -1;
  EXPECT_EQ(cBack.FindInt32("Extras", &nExtras), 0);
  EXPECT_EQ(cBack.FindInt32("Voices", &nVoices), 0);
  EXPECT_EQ(nExtras, 1);
  EXPECT_EQ(nVoices, 0);
  EXPECT_EQ(DistributedValue_c::GetVariableCategory(String("Language")), e_DValueCategoryPreferences);
  EXPECT_FALSE(DistributedValue_c::DoesVariableExist(String("DisplayResolution"))) << "never chosen";
  // And the save after it keeps them.
  SavePreferences();
  const std::string saved = ReadFile(UserFile("Prefs_3.xml"));
  EXPECT_NE(saved.find("name=\"Language\" value='&quot;fr&quot;'"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("DisplayResolution"), std::string::npos) << saved;
  DistributedValue_c::DeleteVariable(String("DisplayResolution"));
}

TEST_F(PrefsTest, WithoutAUsablePerUserFolderOnlyTheDefaultsLoadAndNothingIsSaved) {
  // A data home too long for the 1024-byte folder name, and no user folder name at all.
  std::string longHome = m_Dir.Str();
  while (longHome.size() < 1100) longHome += "/" + std::string(200, 'd');
  struct Case_s {
    const char* m_pzName;
    std::string m_sDataHome;
    const char* m_pzUserFolder;
    std::string m_sFolderOnDisk;
  };
  const Case_s k_Cases[] = {
      {"folder name of 1024 bytes or more", longHome, "/Varnek/HLV/", longHome},
      {"no user folder name", m_Dir.File("xdg2"), "", m_Dir.File("xdg2")},
  };
  for (const Case_s& c : k_Cases) {
    SCOPED_TRACE(c.m_pzName);
    testsupport::ScopedEnv_c data("XDG_DATA_HOME", c.m_sDataHome);
    g_UserDataFolder = String(c.m_pzUserFolder);
    WriteDefaults();
    LoadPreferences();
    EXPECT_EQ(Value("Language"), "\"default\"");
    DistributedValue_c::SetDValue(String("Language"), Variant(String("it")));
    SavePreferences();
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(c.m_sFolderOnDisk, error));
    Forget();
  }
}
