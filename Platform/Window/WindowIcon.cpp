/*
 * Draws the icon with cairo once for each size and packs the results into one vector: width,
 * height, then the pixels from the top row down as ARGB words. The shapes are fractions of the
 * side, so each size is drawn afresh instead of being scaled from another.
 */
#include "Platform/Window/WindowIcon.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace vkWindow_n {
namespace {

void AppendIcon(std::vector<uint32_t>& out, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size, r = s * 0.2;
  cairo_new_sub_path(cr);
  // Cairo joins each arc to the previous one with a straight line, which makes the four corners a
  // rounded square.
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.18, 0.40, 0.75);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // The arrow's shaft and head, then the bar it points at.
  cairo_rectangle(cr, s * 0.42, s * 0.16, s * 0.16, s * 0.34);
  cairo_move_to(cr, s * 0.24, s * 0.48);
  cairo_line_to(cr, s * 0.76, s * 0.48);
  cairo_line_to(cr, s * 0.50, s * 0.72);
  cairo_close_path(cr);
  cairo_rectangle(cr, s * 0.22, s * 0.78, s * 0.56, s * 0.08);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Pending drawing must reach the surface's memory before the pixels are read directly.
  cairo_surface_flush(surface);
  out.push_back(uint32_t(size));
  out.push_back(uint32_t(size));
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // cairo keeps premultiplied alpha; the property wants it straight.
      const uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
      const uint32_t a = p >> 24;
      // Also keeps the division below from dividing by zero.
      if (a == 0) {
        out.push_back(0);
        continue;
      }
      // Half the alpha is added to round to nearest: 64 at alpha 128 gives (16320 + 64) / 128 =
      // 128.
      auto straight = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
      out.push_back(a << 24 | straight((p >> 16) & 0xFF) << 16 | straight((p >> 8) & 0xFF) << 8 | straight(p & 0xFF));
    }
  cairo_surface_destroy(surface);
}

}  // namespace

std::vector<uint32_t> DrawProgramIcon() {
  std::vector<uint32_t> icon;
  for (int size : {16, 32, 48}) AppendIcon(icon, size);
  return icon;
}

}  // namespace vkWindow_n
