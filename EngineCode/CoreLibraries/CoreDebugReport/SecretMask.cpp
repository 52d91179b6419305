#include "CoreDebugReport/SecretMask.h"

#include <cctype>
#include <cstring>

#include "CoreDebug/UrlMask.h"

namespace {

constexpr const char* k_pzMask = "********";

// Names of settings whose values never reach a log: the launch key, login values, tokens.
bool IsSecretName(const std::string& name) {
  static const char* const k_Words[] = {"launchkey", "loginkey", "password", "passwd", "token", "secret", "sessionkey"};
  std::string lower(name);
  for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  for (const char* w : k_Words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool IsNameChar(char c) {
  return c != '\0' && !isspace(static_cast<unsigned char>(c)) && c != '>' && c != '/' && c != '=';
}

// Finds the end tag "</name" from `from` on, ASCII case-insensitive; npos when there is none.
size_t FindEndTag(const std::string& text, const std::string& name, size_t from) {
  for (size_t i = text.find("</", from); i != std::string::npos; i = text.find("</", i + 2)) {
    if (i + 2 + name.size() > text.size()) return std::string::npos;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k)
      same = tolower(static_cast<unsigned char>(text[i + 2 + k])) == tolower(static_cast<unsigned char>(name[k]));
    if (same && !IsNameChar(text[i + 2 + name.size()])) return i;
  }
  return std::string::npos;
}

}  // namespace

std::string MaskSecretConfigValues(const std::string& xml) {
  std::string text(xml);
  for (size_t lt = text.find('<'); lt != std::string::npos; lt = text.find('<', lt + 1)) {
    size_t i = lt + 1;
    if (i >= text.size() || !IsNameChar(text[i]) || text[i] == '!' || text[i] == '?') continue;
    const size_t nameBegin = i;
    while (i < text.size() && IsNameChar(text[i])) ++i;
    const std::string name = text.substr(nameBegin, i - nameBegin);
    const bool secretElement = IsSecretName(name);
    // Attributes up to the tag's end; a secret element hides all of its values.
    bool selfClosing = false;
    while (i < text.size() && text[i] != '>') {
      if (text[i] == '/') {
        selfClosing = true;
        ++i;
        continue;
      }
      if (!IsNameChar(text[i])) {
        ++i;
        continue;
      }
      selfClosing = false;
      const size_t attrBegin = i;
      while (i < text.size() && IsNameChar(text[i])) ++i;
      const std::string attr = text.substr(attrBegin, i - attrBegin);
      while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size() || text[i] != '=') continue;
      ++i;
      while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
      const size_t close = text.find(text[i], i + 1);
      const size_t valueEnd = close == std::string::npos ? text.size() : close;
      if ((secretElement || IsSecretName(attr)) && valueEnd > i + 1) {
        text.replace(i + 1, valueEnd - i - 1, k_pzMask);
        i = i + 1 + strlen(k_pzMask);
      } else {
        i = valueEnd;
      }
      if (i < text.size()) ++i;  // past the closing quote
    }
    if (!secretElement || selfClosing || i >= text.size()) continue;
    // The content up to the end tag, whatever it holds (text, CDATA, markup); without one, the rest.
    const size_t contentBegin = i + 1;
    const size_t endTag = FindEndTag(text, name, contentBegin);
    const size_t contentEnd = endTag == std::string::npos ? text.size() : endTag;
    if (contentEnd > contentBegin) text.replace(contentBegin, contentEnd - contentBegin, k_pzMask);
    lt = contentBegin;
  }
  return MaskUrlUserInfo(std::move(text));
}
