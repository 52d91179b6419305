/*
 * Loads, saves and reloads XML documents in a temporary folder and compares the bytes, return
 * values and reports that result. Most tests drive IOXMLFile, while the free functions
 * LoadXMLDocument and SaveXMLDocument are also given a plain TiXmlDocument. Saving writes a twin
 * beside the target first, so the tests look at the folder as well as at the target after a save.
 * Failure reports are caught by a recorder that has to exist before the failing call. One test
 * changes process-wide limits and puts them back before it checks its results.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/IOXMLFile.h"
#include "CoreIO/XML/XMLWriter.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::AssertRecorder_c;
using testsupport::ReadFile;
using testsupport::TempDir_c;
using testsupport::WriteFile;

namespace {
const char k_GoldenInput[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<!-- note -->\n"
    "<Root a=\"1\" q='say \"hi\"'>\n"
    "  <Empty x=\"&amp;\"/>\n"
    "  <Text>hello &lt;world&gt;</Text>\n"
    "  <Nest><Inner>v</Inner></Nest>\n"
    "  <Data><![CDATA[raw <b>]]></Data>\n"
    "</Root>\n";

// What a save makes of the input above: the byte order mark stays, lines end in CR LF and nesting
// indents by four spaces. The attribute q keeps its single quotes although its inner double quotes
// are now escaped. The closing Data tag stands at the margin because its last child is a text,
// after which no indent is printed.
const char k_GoldenOutput[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
    "<!-- note -->\r\n"
    "<Root a=\"1\" q='say &quot;hi&quot;'>\r\n"
    "    <Empty x=\"&amp;\" />\r\n"
    "    <Text>hello &lt;world&gt;</Text>\r\n"
    "    <Nest>\r\n"
    "        <Inner>v</Inner>\r\n"
    "    </Nest>\r\n"
    "    <Data>\r\n"
    "        <![CDATA[raw <b>]]>\r\n"
    "</Data>\r\n"
    "</Root>\r\n";

// Whether a save left a twin ("<target>.tmp" and a suffix) beside `target`.
bool HasTwin(const std::string& target) {
  // The suffix after ".tmp" varies, so names are compared by prefix: for "out.xml", an entry
  // starting with "out.xml.tmp" counts. The target needs a folder in its path, since that folder
  // is the one listed.
  const std::filesystem::path path(target);
  const std::string prefix = path.filename().string() + ".tmp";
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}
}  // namespace

TEST(IOXMLFileTest, GoldenSaveAndStableRoundTrip) {
  TempDir_c dir;
  ASSERT_TRUE(WriteFile(dir.File("in.xml"), k_GoldenInput));
  IOXMLFile document;
  ASSERT_TRUE(document.LoadFile(dir.File("in.xml")));
  ASSERT_FALSE(document.Error()) << document.ErrorDesc();
  EXPECT_TRUE(XMLDocumentHasByteOrderMark(document));

  ASSERT_TRUE(document.SaveFile(dir.File("out.xml")));
  EXPECT_EQ(ReadFile(dir.File("out.xml")), k_GoldenOutput);
  EXPECT_FALSE(HasTwin(dir.File("out.xml")));

  // Loading the saved file and saving it again must give the same bytes, so repeated saves cannot
  // drift.
  IOXMLFile again;
  ASSERT_TRUE(again.LoadFile(dir.File("out.xml")));
  ASSERT_TRUE(again.SaveFile(dir.File("again.xml")));
  EXPECT_EQ(ReadFile(dir.File("again.xml")), k_GoldenOutput);
}

TEST(IOXMLFileTest, DocumentWithoutMarkStartsWithItsFirstNode) {
  TempDir_c dir;
  IOXMLFile document;
  // 15 is the exact length of the text, without the terminating null.
  ASSERT_TRUE(document.LoadFromBytes("<a><b/>text</a>", 15));
  EXPECT_FALSE(XMLDocumentHasByteOrderMark(document));
  ASSERT_TRUE(SaveXMLDocument(document, dir.File("x.xml").c_str(), true));
  // A text among element children is printed in place, without a line of its own.
  EXPECT_EQ(ReadFile(dir.File("x.xml")), "<a>\r\n    <b />text\r\n</a>\r\n");
}

TEST(IOXMLFileTest, TerminatedAndUnterminatedBytesParseAlike) {
  const std::string text = "<a k=\"v\"><b>1</b></a>";
  IOXMLFile plain, terminated;
  ASSERT_TRUE(plain.LoadFromBytes(text.data(), text.size()));
  // The size here counts the terminating null as well, which must not be taken as content or as an
  // error.
  ASSERT_TRUE(terminated.LoadFromBytes(text.c_str(), text.size() + 1));
  ASSERT_NE(plain.RootElement(), nullptr);
  ASSERT_NE(terminated.RootElement(), nullptr);
  EXPECT_STREQ(plain.RootElement()->Attribute("k"), "v");
  EXPECT_STREQ(terminated.RootElement()->FirstChildElement("b")->GetText(), "1");
  EXPECT_FALSE(plain.LoadFromBytes(text.data(), 0));

  IOBuffer buffer;
  buffer.Write("xx", 2);
  buffer.Write(text.data(), static_cast<uint32_t>(text.size()));
  // Loading starts at the buffer's current position, so the two filler bytes are skipped.
  buffer.Seek(2, 0);
  IOXMLFile fromBuffer;
  ASSERT_TRUE(fromBuffer.LoadFromBuffer(buffer));
  EXPECT_STREQ(fromBuffer.RootElement()->Attribute("k"), "v");
  buffer.Seek(0, 2);
  // At the end of the buffer nothing is left to read. The load fails, and the tree from the load
  // before stays in place.
  EXPECT_FALSE(fromBuffer.LoadFromBuffer(buffer));
  EXPECT_NE(fromBuffer.RootElement(), nullptr);
}

TEST(IOXMLFileTest, LoadFailuresAndMalformedInput) {
  TempDir_c dir;
  ASSERT_TRUE(WriteFile(dir.File("empty.xml"), ""));
  ASSERT_TRUE(WriteFile(dir.File("bad.xml"), "<a><b></a>"));
  IOXMLFile document;
  EXPECT_FALSE(document.LoadFile(dir.File("empty.xml")));
  EXPECT_FALSE(document.LoadFile(dir.File("missing.xml")));
  EXPECT_FALSE(document.LoadFile(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(document.LoadFile(std::string(1014, 'a')));
  // Malformed XML loads, with TinyXML's error on the document.
  EXPECT_TRUE(document.LoadFile(dir.File("bad.xml")));
  EXPECT_TRUE(document.Error());
  EXPECT_NE(std::string(document.ErrorDesc()), "");

  // A name that finds no file leaves the document's value empty, so the LoadFile call without an
  // argument has no name to use.
  IOXMLFile unresolved(dir.File("nowhere.xml"));
  EXPECT_EQ(unresolved.ValueStr(), "");
  EXPECT_FALSE(unresolved.LoadFile());

  ASSERT_TRUE(WriteFile(dir.File("Named.xml"), "<n/>"));
  IOXMLFile named(dir.File("Named.xml"));
  EXPECT_NE(named.ValueStr(), "");
  ASSERT_TRUE(named.LoadFile());
  EXPECT_STREQ(named.RootElement()->Value(), "n");

  TiXmlDocument plain;
  EXPECT_FALSE(LoadXMLDocument(plain, dir.File("missing.xml").c_str(), TIXML_ENCODING_UNKNOWN, false));
  EXPECT_EQ(plain.ErrorId(), TiXmlBase::TIXML_ERROR_OPENING_FILE);
  EXPECT_TRUE(LoadXMLDocument(plain, dir.File("Named.xml").c_str(), TIXML_ENCODING_UNKNOWN, false));
  EXPECT_EQ(plain.ValueStr(), dir.File("Named.xml"));

  // A plain document loaded from a file is bounded too.
  std::string deep;
  // No element is closed, so each nests in the one before it and the depth reaches 5000.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  ASSERT_TRUE(WriteFile(dir.File("Deep.xml"), deep));
  TiXmlDocument deepDocument;
  EXPECT_FALSE(LoadXMLDocument(deepDocument, dir.File("Deep.xml").c_str(), TIXML_ENCODING_UNKNOWN, false));
  EXPECT_TRUE(deepDocument.Error());
}

TEST(IOXMLFileTest, SaveNameChecksAndOpenFailureAreReported) {
  TempDir_c dir;
  AssertRecorder_c recorder;
  IOXMLFile document;
  document.LoadFromBytes("<a/>", 4);
  EXPECT_FALSE(document.SaveFile(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(recorder.Contains("false\nIOXMLFile Unable to save File!\n"));
  EXPECT_FALSE(document.SaveFile(std::string(1024, 'n')));
  EXPECT_TRUE(recorder.Contains("IOXMLFile Unable to save File: Filename[nnnn"));

  // The folder is a file, so the file cannot be opened (its twin, written first, cannot be made).
  ASSERT_TRUE(WriteFile(dir.File("file"), "x"));
  // Error 20 is ENOTDIR: a path that goes on below a regular file.
  const std::string target = dir.File("file") + "/x.xml";
  EXPECT_FALSE(SaveXMLDocument(document, target.c_str(), true));
  EXPECT_TRUE(recorder.Contains("IOXMLFile Unable to open XML File: Error[20] File[" + target + "] Mode[w]\n"));
  for (const auto& call : recorder.Calls()) EXPECT_EQ(call.flags, 1u) << call.message;
}

// A save whose writes fail (the file-size limit is hit) reports and keeps the old file.
TEST(IOXMLFileTest, FailedSaveKeepsTheOldFile) {
  TempDir_c dir;
  const std::string target = dir.File("prefs.xml");
  ASSERT_TRUE(WriteFile(target, "<old/>"));
  TiXmlDocument document;
  TiXmlElement* root = new TiXmlElement("big");
  // The text alone is several times the 65536 bytes allowed below, so the write has to fail
  // partway.
  root->LinkEndChild(new TiXmlText(std::string(300000, 'x')));
  document.LinkEndChild(root);

  AssertRecorder_c recorder;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  limited.rlim_cur = 65536;
  // Passing the file-size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns error 27 (EFBIG) instead, and the save can report it.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool saved_ok = SaveXMLDocument(document, target.c_str(), true);
  // The limit and the signal handler belong to the whole process, so both are restored before a
  // failing check can leave the test.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  EXPECT_FALSE(saved_ok);
  EXPECT_EQ(ReadFile(target), "<old/>");
  EXPECT_FALSE(HasTwin(target));
  EXPECT_TRUE(recorder.Contains("Error[27]"));
}

// Two writers saving one document file again and again: each save leaves a whole document
// (one writer's, all of it) with the target's mode, and no twin survives.
TEST(IOXMLFileTest, ConcurrentSavesNeverMixAndKeepTheMode) {
  TempDir_c dir;
  const std::string target = dir.File("prefs.xml");
  ASSERT_TRUE(WriteFile(target, "<old/>"));
  // A mode unlike the usual one for new files shows whether a save that replaces the file carries
  // the old mode over.
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  constexpr size_t k_Size = 200000;
  constexpr int k_Rounds = 25;
  std::atomic<int> damaged{0}, failed{0};
  // Each thread builds its own document and shares just the path and the two atomic counters with
  // the other.
  auto saver = [&](char letter) {
    TiXmlDocument document;
    TiXmlElement* root = new TiXmlElement("prefs");
    root->LinkEndChild(new TiXmlText(std::string(k_Size, letter)));
    document.LinkEndChild(root);
    for (int round = 0; round < k_Rounds; ++round) {
      if (!SaveXMLDocument(document, target.c_str(), false)) {
        ++failed;
        continue;
      }
      const std::string seen = ReadFile(target);
      // The letters start after the 7 characters of "<prefs>". The size check keeps substr within
      // range when a read gives nothing or very little.
      const std::string body = seen.size() > 9 ? seen.substr(7, k_Size) : "";
      // A whole file is 7 + 200000 + 8 + 2 bytes: both tags, the text and the CR LF. The body may
      // be the other thread's letter, since that one may have saved in between, but a mix of
      // letters is damage.
      if (seen.size() != k_Size + 17 || body.find_first_not_of(body[0]) != std::string::npos) ++damaged;
    }
  };
  std::thread first(saver, 'a'), second(saver, 'b');
  first.join();
  second.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(HasTwin(target));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
