#include "tools/ContentGen/ContentGen.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "TestSupport/CFHLFixture.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/PayloadFixtures.h"

namespace contentgen {
namespace {

namespace fs = std::filesystem;

constexpr size_t k_nMaxBytes = 64u << 20;  // largest file or resource a scenario may ask for

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The rest of `line` after `count` words and the blanks that follow them.
std::string RestAfterWords(const std::string& line, size_t count) {
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string::npos) return std::string();
  }
  pos = line.find_first_not_of(" \t", pos);
  return pos == std::string::npos ? std::string() : line.substr(pos);
}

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

bool ParseNumber(const std::string& text, uint64_t limit, uint64_t& out) {
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  out = std::stoull(text);
  return out <= limit;
}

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
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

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

bool IsKey(const std::string& key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c); });
}

// A value without markup or control characters, for the configuration files.
bool IsPlainValue(const std::string& value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return c < 0x20 || c == '<' || c == '>' || c == '&'; });
}

// The source words of a file or resource: "text ...", "file PATH", "random SIZE SEED", "repeat SIZE".
bool ReadSource(const std::string& line, size_t wordIndex, const std::string& baseFolder, std::string& out,
                std::string& error) {
  const std::vector<std::string> words = SplitWords(line);
  if (wordIndex >= words.size()) {
    error = "missing source (text, file, random or repeat)";
    return false;
  }
  const std::string& kind = words[wordIndex];
  const size_t args = words.size() - wordIndex - 1;
  uint64_t size = 0, seed = 0;
  if (kind == "text") {
    const std::string raw = RestAfterWords(line, wordIndex + 1);
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
        out += '\n';
        ++i;
      } else {
        out += raw[i];
      }
    }
    return true;
  }
  if (kind == "file" && args == 1) {
    const fs::path path = fs::path(words[wordIndex + 1]).is_absolute() ? fs::path(words[wordIndex + 1])
                                                                        : fs::path(baseFolder) / words[wordIndex + 1];
    std::error_code ec;
    const uintmax_t fileSize = fs::file_size(path, ec);
    if (ec || fileSize > k_nMaxBytes) {
      error = "cannot read " + path.string() + (ec ? ": " + ec.message() : ": larger than 64 MiB");
      return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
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
  error = "bad source '" + kind + "' (text REST, file PATH, random SIZE SEED or repeat SIZE, sizes up to 64 MiB)";
  return false;
}

bool ParseLine(const std::string& line, const std::string& baseFolder, Scenario_s& s, std::set<std::string>& seen,
               std::string& error) {
  const std::vector<std::string> w = SplitWords(line);
  const std::string& kw = w[0];
  const auto once = [&](size_t count) {
    if (w.size() != count) {
      error = "'" + kw + "' takes " + std::to_string(count - 1) + " value(s)";
      return false;
    }
    if (!seen.insert(kw).second) {
      error = "'" + kw + "' given twice";
      return false;
    }
    return true;
  };
  if (kw == "patch-version") {
    if (!once(2)) return false;
    s.m_sPatchVersion = w[1];
    if (IsPlainValue(s.m_sPatchVersion)) return true;
    error = "patch version has markup";
    return false;
  }
  if (kw == "folder") {
    if (!once(2)) return false;
    s.m_sFolder = w[1];
    if (IsPlainComponent(s.m_sFolder) && IsPlainValue(s.m_sFolder)) return true;
    error = "folder must be a plain name";
    return false;
  }
  if (kw == "universe-addr") {
    if (!once(2)) return false;
    s.m_sUniverseAddr = w[1];
    if (IsPlainValue(w[1])) return true;
    error = "universe address has markup";
    return false;
  }
  if (kw == "index-version") {
    uint64_t v = 0;
    if (!once(2)) return false;
    if (ParseNumber(w[1], 7, v) && v >= 2) {
      s.m_nIndexVersion = uint32_t(v);
      return true;
    }
    error = "index version must be 2 to 7";
    return false;
  }
  if (kw == "knob") {
    if (w.size() != 3 || !IsKey(w[1]) || !IsPlainValue(w[2])) {
      error = "'knob' takes a key of letters and digits and a plain value";
      return false;
    }
    s.m_Knobs.emplace_back(w[1], w[2]);
    return true;
  }
  if (kw == "client") {
    if (w.size() < 3 || !IsPlainPath(w[1])) {
      error = "'client' takes a relative path of plain names and a source";
      return false;
    }
    ClientFile_s file;
    file.m_sPath = w[1];
    for (const ClientFile_s& other : s.m_ClientFiles) {
      const std::string& a = other.m_sPath;
      const std::string& b = file.m_sPath;
      const bool clash = a == b || a.compare(0, b.size() + 1, b + "/") == 0 || b.compare(0, a.size() + 1, a + "/") == 0;
      if (clash) {
        error = "client file " + b + " clashes with " + a;
        return false;
      }
    }
    if (!ReadSource(line, 2, baseFolder, file.m_Bytes, error)) return false;
    if (file.m_Bytes.size() > UINT32_MAX) {
      error = "client file too large";
      return false;
    }
    s.m_ClientFiles.push_back(std::move(file));
    return true;
  }
  if (kw == "resource") {
    std::pair<uint32_t, uint32_t> id;
    if (w.size() < 3 || !ParseId(w[1], id)) {
      error = "'resource' takes TYPE:INSTANCE, options and a source";
      return false;
    }
    Resource_s r;
    r.m_nType = id.first;
    r.m_nInstance = id.second;
    size_t next = 2;
    for (; next < w.size() && w[next].find('=') != std::string::npos; ++next) {
      const std::string& opt = w[next];
      if (opt.rfind("lang=", 0) == 0 && opt.size() == 7 && std::isalpha((unsigned char)opt[5]) &&
          std::isalpha((unsigned char)opt[6])) {
        r.m_sLanguage = opt.substr(5);
      } else if (opt == "compress=none") {
        r.m_eCompression = Compression_e::None;
      } else if (opt == "compress=zlib") {
        r.m_eCompression = Compression_e::Zlib;
      } else if (opt == "compress=lzma") {
        r.m_eCompression = Compression_e::Lzma;
      } else {
        error = "bad option '" + opt + "' (lang=XX, compress=none|zlib|lzma)";
        return false;
      }
    }
    for (const Resource_s& other : s.m_Resources)
      if (other.m_nType == r.m_nType && other.m_nInstance == r.m_nInstance) {
        error = "resource " + w[1] + " given twice";
        return false;
      }
    if (!ReadSource(line, next, baseFolder, r.m_Bytes, error)) return false;
    s.m_Resources.push_back(std::move(r));
    return true;
  }
  if (kw == "bundle") {
    if (w.size() < 2 || !IsKey(w[1])) {
      error = "'bundle' takes a name of letters and digits, 'mandatory' and members TYPE:INSTANCE";
      return false;
    }
    Bundle_s b;
    b.m_sName = w[1];
    size_t next = 2;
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
      b.m_Members.push_back(id);
    }
    for (const Bundle_s& other : s.m_Bundles)
      if (other.m_sName == b.m_sName) {
        error = "bundle " + b.m_sName + " given twice";
        return false;
      }
    s.m_Bundles.push_back(std::move(b));
    return true;
  }
  error = "unknown keyword '" + kw + "'";
  return false;
}

