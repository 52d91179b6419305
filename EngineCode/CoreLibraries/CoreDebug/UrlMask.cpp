#include "CoreDebug/UrlMask.h"

#include <cctype>

namespace {

constexpr const char* k_pzMask = "********";

// Where the user information after "://" at `begin` ends: the '@', or npos
// when the authority ends first (path, query, fragment, quote, space, markup).
size_t FindUserInfoEnd(const std::string& text, size_t begin) {
  for (size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '@') return i > begin ? i : std::string::npos;
    if (c == '/' || c == '?' || c == '#' || c == '<' || c == '>' || c == '"' || c == '\'' ||
        isspace(static_cast<unsigned char>(c)))
      return std::string::npos;
  }
  return std::string::npos;
}

}  // namespace

bool HasUrlUserInfo(const std::string& text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3))
    if (FindUserInfoEnd(text, at + 3) != std::string::npos) return true;
  return false;
}

std::string MaskUrlUserInfo(std::string text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t begin = at + 3;
    const size_t end = FindUserInfoEnd(text, begin);
    if (end != std::string::npos) text.replace(begin, end - begin, k_pzMask);
  }
  return text;
}
