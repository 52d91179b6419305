/*
 * Exercises BXMLDocument from text and from hand-made bytes: reading a tree, size limits, file
 * headers, the other byte order, damaged offsets, dumps and subtrees, the cache beside a text
 * file, and loads from a buffer position. The fixture functions build records byte by byte, so a
 * test can place offsets that point anywhere. A document loaded without BXMLLOAD_CopyData points
 * into the test's own string or buffer, which must stay alive and unmoved while the document is
 * read. Tests share no state; those that need files create their own temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/BXMLDocument.h"
#include "TestSupport/BXMLFixture.h"
#include "TestSupport/TempDir.h"

using testsupport::BXMLAttributeBytes;
using testsupport::BXMLFileBytes;
using testsupport::BXMLNodeBytes;
using testsupport::BXMLSampleBlock;
using testsupport::ReadFile;
using testsupport::TempDir_c;
using testsupport::WriteFile;

namespace {
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Sets access and modification time to a whole second, so the cache's time rule can be tested
// without waiting. A failed ASSERT leaves just this helper, and the calling test goes on.
void SetTime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The parts are chosen for the checks of the first test: Root and the first Item have equal
// attributes to show list sharing, List has an empty piece between two commas, Num lies above a
// clamp limit and is one number where a vector needs three, and Col lacks "B".
const char k_Sample[] =
    "<Root a=\"1\" b=\"2\">"
    "<Item a=\"1\" b=\"2\">one</Item>"
    "text"
    "<Item>two</Item>"
    "<List>1, 2 ,,3</List>"
    "<Num>250</Num>"
    "<Vec>1 2 3</Vec>"
    "<Col R=\"0.5\" G=\"1\"/>"
    "<!-- dropped -->"
    "</Root>";
}  // namespace

TEST(BXMLDocumentTest, BuildsAndReadsTheTree) {
  BXMLDocument document;
  ASSERT_TRUE(document.ParseText(k_Sample));
  EXPECT_FALSE(document.HasError());
  EXPECT_EQ(document.GetRootCount(), 1u);
  const BXMLNode* root = document.GetRoot(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(document.GetChild(nullptr, 0), root);
  EXPECT_STREQ(document.GetValue(root), "Root");
  // Texts count as children; the comment is dropped.
  EXPECT_EQ(document.GetChildCount(root), 7u);
  EXPECT_TRUE(document.IsText(document.GetChild(root, 1)));
  EXPECT_STREQ(document.GetValue(document.GetChild(root, 1)), "text");

  // The null parent stands for the first root, so this search and the next one cover the same
  // children.
  const BXMLNode* first = document.FindChild(nullptr, "Item");
  const BXMLNode* second = document.FindChild(root, "Item", 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(document.FindNextChild(root, first, "Item"), second);
  EXPECT_EQ(document.FindNextChild(root, second, "Item"), nullptr);
  // A text record with the value "text" exists, but searches by name look at elements only.
  EXPECT_EQ(document.FindChild(root, "text"), nullptr);
  EXPECT_EQ(document.CountChildren(nullptr, "Item"), 2u);
  // Siblings include texts: after the first Item comes the text at index 1, not the second Item.
  EXPECT_EQ(document.GetNextSibling(root, first), document.GetChild(root, 1));
  EXPECT_EQ(document.GetNextSibling(nullptr, root), nullptr);

  // Identical attribute lists are stored once.
  EXPECT_EQ(document.GetAttributeList(root), document.GetAttributeList(first));
  EXPECT_STREQ(document.FindAttribute(first, "b"), "2");
  // Attribute names are compared with case, so "B" does not find "b".
  EXPECT_EQ(document.FindAttribute(first, "B"), nullptr);
  EXPECT_STREQ(document.GetAttributeName(root, 1), "b");
  EXPECT_EQ(document.GetAttributeName(root, 2), nullptr);

  EXPECT_STREQ(document.GetChildText(root, "Item"), "one");
  EXPECT_EQ(document.GetChildTextString(root, "Missing"), String(""));
  // 250 lies above the maximum of 100 and is clamped; a missing child gives the default, here 7.
  EXPECT_EQ(document.GetChildTextInt(root, "Num", 0, 0, 100), 100);
  EXPECT_EQ(document.GetChildTextInt(root, "Missing", 7, 0, 100), 7);
  EXPECT_FLOAT_EQ(document.GetChildTextFloat(root, "Num", 0, 0, 1000), 250.0f);
  // The 9 must be gone afterwards, as the list is cleared first. "1, 2 ,,3" splits at blanks and
  // commas, and the empty pieces between adjacent separators are dropped, which leaves 1, 2 and 3.
  std::vector<int32_t> list = {9};
  EXPECT_EQ(document.GetChildIntList(root, "List", list), 3);
  EXPECT_EQ(list, (std::vector<int32_t>{1, 2, 3}));
  float vector[4] = {};
  ASSERT_TRUE(document.GetChildTextVector(root, "Vec", vector));
  EXPECT_FLOAT_EQ(vector[2], 3.0f);
  EXPECT_FLOAT_EQ(vector[3], 1.0f);
  // "250" gives one number of the three needed, so the read fails.
  EXPECT_FALSE(document.GetChildTextVector(root, "Num", vector));
  float colour[4];
  // Col has no "B", so that component is 0, while alpha is 1 without being read from the element.
  document.GetColour(document.FindChild(root, "Col"), colour);
  EXPECT_FLOAT_EQ(colour[0], 0.5f);
  EXPECT_FLOAT_EQ(colour[2], 0.0f);
  EXPECT_FLOAT_EQ(colour[3], 1.0f);
  EXPECT_EQ(document.GetAttributeInt(root, "a", 0, 0, 10), 1);
  EXPECT_EQ(document.GetAttributeInt(root, "zz", 5, 0, 10), 5);

  // "Root" has length 4. That is below a size of 5, so it is copied and 4 returned; with size 4
  // there is no room for the zero byte, so nothing is copied and the result is -4.
  char buffer[5];
  EXPECT_EQ(document.CopyValue(root, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "Root");
  EXPECT_EQ(document.CopyValue(root, buffer, 4), -4);
  EXPECT_EQ(document.CopyAttribute(root, "missing", buffer, sizeof buffer), 0);
  // Missing names and a destination that is too small do not count as damage, so the sticky flag
  // must still be clear.
  EXPECT_FALSE(document.HasError());
}

TEST(BXMLDocumentTest, AttributeLimitAndChildCountLimit) {
  std::string text = "<a";
  // Attributes n0 to n69 are offered; the first 64 are kept, so the last one is n63, and the
  // surplus does not make the build fail.
  for (int i = 0; i < 70; ++i) text += " n" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  text += "/>";
  BXMLDocument document;
  ASSERT_TRUE(document.ParseText(text.c_str()));
  EXPECT_EQ(document.GetAttributeCount(document.GetRoot(0)), 64u);
  EXPECT_STREQ(document.GetAttributeName(document.GetRoot(0), 63), "n63");

  // 65536 children cannot be counted in 16 bits: the build fails instead of wrapping.
  std::string wide = "<r>";
  for (int i = 0; i < 65536; ++i) wide += "<c/>";
  wide += "</r>";
  EXPECT_FALSE(document.ParseText(wide.c_str()));
  EXPECT_TRUE(document.HasError());
  EXPECT_NE(document.GetError(), String(""));
  // The previous block stays in place.
  EXPECT_STREQ(document.GetValue(document.GetRoot(0)), "a");
}

TEST(BXMLDocumentTest, WritesVersionByRootCountAndLoadsBack) {
  TempDir_c dir;
  BXMLDocument one, two;
  ASSERT_TRUE(one.ParseText("<a k=\"v\">t</a>"));
  ASSERT_TRUE(two.ParseText("<x/><y/>"));
  ASSERT_TRUE(one.SaveBinary(String(dir.File("one.bxml"))));
  ASSERT_TRUE(two.SaveBinary(String(dir.File("two.bxml"))));
  const std::string oneBytes = ReadFile(dir.File("one.bxml"));
  const std::string twoBytes = ReadFile(dir.File("two.bxml"));
  // The lengths are passed because the literals contain zero bytes, at which a plain conversion
  // would stop.
  EXPECT_EQ(oneBytes.substr(0, 8), std::string("LMXB\x02\0\0\0", 8));
  EXPECT_EQ(twoBytes.substr(0, 12), std::string("LMXB\x03\0\0\0\x02\0\0\0", 12));
  // The block built here is byte for byte the hand-made sample.
  EXPECT_EQ(oneBytes, BXMLFileBytes(2, BXMLSampleBlock()));

  BXMLDocument loaded;
  ASSERT_TRUE(loaded.LoadBytes(Bytes(twoBytes), twoBytes.size(), 0));
  EXPECT_FALSE(loaded.GetFlags() & BXMLFLAG_OwnsData);
  EXPECT_EQ(loaded.GetRootCount(), 2u);
  // With a null parent the siblings are the roots, so the step from "x" leads to "y".
  EXPECT_STREQ(loaded.GetValue(loaded.GetNextSibling(nullptr, loaded.GetRoot(0))), "y");
  // The version 3 header is four 32-bit fields (magic, version, root count, block size), so the
  // block starts at byte 16, inside the caller's bytes.
  EXPECT_EQ(loaded.GetData(), Bytes(twoBytes) + 16);
}

TEST(BXMLDocumentTest, HeaderCasesAndOtherByteOrder) {
  const std::string sample = BXMLSampleBlock();
  struct Case_s {
    const char* name;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"version 1", BXMLFileBytes(1, sample), true},
      {"version 2", BXMLFileBytes(2, sample), true},
      {"version 3", BXMLFileBytes(3, sample, 1), true},
      {"size one over", BXMLFileBytes(2, sample, 1, false, 1), false},
      {"version 3 size over", BXMLFileBytes(3, sample, 1, false, 1), false},
      {"unknown version", BXMLFileBytes(4, sample), false},
      {"magic only", std::string("LMXB", 4), false},
      {"swapped", BXMLFileBytes(2, BXMLSampleBlock(true), 1, true), true},
      {"swapped version 1", BXMLFileBytes(1, BXMLSampleBlock(true), 1, true), true},
  };
  for (const Case_s& c : cases) {
    BXMLDocument document;
    EXPECT_EQ(document.LoadBytes(Bytes(c.bytes), c.bytes.size(), BXMLLOAD_CopyData), c.loads) << c.name;
    if (!c.loads) continue;
    const BXMLNode* root = document.GetRoot(0);
    EXPECT_STREQ(document.GetValue(root), "a") << c.name;
    EXPECT_STREQ(document.FindAttribute(root, "k"), "v") << c.name;
    EXPECT_STREQ(document.GetValue(document.GetChild(root, 0)), "t") << c.name;
    EXPECT_FALSE(document.HasError()) << c.name;
    // The case's name is part of the check: the flag is expected exactly when the name starts with
    // "swapped", so keep that prefix when adding or renaming cases.
    EXPECT_EQ((document.GetFlags() & BXMLFLAG_Swapped) != 0, std::string(c.name).find("swapped") == 0) << c.name;
  }
  BXMLDocument text;
  // Bytes without the magic are parsed as text, which fails here on the unclosed element. The
  // temporary string lives until the end of the statement, long enough for the call.
  EXPECT_FALSE(text.LoadBytes(Bytes("<a><b></a>"), 10, 0));
  EXPECT_TRUE(text.HasError());
  EXPECT_NE(text.GetError(), String(""));
}

// Offsets that point outside the block, at themselves or at unterminated strings give
// missing items and the error flag; AddressSanitizer checks that nothing is read outside.
TEST(BXMLDocumentTest, DamagedBlocksNeverReadOutside) {
  // A node record takes 16 bytes, so offset 16 is the first byte after a single one. In "child
  // overflows" the child at index 1 would start at 0x7FFFFFF0 + 16 = 0x80000000, past the signed
  // 32-bit range. In "attributes outside" 64 attributes of 8 bytes need 512 bytes in a block of
  // 18. "partial record" has 6 bytes, too few for even one node.
  struct Case_s {
    const char* name;
    std::string block;
    uint32_t roots;
  } cases[] = {
      {"value outside", BXMLNodeBytes(0, 16, 1 << 30, 0, 0), 1},
      {"negative value", BXMLNodeBytes(0, 16, -5, 0, 0) + std::string("x\0", 2), 1},
      {"unterminated", BXMLNodeBytes(0, 16, 16, 0, 0) + "abc", 1},
      {"child outside", BXMLNodeBytes(4096, 16, 16, 2, 0) + std::string("r\0", 2), 1},
      {"child overflows", BXMLNodeBytes(0x7FFFFFF0, 16, 16, 0xFFFF, 0) + std::string("r\0", 2), 1},
      {"attributes outside", BXMLNodeBytes(0, 8, 16, 0, 64) + std::string("r\0", 2), 1},
      {"negative attributes", BXMLNodeBytes(0, -8, 16, 0, 2) + std::string("r\0", 2), 1},
      {"attribute name outside", BXMLNodeBytes(0, 16, 24, 0, 1) + BXMLAttributeBytes(999, 24) + std::string("r\0", 2),
       1},
      {"self child", BXMLNodeBytes(0, 16, 16, 0xFFFF, 0) + std::string("r\0", 2), 1},
      {"roots beyond", BXMLNodeBytes(0, 16, 16, 0, 0) + std::string("r\0", 2), 70000},
      {"partial record", std::string("\0\0\0\0\0\0", 6), 1},
  };
  for (const Case_s& c : cases) {
    const std::string file = BXMLFileBytes(3, c.block, c.roots);
    // A copy of exactly the block's bytes, so that any read past it is caught.
    BXMLDocument document;
    // Loading succeeds even for these blocks: the header is consistent, and bad offsets are
    // noticed when a reader follows them.
    ASSERT_TRUE(document.LoadBytes(Bytes(file), file.size(), BXMLLOAD_CopyData)) << c.name;
    // Goes beyond the number of roots most cases declare, so indexes past the end are tried too.
    // The results are ignored; what counts is which bytes are touched and that the error flag ends
    // up set.
    for (uint32_t r = 0; r < 4; ++r) {
      const BXMLNode* root = document.GetRoot(r);
      document.GetValue(root);
      document.FindChild(root, "r");
      document.CountChildren(root, "x");
      document.FindAttribute(root, "k");
      document.GetAttributeValue(root, 0);
      document.GetChildText(root, "r");
      for (uint32_t i = 0; i < 3; ++i) document.GetNextSibling(root, document.GetChild(root, i));
      document.GetNextSibling(nullptr, root);
    }
    String dump;
    document.DumpText(dump);
    BXMLDocument subtree;
    // Whether the copy succeeds is left open; it has to end and stay within the block.
    document.ExtractSubtree(subtree, 5);
    EXPECT_TRUE(document.HasError()) << c.name;
  }
}

TEST(BXMLDocumentTest, DumpTextAndSubtree) {
  BXMLDocument document;
  ASSERT_TRUE(document.ParseText("<a k=\"v\"><b/>t<c x=\"1\"><d/></c></a><second/>"));
  String dump;
  document.DumpText(dump);
  // One blank of indent per level, and an element without children closes in place. The second
  // root does not appear, because the dump covers the first one only.
  EXPECT_EQ(dump, String("<a k=\"v\">\n <b/>\n t\n <c x=\"1\">\n  <d/>\n </c>\n</a>\n"));

  BXMLDocument subtree;
  // A non-zero id is appended as the last attribute of the top record; the nested elements stay as
  // they were.
  ASSERT_TRUE(document.ExtractSubtree(subtree, 42));
  EXPECT_EQ(subtree.GetRootCount(), 1u);
  EXPECT_STREQ(subtree.FindAttribute(subtree.GetRoot(0), "ExternalID"), "42");
  String subtreeDump;
  subtree.DumpText(subtreeDump);
  EXPECT_EQ(subtreeDump, String("<a k=\"v\" ExternalID=\"42\">\n <b/>\n t\n <c x=\"1\">\n  <d/>\n </c>\n</a>\n"));

  TempDir_c dir;
  IOFile file;
  ASSERT_TRUE(file.Open(dir.File("sub.bxml").c_str(), IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_Absolute));
  ASSERT_TRUE(subtree.WriteVersion1(file));
  file.Close();
  const std::string bytes = ReadFile(dir.File("sub.bxml"));
  // Bytes 4 to 7 hold the version as a little-endian number, here 1.
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x01\0\0\0", 4));
  BXMLDocument loaded;
  ASSERT_TRUE(loaded.LoadBytes(Bytes(bytes), bytes.size(), BXMLLOAD_CopyData));
  // The null parent starts at the only root; "d" is then found one level further down, which shows
  // that nested offsets survived the copy and the file.
  EXPECT_STREQ(loaded.GetValue(loaded.FindChild(loaded.FindChild(nullptr, "c"), "d")), "d");
}

TEST(BXMLDocumentTest, CacheNameNeverNamesTheTextFile) {
  EXPECT_EQ(BXMLDocument::GetBinaryName(String("Data\\Gui\\a.xml")), String("Data\\Gui\\a.bxml"));
  // The dot belongs to the directory, so the file name has no extension and ".bxml" is appended.
  // Cutting at the last dot of the whole path would give "dir.bxml" instead.
  EXPECT_EQ(BXMLDocument::GetBinaryName(String("dir.v2/config")), String("dir.v2/config.bxml"));
  EXPECT_EQ(BXMLDocument::GetBinaryName(String("plain")), String("plain.bxml"));
}

TEST(BXMLDocumentTest, CacheTimeRuleAndFallback) {
  TempDir_c dir;
  const std::string text = dir.File("ui.xml");
  const std::string cache = dir.File("ui.bxml");
  ASSERT_TRUE(WriteFile(text, "<old/>"));
  BXMLDocument document;
  // Writes the cache from the "old" text. The text file is changed next, so the root's name tells
  // which of the two files a load used.
  ASSERT_TRUE(document.LoadFile(String(text), BXMLLOAD_WriteBinary));
  ASSERT_TRUE(std::filesystem::exists(cache));

  // The text changes; a cache of the same second is not used, one a second later is.
  ASSERT_TRUE(WriteFile(text, "<new/>"));
  SetTime(text, 1000000);
  SetTime(cache, 1000000);
  ASSERT_TRUE(document.LoadFile(String(text), 0));
  EXPECT_STREQ(document.GetValue(document.GetRoot(0)), "new");
  // The previous load read the text but, without BXMLLOAD_WriteBinary, left the cache alone, so
  // the cache still holds "old" and is now one second newer.
  SetTime(cache, 1000001);
  ASSERT_TRUE(document.LoadFile(String(text), 0));
  EXPECT_STREQ(document.GetValue(document.GetRoot(0)), "old");
  EXPECT_TRUE(document.GetFlags() & BXMLFLAG_OwnsData);
  // The cache is still the newer file here, but the flag keeps it from being read.
  ASSERT_TRUE(document.LoadFile(String(text), BXMLLOAD_NoBinary));
  EXPECT_STREQ(document.GetValue(document.GetRoot(0)), "new");

  // A truncated cache falls back to the text file and is written again.
  const std::string good = ReadFile(cache);
  // With three bytes cut off, the block is shorter than the size in its header, so the cache does
  // not load. The flags below are 0, so the rewrite does not depend on BXMLLOAD_WriteBinary.
  ASSERT_TRUE(WriteFile(cache, good.substr(0, good.size() - 3)));
  SetTime(cache, 1000001);
  ASSERT_TRUE(document.LoadFile(String(text), 0));
  EXPECT_STREQ(document.GetValue(document.GetRoot(0)), "new");
  BXMLDocument rewritten;
  const std::string now = ReadFile(cache);
  ASSERT_TRUE(rewritten.LoadBytes(Bytes(now), now.size(), BXMLLOAD_CopyData));
  EXPECT_STREQ(rewritten.GetValue(rewritten.GetRoot(0)), "new");

  // Without its text file the cache is loaded alone; DeleteBinary removes it.
  std::filesystem::remove(text);
  ASSERT_TRUE(document.LoadFile(String(text), 0));
  EXPECT_STREQ(document.GetValue(document.GetRoot(0)), "new");
  // The order of these two calls matters: the first ignores the cache but leaves it on disk, the
  // second deletes it, and in both cases nothing remains to load.
  EXPECT_FALSE(document.LoadFile(String(text), BXMLLOAD_NoBinary));
  EXPECT_FALSE(document.LoadFile(String(text), BXMLLOAD_DeleteBinary));
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_FALSE(document.LoadFile(String(""), 0));
}

TEST(BXMLDocumentTest, ExtensionlessFileKeepsItsText) {
  TempDir_c dir;
  const std::string text = dir.File("config");
  ASSERT_TRUE(WriteFile(text, "<c/>"));
  // The braces are needed: with parentheses this line would declare a function that takes a
  // String.
  BXMLDocument document{String(text)};
  EXPECT_FALSE(document.GetFileName().IsEmpty());
  ASSERT_TRUE(document.LoadFile(BXMLLOAD_WriteBinary));
  // The cache name must differ from the text's name, or writing the cache would replace the text
  // itself.
  EXPECT_EQ(ReadFile(text), "<c/>");
  EXPECT_TRUE(std::filesystem::exists(text + ".bxml"));
}

TEST(BXMLDocumentTest, SeedCorpusLoadsOrFailsCleanly) {
  for (const auto& [name, bytes] : testsupport::BXMLSeedFiles()) {
    BXMLDocument document;
    // A seed may be refused. One that loads must survive a full dump, and if its name starts with
    // "sample" the dump must not be empty.
    if (!document.LoadBytes(Bytes(bytes), bytes.size(), BXMLLOAD_CopyData)) continue;
    String dump;
    document.DumpText(dump);
    EXPECT_TRUE(name.find("sample") != 0 || !dump.IsEmpty()) << name;
  }
}

TEST(BXMLDocumentTest, LoadsFromABufferPosition) {
  const std::string file = "pad" + BXMLFileBytes(2, BXMLSampleBlock()) + "tail";
  IOBuffer buffer;
  ASSERT_EQ(buffer.Write(file.data(), static_cast<uint32_t>(file.size())), file.size());
  buffer.Seek(3, 0);
  BXMLDocument view, copy;
  ASSERT_TRUE(view.Load(buffer, 0));
  EXPECT_EQ(buffer.GetPos(), 3u);
  // Three bytes of "pad" and the 12-byte version 2 header (magic, version, block size) come before
  // the block, hence 15. A load without a copy leaves the buffer's position at 3.
  EXPECT_EQ(view.GetData(), buffer.GetData() + 15);
  ASSERT_TRUE(copy.Load(buffer, BXMLLOAD_CopyData));
  // A copying load moves the position past the block, which leaves the four bytes of "tail"
  // unread.
  EXPECT_EQ(buffer.GetPos(), file.size() - 4);
  EXPECT_STREQ(copy.GetValue(copy.GetRoot(0)), "a");
  // At the end of the buffer there is nothing to load; the call fails and the document keeps its
  // earlier block.
  buffer.Seek(0, 2);
  EXPECT_FALSE(copy.Load(buffer, 0));
  EXPECT_STREQ(copy.GetValue(copy.GetRoot(0)), "a");

  IOBuffer swapped;
  const std::string other = BXMLFileBytes(2, BXMLSampleBlock(true), 1, true);
  swapped.Write(other.data(), static_cast<uint32_t>(other.size()));
  swapped.Seek(0, 0);
  // Without a copy the block is converted within the buffer's own bytes, and the buffer is marked
  // with IOBASEFLAG_SwapBytes.
  ASSERT_TRUE(view.Load(swapped, 0));
  EXPECT_TRUE(swapped.AllFlagsSet(IOBASEFLAG_SwapBytes));
  EXPECT_STREQ(view.FindAttribute(view.GetRoot(0), "k"), "v");
}
