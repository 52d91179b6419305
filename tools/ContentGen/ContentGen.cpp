// The content generator, in sections marked "// ----":
//   Reading: words, ${NAME} expansion, numbers and TYPE:INSTANCE ids; the
//     checks of plain paths, keys and values; the sources of bytes (text,
//     file, random, repeat, a solid PNG); one reader per keyword, found through
//     the table k_Keywords by ParseLine; the checks of the whole scenario
//     (CheckScenario).
//   Building: the byte forms made from a scenario: configuration XML, the
//     client-file tree and list, served paths, compression, the hash index,
//     the installed database, the index difference, prepatches, the facts of
//     "expected.txt" (Expected), file writes.
//   The steps of a build: one function a step, each publishing into the server
//     tree or installing into the client tree of the Content_s: client files,
//     packs and resources, the older version and its difference, prepatches,
//     the text database, preferences, web endpoints, the control folder, the
//     configuration.
//   Entry points: ParseScenario, BuildContent (the steps in order),
//     WriteContent (into OUTFOLDER.partial, renamed into place) and Generate.

#include "tools/ContentGen/ContentGen.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "TestSupport/CFHLFixture.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/PrepatchFixture.h"
#include "TestSupport/TextFixtures.h"
#include "TestSupport/XDeltaFixture.h"

namespace contentgen {
namespace {

namespace fs = std::filesystem;

constexpr size_t k_nMaxBytes = 64u << 20;  // largest file or resource a scenario may ask for
// These paths are relative to the client tree. CheckScenario refuses a client file at or below one
// of them whenever the scenario makes the generator use that path, so a new generated file needs
// an entry in its `reserved` list too.
constexpr const char* k_pzBundleGroupsFile = "Data/Gui/Default/BundleGroups.xml";
constexpr const char* k_pzLanguagePrefsFile = "Data/Gui/Default/LanguagePrefs.xml";
constexpr const char* k_pzBundlePrefsFile = "Data/Gui/Default/BundlePrefs.xml";
constexpr const char* k_pzBannerFolder = "Data/GUI/Default/Flash/Banners";
constexpr const char* k_pzTextFolder = "Data/text";
constexpr uint32_t k_nTextCategory = 100;   // the one category of every generated language
constexpr uint8_t k_nWholeDownload = 0x01;  // hash index flag: the client may download the resource by its digest

// ---- Reading ----

std::string ToLower(std::string text) {
  // The cast matters: std::tolower is undefined for a negative value, which a plain char holding a
  // byte of 0x80 or more may be.
  for (char& c : text) c = char(std::tolower((unsigned char)c));
  return text;
}

// Runs of whitespace count as one separator, so the words alone can't give back the spacing of the
// line. Values that run to the line's end are therefore cut from the line itself by
// RestAfterWords.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The rest of `line` after `count` words and the blanks that follow them.
std::string RestAfterWords(const std::string& line, size_t count) {
  size_t pos = 0;
  // Each round skips blanks and then one word. A line that ends at or before the last counted word
  // gives an empty string. For example, "page eula  Two  words" with a count of 2 gives "Two
  // words", with its inner blanks kept.
  for (size_t i = 0; i < count; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string::npos) return std::string();
  }
  pos = line.find_first_not_of(" \t", pos);
  return pos == std::string::npos ? std::string() : line.substr(pos);
}

// Copies `line` to `out`, putting the defined value in place of each ${NAME}. The scan moves over
// `line` alone, so a "${" inside a value is copied as it stands and can't recurse. With V defined
// as 7, "folder v${V}" becomes "folder v7". A "$" without a brace after it is ordinary text.
bool Expand(const std::string& line, const std::map<std::string, std::string>& defines, std::string& out,
            std::string& error) {
  out.clear();
  for (size_t i = 0; i < line.size();) {
    if (line.compare(i, 2, "${") == 0) {
      const size_t end = line.find('}', i);
      if (end == std::string::npos) {
        error = "unterminated ${";
        return false;
      }
      const std::string name = line.substr(i + 2, end - i - 2);
      const auto it = defines.find(name);
      if (it == defines.end()) {
        error = "undefined name ${" + name + "}";
        return false;
      }
      out += it->second;
      i = end + 1;
    } else {
      out += line[i++];
    }
  }
  return true;
}

// Accepts digits only, which keeps out the signs, leading blanks and trailing text that
// std::stoull would let pass. `out` is written even when the number is over `limit`, so a caller
// must go by the result and not by `out`.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t& out) {
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  out = std::stoull(text);
  return out <= limit;
}

// Splits at the first colon, so "5:6:7" fails: its second part "6:7" isn't a number. Both halves
// must fit 32 bits. `out` is set only on success.
bool ParseId(const std::string& text, std::pair<uint32_t, uint32_t>& out) {
  const size_t colon = text.find(':');
  uint64_t type = 0, instance = 0;
  if (colon == std::string::npos || !ParseNumber(text.substr(0, colon), UINT32_MAX, type) ||
      !ParseNumber(text.substr(colon + 1), UINT32_MAX, instance))
    return false;
  out = {uint32_t(type), uint32_t(instance)};
  return true;
}

// A single path component the client-file list can carry.
bool IsPlainComponent(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  // Both slashes and the colon are refused, so a component can't name a subfolder or, on Windows,
  // a drive. Bytes of 0x80 and more pass, which leaves UTF-8 names usable.
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

// Tests what stands between the slashes one piece at a time. A leading, trailing or doubled slash
// gives an empty piece and fails, and so does "..", so a path that passes is relative and stays
// below the folder it is joined to.
bool IsPlainPath(const std::string& path) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (!IsPlainComponent(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
      return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Names that pass here go unescaped into XML elements and attributes and into file names, so
// widening the accepted set means looking at those uses as well.
bool IsKey(const std::string& key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c); });
}

// A value without markup or control characters, for the configuration files.
bool IsPlainValue(const std::string& value) {
  // An empty value passes, and so do quotes. Code that puts a value between double quotes has to
  // refuse '"' itself, as ReadBanner and BuildContent do.
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return c < 0x20 || c == '<' || c == '>' || c == '&'; });
}

// A PNG of one opaque colour (8-bit RGB, no interlace), e.g. for banner images.
std::string SolidPng(uint32_t width, uint32_t height, uint32_t rgb) {
  // PNG stores its integers with the highest byte first, whatever the order of the machine.
  const auto u32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
  };
  // The length counts the data alone, while the checksum covers the four type letters as well as
  // the data. That is why `body` joins the two before crc32 runs.
  const auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    u32(out, uint32_t(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    u32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  std::string header;
  u32(header, width);
  u32(header, height);
  // The explicit length is needed because the string holds zero bytes, at which the one-argument
  // constructor would stop.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, filter 0, no interlace
  std::string rows;
  // Each row is one filter byte and three bytes a pixel. A 2 by 1 image in FF0000 gives 00 FF 00
  // 00 FF 00 00, seven bytes. The casts to char keep the low eight bits of each shifted colour.
  for (uint32_t y = 0; y < height; ++y) {
    rows += '\0';  // filter: none
    for (uint32_t x = 0; x < width; ++x) rows += {char(rgb >> 16), char(rgb >> 8), char(rgb)};
  }
  // compressBound gives the worst-case size for the buffer. compress2 then puts the real size into
  // `packedSize`, and the resize below cuts off the unused tail, which would otherwise become part
  // of the IDAT chunk.
  uLongf packedSize = compressBound(uLong(rows.size()));
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(rows.data()),
            uLong(rows.size()), Z_BEST_COMPRESSION);
  packed.resize(packedSize);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", std::string());
  return png;
}

// The source words of a file or resource: "text ...", "file PATH", "random SIZE SEED", "repeat SIZE",
// "png WIDTH HEIGHT RRGGBB".
bool ReadSource(const std::string& line, size_t wordIndex, const std::string& baseFolder, std::string& out,
                std::string& error) {
  // `wordIndex` is the place of the word that names the kind, and the arguments follow it. A known
  // kind with the wrong number of arguments or a number out of range matches none of the branches
  // and ends at the common error at the bottom.
  const std::vector<std::string> words = SplitWords(line);
  if (wordIndex >= words.size()) {
    error = "missing source (text, file, random or repeat)";
    return false;
  }
  const std::string& kind = words[wordIndex];
  const size_t args = words.size() - wordIndex - 1;
  uint64_t size = 0, seed = 0;
  // The text is cut from the line and not joined from words, so its inner blanks survive. Nothing
  // after the word "text" gives empty bytes, which is a valid source.
  if (kind == "text") {
    const std::string raw = RestAfterWords(line, wordIndex + 1);
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      // Only a backslash followed by 'n' is an escape; other backslashes are copied. In "a\\nb",
      // with two backslashes, the first is kept and the second makes a newline with the 'n'.
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
        out += '\n';
        ++i;
      } else {
        out += raw[i];
      }
    }
    return true;
  }
  // The path is one word, so it can't contain blanks. A relative path starts from `baseFolder`,
  // not from the current folder of the process.
  if (kind == "file" && args == 1) {
    const fs::path path = fs::path(words[wordIndex + 1]).is_absolute() ? fs::path(words[wordIndex + 1])
                                                                       : fs::path(baseFolder) / words[wordIndex + 1];
    std::error_code ec;
    // The size is asked for before the file is opened, so one over the limit is refused without
    // being loaded into memory.
    const uintmax_t fileSize = fs::file_size(path, ec);
    if (ec || fileSize > k_nMaxBytes) {
      error = "cannot read " + path.string() + (ec ? ": " + ec.message() : ": larger than 64 MiB");
      return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The test is on `in` and not on `bytes`: inserting an empty stream buffer sets the fail bit
    // of the output stream, so testing `bytes` would refuse an empty file. A failed open does show
    // in `in`.
    if (!in) {
      error = "cannot read " + path.string();
      return false;
    }
    out = bytes.str();
    return true;
  }
  if (kind == "random" && args == 2 && ParseNumber(words[wordIndex + 1], k_nMaxBytes, size) &&
      ParseNumber(words[wordIndex + 2], UINT32_MAX, seed)) {
    out = testsupport::RandomBytes(size, uint32_t(seed));
    return true;
  }
  if (kind == "repeat" && args == 1 && ParseNumber(words[wordIndex + 1], k_nMaxBytes, size)) {
    out = testsupport::TextBytes(size);
    return true;
  }
  uint64_t width = 0, height = 0;
  // Both sides must be 1 to 2048, which holds the raw rows to 2048 * (1 + 3 * 2048) = 12,584,960
  // bytes. The colour is checked to be exactly six hexadecimal digits before std::stoul sees it,
  // so the conversion can't throw and the value fits 24 bits.
  if (kind == "png" && args == 3 && ParseNumber(words[wordIndex + 1], 2048, width) && width > 0 &&
      ParseNumber(words[wordIndex + 2], 2048, height) && height > 0 && words[wordIndex + 3].size() == 6 &&
      words[wordIndex + 3].find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    out = SolidPng(uint32_t(width), uint32_t(height), uint32_t(std::stoul(words[wordIndex + 3], nullptr, 16)));
    return true;
  }
  error = "bad source '" + kind +
          "' (text REST, file PATH, random SIZE SEED, repeat SIZE or png WIDTH HEIGHT RRGGBB, sizes up to 64 MiB)";
  return false;
}

