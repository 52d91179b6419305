/*
 * Pins the queries of ConfigTree_t: listing elements behind a wild card, regex search over leaves,
 * look-up relative to a context, node search with a fallback, and merging of indexed elements. The
 * tests build small trees with SetValue and compare complete results, so order, indices and empty
 * texts are part of what they fix. Where misuse is expected, a recorder must be alive before the
 * call so that it can count the assertions.
 */
#include <gtest/gtest.h>

#include "CoreIO/Config/ConfigTree.h"
#include "CoreString/String.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

using cfg::ConfigTree_t;

// A name without an index is element 0, so this makes four elements, 0 to 3, of which element 2
// has a Host but no Port.
ConfigTree_t ServerTree() {
  ConfigTree_t tree;
  tree.SetValue("S/Port", "80");
  tree.SetValue("S[1]/Port", "81");
  tree.SetValue("S[2]/Host", "h2");
  tree.SetValue("S[3]/Port", "83");
  return tree;
}

TEST(ConfigTreeQueriesTest, ValueEnumerationListsTheElementsBehindTheWildCard) {
  ConfigTree_t tree = ServerTree();
  ConfigTree_t::ValueList_t out;
  // The last argument decides whether element 0 is listed: false gives three entries here, true
  // gives four.
  tree.ValueEnumeration("S[*]/Port", out, false);
  // Element 2 has no Port: the read is asked of the element itself and gives "".
  EXPECT_EQ(out, (ConfigTree_t::ValueList_t{{"81", 1}, {"", 2}, {"83", 3}}));
  out.clear();
  tree.ValueEnumeration("S[*]/Port", out, true);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], std::make_pair(std::string("80"), 0));
  tree.ValueEnumeration("S[*]/Missing", out, false);  // appends, with empty texts
  // The four entries from before stay, and elements 1 to 3 add one each, making seven.
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(out.back(), std::make_pair(std::string(), 3));

  ConfigTree_t values;
  values.SetValue("V", "a");
  values.SetValue("V[1]", "b");
  values.SetValue("V[3]", "d");  // slot 2 stays empty and is skipped
  out.clear();
  values.ValueEnumeration("V[*]", out, true);
  EXPECT_EQ(out, (ConfigTree_t::ValueList_t{{"a", 0}, {"b", 1}, {"d", 3}}));
  out.clear();
  values.ValueEnumeration("Nothing[*]", out, true);
  EXPECT_TRUE(out.empty());

  testsupport::AssertRecorder_c asserts;
  // An empty key raises one assertion and adds nothing to the list.
  values.ValueEnumeration("", out, true);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(asserts.Count(), 1u);
}

// The expected lists are compared in order: "Other" comes before "Server", and element 0 before
// element 1.
TEST(ConfigTreeQueriesTest, EnumerateMatchesLeafNamesWithARegex) {
  ConfigTree_t tree;
  tree.SetValue("Server/Port", "80");
  tree.SetValue("Server[1]/Port", "81");
  tree.SetValue("Server[1]/PortRange", "1-2");
  tree.SetValue("Server[1]/Host", "");
  tree.SetValue("Other/Sub/Port", "9");
  using List = ConfigTree_t::PathValueList_t;
  EXPECT_EQ(tree.Enumerate("Port", std::string()),
            (List{{"Other/Sub/Port", "9"}, {"Server/Port", "80"}, {"Server[1]/Port", "81"}}));
  // The type of the second argument picks the meaning: a String keeps only paths containing that
  // text, while a std::string is put in front of each path. Swapping the types changes the result.
  EXPECT_EQ(tree.Enumerate("Port", String("[1]")), (List{{"Server[1]/Port", "81"}}));
  EXPECT_EQ(tree.Enumerate("Port\\w*", std::string("Root")), (List{{"Root/Other/Sub/Port", "9"},
                                                                   {"Root/Server/Port", "80"},
                                                                   {"Root/Server[1]/Port", "81"},
                                                                   {"Root/Server[1]/PortRange", "1-2"}}));
  // Parents are never listed, empty leaves are; the name alone must match.
  EXPECT_EQ(tree.Enumerate("Host|Server", std::string()), (List{{"Server[1]/Host", ""}}));
  EXPECT_EQ(tree.Enumerate("Serv", std::string()), List{});
  // A pattern that does not compile lists nothing and does not throw.
  testsupport::RecordingPrintBackend_c log;
  EXPECT_EQ(tree.Enumerate("(Port", std::string()), List{});
}

