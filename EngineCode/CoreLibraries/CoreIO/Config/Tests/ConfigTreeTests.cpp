/*
 * Exercises ConfigTree_t from key parsing through typed reads and stores to XML import, overlay,
 * export and copying. Most checks go through the public calls, while a helper prints the raw
 * element lists to tell empty slots from empty values. Refusals and fallbacks are checked by their
 * log text as well, so a recording backend has to exist before the call under test. The limits on
 * index and nesting depth are tested on both sides of the boundary.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <filesystem>
#include <memory>

#include "CoreIO/Config/ConfigTree.h"
#include "CoreIO/XML/BXMLDocument.h"
#include "CoreIO/XML/XMLWriter.h"
#include "CoreString/String.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using cfg::ConfigKeyPart_t;
using cfg::ConfigTree_t;
using testsupport::AssertRecorder_c;
using testsupport::ReadFile;
using testsupport::RecordingPrintBackend_c;
using testsupport::TempDir_c;
using testsupport::WriteFile;

namespace {
// The three servers differ in Port: element 0 has a value, element 1 an empty one and element 2
// none. The read table relies on these differences.
const std::string k_Servers =
    "<Config><Servers>"
    "<Server><Port>80</Port><Host>main</Host></Server>"
    "<Server><Host>second</Host><Port></Port></Server>"
    "<Server><Host>third</Host></Server>"
    "</Servers><Name>x</Name></Config>";

// Shows the slots of one name in order. ";" is one element with an empty value, "null;" a slot
// without an element, and "missing" means the name has no list at all.
std::string Elements(const ConfigTree_t& tree, const std::string& name) {
  std::string out;
  const auto found = tree.m_cChildren.find(name);
  if (found == tree.m_cChildren.end()) return "missing";
  for (const auto& element : found->second) out += (element ? element->m_sValue : std::string("null")) + ";";
  return out;
}
}  // namespace

// Indices follow C number prefixes, so "0x10" is 16 and "010" is octal 8. Too large a number stops
// at INT32_MAX, a missing bracket is tolerated, and empty parts are kept: "/a//" splits into four.
// Splitting accepts negative and huge indices; it is the store that refuses them.
TEST(ConfigTreeTest, SplitKeyTable) {
  struct Case_s {
    const char* key;
    std::vector<std::pair<std::string, int32_t>> parts;
  } cases[] = {
      {"a/b[2]/c", {{"a", 0}, {"b", 2}, {"c", 0}}},
      {"Server[0x10]", {{"Server", 16}}},
      {"s[010]", {{"s", 8}}},
      {"s[-3]", {{"s", -3}}},
      {"s[7", {{"s", 7}}},
      {"s[x]", {{"s", 0}}},
      {"s[99999999999]", {{"s", INT32_MAX}}},
      {"/a//", {{"", 0}, {"a", 0}, {"", 0}, {"", 0}}},
  };
  for (const Case_s& c : cases) {
    std::vector<ConfigKeyPart_t> parts;
    ConfigTree_t::SplitKey(c.key, parts);
    // Stops the test on a wrong count, as the loop below indexes both lists by the same position.
    ASSERT_EQ(parts.size(), c.parts.size()) << c.key;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].cKey, c.parts[i].first) << c.key;
      EXPECT_EQ(parts[i].nIndex, c.parts[i].second) << c.key;
    }
  }
  std::string part = "Item[3]";
  // ParseIndex also changes its argument, cutting the bracket off so that only the name remains.
  EXPECT_EQ(ConfigTree_t::ParseIndex(part), 3);
  EXPECT_EQ(part, "Item");
}

TEST(ConfigTreeTest, ReadsWithIndicesAndDefaults) {
  ConfigTree_t tree;
  ASSERT_TRUE(tree.ImportXML(k_Servers));
  RecordingPrintBackend_c log;
  struct Case_s {
    const char* key;
    const char* expected;
    const char* logged;
  } cases[] = {
      {"Servers/Server[2]/Host", "third", nullptr},
      {"Servers/Server/Host", "main", nullptr},
      // Missing under element 2: the same key under element 0.
      {"Servers/Server[2]/Port", "80", "Value not found for subkey 'Port' looking for 'Servers/Server[2]/Port'"},
      // Empty under element 1: the same.
      {"Servers/Server[1]/Port", "80", "Value not set for key 'Servers/Server[1]/Port'. SubKey is 'Port'"},
      // Past the end of an inner list: element 0, silently.
      {"Servers[4]/Server/Host", "main", nullptr},
      {"Servers/Server[5]", "def", "Key index outside range [5] 'Servers/Server[5]'. SubKey is 'Server'"},
      {"Name[3]", "x", "Key index outside range [3]"},
      {"Servers/Server[-1]/Host", "main", nullptr},
      {"Missing/Key", "def", "Value not found for subkey 'Missing' looking for 'Missing/Key'"},
      {"Servers//Host", "def", nullptr},
  };
  for (const Case_s& c : cases) {
    // Without this, a message from an earlier row could satisfy the check. A null entry means that
    // the log is not examined, not that it must be empty.
    log.Clear();
    EXPECT_EQ(tree.GetValue(c.key, "def"), c.expected) << c.key;
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.key;
    }
  }
  EXPECT_EQ(tree.GetInt("Servers/Server/Port", 1), 80);
  EXPECT_EQ(tree.GetInt("Nothing", 7), 7);
  EXPECT_EQ(tree.GetBool("Nothing", true), true);
  // A missing key returns the given flags untouched, without applying the mask.
  EXPECT_EQ(tree.GetFlag("Nothing", 0x5, 0x1), 0x5u);
}

TEST(ConfigTreeTest, TypedValues) {
  ConfigTree_t tree;
  const std::pair<const char*, const char*> values[] = {{"n", "12abc"}, {"t", "abc"},  {"m", " -4"}, {"y", "yes"},
                                                        {"T", "TRUE"},  {"u", "True"}, {"o", "1"},   {"no", "No"}};
  for (const auto& [key, value] : values) tree.SetValue(key, value);
  EXPECT_EQ(tree.GetInt("n", 0), 12);
  // The default stands in only for a missing key: text without digits reads as 0, not 5.
  EXPECT_EQ(tree.GetInt("t", 5), 0);
  EXPECT_EQ(tree.GetInt("m", 0), -4);
  EXPECT_TRUE(tree.GetBool("y", false));
  EXPECT_TRUE(tree.GetBool("T", false));
  EXPECT_TRUE(tree.GetBool("u", false));
  // "1" is not among the accepted words, and a value that is present overrides the default, so the
  // answer is false.
  EXPECT_FALSE(tree.GetBool("o", true));
  // A true value sets the mask bits, 0x4 with 0x3 giving 0x7. A false one clears them, 0x7 without
  // 0x3 giving 0x4.
  EXPECT_EQ(tree.GetFlag("y", 0x4, 0x3), 0x7u);
  EXPECT_EQ(tree.GetFlag("no", 0x7, 0x3), 0x4u);
  tree.SetInt("i", -17);
  EXPECT_EQ(tree.GetValue("i", ""), "-17");
}

TEST(ConfigTreeTest, StoresCreateWhatIsMissing) {
  ConfigTree_t tree;
  RecordingPrintBackend_c log;
  tree.SetValue("x/y[3]", "v");
  EXPECT_TRUE(log.Contains("Inserting Value into NEW tree Key[x/y[3]] Index[3] Value[v]"));
  EXPECT_EQ(Elements(tree, "x"), ";");
  // Storing at index 3 lengthens the list to four slots and leaves the first three without an
  // element.
  EXPECT_EQ(Elements(*tree.m_cChildren["x"][0], "y"), "null;null;null;v;");
  tree.SetValue("x/y[1]", "w");
  EXPECT_TRUE(log.Contains("Inserting Value into Exsisting tree Key[x/y[1]] Index[1] Value[w]"));
  EXPECT_EQ(tree.GetValue("x/y[1]", ""), "w");

  // The caller owns the exported document. Slots without an element are left out, and the ID
  // attribute keeps the index of the others, so an import can put them back in place.
  std::unique_ptr<TiXmlDocument> exported(tree.ExportXML());
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  exported->Accept(&printer);
  EXPECT_EQ(std::string(printer.CStr()), "<Config><x><y ID=\"1\">w</y><y ID=\"3\">v</y></x></Config>");

  EXPECT_TRUE(tree.HasKey("x"));
  EXPECT_TRUE(tree.HasKey("x/y"));
  // Unlike a value read, HasKey does not fall back to element 0: "x/y" exists, but "x[1]/y" does
  // not.
  EXPECT_FALSE(tree.HasKey("x[1]/y"));
  EXPECT_FALSE(tree.HasKey("x/z"));
  EXPECT_FALSE(tree.IsEmpty());
  EXPECT_TRUE(ConfigTree_t().IsEmpty());
}

// Indices from a key or an ID attribute never make a negative or giant list.
TEST(ConfigTreeTest, RefusesNegativeAndHugeIndices) {
  ConfigTree_t tree;
  tree.SetValue("a[-1]", "v");
  tree.SetValue("b[2000000000]/c", "v");
  RecordingPrintBackend_c log;
  tree.SetValue("d[65536]", "v");
  // An empty tree shows that a refused store leaves nothing behind, not even the parent "b" of a
  // longer key.
  EXPECT_TRUE(tree.IsEmpty());
  EXPECT_TRUE(log.Contains("Index [65536] in key 'd[65536]' is outside 0..65535; value not stored"));
  tree.SetValue("d[65535]", "v");
  // 65535 is the last index accepted, and reaching it makes a list of 65536 slots.
  EXPECT_EQ(tree.m_cChildren["d"].size(), 65536u);

  ConfigTree_t imported;
  ASSERT_TRUE(imported.ImportXML(
      "<Config><S ID=\"-5\">neg</S><S ID=\"99999999999\">huge</S><S ID=\"2\">two</S><S>app</S></Config>"));
  // The first two elements are dropped. ID 2 creates slots 0 to 2, and the element without an ID
  // is appended as slot 3.
  EXPECT_EQ(Elements(imported, "S"), "null;null;two;app;");
  EXPECT_TRUE(log.Contains("Element 'S' with index -5 dropped: indices run from 0 to 65535"));
}

// A real configuration may list more than a thousand siblings of one name.
TEST(ConfigTreeTest, KeepsLongListsOfSiblings) {
  std::string text = "<Config>";
  for (int i = 0; i < 1100; ++i) text += "<Server>s" + std::to_string(i) + "</Server>";
  text += "<Server ID=\"65535\">last</Server><Server ID=\"65536\">dropped</Server></Config>";
  RecordingPrintBackend_c log;
  ConfigTree_t tree;
  ASSERT_TRUE(tree.ImportXML(text));
  // The 1100 elements without an ID take slots 0 to 1099 in document order; the later ID 65535
  // stretches the list without moving them.
  EXPECT_EQ(tree.GetValue("Server[1099]", ""), "s1099");
  EXPECT_EQ(tree.GetValue("Server[65535]", ""), "last");
  EXPECT_EQ(tree.m_cChildren["Server"].size(), 65536u);
  EXPECT_TRUE(log.Contains("Element 'Server' with index 65536 dropped: indices run from 0 to 65535"));
  // Slot 2000 lies in the gap between the listed servers and the last one, so this store has to
  // create an element inside an existing list.
  tree.SetValue("Server[2000]", "set");
  EXPECT_EQ(tree.GetValue("Server[2000]", ""), "set");
}

// Nesting is bounded like the XML readers': imports and keys deeper than the limit are
// refused, and the tree built at the limit still exports and copies.
TEST(ConfigTreeTest, RefusesDeepNestingAndKeys) {
  // With `config` the document is one level deeper than `depth`, because the Config element
  // encloses the nested ones.
  auto nested = [](size_t depth, bool config = true) {
    std::string text = config ? "<Config>" : "";
    for (size_t i = 0; i < depth; ++i) text += "<a>";
    text += "v";
    for (size_t i = 0; i < depth; ++i) text += "</a>";
    return text + (config ? "</Config>" : "");
  };
  RecordingPrintBackend_c log;
  ConfigTree_t tree;
  EXPECT_FALSE(tree.ImportXML(nested(30000)));
  EXPECT_TRUE(log.Contains("could not parse xml: elements nested deeper than 1000 levels"));
  EXPECT_TRUE(tree.IsEmpty());
  // The 999 nested elements and the Config root make 1000 levels, the most the parser accepts.
  // Config itself is not a key, so the tree gets 999.
  ASSERT_TRUE(tree.ImportXML(nested(ConfigTree_t::k_MaxDepth)));
  std::string key = "a";
  // One part plus 998 more gives a key of 999 parts, which reaches the innermost element.
  for (size_t i = 1; i < ConfigTree_t::k_MaxDepth; ++i) key += "/a";
  EXPECT_EQ(tree.GetValue(key, ""), "v");
  ConfigTree_t copy;
  copy.CopyFrom(tree);
  EXPECT_EQ(copy.GetValue(key, ""), "v");

  // A root other than "Config" is a key of its own, one level deeper.
  ConfigTree_t other;
  // These 1000 elements still parse, but here the root counts as a key, so the innermost is one
  // level too deep. It is dropped with a message and the import still succeeds.
  EXPECT_TRUE(other.ImportXML(nested(ConfigTree_t::k_MaxDepth + 1, false)));
  EXPECT_TRUE(log.Contains("Element 'a' dropped: nested deeper than 999 levels"));
  EXPECT_TRUE(other.HasKey(key));

  ConfigTree_t keys;
  keys.SetValue(key, "at the limit");
  EXPECT_EQ(keys.GetValue(key, ""), "at the limit");
  keys.SetValue(key + "/a", "too deep");
  EXPECT_FALSE(keys.HasKey(key + "/a"));
  EXPECT_TRUE(log.Contains("Key of 1000 parts is deeper than 999; value not stored"));
}

TEST(ConfigTreeTest, OverlaysMergeInOrder) {
  ConfigTree_t tree;
  ASSERT_TRUE(tree.ImportXML("<Config><A>1</A><A>2</A><K>keep</K></Config>"));
  EXPECT_EQ(Elements(tree, "A"), "1;2;");
  ASSERT_TRUE(tree.ImportXML("<Config><A>3</A><A>4</A></Config>"));
  // The first A of an import replaces element 0 and the next is appended, so 3 takes the place of
  // 1, 2 stays, and 4 becomes element 2. An ID attribute picks the slot instead, as the 5 does
  // below.
  EXPECT_EQ(Elements(tree, "A"), "3;2;4;");
  EXPECT_EQ(tree.GetValue("K", ""), "keep");
  ASSERT_TRUE(tree.ImportXML("<Config><A ID=\"1\">5</A></Config>"));
  EXPECT_EQ(Elements(tree, "A"), "3;5;4;");

  // Another root name becomes a top-level key; text after the first child is ignored.
  ASSERT_TRUE(tree.ImportXML("<Universe><Client>c<Ignored>i</Ignored></Client></Universe>"));
  EXPECT_EQ(tree.GetValue("Universe/Client", ""), "c");
  EXPECT_FALSE(tree.HasKey("Universe/Client/Ignored"));

  RecordingPrintBackend_c log;
  EXPECT_FALSE(tree.ImportXML("<Config><A>"));
  EXPECT_TRUE(log.Contains(" ImportXML: could not parse xml: "));
  // A text that does not parse leaves the tree as it was.
  EXPECT_EQ(Elements(tree, "A"), "3;5;4;");
}

TEST(ConfigTreeTest, FilesWithLocalOverlay) {
  TempDir_c dir;
  const std::string base = dir.File("LocalConfig.xml");
  ConfigTree_t tree;
  ASSERT_TRUE(WriteFile(base + ".local", "<Config><Port>2</Port></Config>"));
  // The overlay alone is not enough: without the base file the import fails and the overlay is not
  // applied.
  EXPECT_FALSE(tree.ImportXMLFileWithLocal(base));
  EXPECT_TRUE(tree.IsEmpty());

  ASSERT_TRUE(WriteFile(base, "<Config><Port>1</Port><Host>h</Host></Config>"));
  EXPECT_TRUE(tree.ImportXMLFileWithLocal(base));
  EXPECT_EQ(tree.GetValue("Port", ""), "2");
  EXPECT_EQ(tree.GetValue("Host", ""), "h");

  ConfigTree_t broken;
  ASSERT_TRUE(WriteFile(base + ".local", "<Config>"));
  // A broken overlay does not fail the import; the values of the base file remain.
  EXPECT_TRUE(broken.ImportXMLFileWithLocal(base));
  EXPECT_EQ(broken.GetValue("Port", ""), "1");
}

TEST(ConfigTreeTest, SaveCopyParentKeyAndEscapes) {
  TempDir_c dir;
  ConfigTree_t tree;
  tree.SetValue("S/P", "1");
  tree.SetValue("S[1]/P", "<2>");
  ASSERT_TRUE(tree.SaveXML(String(dir.File("c.xml")), false));
  // The file has CRLF line ends and four blanks per level. The ID is written only above index 0,
  // and the angle brackets in the value are escaped.
  EXPECT_EQ(ReadFile(dir.File("c.xml")),
            "<Config>\r\n    <S>\r\n        <P>1</P>\r\n    </S>\r\n    <S ID=\"1\">\r\n        <P>&lt;2&gt;</P>\r\n"
            "    </S>\r\n</Config>\r\n");
  // The second argument selects the binary form, which is read back here through BXMLDocument.
  ASSERT_TRUE(tree.SaveXML(String(dir.File("c.bxml")), true));
  BXMLDocument binary;
  const std::string bytes = ReadFile(dir.File("c.bxml"));
  ASSERT_TRUE(binary.LoadBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), BXMLLOAD_CopyData));
  EXPECT_STREQ(binary.GetValue(binary.GetRoot(0)), "Config");

  ConfigTree_t copy;
  ASSERT_TRUE(copy.ImportXMLFile(dir.File("c.xml")));
  ConfigTree_t merged;
  merged.SetValue("Other", "o");
  // CopyFrom merges into the target, so a key that only the target holds is still there
  // afterwards.
  merged.CopyFrom(copy);
  EXPECT_EQ(merged.GetValue("S[1]/P", ""), "<2>");
  EXPECT_EQ(merged.GetValue("Other", ""), "o");

  std::string parent;
  ConfigTree_t::ParentKey("a/b/c/", parent);
  // A trailing slash on the key is ignored, while the parent keeps its own, ready for a name to be
  // added.
  EXPECT_EQ(parent, "a/b/");
  ConfigTree_t::ParentKey("a/b/c", parent);
  EXPECT_EQ(parent, "a/b/");
  ConfigTree_t::ParentKey("abc", parent);
  EXPECT_EQ(parent, "");
  AssertRecorder_c recorder;
  ConfigTree_t::ParentKey("", parent);
  ASSERT_EQ(recorder.Count(), 1u);
  // The reported line number is fixed by this check, so the assertion has to keep giving exactly
  // this value.
  EXPECT_EQ(recorder.Calls()[0].line, 1165);

  EXPECT_EQ(cfg::EscapeAngleBrackets("<a>"), "&lt;a&gt;");
  EXPECT_EQ(cfg::UnescapeAngleBrackets("&lt;a&gt;"), "<a>");

  RecordingPrintBackend_c log;
  tree.Dump(0);
  EXPECT_TRUE(log.Contains(" 1"));
  EXPECT_TRUE(log.Contains("S"));
}