// False means that `opt` isn't a compression option, and `out` is then left alone.
// ReadResourceOptions goes on to try its other options, and ReadPack takes the word for the first
// member.
bool ParseCompression(const std::string& opt, Compression_e& out) {
  if (opt == "compress=none")
    out = Compression_e::None;
  else if (opt == "compress=zlib")
    out = Compression_e::Zlib;
  else if (opt == "compress=lzma")
    out = Compression_e::Lzma;
  else
    return false;
  return true;
}

// Reads each word from `from` to the end as a member and adds it to `out`. No words left is not an
// error here, so a caller that needs a member has to check for it, as ReadPack does.
bool ParseIds(const std::vector<std::string>& w, size_t from, std::vector<std::pair<uint32_t, uint32_t>>& out,
              std::string& error) {
  for (size_t i = from; i < w.size(); ++i) {
    std::pair<uint32_t, uint32_t> id;
    if (!ParseId(w[i], id)) {
      error = "bad member '" + w[i] + "' (TYPE:INSTANCE)";
      return false;
    }
    // The comparison is by number and not by spelling, so "1:2" and "01:2" count as the same
    // member.
    if (std::find(out.begin(), out.end(), id) != out.end()) {
      error = "member " + w[i] + " given twice";
      return false;
    }
    out.push_back(id);
  }
  return true;
}

// One scenario line being read: its words, and what every keyword's reader needs.
struct Line_s {
  // The reference members point at ParseLine's arguments, so a Line_s must not outlive that call.
  // `m_Seen` is shared by the lines of one scenario, and readers can add to it through a const
  // Line_s because only the reference is const.
  const std::string& m_sText;        // the whole line, for sources and values that run to its end
  std::vector<std::string> m_Words;  // the first is the keyword
  const std::string& m_sBase;        // the scenario's folder, for "file" sources
  std::set<std::string>& m_Seen;     // the once-only keywords given so far (a page with its kind)
  const std::string& Keyword() const { return m_Words[0]; }
};

// Marks `key` as given; false when it was given before.
bool FirstTime(const Line_s& l, const std::string& key, std::string& error) {
  if (l.m_Seen.insert(key).second) return true;
  error = "'" + key + "' given twice";
  return false;
}

// A keyword that takes `count` words in all and may be given once.
bool Once(const Line_s& l, size_t count, std::string& error) {
  if (l.m_Words.size() != count) {
    error = "'" + l.Keyword() + "' takes " + std::to_string(count - 1) + " value(s)";
    return false;
  }
  return FirstTime(l, l.Keyword(), error);
}

// Whether `list` already holds an item whose `key` is `name`; names it twice in `error` if so.
template <typename Item_t, typename Key_t>
bool NamedBefore(const std::vector<Item_t>& list, Key_t Item_t::*key, const std::string& name, const std::string& what,
                 std::string& error) {
  // `key` is a pointer to a member, which lets one template serve bundles, prepatches, bundle
  // groups, text languages and banners, though each keeps its name in a different field. The
  // comparison is case-sensitive.
  for (const Item_t& other : list)
    if (other.*key == name) {
      error = what + " " + name + " given twice";
      return true;
    }
  return false;
}

bool ReadPatchVersion(const Line_s& l, Scenario_s& s, std::string& error) {
  if (!Once(l, 2, error)) return false;
  // Storing the value before checking it does no harm: `s` is a local of ParseScenario and is
  // dropped when a reader fails. The other readers that store first depend on the same rule.
  s.m_sPatchVersion = l.m_Words[1];
  if (IsPlainValue(s.m_sPatchVersion)) return true;
  error = "patch version has markup";
  return false;
}

bool ReadFolder(const Line_s& l, Scenario_s& s, std::string& error) {
  if (!Once(l, 2, error)) return false;
  s.m_sFolder = l.m_Words[1];
  // The folder is used in two ways, as the first component of paths in the server tree and as a
  // value in the configuration XML, so it has to pass both checks.
  if (IsPlainComponent(s.m_sFolder) && IsPlainValue(s.m_sFolder)) return true;
  error = "folder must be a plain name";
  return false;
}

bool ReadUniverseAddr(const Line_s& l, Scenario_s& s, std::string& error) {
  if (!Once(l, 2, error)) return false;
  s.m_sUniverseAddr = l.m_Words[1];
  if (IsPlainValue(l.m_Words[1])) return true;
  error = "universe address has markup";
  return false;
}

bool ReadIndexVersion(const Line_s& l, Scenario_s& s, std::string& error) {
  uint64_t v = 0;
  if (!Once(l, 2, error)) return false;
  // The limit of 7 is enforced by ParseNumber and the lower bound here. What a version allows is
  // settled in CheckScenario once all lines are read: packs from 3, languages from 5 and bundles
  // from 6, so the order of the lines doesn't matter.
  if (ParseNumber(l.m_Words[1], 7, v) && v >= 2) {
    s.m_nIndexVersion = uint32_t(v);
    return true;
  }
  error = "index version must be 2 to 7";
  return false;
}

bool ReadKnob(const Line_s& l, Scenario_s& s, std::string& error) {
  if (l.m_Words.size() != 3 || !IsKey(l.m_Words[1]) || !IsPlainValue(l.m_Words[2])) {
    error = "'knob' takes a key of letters and digits and a plain value";
    return false;
  }
  // Knobs keep the order of their lines, and a key given twice isn't refused: it gives two
  // elements in "LocalConfig.xml.local".
  s.m_Knobs.emplace_back(l.m_Words[1], l.m_Words[2]);
  return true;
}

// "client" and "old-client": a path no other file of the same version has, or lies under or above.
bool ReadClientFile(const Line_s& l, Scenario_s& s, std::string& error) {
  const std::string& kw = l.Keyword();
  if (l.m_Words.size() < 3 || !IsPlainPath(l.m_Words[1])) {
    error = "'" + kw + "' takes a relative path of plain names and a source";
    return false;
  }
  std::vector<ClientFile_s>& files = kw == "client" ? s.m_ClientFiles : s.m_OldClientFiles;
  ClientFile_s file;
  file.m_sPath = l.m_Words[1];
  for (const ClientFile_s& other : files) {
    const std::string& a = other.m_sPath;
    const std::string& b = file.m_sPath;
    // One name can't be both a file and a folder. The slash is part of the comparison, so "a/b"
    // clashes with "a/b/c", but "a/b" and "a/bc" can stand side by side.
    const bool clash = a == b || a.compare(0, b.size() + 1, b + "/") == 0 || b.compare(0, a.size() + 1, a + "/") == 0;
    if (clash) {
      error = "client file " + b + " clashes with " + a;
      return false;
    }
  }
  if (!ReadSource(l.m_sText, 2, l.m_sBase, file.m_Bytes, error)) return false;
  // The client-file list stores sizes in 32 bits. The 64 MiB limit in ReadSource covers the other
  // kinds of source, but not "text".
  if (file.m_Bytes.size() > UINT32_MAX) {
    error = "client file too large";
    return false;
  }
  files.push_back(std::move(file));
  return true;
}

// The NAME=VALUE options after a resource's id; `o_nNext` is the word after them.
bool ReadResourceOptions(const Line_s& l, bool old, Resource_s& r, size_t& o_nNext, std::string& error) {
  // The options end at the first word without '=', which is normally the kind of the source. An
  // '=' in a later text is therefore never taken for an option. Options may come in any order, and
  // a later one overrides an earlier one of the same name.
  size_t next = 2;
  for (; next < l.m_Words.size() && l.m_Words[next].find('=') != std::string::npos; ++next) {
    const std::string& opt = l.m_Words[next];
    // The length of 7 is "lang=" and two letters. LanguageCode reads exactly two characters from a
    // language that isn't empty, so this check is what makes its indexing valid. The case of the
    // letters is kept.
    if (opt.rfind("lang=", 0) == 0 && opt.size() == 7 && std::isalpha((unsigned char)opt[5]) &&
        std::isalpha((unsigned char)opt[6])) {
      r.m_sLanguage = opt.substr(5);
    } else if (!ParseCompression(opt, r.m_eCompression)) {
      // The two switches belong to different versions. Whether a resource may be patched is read
      // from the installed one in PublishIndexDifference, and whether it may be downloaded whole
      // is read from the new one in MakeIndex and Expected.
      if (old && opt == "patch=no") {
        r.m_bPatch = false;
      } else if (!old && opt == "whole=no") {
        r.m_bWhole = false;
      } else {
        error = "bad option '" + opt + "' (lang=XX, compress=none|zlib|lzma" + (old ? ", patch=no)" : ", whole=no)");
        return false;
      }
    }
  }
  o_nNext = next;
  return true;
}

