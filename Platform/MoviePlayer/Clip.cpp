/*
 * Holds the stage contents of a movie: pixel images, widget states with their scrolled html
 * layouts, and the clip that decides which widget lies under a point. A clip copies the widget
 * definitions at construction, and the copies then carry the changing state. Layouts are built
 * lazily through EnsureHtml, which scrolling also goes through.
 */
#include "Platform/MoviePlayer/Clip.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace MoviePlayer_n {
namespace GFx {

Ptr<Image> Image::Create(int width, int height) {
  if (width < 1 || height < 1 || width > k_MaxSide || height > k_MaxSide) return Ptr<Image>();
  Image* image = new Image();
  image->m_nWidth = width;
  image->m_nHeight = height;
  image->m_nStride = width * 4;
  size_t bytes = size_t(image->m_nStride) * size_t(height);
  image->m_pPixels = static_cast<uint8_t*>(Memory::Alloc(bytes, 16));
  // Zeroed pixels are fully transparent in premultiplied BGRA.
  memset(image->m_pPixels, 0, bytes);
  return Ptr<Image>(image);
}

// Size and alignment must repeat those given to Memory::Alloc in Create.
Image::~Image() { Memory::Free(m_pPixels, size_t(m_nStride) * size_t(m_nHeight), 16); }

ClipData::ClipData(const String& path, const MovieDesc_s& desc)
    : m_sPath(path), m_Desc(desc), m_sShownGroup(desc.sGroup) {
  m_Widgets.resize(desc.cWidgets.size());
  for (size_t i = 0; i < desc.cWidgets.size(); ++i) m_Widgets[i].def = desc.cWidgets[i];
}

String ClipData::GetName() const {
  size_t dot = m_sPath.rfind('.');
  return dot == String::npos ? m_sPath : m_sPath.substr(dot + 1);
}

void ClipData::Detach() {
  if (!m_bAlive) return;
  m_bAlive = false;
  Array<Binding_s> bindings;
  // The flag is cleared and the list emptied first, so a Disconnect that leads back into Detach
  // finds nothing to do and cannot change the array being walked.
  bindings.swap(m_Bindings);
  for (Binding_s& b : bindings) b.signal.Invoke("Disconnect", nullptr, &b.listener, 1);
}

const HtmlLayout& WidgetState_s::EnsureHtml() {
  HtmlStyle_s base;
  base.bBold = def.bBold;
  base.nColor = def.nColor;
  base.fSize = def.fFontSize;
  if (!pHtml || !pHtml->IsFor(def.sText, def.fW, def.fH, base)) {
    // Must be read before pHtml is replaced, or the old text is no longer known.
    const bool sameText = pHtml && pHtml->IsSource(def.sText);
    pHtml = HtmlLayout::Build(def.sText, def.fW, def.fH, base);
    // A new page starts at its top; a new box keeps the place.
    fScroll = sameText ? std::clamp(fScroll, 0.0f, pHtml->GetMaxScroll()) : 0.0f;
  }
  return *pHtml;
}

void WidgetState_s::ScrollBy(float delta) {
  const HtmlLayout& layout = EnsureHtml();
  // The layout comes first, so the clamp uses the current maximum; an infinite or NaN delta is
  // ignored.
  if (std::isfinite(delta)) fScroll = std::clamp(fScroll + delta, 0.0f, layout.GetMaxScroll());
}

int ClipData::WidgetAt(float x, float y, bool buttonsOnly) const {
  // Walks backwards because later widgets are drawn on top.
  for (size_t n = m_Widgets.size(); n-- > 0;) {
    const WidgetDef_s& d = m_Widgets[n].def;
    if (!IsShown(d)) continue;
    if (buttonsOnly) {
      bool clickable = d.eKind == WidgetKind_e::Button ? d.bEnabled
                       : d.eKind == WidgetKind_e::List ? !d.sSelectCall.empty() && !m_Widgets[n].cRows.empty()
                                                       : false;
      if (!clickable) continue;
    }
    if (!buttonsOnly) {
      if (!d.bHit) continue;
      if (d.eKind == WidgetKind_e::Text && !d.bHtml) continue;  // an html page takes its wheel and clicks
      if (d.eKind == WidgetKind_e::Rect && (d.nColor >> 24) == 0) continue;
      if (d.eKind == WidgetKind_e::Image && !m_Widgets[n].pImage) continue;
    }
    // Right and bottom edges are excluded, so widgets side by side do not both claim the shared
    // edge.
    if (x >= d.fX && y >= d.fY && x < d.fX + d.fW && y < d.fY + d.fH) return int(n);
  }
  return -1;
}

}  // namespace GFx
}  // namespace MoviePlayer_n
