// Movie files: content sniffing, the XML form's bounds, and the default opener.
#include <gtest/gtest.h>

#include <string>

#include "MovieFixtures.h"
#include "Platform/MoviePlayer/Movie.h"
#include "TestSupport/RecordingPrintBackend.h"

using namespace MoviePlayer_n;
using namespace MoviePlayer_n::GFx;

namespace {

// Feeds movie texts to a Loader and checks what it accepts, what it refuses and what it prints on
// refusal. LoadText gives a fresh Loader one file held in memory, so parsing is tested without the
// disk, and returns an empty Ptr on refusal. The tests that go through it create their print
// recorder before loading, because refusals are checked by searching the recorded errors for the
// file's name. The last two tests go past LoadText, to the default opener and to URL building and
// sniffing.
Ptr<MovieDef> LoadText(const std::string& name, const std::string& content) {
  Loader loader;
  Ptr<movietest::MemoryFileOpener> opener(new movietest::MemoryFileOpener());
  opener->m_Files[name] = content;
  loader.SetState(State_FileOpener, opener.GetPtr());
  return loader.CreateMovie(name.c_str(), Loader::LoadWaitFrame1);
}

}  // namespace

TEST(MovieLoader, ReadsSizeAndFrameRate) {
  testsupport::RecordingPrintBackend_c log;
  Ptr<MovieDef> def = LoadText("test.swf", movietest::TestMovieXML());
  ASSERT_TRUE(def);
  EXPECT_EQ(def->GetWidth(), 64.0f);
  EXPECT_EQ(def->GetHeight(), 32.0f);
  EXPECT_EQ(def->GetFrameRate(), 25.0f);
  EXPECT_STREQ(def->GetFileURL(), "test.swf");
  // Both counts come from the fixture text in TestMovieXML, so adding a widget or a binding there
  // means changing them here.
  EXPECT_EQ(def->GetDesc().cWidgets.size(), 5u);
  EXPECT_EQ(def->GetDesc().cBindings.size(), 4u);
}

TEST(MovieLoader, RefusesSWFSignaturesNamingTheFile) {
  for (const char* signature : {"FWS", "CWS", "ZWS"}) {
    // One recorder per signature, so the error for one file cannot stand in for that of the next.
    testsupport::RecordingPrintBackend_c log;
    std::string name = std::string("Patcher_") + signature + ".swf";
    EXPECT_FALSE(LoadText(name, std::string(signature) + "\x0a\x10\x00\x00<movie")) << signature;
    // A single error call has to carry both the file's name and the word SWF. The search is
    // case-sensitive, so the `.swf` ending of the name does not count as that word.
    bool found = false;
    for (const auto& call : log.Calls())
      found |= call.level == DB_ERROR && call.text.find(name) != std::string::npos &&
               call.text.find("SWF") != std::string::npos;
    EXPECT_TRUE(found) << signature;
  }
}

TEST(MovieLoader, RefusesFilesOutsideTheFormOrItsBounds) {
  std::string deep = "<movie width=\"1\" height=\"1\">";
  for (int i = 0; i < 200; ++i) deep += "<a>";
  // The spaces and 36 bytes of tags make 1,048,612 bytes, just over 1 MiB, in an otherwise
  // well-formed movie.
  std::string huge = "<movie width=\"1\" height=\"1\">" + std::string(1 << 20, ' ') + "</movie>";
  // 3000 rects of 28 bytes come to about 84 KB, far less than `huge`, so this row is about the
  // number of elements.
  std::string many = "<movie width=\"1\" height=\"1\">";
  for (int i = 0; i < 3000; ++i) many += "<rect width=\"1\" height=\"1\"/>";
  many += "</movie>";
  // In the UTF-8 rows, \xC3 opens a two-byte sequence whose second byte is absent, \xFF occurs
  // nowhere in UTF-8, and \xED\xA0\x80 would decode to the surrogate U+D800.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not xml", "hello"},
      {"other root", "<film width=\"1\" height=\"1\"/>"},
      {"no width", "<movie height=\"1\"/>"},
      {"zero width", "<movie width=\"0\" height=\"1\"/>"},
      {"huge height", "<movie width=\"1\" height=\"1e9\"/>"},
      {"nan", "<movie width=\"nan\" height=\"1\"/>"},
      {"trailing text in number", "<movie width=\"12px\" height=\"1\"/>"},
      {"frame rate", "<movie width=\"1\" height=\"1\" framerate=\"1000\"/>"},
      {"unknown element", "<movie width=\"1\" height=\"1\"><script/></movie>"},
      {"bad colour", "<movie width=\"1\" height=\"1\"><rect width=\"1\" height=\"1\" color=\"red\"/></movie>"},
      {"widget far off", "<movie width=\"1\" height=\"1\"><rect x=\"-1e7\" width=\"1\" height=\"1\"/></movie>"},
      {"bind to nothing",
       "<movie width=\"1\" height=\"1\"><bind signal=\"s\" widget=\"w\" property=\"text\"/></movie>"},
      {"bind wrong property",
       "<movie width=\"1\" height=\"1\"><rect id=\"r\" width=\"1\" height=\"1\"/>"
       "<bind signal=\"s\" widget=\"r\" property=\"value\"/></movie>"},
      {"bind arg",
       "<movie width=\"1\" height=\"1\"><text id=\"t\" width=\"1\" height=\"1\"/>"
       "<bind signal=\"s\" arg=\"99\" widget=\"t\" property=\"text\"/></movie>"},
      {"duplicate id",
       "<movie width=\"1\" height=\"1\"><rect id=\"r\" width=\"1\" height=\"1\"/>"
       "<rect id=\"r\" width=\"1\" height=\"1\"/></movie>"},
      {"click arg",
       "<movie width=\"1\" height=\"1\"><button width=\"1\" height=\"1\"><click call=\"F\">"
       "<arg type=\"number\">x</arg></click></button></movie>"},
      {"bind with signal and call",
       "<movie width=\"1\" height=\"1\"><text id=\"t\" width=\"1\" height=\"1\"/>"
       "<bind signal=\"s\" call=\"F\" widget=\"t\" property=\"text\"/></movie>"},
      {"show without a group",
       "<movie width=\"1\" height=\"1\"><text id=\"t\" width=\"1\" height=\"1\"/>"
       "<bind call=\"F\" widget=\"t\" property=\"show\"/></movie>"},
      {"signal bind with args",
       "<movie width=\"1\" height=\"1\"><text id=\"t\" width=\"1\" height=\"1\"/>"
       "<bind signal=\"s\" widget=\"t\" property=\"text\"><arg>x</arg></bind></movie>"},
      {"list without item", "<movie width=\"1\" height=\"1\"><list width=\"1\" height=\"1\" count=\"C\"/></movie>"},
      {"list mode",
       "<movie width=\"1\" height=\"1\"><list width=\"1\" height=\"1\" count=\"C\" item=\"I\" mode=\"tree\"/></movie>"},
      {"list row height",
       "<movie width=\"1\" height=\"1\"><list width=\"1\" height=\"1\" count=\"C\" item=\"I\" row=\"0\"/></movie>"},
      {"click of nothing",
       "<movie width=\"1\" height=\"1\"><button width=\"1\" height=\"1\"><click/></button></movie>"},
      {"nested too deep", deep},
      {"unterminated", "<movie width=\"1\" height=\"1\"><rect width=\"1\""},
      {"truncated UTF-8", "<movie width=\"1\" height=\"1\"/><r\xC3"},
      {"bytes of no UTF-8", "<movie width=\"1\" height=\"1\"><\xFF\xFF/></movie>"},
      {"encoded surrogate",
       "<movie width=\"1\" height=\"1\"><text width=\"1\" height=\"1\">\xED\xA0\x80</text></movie>"},
      {"oversized", huge},
      {"too many elements", many},
  };
  for (const Case& c : cases) {
    // The rows all load under the name bad.swf, so a shared log would let an earlier row's error
    // satisfy this one.
    testsupport::RecordingPrintBackend_c log;
    EXPECT_FALSE(LoadText("bad.swf", c.content)) << c.name;
    bool named = false;
    for (const auto& call : log.Calls())
      named |= call.level == DB_ERROR && call.text.find("bad.swf") != std::string::npos;
    EXPECT_TRUE(named) << c.name;
  }
}

