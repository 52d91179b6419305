#pragma once
// Player-internal: images, widget states and the clips that hold them. A clip
// is the stage contents of one movie file (the movie's own root, or a clip the
// framework loaded into it); its display object owns it. Bindings connect a
// signal object to a listener that writes one widget property; Detach
// disconnects them, so no listener outlives its clip's place on the stage.

#include <cstdint>

#include "Platform/MoviePlayer/HtmlText.h"
#include "Platform/MoviePlayer/Kernel.h"
#include "Platform/MoviePlayer/MovieReader.h"
#include "Platform/MoviePlayer/Value.h"

namespace MoviePlayer_n {
namespace GFx {

// Premultiplied BGRA (cairo's ARGB32 on little-endian), top-down rows.
class Image : public RefCountBase {
 public:
  static constexpr int k_MaxSide = 4096;
  // Null for a side outside 1..k_MaxSide.
  static Ptr<Image> Create(int width, int height);
  int GetWidth() const { return m_nWidth; }
  int GetHeight() const { return m_nHeight; }
  int GetStride() const { return m_nStride; }
  uint8_t* GetPixels() const { return m_pPixels; }

 private:
  Image() = default;
  ~Image() override;
  int m_nWidth = 0, m_nHeight = 0, m_nStride = 0;
  uint8_t* m_pPixels = nullptr;
};

// One row of a list as its methods last answered.
struct ListRow_s {
  String sText;
  bool bMarked = false;
  bool bLocked = false;
  String sLink;
  float fTime = 0;    // seconds
  Ptr<Image> pImage;  // slides
};

struct WidgetState_s {
  WidgetDef_s def;
  Ptr<Image> pImage;
  bool bHover = false;
  bool bPressed = false;
  bool bFocus = false;     // the keyboard focus: Enter or Space presses it
  Array<ListRow_s> cRows;  // lists
  uint32_t nCursor = 0;    // check and radio lists: the row the keys act on
  uint32_t nSlide = 0;     // slides: the row shown
  float fSlideTime = 0;    // slides: seconds the row has been shown
  Ptr<HtmlLayout> pHtml;   // html texts: the layout of the current text
  float fScroll = 0;       // html texts: pixels scrolled, 0..the layout's maximum
  // An html text's layout, made again when its text or box changed.
  const HtmlLayout& EnsureHtml();
  // Scrolls an html text by `delta` pixels, within its range.
  void ScrollBy(float delta);
};

class ClipData : public RefCountBase {
 public:
  struct Binding_s {
    Value signal;
    Value listener;
  };

  ClipData(const String& path, const MovieDesc_s& desc);
  const String& GetPath() const { return m_sPath; }
  // The instance name: the path's last component.
  String GetName() const;
  bool IsAlive() const { return m_bAlive; }
  Array<WidgetState_s>& GetWidgets() { return m_Widgets; }
  Array<Binding_s>& GetBindings() { return m_Bindings; }
  const MovieDesc_s& GetDesc() const { return m_Desc; }
  // Disconnects every binding; the clip then takes no more signal writes.
  void Detach();
  const String& GetShownGroup() const { return m_sShownGroup; }
  void ShowGroup(const String& group) { m_sShownGroup = group; }
  // Visible and, when it has a group, that group is shown.
  bool IsShown(const WidgetDef_s& def) const {
    return def.bVisible && (def.sGroup.empty() || def.sGroup == m_sShownGroup);
  }
  // Topmost widget under the point (stage coordinates), -1 for none. With
  // `buttonsOnly` only shown, enabled buttons and lists with a select method
  // count; otherwise every shown widget that covers pixels (texts and widgets
  // with `hit="false"` do not).
  int WidgetAt(float x, float y, bool buttonsOnly) const;

 private:
  ~ClipData() override = default;
  String m_sPath;
  MovieDesc_s m_Desc;
  Array<WidgetState_s> m_Widgets;
  Array<Binding_s> m_Bindings;
  String m_sShownGroup;
  bool m_bAlive = true;
};

}  // namespace GFx
}  // namespace MoviePlayer_n
