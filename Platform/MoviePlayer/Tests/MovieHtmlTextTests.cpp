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
  };
  for (const Case_s& c : k_Cases) {
    HtmlStyle_s base;
    EXPECT_EQ(Flatten(ParseHtmlText(c.m_pInput, base)), c.m_pExpected) << c.m_pName;
  }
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
  // An asfunction link calls its method directly.
  m_pMovie->HandleEvent(MouseEvent(Event::MouseDown, 0, 8, 28));
  m_pMovie->HandleEvent(MouseEvent(Event::MouseUp, 0, 8, 28));
  ASSERT_EQ(m_pExternal->m_Calls.size(), 2u);
  EXPECT_EQ(m_pExternal->m_Calls[1], "RequestEULA Patcher");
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