// "resource" and "old-resource".
bool ReadResource(const Line_s& l, Scenario_s& s, std::string& error) {
  const std::string& kw = l.Keyword();
  std::pair<uint32_t, uint32_t> id;
  if (l.m_Words.size() < 3 || !ParseId(l.m_Words[1], id)) {
    error = "'" + kw + "' takes TYPE:INSTANCE, options and a source";
    return false;
  }
  const bool old = kw == "old-resource";
  Resource_s r;
  r.m_nType = id.first;
  r.m_nInstance = id.second;
  size_t next = 0;
  if (!ReadResourceOptions(l, old, r, next, error)) return false;
  // Each version has its own list, so an id may stand once in each. Such a pair is how a scenario
  // describes a resource that an upgrade keeps or changes.
  std::vector<Resource_s>& list = old ? s.m_OldResources : s.m_Resources;
  for (const Resource_s& other : list)
    if (other.m_nType == r.m_nType && other.m_nInstance == r.m_nInstance) {
      error = kw + " " + l.m_Words[1] + " given twice";
      return false;
    }
  // When the options used up the line, `next` equals the number of words and ReadSource reports
  // the missing source.
  if (!ReadSource(l.m_sText, next, l.m_sBase, r.m_Bytes, error)) return false;
  if (r.m_Bytes.size() > UINT32_MAX) {
    error = "resource too large";
    return false;
  }
  list.push_back(std::move(r));
  return true;
}

bool ReadBundle(const Line_s& l, Scenario_s& s, std::string& error) {
  const std::vector<std::string>& w = l.m_Words;
  if (w.size() < 2 || !IsKey(w[1])) {
    error = "'bundle' takes a name of letters and digits, 'mandatory' and members TYPE:INSTANCE";
    return false;
  }
  Bundle_s b;
  b.m_sName = w[1];
  size_t next = 2;
  // "mandatory" counts only directly after the name. Further on it is read as a member and fails
  // for want of a colon.
  if (next < w.size() && w[next] == "mandatory") {
    b.m_bMandatory = true;
    ++next;
  }
  for (; next < w.size(); ++next) {
    std::pair<uint32_t, uint32_t> id;
    if (!ParseId(w[next], id)) {
      error = "bad bundle member '" + w[next] + "'";
      return false;
    }
    // Members are only parsed here. CheckScenario looks them up after the last line, so a bundle
    // may stand before the resources it names.
    b.m_Members.push_back(id);
  }
  if (NamedBefore(s.m_Bundles, &Bundle_s::m_sName, b.m_sName, "bundle", error)) return false;
  s.m_Bundles.push_back(std::move(b));
  return true;
}

bool ReadPreviousVersion(const Line_s& l, Scenario_s& s, std::string& error) {
  const std::vector<std::string>& w = l.m_Words;
  if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "index=diff" && w[2] != "index=full")) {
    error = "'previous-version' takes a version and optionally index=diff or index=full";
    return false;
  }
  // The number of words varies here, so Once can't be used: the words are checked by hand and
  // FirstTime does the rest.
  if (!FirstTime(l, l.Keyword(), error)) return false;
  if (!IsPlainValue(w[1])) {
    error = "previous version has markup";
    return false;
  }
  // A previous version that isn't empty is what makes the scenario an upgrade; CheckScenario,
  // BuildContent and Expected all test this string. Without an option the index is updated by
  // difference.
  s.m_sPreviousVersion = w[1];
  s.m_bIndexByDiff = w.size() == 2 || w[2] == "index=diff";
  return true;
}

bool ReadPack(const Line_s& l, Scenario_s& s, std::string& error) {
  Pack_s p;
  size_t next = 1;
  if (next < l.m_Words.size() && ParseCompression(l.m_Words[next], p.m_eCompression)) ++next;
  if (!ParseIds(l.m_Words, next, p.m_Members, error)) return false;
  if (p.m_Members.empty()) {
    error = "'pack' takes an optional compress=none|zlib|lzma and members TYPE:INSTANCE";
    return false;
  }
  // A pack has one type for all its members: PublishPack takes it from the first member and stores
  // only the instances of the rest. A member of another type would be published under the wrong
  // id.
  for (const auto& m : p.m_Members)
    if (m.first != p.m_Members[0].first) {
      error = "the members of a pack must have one type";
      return false;
    }
  s.m_Packs.push_back(std::move(p));
  return true;
}

bool ReadPrepatch(const Line_s& l, Scenario_s& s, std::string& error) {
  const std::vector<std::string>& w = l.m_Words;
  Prepatch_s p;
  if (w.size() < 3 || !IsKey(w[1])) {
    error = "'prepatch' takes a name of letters and digits, options expiry=SECONDS and patch, and members";
    return false;
  }
  p.m_sName = w[1];
  size_t next = 2;
  // Options end at the first word with a colon, which is the first member. "prepatch P expiry=60
  // patch 5:1 5:2" therefore reads two options and then two members. An option after a member is
  // reported as a bad member.
  for (; next < w.size() && w[next].find(':') == std::string::npos; ++next) {
    uint64_t expiry = 0;
    if (w[next].rfind("expiry=", 0) == 0 && ParseNumber(w[next].substr(7), UINT32_MAX, expiry)) {
      p.m_nExpiry = uint32_t(expiry);
    } else if (w[next] == "patch") {
      p.m_bPatches = true;
    } else {
      error = "bad option '" + w[next] + "' (expiry=SECONDS, patch)";
      return false;
    }
  }
  if (!ParseIds(w, next, p.m_Members, error)) return false;
  if (NamedBefore(s.m_Prepatches, &Prepatch_s::m_sName, p.m_sName, "prepatch", error)) return false;
  s.m_Prepatches.push_back(std::move(p));
  return true;
}

bool ReadBundleGroup(const Line_s& l, Scenario_s& s, std::string& error) {
  const std::vector<std::string>& w = l.m_Words;
  BundleGroup_s g;
  if (w.size() < 2 || !IsKey(w[1])) {
    error = "'bundle-group' takes a name of letters and digits, 'default' and bundle names";
    return false;
  }
  g.m_sName = w[1];
  size_t next = 2;
  if (next < w.size() && w[next] == "default") {
    g.m_bDefault = true;
    ++next;
  }
  for (; next < w.size(); ++next) {
    if (!IsKey(w[next])) {
      error = "bad bundle name '" + w[next] + "'";
      return false;
    }
    // The names are matched with the bundles in CheckScenario, so a group may stand before its
    // bundles.
    g.m_Bundles.push_back(w[next]);
  }
  if (NamedBefore(s.m_BundleGroups, &BundleGroup_s::m_sName, g.m_sName, "bundle group", error)) return false;
  s.m_BundleGroups.push_back(std::move(g));
  return true;
}

bool ReadLanguage(const Line_s& l, Scenario_s& s, std::string& error) {
  if (!Once(l, 2, error)) return false;
  if (IsKey(l.m_Words[1])) {
    s.m_sLanguage = l.m_Words[1];
    return true;
  }
  error = "language must be letters and digits";
  return false;
}

bool ReadTextLanguage(const Line_s& l, Scenario_s& s, std::string& error) {
  const std::vector<std::string>& w = l.m_Words;
  TextLanguage_s t;
  if (w.size() < 3 || w[1].size() != 2 || !std::isalpha((unsigned char)w[1][0]) ||
      !std::isalpha((unsigned char)w[1][1])) {
    error = "'text-language' takes a two-letter code and a display name";
    return false;
  }
  // Lower case makes "EN" and "en" one language for the duplicate check below. The code also names
  // the language's files and folder in the client tree.
  t.m_sCode = ToLower(w[1]);
  // The display name is cut from the whole line, since it may have several words.
  t.m_sDisplayName = RestAfterWords(l.m_sText, 2);
  if (NamedBefore(s.m_TextLanguages, &TextLanguage_s::m_sCode, t.m_sCode, "text language", error)) return false;
  s.m_TextLanguages.push_back(std::move(t));
  return true;
}

bool ReadBanner(const Line_s& l, Scenario_s& s, std::string& error) {
  const std::vector<std::string>& w = l.m_Words;
  Banner_s b;
  // Image, target and display time are written between double quotes in the banner feed without
  // escaping, hence the checks for quotes and markup. The image is also a file name in the server
  // tree, so it must be a plain component as well.
  if (w.size() < 5 || !IsPlainComponent(w[1]) || !IsPlainValue(w[1]) ||
      w[1].find_first_of("\"' ") != std::string::npos || !IsPlainValue(w[2]) || w[2].find('"') != std::string::npos ||
      !IsPlainValue(w[3]) || w[3].find('"') != std::string::npos) {
    error = "'banner' takes an image file name, a target URL, a display time and a source";
    return false;
  }
  b.m_sImage = w[1];
  b.m_sTarget = w[2];
  b.m_sDisplayTime = w[3];
  if (NamedBefore(s.m_Banners, &Banner_s::m_sImage, b.m_sImage, "banner image", error)) return false;
  if (!ReadSource(l.m_sText, 4, l.m_sBase, b.m_Bytes, error)) return false;
  s.m_Banners.push_back(std::move(b));
  return true;
}

