#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CoreIO/XML/BXMLDocument.h"
#include "CoreIO/XML/IOXMLFile.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"
#include "ThirdParty/BoundedXMLDocument.h"

namespace {

// `depth` elements "a" nested in each other, closed when `close`.
std::string Nested(int depth, bool close = true) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  if (close)
    for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// The deepest element of a parsed tree, walked without recursion.
int TreeDepth(const TiXmlNode& document) {
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> pending{{&document, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > deepest) deepest = depth;
    for (const TiXmlElement* child = node->FirstChildElement(); child; child = child->NextSiblingElement())
      pending.emplace_back(child, depth + 1);
  }
  return deepest;
}

// The scan reads markup as TinyXML does: it never counts less than the tree TinyXML
// builds (which would let a deep document through), and on sound text it counts the same.
TEST(BoundedXMLDocumentTest, NestingDepthFollowsTinyXMLMarkup) {
  const struct Case_s {
    const char* text;
    int depth;
  } cases[] = {
      {"", 0},
      {"plain text", 0},
      {"<a/>", 1},
      {"<a><b/><c><d/></c></a>", 3},
      {"<a x='>' y=\"<b><c>\" z = '/'><b/></a>", 2},
      {"<a x=\"/\"/><b/>", 1},
      {"<a><!-- <b><c> --></a>", 1},
      {"<a><!--><b>--></a>", 1},
      {"<a><![CDATA[<b><c>]]></a>", 1},
      {"<?xml version='1.0'?><!DOCTYPE a><a><b></b></a>", 2},
      {"<a></a><b><c/></b>", 2},
      {"<a>text < b> c</a>", 1},
      {"<_a><\xC3\xA9/><\x7F/></_a>", 2},
      {"<a><b>", 2},
      {"<a></b><c>", 1},
      {"<!-- unclosed <a><b>", 0},
      {"<a b='unclosed><c><d>", 1},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(XMLNestingDepth(c.text, k_nXMLMaxDepth), c.depth);
    TiXmlDocument document;
    document.Parse(c.text);
    EXPECT_LE(TreeDepth(document), c.depth);
    if (!document.Error()) {
      EXPECT_EQ(TreeDepth(document), c.depth);
    }
  }
  // Counting stops just past the limit.
  EXPECT_EQ(XMLNestingDepth(Nested(50).c_str(), 10), 11);
  EXPECT_EQ(XMLNestingDepth(nullptr, 10), 0);
}

// At the limit a document parses; one level more (or 100,000, which overflowed the
// stack) is refused before TinyXML runs, by every parse and load.
TEST(BoundedXMLDocumentTest, ReadersRefuseDocumentsNestedPastTheLimit) {
  testsupport::RecordingPrintBackend_c log;
  testsupport::TempDir_c dir;
  for (const auto& [depth, refused] :
       {std::pair{k_nXMLMaxDepth, false}, std::pair{k_nXMLMaxDepth + 1, true}, std::pair{100000, true}}) {
    SCOPED_TRACE(depth);
    const std::string text = Nested(depth, depth < 100000);

    BoundedXMLDocument_c bounded;
    bounded.Parse(text.c_str());
    EXPECT_EQ(bounded.IsTooDeep(), refused);
    EXPECT_EQ(bounded.Error(), refused);
    EXPECT_EQ(TreeDepth(bounded), refused ? 0 : depth);

    IOXMLFile loaded;
    ASSERT_TRUE(testsupport::WriteFile(dir.File("deep.xml"), text));
    EXPECT_EQ(loaded.LoadFile(dir.File("deep.xml")), true);  // a parse error still loads
    EXPECT_EQ(loaded.Error(), refused);
    EXPECT_EQ(loaded.RootElement() == nullptr, refused);
    // TinyXML's own file loading goes through the same parse.
    IOXMLFile plain;
    EXPECT_EQ(plain.TiXmlDocument::LoadFile(dir.File("deep.xml").c_str()), !refused);

    BXMLDocument binary;
    EXPECT_EQ(binary.ParseText(text.c_str()), !refused);
    if (refused) {
      EXPECT_NE(std::string(binary.GetError().GetCString()).find("nested deeper than 1000 levels"), std::string::npos);
    }
  }
  EXPECT_TRUE(log.Contains("elements nested deeper than 1000 levels; not parsed"));
}

// A tree built in memory is bounded when it is flattened.
TEST(BoundedXMLDocumentTest, FlatteningStopsAtTheLimit) {
  for (const auto& [depth, built] : {std::pair{k_nXMLMaxDepth, true}, std::pair{k_nXMLMaxDepth + 1, false}}) {
    TiXmlDocument document;
    TiXmlNode* parent = &document;
    for (int i = 0; i < depth; ++i) parent = parent->LinkEndChild(new TiXmlElement("a"));
    parent->LinkEndChild(new TiXmlText("leaf"));
    BXMLDocument binary;
    EXPECT_EQ(binary.BuildFromXML(document), built) << depth;
  }
}

}  // namespace

// TinyXML takes a UTF-8 lead byte's length on trust: text with a cut or malformed
// sequence is read byte by byte, so the parser never steps past its terminator.
TEST(BoundedXMLDocumentTest, MalformedUtf8IsReadByteByByte) {
  const char* cases[] = {
      "<a>\xF0",
      "<a>\xE2\x82",
      "<a b='\xF4'",
      "<\xF0",
      "<a>x</\xE2",
      "<?xml version='1.0' encoding='UTF-8'?><a>\xF0",
      "\xEF\xBB\xBF<a>\xF0",
      "<a \xF0",
      "<!-- \xF0",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const size_t n = strlen(text);
    std::unique_ptr<char[]> exact(new char[n + 1]);
    memcpy(exact.get(), text, n + 1);
    BoundedXMLDocument_c document;
    document.Parse(exact.get(), nullptr, TIXML_ENCODING_UNKNOWN);
    BoundedXMLDocument_c utf8;
    utf8.Parse(exact.get(), nullptr, TIXML_ENCODING_UTF8);
  }
  EXPECT_FALSE(IsWellFormedUtf8(reinterpret_cast<const uint8_t*>("\xE2\x82"), 2));
  EXPECT_FALSE(IsWellFormedUtf8(reinterpret_cast<const uint8_t*>("\xC0\x80"), 2));
  EXPECT_FALSE(IsWellFormedUtf8(reinterpret_cast<const uint8_t*>("\xED\xA0\x80"), 3));
  EXPECT_TRUE(IsWellFormedUtf8(reinterpret_cast<const uint8_t*>("\xF0\x9F\x98\x80"), 4));
  // Well-formed UTF-8 is still read as UTF-8.
  BoundedXMLDocument_c good;
  good.Parse("<a>\xE2\x82\xAC</a>", nullptr, TIXML_ENCODING_UNKNOWN);
  ASSERT_FALSE(good.Error());
  EXPECT_STREQ(good.RootElement()->GetText(), "\xE2\x82\xAC");
}
