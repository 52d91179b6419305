// Bundle groups: the groups file, the migration of the old choice, the
// selection rules at queueing and at completion, and the queueing step.

#include "UpdateManager/RDBSteps/Tests/RDBStepsFixture.h"

namespace rdbsteps_test {
namespace {

// One bundle group in literal form, so that a test can write groups inline; Groups turns it into
// the source's own type.
struct Group_s {
  const char* pzName;
  bool bDefault;
  std::vector<const char*> cBundles;
};

// Keeps the order of the groups and of the bundles within them. The bool becomes 1 or 0 because
// m_bEnabledByDefault is set as a number here.
RDBSteps_c::GroupList_t Groups(const std::vector<Group_s>& cGroups) {
  RDBSteps_c::GroupList_t cOut;
  for (const Group_s& g : cGroups) {
    LocalRDBSource_c::BundleGroup cGroup;
    cGroup.m_sName = String(g.pzName);
    cGroup.m_bEnabledByDefault = g.bDefault ? 1 : 0;
    for (const char* pz : g.cBundles) cGroup.m_cBundleNames.PushBack(String(pz));
    cOut.push_back(cGroup);
  }
  return cOut;
}

// Builds a choice message with one int32 field for each map entry. An empty map gives a message
// without fields, which stands for a user who has chosen nothing.
Message Choices(const std::map<std::string, int32_t>& cFields) {
  Message c;
  for (const auto& [k, v] : cFields) c.AddInt32(k.c_str(), v);
  return c;
}

std::set<std::string> Names(const std::set<String>& c) {
  std::set<std::string> cOut;
  for (const String& s : c) cOut.insert(s.GetStdString());
  return cOut;
}

// Returns -1 when FindInt32 reports anything but 0, so -1 in an expectation means "no such field".
// A field that really held -1 would look the same.
int32_t Field(const Message& c, const char* pzName) {
  int32_t n = -1;
  return c.FindInt32(pzName, &n) == 0 ? n : -1;
}

// Both selections get the same groups and choices, yet they treat a missing field differently. At
// queueing the group's default decides and is written into the message; at completion a missing
// field counts as selected. A group that is off by default and was never chosen therefore loses b1
// at queueing, with 0 stored, but has it at completion.
TEST(BundleSelectionTest, ChoicesDefaultsAndAlwaysSelectedBundles) {
  // The flag marks a bundle that is selected whatever the groups say: "core" is in each expected
  // set. "extra" has the flag off and belongs to no group, so it must not appear in any result.
  const RDBSteps_c::IndexBundleList_t cIndexBundles = {{String("core"), true}, {String("extra"), false}};
  // Field values in the cases: 0 is off, 1 is on and 2 follows the group's default, with the
  // resolved 0 or 1 stored in its place. Another number, such as 7, leaves the group out even if
  // it is on by default, and stays in the message as it was.
  struct Case_s {
    const char* pzName;
    Group_s cGroup;
    std::map<std::string, int32_t> cChoices;
    bool bAtQueueing;
    int32_t nStored;  // the group's field after queueing
    bool bAtCompletion;
  } aCases[] = {
      {"never chosen, on by default", {"G", true, {"b1"}}, {}, true, 1, true},
      {"never chosen, off by default", {"G", false, {"b1"}}, {}, false, 0, true},
      {"0 on a group on by default", {"G", true, {"b1"}}, {{"G", 0}}, false, 0, false},
      {"1 on a group off by default", {"G", false, {"b1"}}, {{"G", 1}}, true, 1, true},
      {"2 follows the default", {"G", true, {"b1"}}, {{"G", 2}}, true, 1, true},
      {"2 follows the default off", {"G", false, {"b1"}}, {{"G", 2}}, false, 0, false},
      {"another number is not chosen", {"G", true, {"b1"}}, {{"G", 7}}, false, 7, false},
  };
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.pzName);
    std::set<std::string> cWith = {"core", "b1"}, cWithout = {"core"};
    // Not const, since the selection at queueing writes resolved choices back into it.
    Message cQueueing = Choices(c.cChoices);
    EXPECT_EQ(Names(RDBSteps_c::SelectBundlesForQueueing(Groups({c.cGroup}), cIndexBundles, cQueueing)),
              c.bAtQueueing ? cWith : cWithout);
    EXPECT_EQ(Field(cQueueing, "G"), c.nStored);
    // Built afresh from the case instead of reusing cQueueing. There the missing field would
    // already have been filled with 0 or 1, and the rule for a missing field would go untested.
    const Message cCompletion = Choices(c.cChoices);
    EXPECT_EQ(Names(RDBSteps_c::SelectBundlesAtCompletion(Groups({c.cGroup}), cIndexBundles, cCompletion)),
              c.bAtCompletion ? cWith : cWithout);
  }
}