bool ReadPage(const Line_s& l, Scenario_s& s, std::string& error) {
  const std::vector<std::string>& w = l.m_Words;
  if (w.size() < 3 || (w[1] != "eula" && w[1] != "notes")) {
    error = "'page' takes eula or notes and a source";
    return false;
  }
  // The key includes the kind of page, for example "page eula", so each of the two pages may be
  // given once.
  if (!FirstTime(l, l.Keyword() + " " + w[1], error)) return false;
  const bool eula = w[1] == "eula";
  (eula ? s.m_bHasEula : s.m_bHasPatchNotes) = true;
  // The flags set above tell a page with empty content from a page that wasn't given:
  // PublishWebEndpoints serves and names the page by the flag and not by its text.
  return ReadSource(l.m_sText, 2, l.m_sBase, eula ? s.m_sEula : s.m_sPatchNotes, error);
}

bool ReadSelfUpdate(const Line_s& l, Scenario_s& s, std::string& error) {
  const std::vector<std::string>& w = l.m_Words;
  if (w.size() < 4 || !IsPlainValue(w[1]) || (w[2] != "hash=good" && w[2] != "hash=bad" && w[2] != "hash=none")) {
    error = "'self-update' takes the installed version, hash=good|bad|none and a source";
    return false;
  }
  if (!FirstTime(l, l.Keyword(), error)) return false;
  // A version that isn't empty marks the scenario as a self-update; later steps test this string
  // and not the program's bytes. An unknown hash word was refused above, so the last case below
  // can only be hash=none.
  s.m_sSetupFromVersion = w[1];
  s.m_eSetupHash = w[2] == "hash=good" ? SetupHash_e::Good : w[2] == "hash=bad" ? SetupHash_e::Bad : SetupHash_e::None;
  return ReadSource(l.m_sText, 3, l.m_sBase, s.m_Setup, error);
}

// The reader of each keyword's line; it fills the scenario or says in `error` what is wrong.
struct Keyword_s {
  const char* m_pzWord;
  bool (*m_fnRead)(const Line_s&, Scenario_s&, std::string&);
};

// A new keyword needs a reader and a row here. "client" and "old-client" share one reader, as do
// "resource" and "old-resource"; those readers look at the keyword again to choose the list they
// fill.
constexpr Keyword_s k_Keywords[] = {
    {"patch-version", ReadPatchVersion},
    {"folder", ReadFolder},
    {"universe-addr", ReadUniverseAddr},
    {"index-version", ReadIndexVersion},
    {"knob", ReadKnob},
    {"client", ReadClientFile},
    {"old-client", ReadClientFile},
    {"resource", ReadResource},
    {"old-resource", ReadResource},
    {"bundle", ReadBundle},
    {"previous-version", ReadPreviousVersion},
    {"pack", ReadPack},
    {"prepatch", ReadPrepatch},
    {"bundle-group", ReadBundleGroup},
    {"language", ReadLanguage},
    {"text-language", ReadTextLanguage},
    {"banner", ReadBanner},
    {"page", ReadPage},
    {"self-update", ReadSelfUpdate},
};

bool ParseLine(const std::string& line, const std::string& baseFolder, Scenario_s& s, std::set<std::string>& seen,
               std::string& error) {
  const Line_s l{line, SplitWords(line), baseFolder, seen};
  for (const Keyword_s& k : k_Keywords)
    if (l.Keyword() == k.m_pzWord) return k.m_fnRead(l, s, error);
  error = "unknown keyword '" + l.Keyword() + "'";
  return false;
}

// Whole-scenario checks, after every line was read.
bool CheckScenario(const Scenario_s& s, std::string& error) {
  // `error` must be empty on entry, because it also carries the state: each check writes only
  // while it is empty. The first fault is thus the one reported, and the result at the end is
  // simply whether none was found.
  if (s.m_sPatchVersion.empty()) error = "no patch-version";
  if (error.empty() && s.m_sFolder.empty()) error = "no folder";
  if (error.empty() && s.m_ClientFiles.empty()) error = "no client file";
  for (const Resource_s& r : s.m_Resources)
    if (error.empty() && !r.m_sLanguage.empty() && s.m_nIndexVersion < 5)
      error = "languages need index version 5 or later";
  if (error.empty() && !s.m_Bundles.empty() && s.m_nIndexVersion < 6) error = "bundles need index version 6 or later";
  for (const Bundle_s& b : s.m_Bundles)
    for (const auto& m : b.m_Members) {
      const bool known = std::any_of(s.m_Resources.begin(), s.m_Resources.end(), [&](const Resource_s& r) {
        return r.m_nType == m.first && r.m_nInstance == m.second;
      });
      if (error.empty() && !known)
        error = "bundle " + b.m_sName + " names resource " + std::to_string(m.first) + ":" + std::to_string(m.second) +
                ", which is not in the scenario";
    }
  const auto fail = [&](const std::string& text) {
    if (error.empty()) error = text;
  };
  // Returns a pointer into the list, or null when the id isn't there. The checks below go on after
  // a fault has been recorded, so they have to allow for null.
  const auto findIn = [](const std::vector<Resource_s>& list, const std::pair<uint32_t, uint32_t>& id) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const Resource_s& r) {
      return r.m_nType == id.first && r.m_nInstance == id.second;
    });
    return it == list.end() ? nullptr : &*it;
  };
  const auto idText = [](const std::pair<uint32_t, uint32_t>& id) {
    return std::to_string(id.first) + ":" + std::to_string(id.second);
  };
  const bool upgrade = !s.m_sPreviousVersion.empty();
  if (!upgrade && (!s.m_OldClientFiles.empty() || !s.m_OldResources.empty()))
    fail("old-client and old-resource need previous-version");
  for (const Resource_s& r : s.m_OldResources)
    if (!r.m_sLanguage.empty() && s.m_nIndexVersion < 5) fail("languages need index version 5 or later");
  // Files the generator writes itself.
  std::vector<std::string> reserved = {
      "LocalConfig.xml", "LocalConfig.xml.local", "FileHashes", "PatcherSetup.exe", "RDB", "prepatches"};
  // The preference, banner and text paths are reserved only when the scenario makes the generator
  // use them. Otherwise it may supply such files itself as client files.
  if (!s.m_BundleGroups.empty()) {
    reserved.push_back(k_pzBundleGroupsFile);
    reserved.push_back(k_pzBundlePrefsFile);
  }
  if (!s.m_sLanguage.empty()) reserved.push_back(k_pzLanguagePrefsFile);
  if (!s.m_Banners.empty()) reserved.push_back(k_pzBannerFolder);
  if (!s.m_TextLanguages.empty()) reserved.push_back(k_pzTextFolder);
  for (const auto* files : {&s.m_ClientFiles, &s.m_OldClientFiles})
    for (const ClientFile_s& f : *files)
      for (const std::string& r : reserved) {
        // The comparison ignores case, since on a file system that does so the two names would be
        // one file. The character after the prefix must be a slash or the end of the path: "rdb/x"
        // hits "RDB", while "RDBx" is free.
        const std::string head = ToLower(f.m_sPath.substr(0, r.size()));
        if (head == ToLower(r) && (f.m_sPath.size() == r.size() || f.m_sPath[r.size()] == '/'))
          fail("client file " + f.m_sPath + " is written by the generator itself");
      }
  std::set<std::pair<uint32_t, uint32_t>> packed;
  if (!s.m_Packs.empty() && s.m_nIndexVersion < 3) fail("packs need index version 3 or later");
  if (!s.m_Packs.empty() && upgrade && s.m_bIndexByDiff)
    fail("packs need a whole index: an upgrade by difference keeps the installed index's packs (use index=full)");
  for (const Pack_s& p : s.m_Packs)
    for (const auto& m : p.m_Members) {
      if (!findIn(s.m_Resources, m)) fail("pack names resource " + idText(m) + ", which is not in the scenario");
      // std::set::insert reports a value that was already there, so a single pass finds a resource
      // shared by two packs. `packed` is also needed complete by the whole=no check below.
      if (!packed.insert(m).second) fail("resource " + idText(m) + " is in two packs");
    }
  for (const Resource_s& r : s.m_Resources)
    if (!r.m_bWhole && (upgrade || packed.count({r.m_nType, r.m_nInstance})))
      fail("resource " + idText({r.m_nType, r.m_nInstance}) + ": whole=no is not for an upgrade or a pack member");
  for (const Prepatch_s& p : s.m_Prepatches)
    for (const auto& m : p.m_Members) {
      const Resource_s* now = findIn(s.m_Resources, m);
      const Resource_s* before = findIn(s.m_OldResources, m);
      if (!now) fail("prepatch " + p.m_sName + " names resource " + idText(m) + ", which is not in the scenario");
      // A patch needs a start and an end that differ. PrepatchBytes dereferences the results of
      // Find for both versions without testing them, so it depends on this check and on the one
      // above.
      if (p.m_bPatches && (!before || (now && before->m_Bytes == now->m_Bytes)))
        fail("prepatch " + p.m_sName + " patches " + idText(m) + ", which has no other installed version");
    }
  for (const BundleGroup_s& g : s.m_BundleGroups)
    for (const std::string& b : g.m_Bundles)
      if (std::none_of(s.m_Bundles.begin(), s.m_Bundles.end(), [&](const Bundle_s& x) { return x.m_sName == b; }))
        fail("bundle group " + g.m_sName + " names bundle " + b + ", which is not in the scenario");
  // InstallConfiguration writes the installed version into the client's configuration while the
  // server's has patch-version. Equal values would leave no version step to make.
  if (!s.m_sSetupFromVersion.empty() && s.m_sSetupFromVersion == s.m_sPatchVersion)
    fail("self-update needs an installed version other than patch-version");
  return error.empty();
}

