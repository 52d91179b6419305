// Html text widgets: the markup subset parsed, drawn (pixel probes), links
// calling the external interface, and scrolling by wheel, keys and scroll bar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MovieFixtures.h"
#include "Platform/MoviePlayer/Capture.h"
#include "Platform/MoviePlayer/HtmlText.h"
#include "Platform/MoviePlayer/Movie.h"
#include "Platform/MoviePlayer/Render.h"

using namespace MoviePlayer_n;
using namespace MoviePlayer_n::GFx;

namespace {

// Runs as text: paragraph "^", line break "|", bullet "[mark]", bold "*t*",
// italic "/t/", underline "_t_", a link "{href:t}", a colour "(rrggbb:t)".
std::string Flatten(const HtmlDoc_s& doc) {
  std::string out;
  for (const HtmlRun_s& r : doc.cRuns) {
    switch (r.eKind) {
      case HtmlRun_s::Paragraph:
        out += "^";
        continue;
      case HtmlRun_s::LineBreak:
        out += "|";
        continue;
      case HtmlRun_s::Bullet:
        out += "[" + std::string(r.sText.c_str()) + "]";
        continue;
      case HtmlRun_s::Text:
        break;
    }
    std::string t = r.sText.c_str();
    if (r.style.bBold) t = "*" + t + "*";
    if (r.style.bItalic) t = "/" + t + "/";
    if (r.style.nLink >= 0) {
      t = "{" + std::string(doc.cLinks[size_t(r.style.nLink)].c_str()) + ":" + t + "}";
    } else if (r.style.bUnderline) {
      t = "_" + t + "_";
    }
    if ((r.style.nColor & 0xFFFFFF) != 0xFFFFFF) {
      char hex[8];
      snprintf(hex, sizeof hex, "%06x", r.style.nColor & 0xFFFFFF);
      t = "(" + std::string(hex) + ":" + t + ")";
    }
    out += t;
  }
  return out;
}

TEST(HtmlTextParse, TheSubsetBecomesStyledRuns) {
  struct Case_s {
    const char* m_pName;
    const char* m_pInput;
    const char* m_pExpected;
  } k_Cases[] = {
      {"Page skeleton", "<html><head><title>T</title></head><body><h1>Licence</h1><p>You agree.</p></body></html>",
       "^*Licence*^^You agree.^"},
      {"Inline styles", "a <b>b</b> <i>i</i> <u>u</u> <strong>s</strong>", "a *b* /i/ _u_ *s*"},
      {"Line breaks and white space", "one\n  two<br>three<BR/>four", "one two|three|four"},
      {"Plain text keeps its lines", "first line\nsecond line", "first line|second line"},
      {"Entities", "&lt;b&gt; &amp; &quot;q&quot; &#65;&#x42; &copy; &bogus; AT&T",
       "<b> & \"q\" AB \u00a9 &bogus; AT&T"},
      {"Unknown tags keep their text", "<blink>Hi</blink> <custom attr='x'>there</custom>", "Hi there"},
      {"Scripts and styles are not shown", "<style>p{}</style><script>x<y</script>Text", "Text"},
      {"Bullets and numbers", "<ul><li>a</li><li>b</li></ul><ol><li>c</li><li>d</li></ol>",
       "^[\u2022]a[\u2022]b^^[1.]c[2.]d^"},
      {"Links and fonts", "<a href=\"http://x/?a=1&amp;b=2\">go</a> <font color=\"#ff0000\">red</font>",
       "{http://x/?a=1&b=2:go} (ff0000:red)"},
      {"A lone angle bracket is text", "1 < 2 and 3 > 2", "1 < 2 and 3 > 2"},
      {"Unclosed tag at the end", "text <b", "text <b"},
      {"Comments are dropped", "a<!-- hidden -->b", "ab"},
      // A tag still open at the end of the page: it and what follows are text.
      {"A tag open to the end leaves the rest as text", "x <a href=\"y <b>z</b>", "x <a href=\"y <b>z</b>"},
      {"An ampersand far from a semicolon is text", "a & b c d e f g h i j k;", "a & b c d e f g h i j k;"},
  };
  for (const Case_s& c : k_Cases) {
    HtmlStyle_s base;
    EXPECT_EQ(Flatten(ParseHtmlText(c.m_pInput, base)), c.m_pExpected) << c.m_pName;
  }
}

// Pages a server could send to freeze a player: each parses to what it says.
TEST(HtmlTextParse, HostilePagesParseToTheirText) {
  HtmlStyle_s base;
  std::string open, hrefs;
  for (size_t i = 0; open.size() < HtmlLimits::k_MaxPageText; ++i) open += "<a ";
  for (int i = 0; i < 20000; ++i) hrefs += "<a href=\"x ";
  EXPECT_EQ(Flatten(ParseHtmlText(String(open.c_str()), base)), open);
  EXPECT_EQ(Flatten(ParseHtmlText(String(hrefs.c_str()), base)), hrefs);
  const std::string word(HtmlLimits::k_MaxPageText, 'w');
  EXPECT_EQ(Flatten(ParseHtmlText(String(word.c_str()), base)), word);
  // Nested headings keep a size a font can have.
  std::string nested;
  for (int i = 0; i < 70; ++i) nested += "<h1>";
  const HtmlDoc_s doc = ParseHtmlText(String((nested + "big").c_str()), base);
  ASSERT_FALSE(doc.cRuns.empty());
  EXPECT_EQ(doc.cRuns.back().style.fSize, 96.0f);
}

TEST(HtmlTextUtf8, IllFormedSequencesBecomeReplacementsAndCutsFallBetweenCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case_s {
    const char* m_pName;
    std::string m_sInput;
    size_t m_nMax;
    std::string m_sExpected;
  } k_Cases[] = {
      {"Well-formed text stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", String::npos,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"A Latin-1 byte", "caf\xE9 au lait", String::npos, "caf" + r + " au lait"},
      {"A sequence cut short is one replacement",
       "a\xE2\x82"
       "b",
       String::npos, "a" + r + "b"},
      {"Overlong forms", "\xC0\xAF\xE0\x80\xAF", String::npos, r + r + r + r + r},
      {"Surrogates and past U+10FFFF", "\xED\xA0\x80\xF4\x90\x80\x80", String::npos, r + r + r + r + r + r + r},
      {"A stray continuation byte", "\x80x", String::npos, r + "x"},
      {"A cut inside a character drops it", "ab\xC3\xA9", 3, "ab"},
      {"A cut at a boundary keeps it", "ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"A replacement that does not fit is dropped", "a\xE9", 3, "a"},
  };
  for (const Case_s& c : k_Cases)
    EXPECT_EQ(std::string(ToValidUtf8(String(c.m_sInput.c_str(), c.m_sInput.size()), c.m_nMax).c_str()), c.m_sExpected)
        << c.m_pName;
}

TEST(HtmlTextLayout, ALongWordIsCutIntoFullLines) {
  HtmlStyle_s base;
  const float width = 200, height = 100;
  const Ptr<HtmlLayout> half = HtmlLayout::Build(String(64 * 1024, 'M'), width, height, base);
  const Ptr<HtmlLayout> whole = HtmlLayout::Build(String(128 * 1024, 'M'), width, height, base);
  // Twice the word, twice the lines (give or take the last, partly filled one).
  EXPECT_GT(half->GetContentHeight(), 1000 * half->GetLineStep());
  EXPECT_NEAR(whole->GetContentHeight(), 2 * half->GetContentHeight(), 2 * half->GetLineStep());
}

struct ExternalRecorder : ExternalInterface {
  void Callback(Movie*, const char* method, const Value* args, unsigned count) override {
    std::string call = method;
    for (unsigned i = 0; i < count; ++i) call += std::string(" ") + args[i].ToString().c_str();
    m_Calls.push_back(call);
  }
  std::vector<std::string> m_Calls;
};

constexpr int k_W = 200, k_H = 100;

class HtmlTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pOpener = Ptr<movietest::MemoryFileOpener>(new movietest::MemoryFileOpener());
    m_pOpener->m_Files["page.swf"] =
        "<movie width=\"200\" height=\"100\">"
        "<signal path=\"_global.t.Page\"/>"
        "<text id=\"page\" x=\"0\" y=\"0\" width=\"200\" height=\"100\" size=\"12\" html=\"true\" "
        "object=\"Patcher\" select=\"ShowExternalURL\" color=\"#FFFFFFFF\"/>"
        "<bind signal=\"_global.t.Page\" arg=\"0\" widget=\"page\" property=\"text\"/>"
        "</movie>";
    m_Loader.SetState(State_FileOpener, m_pOpener.GetPtr());
    m_Loader.SetState(State_ExternalInterface, m_pExternal.GetPtr());
    m_pMovie = m_Loader.CreateMovie("page.swf")->CreateInstance(MemoryParams());
    ASSERT_TRUE(m_pMovie);
    m_pMovie->SetBackgroundAlpha(0);
  }
  void SetPage(const std::string& html) { m_pMovie->InvokeArgs("_global.t.Page.Emit", nullptr, "%s", html.c_str()); }
  std::vector<uint8_t> Draw() {
    std::vector<uint8_t> frame(k_W * k_H * 4, 0);
    Ptr<Render::D3D9::HAL> hal(new Render::D3D9::HAL());
    Render::D3D9::HALInitParams params;
    params.Target = {frame.data(), k_W, k_H, k_W * 4};
    hal->InitHAL(params);
    Ptr<Render::Renderer2D> renderer(new Render::Renderer2D(hal.GetPtr()));
    m_pMovie->Advance(0.04f);
    EXPECT_TRUE(renderer->BeginFrame());
    MovieDisplayHandle handle = m_pMovie->GetDisplayHandle();
    if (handle.NextCapture(renderer->GetContext())) renderer->Display(handle);
    renderer->EndFrame();
    return frame;
  }
  // Lit pixels in a rectangle of the frame.
  static int Lit(const std::vector<uint8_t>& frame, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += (movietest::PixelAt(frame, k_W, x, y) & 0xFFFFFF) != 0;
    return n;
  }
  // The green channel of a pixel: the scroll bar's thumb is bright, its track dim.
  static int Green(const std::vector<uint8_t>& frame, int x, int y) {
    return int((movietest::PixelAt(frame, k_W, x, y) >> 8) & 0xFF);
  }
  float Scroll() {
    m_pMovie->Advance(0.04f);
    MovieDisplayHandle handle = m_pMovie->GetDisplayHandle();
    handle.NextCapture(nullptr);
    for (const WidgetState_s& w : handle.GetCapture()->cItems)
      if (w.def.sId == "page") return w.fScroll;
    return -1;
  }
  static std::string LongPage() {
    std::string page = "<html><body><h1>Licence</h1>";
    for (int i = 1; i <= 60; ++i) page += "<p>Paragraph " + std::to_string(i) + " of the agreement.</p>";
    return page + "</body></html>";
  }