// A group that is off does not veto a bundle it shares with another: A is 0 and B is 1, so
// "shared" comes in through B while "a" stays out.
TEST(BundleSelectionTest, BundleOfTwoGroupsIsSelectedWhenEitherIs) {
  const auto cGroups = Groups({{"A", false, {"shared", "a"}}, {"B", false, {"shared", "b"}}});
  // One message serves both calls because explicit values of 0 and 1 are left unchanged at
  // queueing.
  Message cChoices = Choices({{"A", 0}, {"B", 1}});
  EXPECT_EQ(Names(RDBSteps_c::SelectBundlesForQueueing(cGroups, {}, cChoices)), (std::set<std::string>{"shared", "b"}));
  EXPECT_EQ(Names(RDBSteps_c::SelectBundlesAtCompletion(cGroups, {}, cChoices)),
            (std::set<std::string>{"shared", "b"}));
}

// Writes the groups file into the temporary install folder, loads it through the real steps, and
// looks at the result in the local source and in the stored preferences. Both preferences are
// process-wide variables; the base fixture's TearDown deletes them.
class BundleGroupsTest : public RDBStepsTest {
 protected:
  // A failed ASSERT here leaves only this helper; the test goes on with the file it had before.
  void WriteGroups(const std::string& sXml) {
    ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("Data/Gui/Default/BundleGroups.xml"), sXml));
  }
  // Flattens the loaded groups to one string each, such as "Base+:b1,b2,", where + or - is the
  // default. Order, names and defaults are thus compared in one step.
  std::vector<std::string> GroupSummary() {
    std::vector<std::string> c;
    // Held until the function returns, so the groups are read under the source's own lock.
    ThreadMutexLock_c cLock(*g_LocalRDBSource);
    for (const LocalRDBSource_c::BundleGroup& g : g_LocalRDBSource->GetBundleSet().GetBundleGroups()) {
      std::string s = g.m_sName.GetStdString() + (g.m_bEnabledByDefault ? "+" : "-") + ":";
      for (const String& b : g.m_cBundleNames) s += b.GetStdString() + ",";
      c.push_back(s);
    }
    return c;
  }
  static void SetPreference(const char* pzName, const Message& c) {
    DistributedValue_c::AddVariable(String(pzName), Variant(c), true);
  }
  static Message Preference(const char* pzName) { return DistributedValue_c::GetDValue(String(pzName)).GetArchive(); }

  // The second group uses other element names and has no enabledbydefault attribute. It must still
  // load, as "Extra-:x1,": the names of the elements do not matter and the default is off.
  const char* k_pzTwoGroups =
      "<groups>"
      "<group name=\"Base\" enabledbydefault=\"true\"><bundle name=\"b1\"/><bundle name=\"b2\"/></group>"
      "<anything name=\"Extra\"><item name=\"x1\"/></anything>"
      "</groups>";
};

TEST_F(BundleGroupsTest, LoadReadsEveryChildAsAGroupAndABadFileKeepsThem) {
  WriteGroups(k_pzTwoGroups);
  EXPECT_FALSE(m_pPatcher->TakeSnapshot().m_bBundleGroupsChanged);
  EXPECT_TRUE(m_cSteps.m_cRDB.LoadBundleGroups());
  const std::vector<std::string> cExpected = {"Base+:b1,b2,", "Extra-:x1,"};
  EXPECT_EQ(GroupSummary(), cExpected);
  EXPECT_TRUE(m_pPatcher->TakeSnapshot().m_bBundleGroupsChanged);

  // An unclosed document and an empty file. Either one must make the load return false and leave
  // the groups in memory as they were.
  for (const char* pzBad : {"<groups><group name=\"Broken\">", ""}) {
    WriteGroups(pzBad);
    EXPECT_FALSE(m_cSteps.m_cRDB.LoadBundleGroups());
    EXPECT_EQ(GroupSummary(), cExpected);
  }
  std::filesystem::remove(m_Dir.File("Data/Gui/Default/BundleGroups.xml"));
  // The .bxml of the same name goes too, so that neither form is left to load from. Removing a
  // file that is not there is no error.
  std::filesystem::remove(m_Dir.File("Data/Gui/Default/BundleGroups.bxml"));
  EXPECT_FALSE(m_cSteps.m_cRDB.LoadBundleGroups());
  EXPECT_EQ(GroupSummary(), cExpected);
}