// ---- Building ----

std::string ConfigXML(const std::vector<std::pair<std::string, std::string>>& values) {
  // Keys and values are written in the given order and without escaping, so they must have passed
  // IsKey and IsPlainValue or be names fixed in the code. An empty list gives an empty Client
  // element.
  std::string out = "<?xml version=\"1.0\"?>\n<Config>\n  <Universe>\n    <Client>\n";
  for (const auto& [key, value] : values) out += "      <" + key + ">" + value + "</" + key + ">\n";
  out += "    </Client>\n  </Universe>\n</Config>\n";
  return out;
}

// Places one file in the tree, one path component per call. For "a/b/c.txt" the first call finds
// or adds the folder "a" and passes "b/c.txt" on to its children. The last component becomes a
// file with the size and digest of its bytes.
void AddToTree(std::vector<testsupport::CFHLNode_s>& level, const std::string& path, const std::string& bytes) {
  const size_t slash = path.find('/');
  if (slash == std::string::npos) {
    level.push_back(testsupport::CFHLNode_s::File(path, uint32_t(bytes.size()), testsupport::Md5Bytes(bytes)));
    return;
  }
  const std::string dir = path.substr(0, slash);
  auto it = std::find_if(level.begin(), level.end(),
                         [&](const testsupport::CFHLNode_s& n) { return n.m_bDirectory && n.m_sName == dir; });
  if (it == level.end()) {
    level.push_back(testsupport::CFHLNode_s::Dir(dir, {}));
    // push_back may move the whole vector, which invalidates `it`, so it is taken again from the
    // end. The recursion below changes only the children of that node and not `level`.
    it = level.end() - 1;
  }
  AddToTree(it->m_Children, path.substr(slash + 1), bytes);
}

// "prefix" + the first two hexadecimal digits + "/" + the other thirty.
std::string ClientPath(const std::string& hex) { return "client/" + hex.substr(0, 2) + "/" + hex.substr(2); }

// "rdb/res/" + two digits + "/" + one digit + "/" + the other twenty-nine.
std::string ResourcePath(const std::string& hex) {
  return "rdb/res/" + hex.substr(0, 2) + "/" + hex.substr(2, 1) + "/" + hex.substr(3);
}

std::string Compressed(const std::string& bytes, Compression_e compression) {
  switch (compression) {
    case Compression_e::Zlib:
      return testsupport::MakeZlibBuffer(bytes);
    case Compression_e::Lzma:
      return testsupport::MakeLzmaBuffer(bytes);
    case Compression_e::None:
      break;
  }
  return bytes;
}

// Gives the bytes as served and stored. Digests of a resource are taken from `m_Bytes` instead, so
// a resource keeps its name and digest when its compression changes, while the size in the index
// follows these bytes. The compression runs anew at each call.
std::string Published(const Resource_s& r) { return Compressed(r.m_Bytes, r.m_eCompression); }

using Id_t = std::pair<uint32_t, uint32_t>;

Id_t IdOf(const Resource_s& r) { return {r.m_nType, r.m_nInstance}; }

std::string IdText(const Id_t& id) { return std::to_string(id.first) + ":" + std::to_string(id.second); }

// The pointer leads into `list` and is valid only while that vector is unchanged. Null means that
// the id isn't there.
const Resource_s* Find(const std::vector<Resource_s>& list, const Id_t& id) {
  for (const Resource_s& r : list)
    if (IdOf(r) == id) return &r;
  return nullptr;
}

// Orders by type and then by instance, as numbers: 2:1 comes before 10:0. The result holds
// pointers into `list`, so the scenario has to outlive it. The index, the installed database and
// the expected facts follow this order, whatever the order of the scenario's lines.
std::vector<const Resource_s*> Sorted(const std::vector<Resource_s>& list) {
  std::vector<const Resource_s*> sorted;
  for (const Resource_s& r : list) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](const Resource_s* a, const Resource_s* b) { return IdOf(*a) < IdOf(*b); });
  return sorted;
}

uint16_t LanguageCode(const std::string& lang) {
  // The first letter goes into the low byte: "en" is 0x65 and 0x6E and gives 0x6E65. Zero stands
  // for a resource without a language.
  return lang.empty() ? 0 : uint16_t(uint8_t(lang[0]) | (uint8_t(lang[1]) << 8));
}

std::string ClientList(const std::vector<ClientFile_s>& files) {
  testsupport::CFHLFixture_s list;
  for (const ClientFile_s& f : files) AddToTree(list.m_Root, f.m_sPath, f.m_Bytes);
  return list.Bytes();
}

std::string BundleGroupsXML(const std::vector<BundleGroup_s>& groups) {
  std::string xml = "<?xml version=\"1.0\"?>\n<BundleGroups>\n";
  for (const BundleGroup_s& g : groups) {
    xml += "  <Group name=\"" + g.m_sName + "\" enabledbydefault=\"" + (g.m_bDefault ? "true" : "false") + "\">\n";
    for (const std::string& b : g.m_Bundles) xml += "    <Bundle name=\"" + b + "\"/>\n";
    xml += "  </Group>\n";
  }
  return xml + "</BundleGroups>\n";
}

// The hash index of one version; `packed` resources are left to their pack.
testsupport::HashIndexFixture_s MakeIndex(const Scenario_s& s, const std::vector<const Resource_s*>& sorted,
                                          const std::set<Id_t>& packed) {
  testsupport::HashIndexFixture_s index;
  index.m_nVersion = s.m_nIndexVersion;
  for (const Resource_s* r : sorted) {
    testsupport::HashEntry_s e;
    e.m_nType = r->m_nType;
    e.m_nInstance = r->m_nInstance;
    e.m_nSize = uint32_t(Published(*r).size());  // the download size: the bytes as served
    // The digest is of the plain bytes, unlike the size above, and it is the same digest that
    // names the resource in ResourcePath.
    e.m_Hash = testsupport::Md5Bytes(r->m_Bytes);
    // Without the flag a resource has no download of its own. A packed one comes with its pack
    // instead, and whole=no leaves a resource out on purpose.
    e.m_nFlags = packed.count(IdOf(*r)) || !r->m_bWhole ? 0 : k_nWholeDownload;
    e.m_nLanguage = LanguageCode(r->m_sLanguage);
    index.m_Entries.push_back(e);
  }
  // The scenario has one list of bundles for both versions, so the index of the older version
  // names the same bundles and members as the new one.
  for (const Bundle_s& b : s.m_Bundles) {
    testsupport::HashBundle_s hb;
    hb.m_sName = b.m_sName;
    hb.m_nMandatory = b.m_bMandatory ? 1 : 0;
    hb.m_Members = b.m_Members;
    index.m_Bundles.push_back(std::move(hb));
  }
  return index;
}

// The local database of an install that took `sorted` whole: "RDB/le.idx" with every
// resource current in "RDB/00.rdbdata", stored as published, under the index's root hash.
void InstalledDatabase(const Scenario_s& s, const std::vector<const Resource_s*>& sorted,
                       const testsupport::Digest16_t& rootHash, FileSet_t& out) {
  testsupport::LeIdxFixture_s idx;
  idx.m_RootHash = rootHash;
  std::vector<testsupport::RDBDataSlot_s> slots;
  // Offsets are worked out while the slots are collected, so entries and slots have to be added in
  // the same order.
  uint32_t header = 4;  // after the data file's magic
  for (const Resource_s* r : sorted) {
    testsupport::RDBDataSlot_s slot;
    slot.m_nHeaderOffset = header;
    slot.m_nType = r->m_nType;
    slot.m_nInstance = r->m_nInstance;
    slot.m_Data = Published(*r);
    testsupport::LeIdxEntry_s e;
    e.m_nType = r->m_nType;
    e.m_nInstance = r->m_nInstance;
    e.m_nFile = 0;
    e.m_nFlags = k_nWholeDownload;
    e.m_nLanguage = LanguageCode(r->m_sLanguage);
    // The data begins after the slot's 16-byte header, and this is where the index entry points,
    // while the slot itself keeps the offset of its header.
    e.m_nOffset = header + 16;
    e.m_nSize = uint32_t(slot.m_Data.size());
    e.m_Hash = testsupport::Md5Bytes(r->m_Bytes);
    // Equal digests mark the resource as current. Both are of the plain bytes, although the slot
    // holds the published ones.
    e.m_StoredHash = e.m_Hash;
    // Data is padded to a multiple of four. With 5 bytes in the first slot, the header is at 4,
    // the data at 20 and the next header at 4 + 16 + 8 = 28.
    header += 16 + ((e.m_nSize + 3) & ~3u);
    idx.m_Entries.push_back(e);
    slots.push_back(std::move(slot));
  }
  for (const Bundle_s& b : s.m_Bundles) {
    testsupport::LeIdxBundle_s lb;
    lb.m_sName = b.m_sName;
    lb.m_nAlwaysSelected = b.m_bMandatory ? 1 : 0;
    lb.m_Members = b.m_Members;
    idx.m_Bundles.push_back(std::move(lb));
  }
  out["RDB/le.idx"] = idx.Bytes();
  out["RDB/00.rdbdata"] = testsupport::RDBDataFileBytes(slots);
}

