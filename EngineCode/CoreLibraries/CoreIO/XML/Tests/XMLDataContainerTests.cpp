/*
 * Builds container trees from XML text, binary blocks and files, then checks which value an
 * attribute lookup finds. A lookup tries the element itself, then its parent if that is switched
 * on, then its template, and each step may lead further along the chain. Templates are stored
 * apart from children, under a key that is their name or their template:name. The later tests load
 * files by name through a process-wide cache, using a fixture that resets the shared state and
 * supplies a clock they can move.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/BXMLDocument.h"
#include "CoreIO/XML/XMLDataContainer.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "TestSupport/BXMLFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {

// The caller must hold the returned pointer while it uses inherited attributes, because containers
// do not keep their parent alive.
Ptr_c<XMLDataContainerRoot> FromText(const std::string& sText) {
  return Ptr_c<XMLDataContainerRoot>::Adopt(
      new XMLDataContainerRoot(XMLDataContainerRoot::FromText_s{}, String(sText)));
}

// The first child of that name, or none.
Ptr_c<XMLDataContainer> Child(const Ptr_c<XMLDataContainer>& p, const char* pzName, int n = 0) {
  // The count goes down at matching names only, so n = 1 passes over the first match and returns
  // the second, whatever stands between them.
  for (const auto& c : p->m_cChildren)
    if (c->m_sName == pzName && n-- == 0) return c;
  return nullptr;
}
// Saves the tests from converting a root by hand. Attr has no such overload, so there the
// conversion is written out.
Ptr_c<XMLDataContainer> Child(const Ptr_c<XMLDataContainerRoot>& p, const char* pzName, int n = 0) {
  return Child(Ptr_c<XMLDataContainer>(p), pzName, n);
}

std::string Attr(const Ptr_c<XMLDataContainer>& p, const char* pzName, bool bInherit = true) {
  const String* s = p->FindAttr(String(pzName), bInherit);
  return s ? s->AsStdString() : "<none>";
}

TEST(XMLDataContainer, TemplatesGiveMissingAttributes) {
  auto pRoot = FromText(
      "<Root>"
      "<template:Button width='10' height='3'/>"
      "<Button/>"
      "<Button height='5'/>"
      "</Root>");
  ASSERT_EQ(pRoot->m_cChildren.size(), 2u);  // the template is not a child
  EXPECT_EQ(pRoot->m_sName, "Root");
  ASSERT_EQ(pRoot->m_cTemplates.count(String("Button")), 1u);
  EXPECT_TRUE(pRoot->m_cTemplates[String("Button")]->m_bIsTemplate);
  for (int i = 0; i < 2; ++i) {
    auto pButton = Child(pRoot, "Button", i);
    EXPECT_EQ(Attr(pButton, "width"), "10");
    // Without inheritance the template is left out, so the getter below falls back to its default
    // of -1.
    EXPECT_EQ(Attr(pButton, "width", false), "<none>");
    EXPECT_EQ(pButton->GetAttrInt(String("width"), true, -1), 10);
    EXPECT_EQ(pButton->GetAttrInt(String("width"), false, -1), -1);
  }
  EXPECT_EQ(Attr(Child(pRoot, "Button", 0), "height"), "3");
  EXPECT_EQ(Attr(Child(pRoot, "Button", 1), "height"), "5");  // its own attribute first
}

TEST(XMLDataContainer, TemplateKeysAndSources) {
  auto pRoot = FromText(
      "<Root>"
      "<template:Button template:name='Big' width='100'/>"
      "<template:Button width='1'/>"
      "<template:Button width='2'/>"  // same key: the later one is kept
      "<Button/>"
      "<Button template:source='Big'/>"
      "<Panel><template:Button width='7'/><Button/><Inner><Button/></Inner></Panel>"
      "</Root>");
  // The root holds three Button templates under two keys: "Big", taken from template:name, and
  // "Button", which two of them share. The one inside Panel belongs to the panel.
  ASSERT_EQ(pRoot->m_cTemplates.size(), 2u);
  EXPECT_EQ(Attr(pRoot->m_cTemplates[String("Big")], "width"), "100");
  EXPECT_EQ(Attr(Child(pRoot, "Button", 0), "width"), "2");
  EXPECT_EQ(Attr(Child(pRoot, "Button", 1), "width"), "100");
  EXPECT_EQ(Attr(Child(pRoot, "Button", 1), "template:source"), "Big");  // reserved names stay attributes
  // The nearest template wins: the panel's own, also for a grandchild.
  auto pPanel = Child(pRoot, "Panel");
  EXPECT_EQ(Attr(Child(pPanel, "Button"), "width"), "7");
  EXPECT_EQ(Attr(Child(Child(pPanel, "Inner"), "Button"), "width"), "7");
  // A template inherits from a same-named template further out, never from itself.
  auto pInnerTemplate = pPanel->m_cTemplates[String("Button")];
  // The panel's template has the key "Button" itself, so the search for its source must pass over
  // it and go on outwards to the root's.
  EXPECT_EQ(pInnerTemplate->GetTemplateSource().Get(), pRoot->m_cTemplates[String("Button")].Get());
  EXPECT_FALSE(pRoot->m_cTemplates[String("Button")]->GetTemplateSource());
  EXPECT_EQ(pRoot->GetAttrTemplate(String("missing"), true).Get(), nullptr);
  // The attribute's value serves as the key: template:source holds 'Big', so the template stored
  // under "Big" comes back.
  EXPECT_EQ(Child(pRoot, "Button", 1)->GetAttrTemplate(String("template:source"), true).Get(),
            pRoot->m_cTemplates[String("Big")].Get());
}

TEST(XMLDataContainer, TemplateCyclesEndWithNone) {
  auto pRoot = FromText(
      "<Root>"
      "<template:A template:source='B' a='1'/>"
      "<template:B template:source='A' b='2'/>"
      "<Item template:source='A'/>"
      "<Self><template:Self s='3'/></Self>"  // an element whose source is its own template child
      "</Root>");
  // Item finds a on A. For b, A has nothing, so the lookup goes on to A's source B and finds 2. A
  // name that neither has would circle between the two for good if the walk did not notice the
  // repeat.
  auto pItem = Child(pRoot, "Item");
  EXPECT_EQ(Attr(pItem, "a"), "1");
  EXPECT_EQ(Attr(pItem, "b"), "2");             // through A to B
  EXPECT_EQ(Attr(pItem, "missing"), "<none>");  // A -> B -> A ends
  EXPECT_FALSE(pItem->FindTemplate(String("Nowhere")));
  auto pSelf = Child(pRoot, "Self");
  EXPECT_EQ(Attr(pSelf, "s"), "3");
  EXPECT_FALSE(pSelf->FindTemplate(String("Nowhere")));  // Self -> its template -> Self ends
  // With parents switched on as well, the template asks its parent Self, whose source is that same
  // template. This loop mixes both kinds of step and must end too.
  pSelf->SetInheritFromParent(true, true);
  EXPECT_EQ(Attr(pSelf->m_cTemplates[String("Self")], "missing"), "<none>");
}

TEST(XMLDataContainer, InheritFromParentAndTexts) {
  auto pRoot = FromText("<Root colour='red'><template:Box colour='blue'/><Box>hello<Box/></Box></Root>");
  auto pBox = Child(pRoot, "Box");
  ASSERT_TRUE(pBox);
  ASSERT_EQ(pBox->m_cChildren.size(), 2u);
  EXPECT_EQ(pBox->m_cChildren[0]->m_sName, "hello");  // a text child is named after its text
  EXPECT_TRUE(pBox->m_cChildren[0]->m_cAttributes.empty());
  EXPECT_EQ(Attr(pBox, "colour"), "blue");
  // The parent comes before the template: once it is switched on, the root's red hides the
  // template's blue.
  pBox->SetInheritFromParent(true, false);
  EXPECT_EQ(Attr(pBox, "colour"), "red");
  EXPECT_EQ(Attr(pBox->m_cChildren[1], "colour"), "blue");  // not recursive
  pBox->SetInheritFromParent(true, true);
  // The inner Box asks the outer Box, which asks the root, so red arrives over two steps.
  EXPECT_EQ(Attr(pBox->m_cChildren[1], "colour"), "red");

  // A child kept by its user outlives the tree; inheritance through the parent stops.
  Ptr_c<XMLDataContainer> pKept = pBox->m_cChildren[1];
  pBox = nullptr;
  pRoot = nullptr;
  // The link to the parent turns null once the tree is gone. The template that gave blue belonged
  // to the root and went with it, so no source is left.
  EXPECT_FALSE(pKept->GetParent());
  EXPECT_EQ(Attr(pKept, "colour"), "<none>");
}

TEST(XMLDataContainer, TypedGetters) {
  auto pRoot = FromText(
      "<Root i='2*8' f='1.5 * 2' d='0.25' bad='2 *' unknown='nosuchvar' b='true' n='0' s='&quot;q&quot;'"
      " ip='IPoint(3,4)' p='Point(1.500000,2.000000)' r='Rect(1.000000,2.000000,3.000000,4.000000)'"
      " ir='IRect(1,2,3,4)' word='text' flags='bold | italic,UNDERLINE other'/>");
  testsupport::RecordingPrintBackend_c cLog;
  // The expression parser reports bad formulas on standard output. That output is caught here and
  // dropped below, since the results are what counts.
  testing::internal::CaptureStdout();
  // Numeric getters evaluate the text as a formula, so '2*8' gives 16. An incomplete formula and
  // an unknown name both give the default.
  EXPECT_EQ(pRoot->GetAttrInt(String("i"), false, -1), 16);
  EXPECT_EQ(pRoot->GetAttrInt(String("bad"), false, -1), -1);
  EXPECT_EQ(pRoot->GetAttrInt(String("unknown"), false, -1), -1);
  EXPECT_EQ(pRoot->GetAttrInt(String("missing"), false, -1), -1);
  EXPECT_FLOAT_EQ(pRoot->GetAttrFloat(String("f"), false, 0.0f), 3.0f);
  EXPECT_DOUBLE_EQ(pRoot->GetAttrDouble(String("d"), false, 0.0), 0.25);
  EXPECT_EQ(pRoot->GetAttrExpression(String("i"), false).GetInt32(), 16);
  EXPECT_EQ(pRoot->GetAttrExpression(String("bad"), false, Variant(int32_t(9))).GetInt32(), 9);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(pRoot->GetAttrBool(String("b"), false, false));
  // The default is true, so a false result shows that '0' was really read.
  EXPECT_FALSE(pRoot->GetAttrBool(String("n"), false, true));
  EXPECT_TRUE(pRoot->GetAttrBool(String("missing"), false, true));
  // The string getter returns the attribute text as it stands, quotes included, while the variant
  // getter reads the quotes as marking a string and removes them.
  EXPECT_EQ(pRoot->GetAttrString(String("s"), false).AsStdString(), "\"q\"");
  EXPECT_EQ(pRoot->GetAttrVariant(String("s"), false).GetAsString().AsStdString(), "q");
  EXPECT_EQ(pRoot->GetAttrVariant(String("missing"), false).GetType(), T_VOID);

  // Drops what the formulas may have logged, so that the check for an empty log covers just the
  // geometry getters.
  cLog.Clear();
  EXPECT_EQ(pRoot->GetAttrPoint(String("ip"), false, Point()), Point(3, 4));
  EXPECT_EQ(pRoot->GetAttrPoint(String("p"), false, Point()), Point(1.5f, 2));
  // Integer and float forms are accepted for one another. Going to integers drops the fraction, so
  // 1.5 becomes 1.
  EXPECT_EQ(pRoot->GetAttrIPoint(String("p"), false, IPoint()), IPoint(1, 2));
  EXPECT_EQ(pRoot->GetAttrRect(String("ir"), false, Rect()), Rect(1, 2, 3, 4));
  EXPECT_EQ(pRoot->GetAttrRect(String("r"), false, Rect()), Rect(1, 2, 3, 4));
  EXPECT_EQ(pRoot->GetAttrPoint(String("missing"), false, Point(9, 9)), Point(9, 9));
  EXPECT_TRUE(cLog.Calls().empty());  // a missing attribute is silent
  // A value of the wrong kind gives the default, as a missing one does, but also leaves a message
  // with the text that failed.
  EXPECT_EQ(pRoot->GetAttrPoint(String("r"), false, Point(9, 9)), Point(9, 9));
  EXPECT_TRUE(cLog.Contains(
      "XMLDataContainer::GetAttrPoint() failed to parse 'Rect(1.000000,2.000000,3.000000,4.000000)' as a Point.\n"));
  EXPECT_EQ(pRoot->GetAttrIPoint(String("word"), false, IPoint(7, 7)), IPoint(7, 7));
  EXPECT_TRUE(cLog.Contains("failed to parse 'text' as a IPoint.\n"));
  EXPECT_EQ(pRoot->GetAttrRect(String("ip"), false, Rect()), Rect());
  EXPECT_TRUE(cLog.Contains("XMLDataContainer::GetAttrRect() failed to parse 'IPoint(3,4)' as a Rect.\n"));
  EXPECT_EQ(cLog.Calls().back().type, "XMLObject");

  std::map<String, uint32_t> cTable = {{String("BOLD"), 1}, {String("ITALIC"), 2}, {String("UNDERLINE"), 4}};
  // Names match without regard to case and may be separated by spaces, bars or commas: 1 + 2 + 4 =
  // 7. The word "other" is not in the table and adds nothing, and the default 0x80 is not mixed
  // in.
  EXPECT_EQ(pRoot->GetAttrFlags(String("flags"), false, cTable, 0x80), 7u);
  EXPECT_EQ(pRoot->GetAttrFlags(String("missing"), false, cTable, 0x80), 0x80u);
}

TEST(XMLDataContainer, SetAttributesReplacesTheTable) {
  auto pRoot = FromText("<Root a='1' b='2'/>");
  TiXmlElement cElement("X");
  cElement.SetAttribute("c", "3");
  pRoot->SetAttributes(&cElement);
  // Both old attributes are gone, not just those the new element also names.
  EXPECT_EQ(pRoot->m_cAttributes.size(), 1u);
  EXPECT_EQ(Attr(Ptr_c<XMLDataContainer>(pRoot), "c"), "3");
}

TEST(XMLDataContainer, BadTextGivesAnEmptyRootAndOneLog) {
  // The recorder must exist before the tree is built, because parsing and its report happen in the
  // constructor.
  testsupport::RecordingPrintBackend_c cLog;
  auto pRoot = FromText("<Root><unclosed></Root>");
  // Construction still yields a usable root, and an empty name is how a caller can tell that
  // loading failed.
  EXPECT_TRUE(pRoot->m_sName.IsEmpty());
  EXPECT_TRUE(pRoot->m_cChildren.empty());
  EXPECT_TRUE(cLog.Contains("Failed to load XML file \n"));
}

// Containers in the tree, templates included.
size_t CountContainers(const XMLDataContainer& c) {
  // Starts at one for the container itself, so a lone root counts as 1.
  size_t n = 1;
  for (const auto& t : c.m_cTemplates) n += CountContainers(*t.second);
  for (const auto& k : c.m_cChildren) n += CountContainers(*k);
  return n;
}

TEST(XMLDataContainer, DamagedBinaryBlockCannotMultiplyTheTree) {
  // A root whose 65535 claimed children start at a record that is its own first child.
  std::string sBlock =
      testsupport::BXMLNodeBytes(16, 0, 32, 0xFFFF, 0) + testsupport::BXMLNodeBytes(16, 0, 32, 0xFFFF, 0);
  // The length is given so that the terminating null becomes part of the block; appending the
  // plain literal would stop before it.
  sBlock += std::string("a\0", 2);
  std::string sFile = testsupport::BXMLFileBytes(2, sBlock);
  BXMLDocument cDocument;
  ASSERT_TRUE(cDocument.LoadBytes(reinterpret_cast<const uint8_t*>(sFile.data()), sFile.size(), BXMLLOAD_CopyData));
  auto pRoot = Ptr_c<XMLDataContainerRoot>::Adopt(new XMLDataContainerRoot(cDocument, nullptr));
  EXPECT_EQ(pRoot->m_sName, "a");
  // The block has 34 bytes, and 34 / 16 gives 2, so at most 3 containers may come out of it,
  // whatever number of children the records claim.
  EXPECT_LE(CountContainers(*pRoot), 1 + sBlock.size() / 16);
}

// The folder of one test as the current folder, without search paths.
class XMLCacheTest : public ::testing::Test {
 protected:
  // The search paths, cache and clock are shared by the whole process, so each test clears what an
  // earlier one may have left. File names in the tests are relative and resolve against the
  // temporary folder.
  void SetUp() override {
    m_sOldCwd = std::filesystem::current_path().string();
    std::filesystem::current_path(m_Dir.Path());
    IOFile::ClearSearchPaths();
    XMLDataContainerRoot::ClearCache();
    // Time moves only when a test changes s_nNow, so expiry can be tested without waiting.
    XMLDataContainerRoot::SetClock(&Clock);
    s_nNow = 1000000000;
  }
  void TearDown() override {
    XMLDataContainerRoot::StopCacheExpiry();
    XMLDataContainerRoot::ClearCache();
    XMLDataContainerRoot::ClearGlobalTemplates();
    XMLDataContainerRoot::SetClock(nullptr);
    // The fixture's members are destroyed after TearDown, so the process has left the temporary
    // folder before m_Dir goes.
    std::filesystem::current_path(m_sOldCwd);
  }
  void Write(const std::string& sName, const std::string& sText) {
    // A failed assertion here returns from this helper, not from the test, which is marked as
    // failed but runs on.
    ASSERT_TRUE(testsupport::WriteFile(m_Dir.File(sName), sText));
  }
  // SetClock takes a plain function pointer, so the function and the time it returns are static.
  // The unit is microseconds.
  static uint64_t Clock() { return s_nNow; }

  static inline uint64_t s_nNow = 0;
  testsupport::TempDir_c m_Dir;
  std::string m_sOldCwd;
};

TEST_F(XMLCacheTest, SameNameSameRoot) {
  Write("Gui/Default/Menu/Main.xml", "<Main a='1'/>");
  auto p1 = XMLDataContainerRoot::Load(String("Menu/Main.xml"), 0);
  EXPECT_EQ(Attr(Ptr_c<XMLDataContainer>(p1), "a"), "1");
  // All these spellings lead to the key menu\main.xml: letters become lower case, slashes become
  // backslashes and repeated separators shrink to one.
  for (const char* pz : {"menu/MAIN.xml", "Menu\\Main.xml", "Menu//Main.xml", "Menu\\\\main.XML"})
    EXPECT_EQ(XMLDataContainerRoot::Load(String(pz), 0).Get(), p1.Get()) << pz;
  EXPECT_EQ(XMLDataContainerRoot::GetCacheSize(), 1u);
  EXPECT_EQ(p1->m_sCacheKey, "menu\\main.xml");
  EXPECT_TRUE(std::filesystem::exists(m_Dir.File("Gui/Default/Menu/Main.bxml")));  // the binary cache
}

TEST_F(XMLCacheTest, CustomBeforeDefault) {
  Write("Gui/Default/Skin.xml", "<Skin from='default'/>");
  Write("Gui/Custom/Skin.xml", "<Skin from='custom'/>");
  auto pRoot = XMLDataContainerRoot::Load(String("Skin.xml"), 0);
  EXPECT_EQ(Attr(Ptr_c<XMLDataContainer>(pRoot), "from"), "custom");
  std::filesystem::remove(m_Dir.File("Gui/Custom/Skin.xml"));
  EXPECT_EQ(XMLDataContainerRoot::Load(String("Skin.xml"), 0).Get(), pRoot.Get());  // still the cached custom copy
  // XMLLOAD_NoCache goes past the cached root to the disk, where the default file is now the one
  // found.
  auto pFresh = XMLDataContainerRoot::Load(String("Skin.xml"), XMLLOAD_NoCache);
  EXPECT_EQ(Attr(Ptr_c<XMLDataContainer>(pFresh), "from"), "default");
}

TEST_F(XMLCacheTest, NoCacheAndExactName) {
  Write("Data.xml", "<Data where='top'/>");
  Write("Gui/Default/Data.xml", "<Data where='gui'/>");
  auto p1 = XMLDataContainerRoot::Load(String("Data.xml"), XMLLOAD_NoCache | XMLLOAD_ExactName);
  auto p2 = XMLDataContainerRoot::Load(String("Data.xml"), XMLLOAD_NoCache | XMLLOAD_ExactName);
  // Two uncached loads of one file give separate trees, and neither gets a cache key.
  EXPECT_NE(p1.Get(), p2.Get());
  EXPECT_EQ(XMLDataContainerRoot::GetCacheSize(), 0u);
  EXPECT_TRUE(p1->m_sCacheKey.IsEmpty());
  // With and without the exact name: one entry, filled by the first load.
  auto pExact = XMLDataContainerRoot::Load(String("Data.xml"), XMLLOAD_ExactName);
  EXPECT_EQ(Attr(Ptr_c<XMLDataContainer>(pExact), "where"), "top");
  // Without the cache this call would find the file under Gui/Default, with where='gui'. The key
  // does not record how a name was looked up, so whichever load comes first decides.
  EXPECT_EQ(XMLDataContainerRoot::Load(String("Data.xml"), 0).Get(), pExact.Get());
  EXPECT_EQ(XMLDataContainerRoot::GetCacheSize(), 1u);
}

TEST_F(XMLCacheTest, MissingFileGivesACachedEmptyRoot) {
  testsupport::RecordingPrintBackend_c cLog;
  auto pRoot = XMLDataContainerRoot::Load(String("Nowhere.xml"), 0);
  ASSERT_TRUE(pRoot);
  EXPECT_TRUE(pRoot->m_sName.IsEmpty());
  EXPECT_TRUE(cLog.Contains("Failed to load XML file 'Gui/Default/Nowhere.xml'. xml error '"));
  // The file appears after the failed load, but the empty root cached under its name is still
  // handed out until it is removed.
  Write("Gui/Default/Nowhere.xml", "<Now/>");
  EXPECT_EQ(XMLDataContainerRoot::Load(String("Nowhere.xml"), 0).Get(), pRoot.Get());
  // pRoot stays valid afterwards, since the test holds its own reference.
  pRoot->RemoveFromCache();
  EXPECT_EQ(XMLDataContainerRoot::Load(String("Nowhere.xml"), 0)->m_sName, "Now");
}

TEST_F(XMLCacheTest, ExpiryDropsOnlyUnheldOldRoots) {
  // 31 is one more than the 30 roots up to which age still protects a root.
  for (int i = 0; i < 31; ++i) Write("F" + std::to_string(i) + ".xml", "<F/>");
  auto Name = [](int i) { return String(("F" + std::to_string(i) + ".xml").c_str()); };
  Ptr_c<XMLDataContainerRoot> pHeld;
  for (int i = 0; i < 31; ++i) {
    auto p = XMLDataContainerRoot::Load(Name(i), XMLLOAD_ExactName);
    // The other pointers go at the end of their turn, which leaves F5 as the one root held outside
    // the cache.
    if (i == 5) pHeld = p;
  }
  // 31 roots: every root only the cache holds goes, however recent.
  XMLDataContainerRoot::ExpireCache();
  EXPECT_EQ(XMLDataContainerRoot::GetCacheSize(), 1u);
  EXPECT_EQ(XMLDataContainerRoot::Load(Name(5), XMLLOAD_ExactName).Get(), pHeld.Get());

  // 30 or fewer: the walk stops at the first root used within the last 300 s.
  XMLDataContainerRoot::ClearCache();
  // Clearing the cache does not release the test's own reference to F5.
  pHeld = nullptr;
  for (int i = 0; i < 3; ++i) XMLDataContainerRoot::Load(Name(i), XMLLOAD_ExactName);
  // Roots 0, 1 and 2 are now one microsecond past the age limit, and the loads below make 1 and 0
  // recent again.
  s_nNow += XMLDataContainerRoot::k_nMaxAgeUs + 1;
  XMLDataContainerRoot::Load(Name(1), XMLLOAD_ExactName);  // used again: now the newest
  XMLDataContainerRoot::Load(Name(3), XMLLOAD_ExactName);
  XMLDataContainerRoot::Load(Name(0), XMLLOAD_ExactName);
  // Oldest first: 2 (old, dropped), then 1 (recent: stop).
  XMLDataContainerRoot::ExpireCache();
  // The order by last use was 2, 1, 3, 0. Root 2 is gone and the other three remain.
  EXPECT_EQ(XMLDataContainerRoot::GetCacheSize(), 3u);
  s_nNow += XMLDataContainerRoot::k_nMaxAgeUs + 1;
  XMLDataContainerRoot::ExpireCache();
  // All three are now too old and nobody holds them, so the walk meets no recent root to stop at.
  EXPECT_EQ(XMLDataContainerRoot::GetCacheSize(), 0u);
}

TEST_F(XMLCacheTest, GlobalTemplates) {
  Write("Templates.xml", "<T><template:Knob size='4'/><template:Dial size='8'/></T>");
  Write("Gui/Default/Panel.xml", "<Panel><Knob/><Dial/><template:Dial size='9'/></Panel>");
  XMLDataContainerRoot::AddGlobalTemplates(String("Templates.xml"));
  XMLDataContainerRoot::ResolveGlobalTemplates();
  auto pPanel = XMLDataContainerRoot::Load(String("Panel.xml"), 0);
  // The panel has no Knob template of its own, so the lookup goes on past the root to the global
  // ones.
  EXPECT_EQ(Attr(Child(pPanel, "Knob"), "size"), "4");
  EXPECT_EQ(Attr(Child(pPanel, "Dial"), "size"), "9");  // the nearer template wins
  EXPECT_EQ(XMLDataContainerRoot::GetCacheSize(), 1u);  // the template file is not cached
  EXPECT_TRUE(XMLDataContainerRoot::FindGlobalTemplate(String("Knob"), true));
  EXPECT_FALSE(XMLDataContainerRoot::FindGlobalTemplate(String("Nope"), true));
  // With false as the second argument, an unknown name gives an empty container instead of null,
  // so the result can be used without a check.
  auto pEmpty = XMLDataContainerRoot::FindGlobalTemplate(String("Nope"), false);
  ASSERT_TRUE(pEmpty);
  EXPECT_TRUE(pEmpty->m_cAttributes.empty());
  XMLDataContainerRoot::ClearGlobalTemplates();
  EXPECT_FALSE(XMLDataContainerRoot::FindGlobalTemplate(String("Knob"), true));
}

}  // namespace