TEST(ConfigTreeQueriesTest, RelativeLookUpClimbsTowardsTheRoot) {
  ConfigTree_t tree;
  tree.SetValue("Items/Damage", "5");
  tree.SetValue("Items/Axe/Damage", "9");
  tree.SetValue("Scale", "2");
  tree.SetValue("Items/Sword/Weight", "3");
  // Sword has no Damage of its own, so the search climbs one level and finds "Items/Damage". Axe
  // has one, and the nearest value wins.
  EXPECT_EQ(tree.FindValueRelative("Items/Sword/", "Damage"), "5");
  EXPECT_EQ(tree.FindValueRelative("Items/Axe/", "Damage"), "9");
  EXPECT_EQ(tree.FindValueRelative("Items/Sword", "Scale"), "2");
  // "Kind" is stored nowhere in this tree, yet it answers with the context's own last name,
  // whereas another absent key gives an empty text.
  EXPECT_EQ(tree.FindValueRelative("Items/Sword/", "Kind"), "Sword");
  EXPECT_EQ(tree.FindValueRelative("Items/Sword/", "Missing"), "");
  // A key that starts with the context's name loses it when climbing.
  EXPECT_EQ(tree.FindValueRelative("Items/Sword/", "Sword/Weight"), "3");
  EXPECT_EQ(tree.FindValueRelative("", "Scale"), "2");

  EXPECT_EQ(tree.FormatValue("Hit for ( Damage ) points", "Items/Sword/"), "Hit for 5 points");
  // Each parenthesised key is replaced by its relative look-up. The unknown "(none)" becomes
  // nothing, which leaves the blank before the exclamation mark.
  EXPECT_EQ(tree.FormatValue("(Damage)x(Scale) (none)!", "Items/Axe/"), "9x2 !");
  EXPECT_EQ(tree.FormatValue("no keys", "Items/"), "no keys");

  EXPECT_EQ(ConfigTree_t::GetKeyName("a/b[2]/c[3]/"), "c");
  EXPECT_EQ(ConfigTree_t::GetKeyName("a b"), "");
  // A slash is added only where the first part does not already end in one.
  EXPECT_EQ(ConfigTree_t::JoinKey("a/", "b"), "a/b");
  EXPECT_EQ(ConfigTree_t::JoinKey("a", "b"), "a/b");
  EXPECT_EQ(ConfigTree_t::KeyTail("a/b/c"), "b/c");
  EXPECT_EQ(ConfigTree_t::KeyTail("a"), "a");
  // The first part of the key is dropped only when it equals the last name of the context; "Axe"
  // differs from "Sword" and stays.
  EXPECT_EQ(ConfigTree_t::StripContextName("x/Sword/", "Sword/Edge"), "Edge");
  EXPECT_EQ(ConfigTree_t::StripContextName("x/Sword/", "Axe/Edge"), "Axe/Edge");
}

TEST(ConfigTreeQueriesTest, FindNodeChecksTheKeyAndSearchesDefaultElements) {
  ConfigTree_t tree;
  tree.SetValue("a/b", "ab0");
  tree.SetValue("a[1]/c", "a1c");
  tree.SetValue("a[2]/b[1]/d", "a2b1d");
  tree.SetValue("a/b[1]/e", "a0b1e");
  tree.SetValue("a/b/f", "a0b0f");
  const ConfigTree_t fallback("default");

  struct Case {
    const char* key;
    const char* value;
    int asserts;
  } cases[] = {
      {"a/b", "ab0", 0},
      {"a[1]/c", "a1c", 0},
      {"a[2]/b[1]/d", "a2b1d", 0},
      {"a[1]/b", "ab0", 0},           // a[1] has no b: element 0's
      {"a[7]/b", "ab0", 0},           // index past the end
      {"a[2]/b[1]/f", "a0b0f", 0},    // innermost index zeroed first, then the outer one
      {"a[2]/b[1]/e", "default", 0},  // a[0]/b[1] is never tried
      {"a[1]/x", "default", 0},
      {"a/b[2]", "default", 1},  // specific index after a default one
      {"a/b]", "default", 1},    // no matching '['
      {"a[x]/b", "default", 1},  // not a number: "a[x]" stays a whole name
      {"a[0]/b", "ab0", 1},      // index 0 written out is refused but used
      {"/a", "", 2},             // leading '/', empty name; the empty part is dropped in the search
  };
  for (const Case& c : cases) {
    // Created inside the loop so that each case starts counting at zero.
    testsupport::AssertRecorder_c asserts;
    // When nothing fits, the caller's fallback node comes back instead of null, which its value
    // "default" makes visible.
    const ConfigTree_t* node = tree.FindNode(c.key, &fallback);
    ASSERT_NE(node, nullptr) << c.key;
    EXPECT_EQ(node->m_sValue, c.value) << c.key;
    EXPECT_EQ(asserts.Count(), size_t(c.asserts)) << c.key;
  }
}

TEST(ConfigTreeQueriesTest, MergeIndexedElementsCopiesOnlyUnderIndicesAboveZero) {
  ConfigTree_t other;
  other.SetValue("Server/Port", "80");
  other.SetValue("Server[1]/Port", "81");
  other.SetValue("Server[2]/Deep/Host", "h");
  other.SetValue("Top", "t");
  ConfigTree_t tree;
  tree.SetValue("Server/Port", "1");
  // The merge reports each insertion on standard output. Capture has to start before the call and
  // end before the text is compared.
  testing::internal::CaptureStdout();
  tree.MergeIndexedElements(other);
  const std::string printed = testing::internal::GetCapturedStdout();
  // Element 0 keeps its "1" although the other tree holds "80", because that path has no index
  // above zero.
  EXPECT_EQ(tree.GetValue("Server/Port", "-"), "1");
  EXPECT_EQ(tree.GetValue("Server[1]/Port", "-"), "81");
  // An index anywhere along the path is enough: the 2 sits on the outer part, and the level "Deep"
  // is created on the way.
  EXPECT_EQ(tree.GetValue("Server[2]/Deep/Host", "-"), "h");
  EXPECT_FALSE(tree.HasKey("Top"));
  EXPECT_EQ(printed, "inserting 81 into Server[1]/Port\ninserting h into Server[2]/Deep/Host\n");
}

}  // namespace