  Ptr<movietest::MemoryFileOpener> m_pOpener;
  Ptr<ExternalRecorder> m_pExternal{new ExternalRecorder()};
  Loader m_Loader;
  Ptr<Movie> m_pMovie;
};

TEST_F(HtmlTextTest, MarkupIsDrawnNotShown) {
  // Bold covers more pixels than plain; the markup itself draws nothing.
  SetPage("MMMMMM");
  const int plain = Lit(Draw(), 0, 0, k_W, k_H);
  SetPage("<b>MMMMMM</b>");
  const int bold = Lit(Draw(), 0, 0, k_W, k_H);
  EXPECT_GT(plain, 20);
  EXPECT_GT(bold, plain + plain / 10);
  // Unknown tags drop out and their text stays: the same pixels as the bare text.
  SetPage("Hi there");
  const std::vector<uint8_t> bare = Draw();
  SetPage("<blink>Hi</blink> <custom>there</custom>");
  EXPECT_EQ(Draw(), bare);
  // Entities draw as their characters.
  SetPage("a < b & c");
  const std::vector<uint8_t> decoded = Draw();
  SetPage("a &lt; b &amp; c");
  EXPECT_EQ(Draw(), decoded);
  // A list item draws a bullet left of its indented text.
  SetPage("<ul><li>item</li></ul>");
  const std::vector<uint8_t> list = Draw();
  EXPECT_GT(Lit(list, 8, 0, 20, 20), 3) << "bullet";
  EXPECT_EQ(Lit(list, 0, 0, 8, 20), 0) << "the bullet stands in the indent";
  EXPECT_GT(Lit(list, 22, 0, 40, 20), 3) << "the item's text after it";
  SetPage("item");
  EXPECT_GT(Lit(Draw(), 0, 0, 8, 20), 3) << "plain text starts at the left edge";
}