// The old preference had a field per bundle, the new one has a field per group. With b1 and x1 at
// 1 both groups become 1, although b2 has no old field. With x1 at 0 nothing is carried over, not
// even for Base, but the old variable is still deleted and the preferences saved. Without an old
// preference there is no save.
TEST_F(BundleGroupsTest, OldChoiceIsMigratedOnlyWhenEveryBundleWasChosen) {
  struct Case_s {
    const char* pzName;
    std::map<std::string, int32_t> cOld;  // empty: no old preference
    int32_t nBase, nExtra;                // fields afterwards, -1: none
    int nSaves;
  } aCases[] = {
      {"all chosen", {{"b1", 1}, {"x1", 1}}, 1, 1, 1},
      {"one not chosen", {{"b1", 1}, {"x1", 0}}, -1, 0, 1},
      {"none", {}, -1, 0, 0},
  };
  WriteGroups(k_pzTwoGroups);
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.pzName);
    // Starts Extra at 0, so that a migration shows as a change to 1 and its absence as the 0
    // staying.
    SetPreference(RDBSteps_c::k_pzSelectedBundleGroups, Choices({{"Extra", 0}}));
    DistributedValue_c::DeleteVariable(String(RDBSteps_c::k_pzSelectedBundles));
    if (!c.cOld.empty()) SetPreference(RDBSteps_c::k_pzSelectedBundles, Choices(c.cOld));
    m_cSteps.m_nSavePreferences = 0;
    ASSERT_TRUE(m_cSteps.m_cRDB.LoadBundleGroups());
    const Message cGroups = Preference(RDBSteps_c::k_pzSelectedBundleGroups);
    EXPECT_EQ(Field(cGroups, "Base"), c.nBase);
    EXPECT_EQ(Field(cGroups, "Extra"), c.nExtra);
    EXPECT_FALSE(DistributedValue_c::DoesVariableExist(String(RDBSteps_c::k_pzSelectedBundles)));
    EXPECT_EQ(m_cSteps.m_nSavePreferences, c.nSaves);
  }
}

// No choice is stored beforehand, so the defaults decide: Base gives b1 and b2, and Extra is left
// out. The same pass stores both results, saves the preferences once and moves the thread on to
// downloading.
TEST_F(BundleGroupsTest, QueueingSelectsBundlesStoresTheDefaultsAndMovesOn) {
  WriteGroups(k_pzTwoGroups);
  ASSERT_TRUE(m_cSteps.m_cRDB.LoadBundleGroups());
  g_LanguageCode = String("de");
  std::set<std::string> cQueued;
  std::string sLanguage;
  // Takes the place of the real queueing and records what it would have been given. The lambda
  // refers to locals of this test, so it has to be taken out again before they go out of scope.
  m_cSteps.m_cRDB.SetQueueMissing(
      [&](LocalRDBSource_c&, RDBHashIndex_c&, const String& cLanguage, const std::set<String>& cBundles) {
        sLanguage = cLanguage.GetStdString();
        cQueued = Names(cBundles);
      });
  m_cSteps.m_nSavePreferences = 0;
  PassFrom(e_PatchThreadQueueResources);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDownloading);
  EXPECT_EQ(sLanguage, "de");
  EXPECT_EQ(cQueued, (std::set<std::string>{"b1", "b2"}));
  const Message cStored = Preference(RDBSteps_c::k_pzSelectedBundleGroups);
  EXPECT_EQ(Field(cStored, "Base"), 1);
  EXPECT_EQ(Field(cStored, "Extra"), 0);
  EXPECT_EQ(m_cSteps.m_nSavePreferences, 1);
  EXPECT_EQ(Status(), Text(8));

  // At the end the stored choices hold: Extra stays out.
  EXPECT_EQ(Names(m_cSteps.m_cRDB.CollectSelectedBundles()), (std::set<std::string>{"b1", "b2"}));
  m_cSteps.m_cRDB.SetQueueMissing(nullptr);
}

}  // namespace
}  // namespace rdbsteps_test
