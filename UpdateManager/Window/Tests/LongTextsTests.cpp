// Every text the program shows in its status field and in its message boxes is
// drawn whole: laid out as the window draws it, no line passes the field's (or
// the box's text's) edge, the lines fit the height, and together they hold the
// whole text. The content ships its texts in English (the built-in table); a
// stand-in half as long again stands for a longer translation. On Xvfb a box
// with the deepest installation folder is shown and saved as PNG.
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Platform/MoviePlayer/MovieReader.h"
#include "Platform/MoviePlayer/Render.h"
#include "Platform/Window/DialogWindow.h"
#include "TestSupport/XKeyEvents.h"
#include "TestSupport/XvfbServer.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Dialogs/MessageBoxDialog.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace GFx = MoviePlayer_n::GFx;

namespace {

// The text without its blanks and line breaks: what a layout must keep.
std::string Ink(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r') out += c;
  return out;
}

// The text and a stand-in of a translation half as long again.
std::vector<std::string> WithLongerStandIn(const std::string& text) {
  return {text, text + " " + text.substr(0, text.size() / 2)};
}

GFx::WidgetDef_s StatusField() {
  std::ifstream in(std::filesystem::path(VK_MOVIE_FOLDER) / "Patcher.swf", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  GFx::MovieDesc_s desc;
  EXPECT_TRUE(GFx::ReadMovieXML(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "Patcher.swf", &desc));
  for (const GFx::WidgetDef_s& w : desc.cWidgets)
    if (w.sId == "status") return w;
  ADD_FAILURE() << "no status field";
  return GFx::WidgetDef_s();
}

// A deep installation folder, as the lock failure names it.
std::string DeepFolder() {
  std::string folder = "/home/player/Games";
  while (folder.size() < 300) folder += "/Quenmar-Online-Installation-Folder";
  return folder + "/";
}

}  // namespace

TEST(LongTexts, EveryStatusTextFitsTheStatusField) {
  const GFx::WidgetDef_s field = StatusField();
  ASSERT_GT(field.fW, 0);
  std::vector<uint32_t> ids = {500, 501};
  for (uint32_t id = 1; id <= 12; ++id) ids.push_back(id);
  for (uint32_t id = 100; id <= 120; ++id) ids.push_back(id);
  for (uint32_t id : ids)
    for (const std::string& text : WithLongerStandIn(GetLocalizedText(k_nPatcherTextGroup, id))) {
      SCOPED_TRACE(text);
      const MoviePlayer_n::Render::TextLayout_s layout =
          MoviePlayer_n::Render::LayOutTextWidget(field, MoviePlayer_n::String(text.c_str()));
      std::string joined;
      for (size_t i = 0; i < layout.cLines.size(); ++i) {
        EXPECT_LE(layout.cWidths[i], field.fW) << "line " << i << " passes the edge: " << layout.cLines[i].c_str();
        joined += layout.cLines[i].c_str();
      }
      EXPECT_LE(layout.fLineHeight * double(layout.cLines.size()), field.fH) << layout.cLines.size() << " lines";
      EXPECT_EQ(Ink(joined), Ink(text));
      EXPECT_GE(layout.fSize, 8.0) << "readable";
    }
  // Fatal 116 takes two lines at the field's own size.
  const MoviePlayer_n::Render::TextLayout_s fatal =
      MoviePlayer_n::Render::LayOutTextWidget(field, GetLocalizedText(k_nPatcherTextGroup, 116));
  EXPECT_EQ(fatal.cLines.size(), 2u);
  EXPECT_EQ(fatal.fSize, field.fFontSize);
}

TEST(LongTexts, EveryMessageBoxTextFitsItsBoxOnEveryScreen) {
  const struct {
    std::string m_sText;
    uint32_t m_nFlags;
  } boxes[] = {
      {GetLocalizedText(k_nPatcherTextGroup, 150), 0x10},
      {GetLocalizedText(k_nPatcherTextGroup, 151), 0x10},
      {GetLocalizedText(k_nPatcherTextGroup, 152), 0x10},
      {GetLocalizedText(k_nPatcherTextGroup, 154), 0x34},
      {GetLocalizedText(k_nPatcherTextGroup, 155), 0x10},
      {GetLocalizedText(k_nPatcherTextGroup, 156), 0x10},
      {GetLocalizedText(k_nPatcherTextGroup, HashPatcherToken("initFailBody")), 0x30},
      {"Unable to locate client installation folder.\n\nTo fix this problem make sure you run the client using the "
       "correct working directory.",
       0x10},
      {"LocalConfig.xml in the client's installation folder cannot be read or parsed.", 0x10},
      {"The installation folder " + DeepFolder() + " cannot be locked (Lock2.txt): Permission denied (error 13).",
       0x10},
      {"The folder " + DeepFolder() + "Data cannot be written: Read-only file system (error 30).", 0x10},
      {"Your version of DirectX is out of date. Clicking OK will close the game and start the DirectX installer. "
       "Please restart the game when the installer has finished.",
       0x30},
      {"The patcher was improperly started in non-western mode, and must exit", 0x10},
  };
  for (const int32_t screen : {1920, 1280, 800, 640})
    for (const auto& box : boxes)
      for (const std::string& text : WithLongerStandIn(box.m_sText)) {
        SCOPED_TRACE(std::to_string(screen) + ": " + text);
        const vkWindow_n::DialogSpec_s spec = patcher_n::MakeMessageBoxSpec("Stelvar", text, box.m_nFlags, screen);
        EXPECT_LE(spec.m_nWidth, screen);
        const vkWindow_n::DialogControl_s& label = spec.m_cControls[0];
        ASSERT_EQ(label.m_eKind, vkWindow_n::DialogControl_s::Label);
        EXPECT_LE(label.m_nX + label.m_nWidth, spec.m_nWidth);
        const vkWindow_n::DialogTextSize_s size = vkWindow_n::MeasureDialogText(text, label.m_nWidth);
        EXPECT_LE(size.m_fWidth, label.m_nWidth) << "a line passes the edge";
        EXPECT_LE(size.m_fHeight, label.m_nHeight);
        std::string joined;
        for (const std::string& line : size.m_cLines) joined += line;
        EXPECT_EQ(Ink(joined), Ink(text));
        // The buttons below the text; the icon the flags name beside it.
        for (const vkWindow_n::DialogControl_s& c : spec.m_cControls) {
          if (c.m_eKind == vkWindow_n::DialogControl_s::Button) {
            EXPECT_GE(c.m_nY, label.m_nY + label.m_nHeight);
          }
          if (c.m_eKind == vkWindow_n::DialogControl_s::Icon) {
            EXPECT_EQ(c.m_nId, int32_t(box.m_nFlags & 0xF0));
            EXPECT_LE(c.m_nX + c.m_nWidth, label.m_nX);
          }
        }
      }
  // A short text keeps one line; a long one grows the box to the screen before it wraps.
  const std::string line151 = "This game only supports a single session on a machine at any given time.";
  EXPECT_EQ(vkWindow_n::MeasureDialogText(
                line151, patcher_n::MakeMessageBoxSpec("S", line151, 0x10, 1280).m_cControls[0].m_nWidth)
                .m_cLines.size(),
            1u);
  EXPECT_GT(patcher_n::MakeMessageBoxSpec("S", boxes[9].m_sText, 0x10, 1280).m_nWidth, 1200);
  EXPECT_EQ(patcher_n::MessageBoxIcon(0x4), 0);
  EXPECT_EQ(patcher_n::MessageBoxIcon(0x34), 0x30);
}

// The lock failure of a deep folder and a warning, drawn by the dialog window on
// Xvfb: saved as PNG; the icon's colour is where the flags put it.
TEST(LongTexts, TheBoxesAreDrawnWithTheirIcons) {
  testsupport::XvfbServer_c xvfb("1280x800x24");
  if (xvfb.GetDisplay().empty()) GTEST_SKIP() << "no Xvfb";
  const struct {
    const char* m_pName;
    std::string m_sText;
    uint32_t m_nFlags;
    uint32_t m_nIconRgb;  // at the icon's middle row, left of its centre
  } cases[] = {
      {"box-lock-failure",
       "The installation folder " + DeepFolder() + " cannot be locked (Lock2.txt): Permission denied (error 13).", 0x10,
       0xD32F2F},
      {"box-warning", GetLocalizedText(k_nPatcherTextGroup, 154), 0x34, 0xFFC800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    const vkWindow_n::DialogSpec_s spec = patcher_n::MakeMessageBoxSpec("Stelvar", c.m_sText, c.m_nFlags, 1280);
    std::vector<uint32_t> pixels;
    Display* peer = XOpenDisplay(xvfb.GetDisplay().c_str());
    ASSERT_NE(peer, nullptr);
    const int result =
        vkWindow_n::RunDialogWindow(spec, nullptr, xvfb.GetDisplay().c_str(), 20000, [&](unsigned long w) {
          XImage* image =
              XGetImage(peer, w, 0, 0, unsigned(spec.m_nWidth), unsigned(spec.m_nHeight), AllPlanes, ZPixmap);
          if (image != nullptr) {
            for (int y = 0; y < spec.m_nHeight; ++y)
              for (int x = 0; x < spec.m_nWidth; ++x) pixels.push_back(uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF);
            XDestroyImage(image);
          }
          testsupport::SendKeyEvent(peer, w, XK_Return);
        });
    XCloseDisplay(peer);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(pixels.size(), size_t(spec.m_nWidth) * size_t(spec.m_nHeight));
    const char* dir = getenv("VK_SCREENS_DIR");
    const std::filesystem::path folder = dir && *dir ? dir : VK_SCREENS_DEFAULT_DIR;
    std::filesystem::create_directories(folder);
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()), CAIRO_FORMAT_RGB24,
                                            spec.m_nWidth, spec.m_nHeight, spec.m_nWidth * 4);
    EXPECT_EQ(cairo_surface_write_to_png(surface, (folder / ("screen-" + std::string(c.m_pName) + ".png")).c_str()),
              CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
    const vkWindow_n::DialogControl_s& icon = spec.m_cControls.back();
    ASSERT_EQ(icon.m_eKind, vkWindow_n::DialogControl_s::Icon);
    const int x = icon.m_nX + icon.m_nWidth / 2 - 6, y = icon.m_nY + icon.m_nHeight * 3 / 4;
    EXPECT_EQ(pixels[size_t(y) * size_t(spec.m_nWidth) + size_t(x)], c.m_nIconRgb) << x << "," << y;
  }
}