TEST(MovieLoader, DefaultOpenerReadsDiskFilesAndRefusesNamesOfNoFile) {
  testsupport::RecordingPrintBackend_c log;
  std::string dir = std::string(getenv("VK_TEST_TMP") ? getenv("VK_TEST_TMP") : "/tmp") + "/movieloader";
  // -p lets a rerun find the directory already there; the quotes keep a path with spaces in one
  // piece.
  std::string command = "mkdir -p '" + dir + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  std::string path = dir + "/m.swf";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fputs("<movie width=\"3\" height=\"2\"/>", f);
  fclose(f);

  // The temporary Ptr lets go at the end of this statement, so the calls below depend on the
  // loader holding its own reference to the opener.
  Loader loader(Ptr<FileOpener>(new FileOpener()).GetPtr(), nullptr);
  EXPECT_TRUE(loader.CreateMovie(path.c_str()));
  for (const char* name : {"rdb:12:7", "img://icon"}) {
    log.Clear();
    EXPECT_FALSE(loader.CreateMovie(name)) << name;
    EXPECT_TRUE(log.Contains(name)) << name;
  }
  // The path is the one that loaded above, so the refusal comes from the absent opener: a Loader
  // does not fall back to the disk.
  Loader noOpener;
  EXPECT_FALSE(noOpener.CreateMovie(path.c_str()));
}

TEST(MovieLoader, URLBuilderAndSniffing) {
  URLBuilder builder;
  String out;
  // `out` is reused, so BuildURL must replace its text and not append. A relative name is joined
  // to the parent path, while an absolute path or an rdb: name comes back unchanged.
  builder.BuildURL(&out, {URLBuilder::File_Regular, String("a.swf"), String("dir")});
  EXPECT_EQ(out, "dir/a.swf");
  builder.BuildURL(&out, {URLBuilder::File_Regular, String("/abs/a.swf"), String("dir")});
  EXPECT_EQ(out, "/abs/a.swf");
  builder.BuildURL(&out, {URLBuilder::File_Image, String("rdb:1:2"), String("dir")});
  EXPECT_EQ(out, "rdb:1:2");

  auto sniff = [](const std::string& s) {
    return SniffMovieFile(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The byte order mark, the declaration and the comment have to be skipped to reach the root
  // element.
  EXPECT_EQ(sniff("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->\n<movie width=\"1\"/>"), MovieFileKind_e::XML);
  // `<movies` begins with `<movie`, so the element name must be matched to its end.
  EXPECT_EQ(sniff("<movies/>"), MovieFileKind_e::Unknown);
  EXPECT_EQ(sniff("<!-- never closed <movie"), MovieFileKind_e::Unknown);
  EXPECT_EQ(sniff(""), MovieFileKind_e::Unknown);
  // The three signature bytes decide the kind even when nothing follows them.
  EXPECT_EQ(sniff("CWS"), MovieFileKind_e::SWF);
}
