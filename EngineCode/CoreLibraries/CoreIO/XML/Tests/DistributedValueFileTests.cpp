/*
 * Checks loading and saving of distributed values as XML preference files, using real files in a
 * temporary folder and the registry behind the static DistributedValue_c calls. Loading with a
 * true third argument defines entries from a defaults file. Loading with false only changes
 * entries that already exist, so a test has to load defaults or add variables before it loads a
 * user file. The registry outlives a single test, so the fixture prefixes each name with the
 * running test's name and removes those entries in TearDown.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "CoreIO/XML/DistributedValueFile.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "CoreUtils/DistributedValue.h"
#include "CoreUtils/Message.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {

// Records the changes of the names it observes.
class Recorder_c : public DistributedValue_c {
 public:
  // Appends one "name=value;" per notification, so a single string compare checks the number,
  // order and values of the changes.
  void OnValueChanged(const String& cName, int32_t, const Variant& cValue) override {
    m_sLog += cName.AsStdString() + "=" + cValue.GetAsString().AsStdString() + ";";
  }
  std::string m_sLog;
};

// A temporary folder and registry names unique to one test, deleted afterwards.
class PreferenceFileTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so entries don't leak into the next test. The
  // entries are first gathered in a local vector, which keeps the deletions apart from the
  // listing.
  void TearDown() override {
    std::vector<DistributedValueEntry_t> cEntries;
    DistributedValue_c::GetEntries(e_DValueCategoryAll, &cEntries);
    for (const auto& e : cEntries)
      if (e.m_Name.StartsWith(String(m_sPrefix))) DistributedValue_c::DeleteVariable(e.m_Name);
    XMLDataContainerRoot::ClearCache();
  }
  String Path(const std::string& sName) { return String(m_Dir.File(sName).c_str()); }
  // ASSERT_TRUE needs a void function and returns only from this helper. After a failed write the
  // test body goes on to its next statement.
  void Write(const std::string& sName, const std::string& sText) {
    ASSERT_TRUE(testsupport::WriteFile(m_Dir.File(sName), sText));
  }
  std::string Read(const std::string& sName) { return testsupport::ReadFile(m_Dir.File(sName)); }
  // A registry name of this test.
  String N(const std::string& sName) { return String((m_sPrefix + sName).c_str()); }

  testsupport::TempDir_c m_Dir;
  // Gives for example "pref_RedefinitionAndNameSets_". The test info is available here because
  // gtest constructs the fixture while its test is the current one.
  std::string m_sPrefix = std::string("pref_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
};

TEST_F(PreferenceFileTest, DefaultsThenUserFileThenSave) {
  std::string p = m_sPrefix;
  // The value's text decides its type: 5 loads as an int32, while a value wrapped in escaped
  // quotes loads as a string without them. That is how the digits entry stays the text 123.
  Write("Defaults.xml",
        "<Root>"
        "<Value name='" +
            p +
            "x' value='5' min='0' max='10'>"
            "<PresetList><Value value='1'/><Value name='high' value='9'/></PresetList></Value>"
            "<Value name='" +
            p +
            "t' value='&quot;abc&quot;'/>"
            "<Value name='" +
            p +
            "digits' value='&quot;123&quot;'/>"
            "<Value name='" +
            p +
            "d' value='0.5'/>"
            "</Root>");
  ASSERT_TRUE(DistributedValueFile::LoadFromFile(Path("Defaults.xml"), e_DValueCategoryPreferences, true));
  DistributedValueEntry_t e;
  ASSERT_TRUE(DistributedValue_c::FindEntry(N("x"), &e));
  EXPECT_EQ(e.m_eCategory, e_DValueCategoryPreferences);
  EXPECT_EQ(e.m_Value.GetType(), T_INT32);
  EXPECT_EQ(e.m_Value.GetInt32(), 5);
  EXPECT_EQ(e.m_Default.GetInt32(), 5);
  EXPECT_TRUE(e.m_bHasMin && e.m_bHasMax);
  EXPECT_EQ(e.m_Min.GetInt32(), 0);
  EXPECT_EQ(e.m_Max.GetInt32(), 10);
  EXPECT_TRUE(e.m_bPersist);
  // The first preset has no name and still counts; the second is found by its name.
  ASSERT_EQ(e.m_cPresets.size(), 2u);
  EXPECT_EQ(DistributedValue_c::GetNamedPreset(N("x"), String("high")).GetInt32(), 9);
  EXPECT_EQ(DistributedValue_c::GetDValue(N("t")).GetType(), T_STRING);

  // The user file: clamped, observers told, unknown names never created.
  Recorder_c cRecorder;
  // Observing starts after the defaults are loaded, so the log holds only what the user file
  // changes.
  cRecorder.Observe(N("x"));
  // 12 lies above the maximum of 10 from the defaults, so 10 is stored and reported to the
  // observer.
  Write("User.xml",
        "<Root><Value name='" + p + "x' value='12' min='-5'/><Value name='" + p + "nobody' value='1'/></Root>");
  ASSERT_TRUE(DistributedValueFile::LoadFromFile(Path("User.xml"), e_DValueCategoryPreferences, false));
  EXPECT_EQ(DistributedValue_c::GetDValue(N("x")).GetInt32(), 10);
  EXPECT_EQ(cRecorder.m_sLog, p + "x=10;");
  EXPECT_FALSE(DistributedValue_c::DoesVariableExist(N("nobody")));
  DistributedValue_c::GetMinMaxValues(N("x"), &e.m_Min, nullptr);
  EXPECT_EQ(e.m_Min.GetInt32(), 0);  // a user file's range is ignored

  // Saving writes name and current value, in name order, with the declaration.
  DistributedValue_c::SetDValue(N("d"), Variant(0.25));
  ASSERT_TRUE(DistributedValueFile::SaveToFile(Path("Saved.xml"), e_DValueCategoryPreferences));
  std::string sSaved = Read("Saved.xml");
  // A reverse search from position 0 can match only at the start of the text, so this checks a
  // prefix.
  EXPECT_EQ(sSaved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>", 0), 0u) << sSaved;
  EXPECT_NE(sSaved.find("<Value name=\"" + p + "x\" value=\"10\" />"), std::string::npos) << sSaved;
  // A value that contains quotes is delimited by single quotes, unlike its neighbours, and its
  // inner quotes are still escaped.
  EXPECT_NE(sSaved.find("<Value name=\"" + p + "t\" value='&quot;abc&quot;' />"), std::string::npos) << sSaved;
  EXPECT_NE(sSaved.find("<Value name=\"" + p + "d\" value=\"0.250000\" />"), std::string::npos) << sSaved;
  // The closing quote in the search text keeps "d" from matching the start of "digits".
  EXPECT_LT(sSaved.find(p + "d\""), sSaved.find(p + "digits\""));
  EXPECT_LT(sSaved.find(p + "digits\""), sSaved.find(p + "t\""));
  // Entry x has a range of 0 to 10, yet only its value is saved; ranges come from the defaults
  // file.
  EXPECT_EQ(sSaved.find("min="), std::string::npos);

  // Reading the saved file back: texts stay texts, the double comes back as a float.
  DistributedValue_c::SetDValue(N("t"), Variant("changed"));
  DistributedValue_c::SetDValue(N("digits"), Variant("0"));
  ASSERT_TRUE(DistributedValueFile::LoadFromFile(Path("Saved.xml"), e_DValueCategoryPreferences, false));
  EXPECT_EQ(DistributedValue_c::GetDValue(N("t")).GetAsString(), "abc");
  Variant cDigits = DistributedValue_c::GetDValue(N("digits"));
  // The text alone would not prove this, since GetAsString also turns a number into its digits.
  EXPECT_EQ(cDigits.GetType(), T_STRING);
  EXPECT_EQ(cDigits.GetAsString(), "123");
  // 0.25 is exact in binary and in the six decimals written, so the round trip loses nothing.
  EXPECT_DOUBLE_EQ(DistributedValue_c::GetDValue(N("d")).GetDouble(), 0.25);
}

TEST_F(PreferenceFileTest, RedefinitionAndNameSets) {
  std::string p = m_sPrefix;
  Write("Defaults.xml", "<Root><Value name='" + p +
                            "a' value='1'><PresetList><Value value='7'/></PresetList></Value>"
                            "<Value name='" +
                            p + "b' value='2'/></Root>");
  ASSERT_TRUE(DistributedValueFile::LoadFromFile(Path("Defaults.xml"), e_DValueCategoryPreferences, true));
  // Created between the two loads, so the messages it holds come from the second one.
  testsupport::RecordingPrintBackend_c cLog;
  ASSERT_TRUE(DistributedValueFile::LoadFromFile(Path("Defaults.xml"), e_DValueCategoryPreferences, true));
  EXPECT_TRUE(cLog.Contains("LoadFromFile( " + Path("Defaults.xml").AsStdString() + " ) redefine variable " + p + "a"));
  EXPECT_TRUE(cLog.Contains("redefine variable " + p + "b"));
  EXPECT_EQ(DistributedValue_c::GetNumPresets(N("a")), 2u);  // presets appended again

  Write("User.xml", "<Root><Value name='" + p + "a' value='10'/><Value name='" + p + "b' value='20'/></Root>");
  // With a name set, only the listed names are applied: a keeps 1 although the file gives 10, and
  // b becomes 20.
  std::set<String> cOnly = {N("b")};
  ASSERT_TRUE(DistributedValueFile::LoadFromFile(Path("User.xml"), e_DValueCategoryPreferences, false, &cOnly));
  EXPECT_EQ(DistributedValue_c::GetDValue(N("a")).GetInt32(), 1);
  EXPECT_EQ(DistributedValue_c::GetDValue(N("b")).GetInt32(), 20);

  EXPECT_FALSE(DistributedValueFile::LoadFromFile(Path("Missing.xml"), e_DValueCategoryPreferences, false));
  EXPECT_EQ(DistributedValue_c::GetDValue(N("b")).GetInt32(), 20);
}

TEST_F(PreferenceFileTest, ArchivesAndWhatIsNotWritten) {
  Message m;
  m.AddInt32("one", 1);
  m.AddString("two", "2");
  DistributedValue_c::AddVariable(N("arch"), Variant(m), true);
  DistributedValue_c::AddVariable(N("temp"), Variant(int32_t(3)), false);  // not persistent
  DistributedValue_c::AddVariable(N("other"), Variant(int32_t(4)), true);  // category 0
  // Both entries move into the saved category, so temp can be left out only for not being
  // persistent, and other only for its category.
  for (const char* pz : {"arch", "temp"})
    DistributedValue_c::EditEntry(N(pz),
                                  [](DistributedValueEntry_t& e) { e.m_eCategory = e_DValueCategoryPreferences; });

  ASSERT_TRUE(DistributedValueFile::SaveToFile(Path("Saved.xml"), e_DValueCategoryPreferences));
  std::string sSaved = Read("Saved.xml");
  EXPECT_NE(sSaved.find("<Archive name=\"" + m_sPrefix + "arch\">"), std::string::npos) << sSaved;
  // The fields in the list order of the stored message.
  Message cStored = DistributedValue_c::GetDValue(N("arch")).GetArchive();
  // The expected order is read from the stored message, not assumed to be the order of the Add
  // calls.
  EXPECT_LT(sSaved.find("name=\"" + cStored.GetFieldName(0).AsStdString() + "\""),
            sSaved.find("name=\"" + cStored.GetFieldName(1).AsStdString() + "\""));
  EXPECT_EQ(sSaved.find(m_sPrefix + "temp"), std::string::npos);
  EXPECT_EQ(sSaved.find(m_sPrefix + "other"), std::string::npos);

  // An integer replaces the message, so the load has to bring back the type as well as the fields.
  DistributedValue_c::SetDValue(N("arch"), Variant(int32_t(0)));
  ASSERT_TRUE(DistributedValueFile::LoadFromFile(Path("Saved.xml"), e_DValueCategoryPreferences, false));
  Variant v = DistributedValue_c::GetDValue(N("arch"));
  ASSERT_EQ(v.GetType(), T_ARCHIVE);
  Message r = v.GetArchive();
  EXPECT_EQ(r.GetFieldCount(), 2u);
  int32_t n = 0;
  // FindInt32 returns a status, where 0 means the field was found.
  EXPECT_EQ(r.FindInt32("one", &n), 0);
  EXPECT_EQ(n, 1);
}

TEST_F(PreferenceFileTest, FailedSaveKeepsTheOldFile) {
  // 4000 characters push the saved file well past the 1000 byte limit set below.
  DistributedValue_c::AddVariable(N("big"), Variant(std::string(4000, 'z')), true);
  DistributedValue_c::EditEntry(N("big"),
                                [](DistributedValueEntry_t& e) { e.m_eCategory = e_DValueCategoryPreferences; });
  Write("Prefs.xml", "<Root><Value name='old' value='1'/></Root>");
  std::string sOld = Read("Prefs.xml");
  bool bSaved;
  {
    // Files of this process cannot grow past 1000 bytes: the new file comes up short.
    struct rlimit cOld;
    getrlimit(RLIMIT_FSIZE, &cOld);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error instead.
    sighandler_t fnOld = signal(SIGXFSZ, SIG_IGN);
    struct rlimit cLimit = cOld;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again.
    cLimit.rlim_cur = 1000;
    setrlimit(RLIMIT_FSIZE, &cLimit);
    testsupport::AssertRecorder_c cAsserts;  // the writer reports each failed write
    bSaved = DistributedValueFile::SaveToFile(Path("Prefs.xml"), e_DValueCategoryPreferences);
    // The limit is lifted before the signal handler returns, so no write can meet the limit with
    // the default action in force.
    setrlimit(RLIMIT_FSIZE, &cOld);
    signal(SIGXFSZ, fnOld);
  }
  EXPECT_FALSE(bSaved);
  EXPECT_EQ(Read("Prefs.xml"), sOld);
  // The same save now succeeds, which shows that the limit caused the failure and that the failed
  // attempt does not block a retry.
  EXPECT_TRUE(DistributedValueFile::SaveToFile(Path("Prefs.xml"), e_DValueCategoryPreferences));
  EXPECT_NE(Read("Prefs.xml").find(std::string(4000, 'z')), std::string::npos);
}

}  // namespace