// The "RDDF" difference that turns the index of `before` into that of `after`.
std::string IndexDifference(const std::vector<const Resource_s*>& before, const std::vector<const Resource_s*>& after) {
  testsupport::HashDiffFixture_s diff;
  // The maps give lookup by id and a fixed order of the records. Ids only in `old` become
  // deletions; new and changed resources both become additions.
  std::map<Id_t, const Resource_s*> old, now;
  for (const Resource_s* r : before) old[IdOf(*r)] = r;
  for (const Resource_s* r : after) now[IdOf(*r)] = r;
  for (const auto& [id, r] : old)
    if (!now.count(id)) diff.m_Deletions.push_back(id);
  for (const auto& [id, r] : now) {
    const auto it = old.find(id);
    // The served size is compared as well as the bytes, because it is part of the index entry. A
    // resource that only changed its compression therefore gets an addition when its published
    // size differs, though its digest stays the same.
    if (it != old.end() && it->second->m_Bytes == r->m_Bytes && Published(*it->second).size() == Published(*r).size())
      continue;
    testsupport::HashEntry_s e;
    e.m_nType = id.first;
    e.m_nInstance = id.second;
    e.m_nSize = uint32_t(Published(*r).size());
    e.m_Hash = testsupport::Md5Bytes(r->m_Bytes);
    e.m_nFlags = k_nWholeDownload;
    diff.m_Additions.push_back(e);
  }
  return diff.Bytes();
}

bool PrepatchBytes(const Scenario_s& s, const Prepatch_s& p, std::string& out, std::string& error) {
  testsupport::PrePatchFixture_s f;
  f.m_nExpiryTime = p.m_nExpiry;
  for (const Id_t& id : p.m_Members) {
    // The result of Find isn't tested: CheckScenario has made sure that each member is in the
    // scenario and, for patches, in the older version too.
    const Resource_s& now = *Find(s.m_Resources, id);
    testsupport::PrePatchItem_s item;
    item.m_nType = id.first;
    item.m_nInstance = id.second;
    if (!p.m_bPatches) {
      // A prepatch carries the plain bytes, whatever compression the resource is served with.
      item.m_Data = now.m_Bytes;
      item.m_Hash = testsupport::Md5Bytes(now.m_Bytes);
      f.m_Resources.push_back(std::move(item));
      continue;
    }
    const Resource_s& before = *Find(s.m_OldResources, id);
    item.m_Data = testsupport::MakeXDelta(before.m_Bytes, now.m_Bytes);
    // An empty delta is how a failed encoding shows, so it ends the build instead of going into
    // the prepatch.
    if (item.m_Data.empty()) {
      error = "the delta encoder failed for resource " + IdText(id);
      return false;
    }
    // The two digests tie the delta to its start and its result, so both are taken from the same
    // bytes that the encoder was given.
    item.m_FromHash = testsupport::Md5Bytes(before.m_Bytes);
    item.m_ToHash = testsupport::Md5Bytes(now.m_Bytes);
    f.m_Patches.push_back(std::move(item));
  }
  out = f.Bytes();
  return true;
}

std::string FileFact(const std::string& path, const std::string& bytes) {
  return "file " + path + " " + std::to_string(bytes.size()) + " " + testsupport::Md5Hex(bytes) + "\n";
}

// Size and digest are those of the plain bytes, so the fact doesn't depend on how the resource was
// served or stored. `kind` is "resource" for the new bytes and "resource-old" for the installed
// ones.
std::string ResourceFact(const char* kind, const Resource_s& r) {
  std::string fact = std::string(kind) + " " + IdText(IdOf(r)) + " " + std::to_string(r.m_Bytes.size()) + " " +
                     testsupport::Md5Hex(r.m_Bytes);
  return fact + (r.m_sLanguage.empty() ? "\n" : " lang=" + r.m_sLanguage + "\n");
}

// The end state of a good run, as the update manager reaches it.
std::string Expected(const Scenario_s& s, const Content_s& c, const std::string& config, const std::string& listBytes,
                     const std::vector<ClientFile_s>& clientFiles, const std::vector<const Resource_s*>& sorted,
                     const std::set<Id_t>& packed) {
  // Call this after all the other steps. It reads their results with at(), which throws when a
  // path is missing, and the two digests in `c` must be set already.
  std::string x = "# The end state of a good run.\npatch-version " + s.m_sPatchVersion + "\n";
  if (!s.m_sPreviousVersion.empty()) x += "previous-version " + s.m_sPreviousVersion + "\n";
  x += "root-hash " + c.m_sRootHash + "\nrdb-hash " + c.m_sRDBHash + "\n";
  if (!s.m_sSetupFromVersion.empty()) {
    // The run ends with the newer update manager: started, or refused for its digest.
    const bool good = s.m_eSetupHash == SetupHash_e::Good;
    x += good ? "self-update started\n" : "self-update refused\nfatal 104\nstate 10\n";
    // A refused program is removed.
    x += good ? FileFact("PatcherSetup.exe", s.m_Setup) : "file-absent PatcherSetup.exe\n";
    // A started update leaves the server's configuration on the client, while a refused one leaves
    // the file as installed. The facts end here because no client file or resource is patched in
    // such a run.
    x += FileFact("LocalConfig.xml", good ? config : c.m_Client.at("LocalConfig.xml"));
    return x;
  }
  x += "state 14\n";
  x += FileFact("LocalConfig.xml", config);
  x += FileFact("FileHashes", listBytes);
  std::set<std::string> listed;
  for (const ClientFile_s& f : clientFiles) {
    x += FileFact(f.m_sPath, f.m_Bytes);
    listed.insert(f.m_sPath);
  }
  // Only old files that the new version no longer lists are expected to go. A path in both
  // versions has already been given with its new bytes.
  for (const ClientFile_s& f : s.m_OldClientFiles)
    if (!listed.count(f.m_sPath)) x += "file-absent " + f.m_sPath + "\n";
  for (const Prepatch_s& p : s.m_Prepatches) {
    // Deleted after the import once its expiry time has passed.
    const std::string path = "prepatches/" + p.m_sName + ".prepatch";
    // The expiry time is compared with the clock at the time of generation, so the same scenario
    // can give different facts on another day. An expiry equal to the present second counts as
    // passed.
    x += p.m_nExpiry <= uint32_t(std::time(nullptr)) ? "file-absent " + path + "\n"
                                                     : FileFact(path, c.m_Client.at(path));
  }
  if (!s.m_Banners.empty()) {
    x += FileFact(std::string(k_pzBannerFolder) + "/BannerConfig.xml", c.m_Server.at("banners/BannerConfig.xml"));
    for (const Banner_s& b : s.m_Banners) x += FileFact(std::string(k_pzBannerFolder) + "/" + b.m_sImage, b.m_Bytes);
  }
  // The slash in the prefix keeps out paths that only begin with the same letters as the text
  // folder.
  for (const auto& [path, bytes] : c.m_Client)
    if (path.rfind(std::string(k_pzTextFolder) + "/", 0) == 0) x += FileFact(path, bytes);  // the run keeps them

  // Which resources the run queues: the selected bundles and the language decide.
  const bool byDiff = !s.m_sPreviousVersion.empty() && s.m_bIndexByDiff;
  const std::string language = s.m_sLanguage.empty() ? std::string("en") : s.m_sLanguage;
  std::set<std::string> selected;
  for (const Bundle_s& b : s.m_Bundles)
    if (b.m_bMandatory) selected.insert(b.m_sName);
  for (const BundleGroup_s& g : s.m_BundleGroups)
    if (g.m_bDefault) selected.insert(g.m_Bundles.begin(), g.m_Bundles.end());
  // `enabled` collects the members of the selected bundles and `bundled` those of every bundle.
  // Both are needed, because a resource in no bundle must not be left out for lack of a selected
  // one.
  std::set<Id_t> enabled, bundled;
  for (const Bundle_s& b : s.m_Bundles) {
    bundled.insert(b.m_Members.begin(), b.m_Members.end());
    if (selected.count(b.m_sName)) enabled.insert(b.m_Members.begin(), b.m_Members.end());
  }
  std::set<Id_t> fromPrepatch;
  for (const Prepatch_s& p : s.m_Prepatches) fromPrepatch.insert(p.m_Members.begin(), p.m_Members.end());
  for (const Resource_s* r : sorted) {
    const Id_t id = IdOf(*r);
    const Resource_s* before = Find(s.m_OldResources, id);
    // Resources whose bytes didn't change are settled before the exclusion rules: the installed
    // copy stays, even if its bundle or language isn't chosen.
    if (before && before->m_Bytes == r->m_Bytes) {
      x += ResourceFact("resource", *r);
      continue;
    }
    // A difference keeps the installed entry's language and adds new entries without one.
    const std::string lang = byDiff ? (before ? before->m_sLanguage : std::string()) : r->m_sLanguage;
    // Take a selected bundle with 1:1, an unselected one with 1:2, and 1:3 in neither: only 1:2 is
    // excluded. When no selected bundle has members, the bundle rule is off altogether. The
    // language rule applies only to a resource with a language and a chosen language of two
    // letters, and it compares case exactly.
    const bool excluded = (!enabled.empty() && !enabled.count(id) && bundled.count(id)) ||
                          (!lang.empty() && language.size() == 2 && lang != language);
    // A prepatch supplies its members regardless of the exclusions, and a packed resource arrives
    // with its pack even when it is excluded itself. For the rest, an installed older copy stays
    // if there is one; otherwise the resource is absent.
    if (fromPrepatch.count(id) || (r->m_bWhole && (!excluded || packed.count(id))))
      x += ResourceFact("resource", *r);
    else if (before)
      x += ResourceFact("resource-old", *before);
    else
      x += "resource-absent " + IdText(id) + "\n";
  }
  for (const Resource_s& r : s.m_OldResources)
    if (!Find(s.m_Resources, IdOf(r))) x += "resource-absent " + IdText(IdOf(r)) + "\n";
  return x;
}