// Whole-scenario checks, after every line was read.
bool CheckScenario(const Scenario_s& s, std::string& error) {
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
        error = "bundle " + b.m_sName + " names resource " + std::to_string(m.first) + ":" +
                std::to_string(m.second) + ", which is not in the scenario";
    }
  return error.empty();
}

// ---- Building ----

std::string ConfigXML(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out = "<?xml version=\"1.0\"?>\n<Config>\n  <Universe>\n    <Client>\n";
  for (const auto& [key, value] : values) out += "      <" + key + ">" + value + "</" + key + ">\n";
  out += "    </Client>\n  </Universe>\n</Config>\n";
  return out;
}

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

std::string Published(const Resource_s& r) {
  switch (r.m_eCompression) {
    case Compression_e::Zlib:
      return testsupport::MakeZlibBuffer(r.m_Bytes);
    case Compression_e::Lzma:
      return testsupport::MakeLzmaBuffer(r.m_Bytes);
    case Compression_e::None:
      break;
  }
  return r.m_Bytes;
}

bool WriteFileBytes(const fs::path& path, const std::string& bytes, std::string& error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (ec || !out) {
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace

bool ParseScenario(const std::string& text, const std::map<std::string, std::string>& defines,
                   const std::string& baseFolder, Scenario_s& o_Scenario, std::string& o_sError) {
  Scenario_s s;
  std::set<std::string> seen;
  std::istringstream in(text);
  size_t number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const size_t first = raw.find_first_not_of(" \t");
    if (first == std::string::npos || raw[first] == '#') continue;
    std::string line, error;
    if (!Expand(raw, defines, line, error) || !ParseLine(line, baseFolder, s, seen, error)) {
      o_sError = "line " + std::to_string(number) + ": " + error;
      return false;
    }
  }
  std::string error;
  if (!CheckScenario(s, error)) {
    o_sError = error;
    return false;
  }
  o_Scenario = std::move(s);
  return true;
}

bool BuildContent(const Scenario_s& s, const std::string& baseURL, Content_s& o_Content, std::string& o_sError) {
  if (baseURL.empty() || !IsPlainValue(baseURL)) {
    o_sError = "the base URL must be plain text";
    return false;
  }
  Content_s c;
  std::string url = baseURL;
  if (url.back() != '/') url += '/';

  // Client files and their list, all by digest.
  testsupport::CFHLFixture_s list;
  for (const ClientFile_s& f : s.m_ClientFiles) {
    AddToTree(list.m_Root, f.m_sPath, f.m_Bytes);
    c.m_Server[ClientPath(testsupport::Md5Hex(f.m_Bytes))] = f.m_Bytes;
  }
  const std::string listBytes = list.Bytes();
  c.m_sRootHash = testsupport::Md5Hex(listBytes);
  c.m_Server[ClientPath(c.m_sRootHash)] = listBytes;

  // Resources, the hash index naming them, in runs of equal type.
  std::vector<const Resource_s*> sorted;
  for (const Resource_s& r : s.m_Resources) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](const Resource_s* a, const Resource_s* b) {
    return std::tie(a->m_nType, a->m_nInstance) < std::tie(b->m_nType, b->m_nInstance);
  });
  testsupport::HashIndexFixture_s index;
  index.m_nVersion = s.m_nIndexVersion;
  for (const Resource_s* r : sorted) {
    testsupport::HashEntry_s e;
    e.m_nType = r->m_nType;
    e.m_nInstance = r->m_nInstance;
    e.m_nSize = uint32_t(r->m_Bytes.size());
    e.m_Hash = testsupport::Md5Bytes(r->m_Bytes);
    e.m_nFlags = 0x01;  // published whole: the client may download it by its digest
    if (!r->m_sLanguage.empty()) e.m_nLanguage = uint16_t(uint8_t(r->m_sLanguage[0]) | (uint8_t(r->m_sLanguage[1]) << 8));
    index.m_Entries.push_back(e);
    c.m_Server[ResourcePath(testsupport::Md5Hex(r->m_Bytes))] = Published(*r);
  }
  for (const Bundle_s& b : s.m_Bundles) {
    testsupport::HashBundle_s hb;
    hb.m_sName = b.m_sName;
    hb.m_nMandatory = b.m_bMandatory ? 1 : 0;
    hb.m_Members = b.m_Members;
    index.m_Bundles.push_back(std::move(hb));
  }
  const std::string indexBytes = index.Bytes();
  c.m_sRDBHash = testsupport::Md5Hex(indexBytes);
  c.m_Server["rdb/full/" + c.m_sRDBHash] = indexBytes;

  // The control folder: the patch description and the server configuration.
  const std::string config = ConfigXML({{"HttpPatchAddr", url},
                                        {"ControlHttpPatchAddr", url},
                                        {"HttpPatchFolder", s.m_sFolder},
                                        {"UniverseAddr", s.m_sUniverseAddr},
                                        {"PatchVersion", s.m_sPatchVersion}});
  c.m_Server[s.m_sFolder + "/PatchInfoClient.txt"] =
      "PatchVersion=" + s.m_sPatchVersion + "\r\nRootHash=" + c.m_sRootHash + "\r\nRDBHash=" + c.m_sRDBHash + "\r\n";
  c.m_Server[s.m_sFolder + "/LocalConfig.xml"] = config;

  // The fresh install: the same configuration, and the knobs in the file the server never replaces.
  c.m_Client["LocalConfig.xml"] = config;
  c.m_Client["LocalConfig.xml.local"] = ConfigXML(s.m_Knobs);

  std::string& x = c.m_Expected;
  x = "# The end state of a good run.\npatch-version " + s.m_sPatchVersion + "\nroot-hash " + c.m_sRootHash +
      "\nrdb-hash " + c.m_sRDBHash + "\n";
  x += "file LocalConfig.xml " + std::to_string(config.size()) + " " + testsupport::Md5Hex(config) + "\n";
  for (const ClientFile_s& f : s.m_ClientFiles)
    x += "file " + f.m_sPath + " " + std::to_string(f.m_Bytes.size()) + " " + testsupport::Md5Hex(f.m_Bytes) + "\n";
  for (const Resource_s* r : sorted) {
    x += "resource " + std::to_string(r->m_nType) + ":" + std::to_string(r->m_nInstance) + " " +
         std::to_string(r->m_Bytes.size()) + " " + testsupport::Md5Hex(r->m_Bytes);
    x += r->m_sLanguage.empty() ? "\n" : " lang=" + r->m_sLanguage + "\n";
  }
  o_Content = std::move(c);
  return true;
}

