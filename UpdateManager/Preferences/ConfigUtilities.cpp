#include "UpdateManager/Preferences/ConfigUtilities.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/LogFormat.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOFile.h"

namespace {

constexpr size_t k_nLogPiece = 255;       // characters per logged piece, as a line reader of 256 bytes gives them
constexpr uint32_t k_nReadBlock = 1 << 20;  // the file is read in blocks; the digest is that of the whole

}  // namespace

namespace {

constexpr const char* k_pzMask = "********";

// Names of settings whose values never reach a log: the launch key, login values, tokens.
bool IsSecretName(const std::string& name) {
  static const char* const k_Words[] = {"launchkey", "loginkey", "password", "passwd", "token", "secret",
                                        "sessionkey"};
  std::string lower(name);
  for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  for (const char* w : k_Words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool IsNameChar(char c) { return c != '\0' && !isspace(static_cast<unsigned char>(c)) && c != '>' && c != '/' && c != '='; }

// Every "user:password@" of a URL ("scheme://user:password@host").
void MaskUserInfo(std::string& text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t begin = at + 3;
    size_t i = begin;
    while (i < text.size() && text[i] != '@' && text[i] != '/' && text[i] != '<' && text[i] != '"' &&
           text[i] != '\'' && !isspace(static_cast<unsigned char>(text[i])))
      ++i;
    if (i < text.size() && text[i] == '@' && i > begin) text.replace(begin, i - begin, k_pzMask);
  }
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
  MaskUserInfo(text);
  return text;
}

void LogLocalConfig() {
  IOFile file;
  if (!file.Open("LocalConfig.xml", IOFILEFLAG_Read | IOFILEFLAG_Absolute)) {
    dbPrint(DB_WARNING, "LogLocalConfig", "Failed to open LocalConfig.xml");
    return;
  }
  std::string raw;
  std::vector<char> block(64 * 1024);
  for (;;) {
    const uint32_t count = file.Read(block.data(), uint32_t(block.size()));
    if (count == 0) break;
    raw.append(block.data(), count);
  }
  file.Close();
  // Masked as a whole: a value may straddle the pieces below.
  const std::string text = MaskSecretConfigValues(raw);
  dbPrint(DB_IMPORTANT, "LogLocalConfig", "LocalConfig.xml:");
  std::string piece;
  bool bPendingReturn = false;  // a '\r' that may start a "\r\n" (read as text)
  auto flush = [&] {
    if (!piece.empty()) dbPrint(DB_IMPORTANT, "LogLocalConfig", "%s", piece.c_str());
    piece.clear();
  };
  auto put = [&](char c) {
    piece += c;
    if (c == '\n' || piece.size() == k_nLogPiece) flush();
  };
  for (const char c : text) {
    if (bPendingReturn && c != '\n') put('\r');
    bPendingReturn = c == '\r';
    if (!bPendingReturn) put(c);
  }
  if (bPendingReturn) put('\r');
  flush();
}

String GetFileHash(const String& path) {
  IOFile file;
  if (!file.Open(path.GetCString(), IOFILEFLAG_Read | IOFILEFLAG_Absolute)) {
    LogFormat1(DB_WARNING, "GetFileHash", "GetFileHash, Failed to open %s", path.GetCString());
    return String();
  }
  const uint64_t size = file.GetSize();
  MD5Context_t context;
  std::vector<uint8_t> block(size_t(std::min<uint64_t>(size, k_nReadBlock)));
  uint64_t done = 0;
  while (done < size) {
    const uint32_t want = uint32_t(std::min<uint64_t>(size - done, block.size()));
    const uint32_t got = file.Read(block.data(), want);
    context.Update(block.data(), got);
    done += got;
    if (got < want) break;
  }
  file.Close();
  if (done != size) {
    LogFormat3(DB_ERROR, "GetFileHash", "GetFileHash, Failed to read %s (%d != %d)", path.GetCString(), done, size);
    return String();
  }
  return context.GetDigest().ToHexString();
}
