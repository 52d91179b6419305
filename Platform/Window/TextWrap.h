#pragma once
// Word wrap for text drawn in a box, with the drawer's own measure: '\n' breaks
// a line ("\r\n" and a lone '\r' too), words move to the next line when the
// line would pass the width, and a word wider than a whole line (a path)
// breaks between two UTF-8 characters where it passes the width (a line keeps
// at least one character).

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vkWindow_n {

// The advance of a text in pixels.
using TextMeasure_t = std::function<double(const std::string& sText)>;

// The lines of `sText` within `fWidth`, at most `nMaxLines` (the rest is dropped).
std::vector<std::string> WrapText(const std::string& sText, double fWidth, const TextMeasure_t& fnMeasure,
                                  size_t nMaxLines);

}  // namespace vkWindow_n