TEST_F(HtmlTextTest, LinkClickCallsTheExternalInterface) {
  SetPage(
      "<p><a href=\"https://example.invalid/eula\">Read the terms</a> now</p>"
      "<p><a href=\"asfunction:RequestEULA,Patcher\">again</a></p>");
  m_pMovie->Advance(0.04f);
  // Off the link: nothing; press and release on it: the select method with the object and href.
  m_pMovie->HandleEvent(MouseEvent(Event::MouseDown, 0, 180, 5));
  m_pMovie->HandleEvent(MouseEvent(Event::MouseUp, 0, 180, 5));
  EXPECT_TRUE(m_pExternal->m_Calls.empty());
  m_pMovie->HandleEvent(MouseEvent(Event::MouseDown, 0, 10, 7));
  m_pMovie->HandleEvent(MouseEvent(Event::MouseUp, 0, 10, 7));
  ASSERT_EQ(m_pExternal->m_Calls.size(), 1u);
  EXPECT_EQ(m_pExternal->m_Calls[0], "ShowExternalURL Patcher https://example.invalid/eula");
  // Pressed on the link, released off it: no call.
  m_pMovie->HandleEvent(MouseEvent(Event::MouseDown, 0, 10, 7));
  m_pMovie->HandleEvent(MouseEvent(Event::MouseUp, 0, 190, 90));
  EXPECT_EQ(m_pExternal->m_Calls.size(), 1u);
  // A page's asfunction link is data, not a call.
  m_pMovie->HandleEvent(MouseEvent(Event::MouseDown, 0, 8, 28));
  m_pMovie->HandleEvent(MouseEvent(Event::MouseUp, 0, 8, 28));
  EXPECT_EQ(m_pExternal->m_Calls.size(), 1u);
}