bool WriteContent(const Content_s& content, const std::string& outFolder, std::string& o_sError) {
  const fs::path target(outFolder);
  std::error_code ec;
  if (target.empty() || fs::exists(fs::symlink_status(target, ec))) {
    o_sError = outFolder + " exists already; give a new folder";
    return false;
  }
  fs::path temp = target;
  temp += ".partial";
  fs::remove_all(temp, ec);
  bool ok = fs::create_directories(temp, ec) && !ec;
  if (!ok) o_sError = "cannot create " + temp.string();
  for (const auto& [path, bytes] : content.m_Server)
    if (ok) ok = WriteFileBytes(temp / "server" / path, bytes, o_sError);
  for (const auto& [path, bytes] : content.m_Client)
    if (ok) ok = WriteFileBytes(temp / "client" / path, bytes, o_sError);
  if (ok) ok = WriteFileBytes(temp / "expected.txt", content.m_Expected, o_sError);
  if (ok) {
    fs::rename(temp, target, ec);
    if (ec) {
      o_sError = "cannot rename " + temp.string() + " to " + outFolder + ": " + ec.message();
      ok = false;
    }
  }
  if (!ok) fs::remove_all(temp, ec);
  return ok;
}

bool Generate(const std::string& scenarioPath, const std::string& outFolder, const std::string& baseURL,
              const std::map<std::string, std::string>& defines, Content_s& o_Content, std::string& o_sError) {
  std::ifstream in(scenarioPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    o_sError = "cannot read " + scenarioPath;
    return false;
  }
  const std::string base = fs::path(scenarioPath).parent_path().string();
  Scenario_s scenario;
  if (!ParseScenario(text.str(), defines, base.empty() ? "." : base, scenario, o_sError)) {
    o_sError = scenarioPath + ": " + o_sError;
    return false;
  }
  return BuildContent(scenario, baseURL, o_Content, o_sError) && WriteContent(o_Content, outFolder, o_sError);
}

}  // namespace contentgen