bool WriteFileBytes(const fs::path& path, const std::string& bytes, std::string& error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // Closing flushes the buffered bytes, so a full disk may show only now. The flags of the stream
  // last, which lets the one test below cover opening, writing and closing.
  out.close();
  if (ec || !out) {
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

// ---- The steps of a build ----

using Values_t = std::vector<std::pair<std::string, std::string>>;

// The client files (the bundle groups' file among them) and their list, all served by digest; the files listed.
std::vector<ClientFile_s> PublishClientFiles(const Scenario_s& s, Content_s& c, std::string& o_sListBytes) {
  // This is a copy, since the generated groups file has to join the scenario's files before the
  // list is built: the list needs its digest, and the root hash is the digest of the whole list.
  std::vector<ClientFile_s> clientFiles = s.m_ClientFiles;
  if (!s.m_BundleGroups.empty()) clientFiles.push_back({k_pzBundleGroupsFile, BundleGroupsXML(s.m_BundleGroups)});
  o_sListBytes = ClientList(clientFiles);
  c.m_sRootHash = testsupport::Md5Hex(o_sListBytes);
  c.m_Server[ClientPath(c.m_sRootHash)] = o_sListBytes;
  // Files are stored by digest, so two client files with the same bytes share one served entry,
  // while the list still names both.
  for (const ClientFile_s& f : clientFiles) c.m_Server[ClientPath(testsupport::Md5Hex(f.m_Bytes))] = f.m_Bytes;
  return clientFiles;
}

// One pack served under the digest of its bytes; its entry in the hash index.
testsupport::HashPack_s PublishPack(const Scenario_s& s, const Pack_s& p, Content_s& c) {
  testsupport::ResourcePackFixture_s pack;
  // Reading the first member is valid because ReadPack refuses an empty pack.
  pack.m_nType = p.m_Members[0].first;
  for (const Id_t& m : p.m_Members) pack.m_Members.emplace_back(m.second, Find(s.m_Resources, m)->m_Bytes);
  const std::string bytes = Compressed(pack.Bytes(), p.m_eCompression);
  testsupport::HashPack_s hp;
  hp.m_nType = pack.m_nType;
  hp.m_nSize = uint32_t(bytes.size());
  // The digest of a pack is of its bytes as served, after compression, unlike that of a single
  // resource. The members go in as plain bytes and are compressed together.
  hp.m_Hash = testsupport::Md5Bytes(bytes);
  // The instances keep the order in which the members went into the pack above.
  for (const Id_t& m : p.m_Members) hp.m_Instances.push_back(m.second);
  const std::string hex = testsupport::Md5Hex(bytes);
  c.m_Server["rdb/pack/" + hex.substr(0, 2) + "/" + hex.substr(2)] = bytes;
  return hp;
}

// The resources, each alone or in its pack, and the hash index naming them, served.
void PublishResources(const Scenario_s& s, const std::vector<const Resource_s*>& sorted, const std::set<Id_t>& packed,
                      Content_s& c) {
  testsupport::HashIndexFixture_s index = MakeIndex(s, sorted, packed);
  for (const Resource_s* r : sorted)
    if (!packed.count(IdOf(*r))) c.m_Server[ResourcePath(testsupport::Md5Hex(r->m_Bytes))] = Published(*r);
  // Packs have to be in the index before its bytes are made below: the RDB hash is the digest of
  // those bytes and also names the served file.
  for (const Pack_s& p : s.m_Packs) index.m_Packs.push_back(PublishPack(s, p, c));
  const std::string indexBytes = index.Bytes();
  c.m_sRDBHash = testsupport::Md5Hex(indexBytes);
  c.m_Server["rdb/full/" + c.m_sRDBHash] = indexBytes;
}

// The difference from the installed index (named `oldHash`) to the new one, and a patch for each
// changed resource the installed version lets patch.
bool PublishIndexDifference(const Scenario_s& s, const std::vector<const Resource_s*>& oldSorted,
                            const std::vector<const Resource_s*>& sorted, const std::string& oldHash, Content_s& c,
                            std::string& error) {
  // The name is "OLD-NEW", made of the digests of the two indexes. PublishResources must have run
  // before, since it sets `m_sRDBHash`.
  const std::string pair = oldHash + "-" + c.m_sRDBHash;
  std::vector<testsupport::DiffIndexRecord_s> offers;
  c.m_Server["rdb/diff/" + pair] = IndexDifference(oldSorted, sorted);
  for (const Resource_s* r : sorted) {
    const Resource_s* before = Find(s.m_OldResources, IdOf(*r));
    // No patch is offered for a resource that is new, unchanged or marked patch=no in the older
    // version.
    if (!before || !before->m_bPatch || before->m_Bytes == r->m_Bytes) continue;
    const std::string delta = testsupport::MakeXDelta(before->m_Bytes, r->m_Bytes);
    if (delta.empty()) {
      error = "the delta encoder failed for resource " + IdText(IdOf(*r));
      return false;
    }
    const std::string from = testsupport::Md5Hex(before->m_Bytes), to = testsupport::Md5Hex(r->m_Bytes);
    // The path begins with the digest of the result and ends with that of the start, so patches
    // from several old versions to one new resource would lie side by side. The offer below names
    // the same pair and the size of the delta.
    c.m_Server["rdb/resdiff/" + to.substr(0, 2) + "/" + to.substr(2, 1) + "/" + to.substr(3) + "-" + from] = delta;
    offers.push_back(
        {testsupport::Md5Bytes(before->m_Bytes), testsupport::Md5Bytes(r->m_Bytes), uint32_t(delta.size())});
  }
  // The list of offers is served even when it is empty, so its path exists for every upgrade by
  // difference.
  c.m_Server["rdb/diffidx/" + pair] = testsupport::DiffIndexBytes(offers);
  return true;
}

// The installed older version: its files, their list, its database and hash index; and for an
// upgrade by difference what the server offers for it.
bool InstallOlderVersion(const Scenario_s& s, const std::vector<const Resource_s*>& sorted, Content_s& c,
                         std::string& error) {
  const std::vector<const Resource_s*> oldSorted = Sorted(s.m_OldResources);
  // The older index has no packs and no packed resources, so each of its entries is flagged for a
  // whole download unless the resource says otherwise.
  const std::string oldIndexBytes = MakeIndex(s, oldSorted, {}).Bytes();
  c.m_Client["RDB/RDBHashIndex.bin"] = oldIndexBytes;
  // The database and the index file are tied by the digest of these exact bytes, and the same
  // digest begins the names of the difference files. Build the index once and use it for all
  // three.
  InstalledDatabase(s, oldSorted, testsupport::Md5Bytes(oldIndexBytes), c.m_Client);
  c.m_Client["FileHashes"] = ClientList(s.m_OldClientFiles);
  for (const ClientFile_s& f : s.m_OldClientFiles) c.m_Client[f.m_sPath] = f.m_Bytes;
  // With index=full the server needs nothing more, as PublishResources has already served the
  // whole index.
  if (!s.m_bIndexByDiff) return true;
  return PublishIndexDifference(s, oldSorted, sorted, testsupport::Md5Hex(oldIndexBytes), c, error);
}

bool InstallPrepatches(const Scenario_s& s, Content_s& c, std::string& error) {
  for (const Prepatch_s& p : s.m_Prepatches) {
    std::string bytes;
    if (!PrepatchBytes(s, p, bytes, error)) return false;
    c.m_Client["prepatches/" + p.m_sName + ".prepatch"] = bytes;
  }
  return true;
}

// The text database: a language record and its one category per language.
void InstallTextDatabase(const Scenario_s& s, Content_s& c) {
  for (size_t i = 0; i < s.m_TextLanguages.size(); ++i) {
    const TextLanguage_s& t = s.m_TextLanguages[i];
    testsupport::LanguageSpec_s record;
    record.code = t.m_sCode;
    record.name = record.displayName = t.m_sDisplayName;
    // The second number is the place of the language in the scenario, counted from 1, so it
    // differs from one language to the next.
    record.categories = {{k_nTextCategory, uint32_t(i + 1)}};
    const std::string folder = std::string(k_pzTextFolder) + "/";
    c.m_Client[folder + t.m_sCode + ".tdbl"] = testsupport::BuildLanguageRecord(record);
    char name[16];
    // Gives "00000100.tdbc" for category 100. Eight digits, five characters and the final zero
    // need 14 of the 16 bytes.
    std::snprintf(name, sizeof name, "%08u.tdbc", k_nTextCategory);
    c.m_Client[folder + t.m_sCode + "/" + name] =
        testsupport::BuildCategoryBlob(testsupport::CategoryBlobSpec_s(k_nTextCategory, 0, {{1, t.m_sDisplayName}}));
  }
}

// The preferences the install defines: the groups' choice, so that the player's file can carry it,
// and the language.
void InstallPreferences(const Scenario_s& s, Content_s& c) {
  if (!s.m_BundleGroups.empty())
    c.m_Client[k_pzBundlePrefsFile] =
        "<?xml version=\"1.0\"?>\n<Root>\n  <Archive name=\"SelectedBundleGroups\"/>\n</Root>\n";
  // The quotes are part of the value: an XML reader turns value="&quot;en&quot;" into "en" with
  // its quotation marks. The language itself needs no escaping because IsKey has checked it.
  if (!s.m_sLanguage.empty())
    c.m_Client[k_pzLanguagePrefsFile] = "<?xml version=\"1.0\"?>\n<Root>\n  <Value name=\"Language\" value=\"&quot;" +
                                        s.m_sLanguage + "&quot;\"/>\n</Root>\n";
}

// The web endpoints served: the banner feed and the pages; the configuration's values, which name them.
Values_t PublishWebEndpoints(const Scenario_s& s, const std::string& url, Content_s& c) {
  // `url` has to end in a slash, which BuildContent sees to, because paths are simply appended.
  // Keep "PatchVersion" as the fifth entry: InstallConfiguration replaces it by position.
  Values_t values = {{"HttpPatchAddr", url},
                     {"ControlHttpPatchAddr", url},
                     {"HttpPatchFolder", s.m_sFolder},
                     {"UniverseAddr", s.m_sUniverseAddr},
                     {"PatchVersion", s.m_sPatchVersion}};
  if (!s.m_Banners.empty()) {
    std::string feed = "<?xml version=\"1.0\"?>\n<Banners>\n";
    for (const Banner_s& b : s.m_Banners) {
      feed += "  <Banner ImageURL=\"" + url + "banners/" + b.m_sImage + "\" TargetURL=\"" + b.m_sTarget +
              "\" DisplayTime=\"" + b.m_sDisplayTime + "\"/>\n";
      c.m_Server["banners/" + b.m_sImage] = b.m_Bytes;
    }
    feed += "</Banners>\n";
    c.m_Server["banners/BannerConfig.xml"] = feed;
    values.emplace_back("BannerFeedURL", url + "banners/BannerConfig.xml");
  }
  if (s.m_bHasEula) {
    c.m_Server["pages/eula.html"] = s.m_sEula;
    values.emplace_back("EulaURL", url + "pages/eula.html");
  }
  if (s.m_bHasPatchNotes) {
    c.m_Server["pages/notes.html"] = s.m_sPatchNotes;
    values.emplace_back("PatchNotesURL", url + "pages/notes.html");
  }
  return values;
}

// The control folder: the patch description, the server configuration and a newer update manager.
void PublishControlFolder(const Scenario_s& s, const std::string& config, Content_s& c) {
  // Both digests must be set by now, which means after PublishClientFiles and PublishResources; an
  // earlier call would write empty values. Each line ends in CR LF.
  std::string info =
      "PatchVersion=" + s.m_sPatchVersion + "\r\nRootHash=" + c.m_sRootHash + "\r\nRDBHash=" + c.m_sRDBHash + "\r\n";
  if (!s.m_sSetupFromVersion.empty()) {
    c.m_Server[s.m_sFolder + "/PatcherSetup.exe"] = s.m_Setup;
    if (s.m_eSetupHash == SetupHash_e::Good) info += "PatcherSetupHash=" + testsupport::Md5Hex(s.m_Setup) + "\r\n";
    // The bad hash is the digest of the program with one more character, so it is well formed but
    // doesn't match. With hash=none the line is left out.
    if (s.m_eSetupHash == SetupHash_e::Bad) info += "PatcherSetupHash=" + testsupport::Md5Hex(s.m_Setup + "~") + "\r\n";
  }
  c.m_Server[s.m_sFolder + "/PatchInfoClient.txt"] = info;
  c.m_Server[s.m_sFolder + "/LocalConfig.xml"] = config;
}

// The install's configuration: the server's (at the installed update manager's version), and the
// knobs in the file the server never replaces.
void InstallConfiguration(const Scenario_s& s, const Values_t& values, Content_s& c) {
  Values_t clientValues = values;
  // Index 4 relies on the order of the list in PublishWebEndpoints. `values` itself isn't changed,
  // since the server's configuration has to keep the new version.
  if (!s.m_sSetupFromVersion.empty()) clientValues[4].second = s.m_sSetupFromVersion;  // "PatchVersion"
  c.m_Client["LocalConfig.xml"] = ConfigXML(clientValues);
  c.m_Client["LocalConfig.xml.local"] = ConfigXML(s.m_Knobs);
}

}  // namespace

// ---- Entry points ----

bool ParseScenario(const std::string& text, const std::map<std::string, std::string>& defines,
                   const std::string& baseFolder, Scenario_s& o_Scenario, std::string& o_sError) {
  // Lines are read into a local scenario that is moved out at the end, so `o_Scenario` is
  // untouched when something fails. `seen` lives as long as the loop, which makes the once-only
  // keywords hold for the whole text.
  Scenario_s s;
  std::set<std::string> seen;
  std::istringstream in(text);
  size_t number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    // std::getline removes only the line feed. The carriage return of a Windows file would
    // otherwise end up in the last value of the line.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const size_t first = raw.find_first_not_of(" \t");
    // Comment lines are skipped before the expansion, so a ${NAME} in them needn't be defined. A
    // '#' counts only as the first character that isn't a blank; later in a line it is ordinary
    // text.
    if (first == std::string::npos || raw[first] == '#') continue;
    std::string line, error;
    if (!Expand(raw, defines, line, error) || !ParseLine(line, baseFolder, s, seen, error)) {
      o_sError = "line " + std::to_string(number) + ": " + error;
      return false;
    }
  }
  std::string error;
  // These faults concern the scenario as a whole, so the message has no line number.
  if (!CheckScenario(s, error)) {
    o_sError = error;
    return false;
  }
  o_Scenario = std::move(s);
  return true;
}