// Only http and https links reach the select method; no other scheme calls anything.
TEST_F(HtmlTextTest, LinksOfOtherSchemesDoNothing) {
  const char* k_Links[] = {"asfunction:StartGame,Patcher", "ASFUNCTION:Cancel,Patcher", "javascript:x()",
                           "ftp://example.invalid/",       "file:///etc/passwd",        "StartGame",
                           "HTTPS://example.invalid/"};
  for (const char* href : k_Links) {
    m_pExternal->m_Calls.clear();
    SetPage(std::string("<a href=\"") + href + "\">MMMMMMMMMMMM</a>");
    m_pMovie->Advance(0.04f);
    m_pMovie->HandleEvent(MouseEvent(Event::MouseDown, 0, 10, 7));
    m_pMovie->HandleEvent(MouseEvent(Event::MouseUp, 0, 10, 7));
    const bool web = std::string(href).rfind("HTTPS://", 0) == 0;
    EXPECT_EQ(m_pExternal->m_Calls, web ? std::vector<std::string>{std::string("ShowExternalURL Patcher ") + href}
                                        : std::vector<std::string>{})
        << href;
  }
}

TEST_F(HtmlTextTest, LongPagesScrollByWheelKeysAndScrollBar) {
  SetPage(LongPage());
  const std::vector<uint8_t> top = Draw();
  EXPECT_EQ(Scroll(), 0.0f);
  EXPECT_GT(Green(top, k_W - 5, 5), 0x80) << "the thumb at the top of the scroll bar";
  EXPECT_LT(Green(top, k_W - 5, 95), 0x60) << "the track below it";
  EXPECT_GT(Green(top, k_W - 5, 95), 0) << "the track drawn";

  // The wheel (down is negative) moves the text up; the wheel back returns it.
  EXPECT_EQ(m_pMovie->HandleEvent(MouseEvent(Event::MouseWheel, 0, 50, 50, -120)), unsigned(HE_Handled));
  const float wheeled = Scroll();
  EXPECT_GT(wheeled, 20.0f);
  EXPECT_NE(Draw(), top);
  m_pMovie->HandleEvent(MouseEvent(Event::MouseWheel, 0, 50, 50, 120));
  EXPECT_EQ(Scroll(), 0.0f);
  EXPECT_EQ(Draw(), top);

  // Page Down moves by nearly the box's height; End reaches the bottom, Home the top.
  EXPECT_EQ(m_pMovie->HandleEvent(KeyEvent(Event::KeyDown, 34)), unsigned(HE_Handled));
  const float paged = Scroll();
  EXPECT_GT(paged, 70.0f);
  EXPECT_LE(paged, 100.0f);
  m_pMovie->HandleEvent(KeyEvent(Event::KeyDown, 35));
  const float bottom = Scroll();
  EXPECT_GT(bottom, 600.0f) << "sixty paragraphs are far taller than the box";
  const std::vector<uint8_t> end = Draw();
  EXPECT_GT(Green(end, k_W - 5, 95), 0x80) << "the thumb at the bottom";
  EXPECT_LT(Green(end, k_W - 5, 5), 0x60);
  m_pMovie->HandleEvent(MouseEvent(Event::MouseWheel, 0, 50, 50, -1200));
  EXPECT_EQ(Scroll(), bottom) << "never past the end";
  m_pMovie->HandleEvent(KeyEvent(Event::KeyDown, 36));
  EXPECT_EQ(Scroll(), 0.0f);

  // A click on the track below the thumb pages; dragging the thumb to the bottom ends there.
  m_pMovie->HandleEvent(MouseEvent(Event::MouseMove, 0, k_W - 5, 90));
  m_pMovie->HandleEvent(MouseEvent(Event::MouseDown, 0, k_W - 5, 90));
  m_pMovie->HandleEvent(MouseEvent(Event::MouseUp, 0, k_W - 5, 90));
  EXPECT_EQ(Scroll(), paged);
  m_pMovie->HandleEvent(KeyEvent(Event::KeyDown, 36));
  m_pMovie->HandleEvent(MouseEvent(Event::MouseDown, 0, k_W - 5, 2));
  m_pMovie->HandleEvent(MouseEvent(Event::MouseMove, 0, k_W - 5, 300));
  m_pMovie->HandleEvent(MouseEvent(Event::MouseUp, 0, k_W - 5, 300));
  EXPECT_EQ(Scroll(), bottom);

  // A new page starts at its top; a short one does not scroll.
  SetPage("<p>short</p>");
  EXPECT_EQ(Scroll(), 0.0f);
  m_pMovie->HandleEvent(MouseEvent(Event::MouseWheel, 0, 50, 50, -120));
  EXPECT_EQ(Scroll(), 0.0f);
  EXPECT_FALSE(m_pMovie->HitTestStage(-5, -5));
  EXPECT_TRUE(m_pMovie->HitTestStage(50, 50)) << "the page takes the pointer, so the wheel reaches it";
}

}  // namespace

