#pragma once
// Window icons in the form _NET_WM_ICON takes: for each size its width, its
// height, then its pixels as non-premultiplied 0xAARRGGBB, rows top-down.

#include <cstdint>
#include <vector>

namespace vkWindow_n {

// The program's icon, drawn in code at 16, 32 and 48 pixels: a blue rounded
// square with a white arrow pointing down onto a bar (an update coming in).
std::vector<uint32_t> DrawProgramIcon();

}  // namespace vkWindow_n