bool BuildContent(const Scenario_s& s, const std::string& baseURL, Content_s& o_Content, std::string& o_sError) {
  // The URL goes unescaped into XML elements and into quoted attributes of the banner feed, which
  // is why quotes are refused besides markup.
  if (baseURL.empty() || !IsPlainValue(baseURL) || baseURL.find('"') != std::string::npos) {
    o_sError = "the base URL must be plain text";
    return false;
  }
  Content_s c;
  std::string url = baseURL;
  if (url.back() != '/') url += '/';
  std::string listBytes;
  const std::vector<ClientFile_s> clientFiles = PublishClientFiles(s, c, listBytes);
  const std::vector<const Resource_s*> sorted = Sorted(s.m_Resources);
  std::set<Id_t> packed;
  for (const Pack_s& p : s.m_Packs) packed.insert(p.m_Members.begin(), p.m_Members.end());
  // The order of the steps matters: the client files give the root hash and this step gives the
  // RDB hash. The index difference, the control folder and the expected facts read them from `c`.
  PublishResources(s, sorted, packed, c);
  if (!s.m_sPreviousVersion.empty() && !InstallOlderVersion(s, sorted, c, o_sError)) return false;
  if (!InstallPrepatches(s, c, o_sError)) return false;
  InstallTextDatabase(s, c);
  InstallPreferences(s, c);
  const Values_t values = PublishWebEndpoints(s, url, c);
  const std::string config = ConfigXML(values);
  PublishControlFolder(s, config, c);
  InstallConfiguration(s, values, c);
  c.m_Expected = Expected(s, c, config, listBytes, clientFiles, sorted, packed);
  // The content is handed over only when every step has succeeded, so a failed build leaves
  // `o_Content` as it was.
  o_Content = std::move(c);
  return true;
}

bool WriteContent(const Content_s& content, const std::string& outFolder, std::string& o_sError) {
  const fs::path target(outFolder);
  std::error_code ec;
  // The status is that of the link itself, so a symbolic link counts as existing even if its
  // target is gone. An existing folder is never merged with or overwritten.
  if (target.empty() || fs::exists(fs::symlink_status(target, ec))) {
    o_sError = outFolder + " exists already; give a new folder";
    return false;
  }
  fs::path temp = target;
  temp += ".partial";
  // Removes what an interrupted run may have left, since create_directories below reports false
  // for a folder that already exists.
  fs::remove_all(temp, ec);
  bool ok = fs::create_directories(temp, ec) && !ec;
  if (!ok) o_sError = "cannot create " + temp.string();
  // Once `ok` is false the loops write nothing more, so the first error message is the one that
  // stays.
  for (const auto& [path, bytes] : content.m_Server)
    if (ok) ok = WriteFileBytes(temp / "server" / path, bytes, o_sError);
  for (const auto& [path, bytes] : content.m_Client)
    if (ok) ok = WriteFileBytes(temp / "client" / path, bytes, o_sError);
  if (ok) ok = WriteFileBytes(temp / "expected.txt", content.m_Expected, o_sError);
  if (ok) {
    // Both names lie in the same folder, so this is a plain rename without copying. Until then the
    // target name doesn't exist, and a reader never meets a half-written tree under it.
    fs::rename(temp, target, ec);
    if (ec) {
      o_sError = "cannot rename " + temp.string() + " to " + outFolder + ": " + ec.message();
      ok = false;
    }
  }
  // Also runs after a failed rename, so the partial folder isn't left behind. Its own errors are
  // ignored to keep the message that explains the failure.
  if (!ok) fs::remove_all(temp, ec);
  return ok;
}

bool Generate(const std::string& scenarioPath, const std::string& outFolder, const std::string& baseURL,
              const std::map<std::string, std::string>& defines, Content_s& o_Content, std::string& o_sError) {
  std::ifstream in(scenarioPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // As in ReadSource, the input stream is tested because an empty file would set the fail bit of
  // `text`. An empty scenario then fails in CheckScenario with a clearer message.
  if (!in) {
    o_sError = "cannot read " + scenarioPath;
    return false;
  }
  // Relative "file" sources start from the folder of the scenario. A bare file name has no parent
  // path, so "." is used in its place below.
  const std::string base = fs::path(scenarioPath).parent_path().string();
  Scenario_s scenario;
  if (!ParseScenario(text.str(), defines, base.empty() ? "." : base, scenario, o_sError)) {
    o_sError = scenarioPath + ": " + o_sError;
    return false;
  }
  // Writing starts only after the whole content has been built in memory, so a faulty scenario
  // creates no folder. If only the writing fails, `o_Content` is already filled although the
  // result is false.
  return BuildContent(scenario, baseURL, o_Content, o_sError) && WriteContent(o_Content, outFolder, o_sError);
}

}  // namespace contentgen