namespace {

// A page, a label and a red box drawn after them: what one widget's text
// does to cairo must not reach the widgets after it.
class BadTextTest : public HtmlTextTest {
 protected:
  void SetUp() override {
    HtmlTextTest::SetUp();
    m_pOpener->m_Files["bad.swf"] =
        "<movie width=\"200\" height=\"100\">"
        "<signal path=\"_global.t.Page\"/><signal path=\"_global.t.Label\"/>"
        "<text id=\"page\" x=\"0\" y=\"0\" width=\"200\" height=\"60\" size=\"12\" html=\"true\" "
        "color=\"#FFFFFFFF\"/>"
        "<text id=\"label\" x=\"0\" y=\"60\" width=\"150\" height=\"20\" size=\"12\" color=\"#FFFFFFFF\"/>"
        "<rect id=\"after\" x=\"150\" y=\"60\" width=\"50\" height=\"40\" color=\"#FFFF0000\"/>"
        "<bind signal=\"_global.t.Page\" arg=\"0\" widget=\"page\" property=\"text\"/>"
        "<bind signal=\"_global.t.Label\" arg=\"0\" widget=\"label\" property=\"text\"/>"
        "</movie>";
    m_pMovie = m_Loader.CreateMovie("bad.swf")->CreateInstance(MemoryParams());
    ASSERT_TRUE(m_pMovie);
    m_pMovie->SetBackgroundAlpha(0);
  }
  void SetLabel(const std::string& text) { m_pMovie->InvokeArgs("_global.t.Label.Emit", nullptr, "%s", text.c_str()); }
  const WidgetState_s* Widget(const char* id) {
    m_pMovie->Advance(0.04f);
    m_Handle = m_pMovie->GetDisplayHandle();
    m_Handle.NextCapture(nullptr);
    for (const WidgetState_s& w : m_Handle.GetCapture()->cItems)
      if (w.def.sId == id) return &w;
    return nullptr;
  }
  static bool Red(const std::vector<uint8_t>& frame, int x, int y) {
    return (movietest::PixelAt(frame, k_W, x, y) & 0xFFFFFF) == 0xFF0000;
  }
  MovieDisplayHandle m_Handle;
};

}  // namespace

TEST_F(BadTextTest, InvalidUtf8DrawsAsReplacementsAndEveryWidgetAfterIt) {
  // One Latin-1 byte in the page's first word and in the label.
  SetPage("caf\xE9 MMMMMMMM<br>MMMMMMMM");
  SetLabel("Stat\xE9 MMMM");
  const std::vector<uint8_t> frame = Draw();
  EXPECT_GT(Lit(frame, 60, 0, 200, 15), 10) << "the page goes on after the bad byte";
  EXPECT_GT(Lit(frame, 0, 15, 200, 35), 10) << "and on its next line";
  EXPECT_GT(Lit(frame, 40, 60, 150, 80), 10) << "the label goes on after its bad byte";
  EXPECT_TRUE(Red(frame, 175, 80)) << "the widget after them is drawn";
  // The same frame as the page with U+FFFD written out.
  SetPage("caf\xEF\xBF\xBD MMMMMMMM<br>MMMMMMMM");
  SetLabel("Stat\xEF\xBF\xBD MMMM");
  EXPECT_EQ(Draw(), frame);
}

TEST_F(BadTextTest, APageLongerThanTheLimitIsCutBetweenCharacters) {
  // A well-formed page whose two-byte character straddles the limit.
  std::string page = "<p>MMMM</p>" + std::string(HtmlLimits::k_MaxPageText - 12, 'a');
  page += "\xC3\xA9";
  page += std::string(300 * 1000 - page.size(), 'b');
  ASSERT_EQ(page.substr(HtmlLimits::k_MaxPageText - 1, 2), "\xC3\xA9");
  SetPage(page);
  const WidgetState_s* w = Widget("page");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->def.sText.size(), HtmlLimits::k_MaxPageText - 1) << "the character is left out whole";
  EXPECT_EQ(ToValidUtf8(w->def.sText), w->def.sText);
  const std::vector<uint8_t> frame = Draw();
  EXPECT_GT(Lit(frame, 0, 0, 60, 15), 10) << "the page is drawn";
  EXPECT_TRUE(Red(frame, 175, 80)) << "the widget after it too";
}
