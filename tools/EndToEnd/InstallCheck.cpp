/*
 * Compares an installation folder with a list of expected facts. Parse reads the facts from text,
 * one a line; ReadDatabase loads the resource index and digests the bytes that stored entries
 * point to; CheckInstall sets the two side by side and collects counts and problems, which Summary
 * puts in one line. Resource digests cover the plain bytes, and digests are compared in lower
 * case. CopiesInDataFiles goes around the index and walks the data files slot by slot, so it also
 * finds copies the index does not point to.
 */
#include "tools/EndToEnd/InstallCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "TestSupport/TempDir.h"

namespace endtoend {
namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
  // The sizes are compared first, as std::equal would otherwise read past a shorter b. The casts
  // are needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// `relative` under `folder` as the program finds it: each missing component
// matched without regard to case (the first match in byte order), as the
// file layer opens existing paths. Unmatched components stay as named.
std::string ResolveNoCase(const std::string& folder, const std::string& relative) {
  namespace fs = std::filesystem;
  fs::path at(folder);
  std::stringstream parts(relative);
  std::string part;
  while (std::getline(parts, part, '/')) {
    // Skips the empty parts that a leading or doubled slash produces.
    if (part.empty()) continue;
    std::error_code error;
    // An exact name wins over the variants; the folder is listed only when it is missing.
    if (!fs::exists(at / part, error)) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(at, error))
        if (EqualNoCase(entry.path().filename().string(), part)) names.push_back(entry.path().filename().string());
      // Directory order is unspecified, so the smallest name is taken to get the same answer each
      // time: of `Data` and `data` it is `Data`, as 'D' sorts before 'd'.
      if (!names.empty()) part = *std::min_element(names.begin(), names.end());
    }
    at /= part;
  }
  return at.string();
}

// Upper limit for one decompressed resource, 1 GiB; it is handed to DecompressTo so that a damaged
// size cannot ask for unlimited memory.
constexpr uint64_t k_nMaxPlainSize = 1ull << 30;

// Meant for hex digests: only A to F change, so `9AF0` becomes `9af0`, while other letters stay as
// they are.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  return text;
}

std::string Md5Of(const void* data, size_t size) {
  MD5Digest_t digest;
  MD5Digest_t::FromBuffer(data, size, digest);
  return Lower(HashToHexString(digest).GetStdString());
}

bool ParseKey(const std::string& text, ResourceKey_t& key) {
  unsigned type = 0, instance = 0;
  char tail = 0;
  // The %c catches trailing text: `12:34` converts two items and passes, `12:34x` converts three
  // and `12` only one, and both fail. The key is written only on success.
  if (sscanf(text.c_str(), "%u:%u%c", &type, &instance, &tail) != 2) return false;
  key = {type, instance};
  return true;
}

// Reads `size` bytes at `offset` of a data file.
bool ReadRange(const std::string& path, uint64_t offset, uint32_t size, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(std::streamoff(offset));
  out.resize(size);
  in.read(out.data(), std::streamsize(size));
  // A range that runs past the end of the file gives a short count and fails; `out` then already
  // has the full size and must not be used.
  return in.gcount() == std::streamsize(size);
}

// Digest of a stored copy over its plain bytes (compressed buffers are decompressed first).
bool PlainDigest(const std::string& stored, std::string& o_sMd5, uint64_t& o_nSize) {
  IOBuffer data;
  if (!stored.empty() && data.Write(stored.data(), uint32_t(stored.size())) != stored.size()) return false;
  // Writing leaves the position at the end, so the buffer is rewound before its start is examined,
  // and again before decompressing.
  data.Seek(0, 0);
  if (!IOCompression::IsDigestOverDecompressed(data)) {
    // Here the stored bytes are the plain bytes, so they are digested as they are.
    o_sMd5 = Md5Of(stored.data(), stored.size());
    o_nSize = stored.size();
    return true;
  }
  IOBuffer plain;
  data.Seek(0, 0);
  if (!data.DecompressTo(plain, k_nMaxPlainSize)) return false;
  o_sMd5 = Md5Of(plain.GetData(), size_t(plain.GetSize()));
  o_nSize = plain.GetSize();
  return true;
}

}  // namespace

// Starts from an empty state, so nothing of an earlier parse remains. It stops at the first line
// it cannot read; the facts before that line stay in the object, so callers must heed the result.
bool Expected_s::Parse(const std::string& text, std::string& o_sError) {
  *this = Expected_s();
  std::istringstream in(text);
  size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines and '#' comments are skipped, so the number in the error message
    // is the line's real place in the text.
    ++number;
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#') continue;
    bool ok = true;
    if (kind == "patch-version") {
      ok = bool(words >> m_sPatchVersion);
    } else if (kind == "root-hash") {
      ok = bool(words >> m_sRootHash);
    } else if (kind == "rdb-hash") {
      ok = bool(words >> m_sRDBHash);
    } else if (kind == "file") {
      ExpectedFile_s f;
      // Fields end at white space, so a path cannot hold a blank: the word after it would be read
      // as the size and the line refused.
      ok = bool(words >> f.m_sPath >> f.m_nSize >> f.m_sMd5);
      if (ok) m_Files.push_back(f);
    } else if (kind == "previous-version") {
      ok = bool(words >> m_sPreviousVersion);
    } else if (kind == "state") {
      ok = bool(words >> m_nState);
    } else if (kind == "fatal") {
      ok = bool(words >> m_nFatal);
    } else if (kind == "self-update") {
      ok = bool(words >> m_sSelfUpdate);
    } else if (kind == "file-absent") {
      std::string path;
      ok = bool(words >> path);
      if (ok) m_AbsentFiles.push_back(path);
    } else if (kind == "resource" || kind == "resource-old" || kind == "resource-absent") {
      ExpectedResource_s r;
      std::string key, option;
      if (kind == "resource-absent") {
        r.m_eKind = ExpectedResource_s::Kind_e::Absent;
        ok = bool(words >> key) && ParseKey(key, r.m_Key);
      } else {
        r.m_eKind = kind == "resource" ? ExpectedResource_s::Kind_e::Current : ExpectedResource_s::Kind_e::Old;
        ok = bool(words >> key >> r.m_nSize >> r.m_sMd5) && ParseKey(key, r.m_Key);
      }
      // Options follow the fixed fields. `lang=en` passes, being five characters plus a two-letter
      // code, 7 in all; `lang=eng` or any other word fails the whole line.
      while (ok && words >> option) {
        ok = option.rfind("lang=", 0) == 0 && option.size() == 7;
        if (ok) r.m_sLanguage = option.substr(5);
      }
      if (ok) m_Resources.push_back(r);
    } else {
      // An unknown kind is an error, so a misspelt fact cannot drop out of the check unnoticed.
      ok = false;
    }
    if (!ok) {
      o_sError = "expected state, line " + std::to_string(number) + ": cannot read '" + line + "'";
      return false;
    }
  }
  return true;
}

// Searches in line order and returns the first match, or null. The pointer leads into m_Resources,
// so it lasts only until that list changes, for example by another Parse.
const ExpectedResource_s* Expected_s::Find(const ResourceKey_t& key) const {
  for (const ExpectedResource_s& r : m_Resources)
    if (r.m_Key == key) return &r;
  return nullptr;
}

bool ReadDatabase(const std::string& installFolder, Database_s& o_Database, std::string& o_sError) {
  // Cleared first, so after a failed load the caller holds an empty database with m_bIndexLoaded
  // false.
  o_Database = Database_s();
  std::string folder = installFolder;
  if (folder.empty() || folder.back() != '/') folder += '/';
  folder += "RDB/";
  // Read-only: neither loading nor the destructor may write the index back.
  auto source =
      std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(folder.c_str()), 0, nullptr);
  source->ClearFlags(RDBSOURCEFLAG_Writeable);
  if (!source->Initialise(false)) {
    o_sError = "the index " + folder + "le.idx does not load";
    return false;
  }
  o_Database.m_bIndexLoaded = true;
  // Held until the function returns, as the loop works with pointers the index table hands out.
  ThreadMutexLock_c lock(*source);
  o_Database.m_nIndexEntries = source->GetIndexTable().GetIndexCount();
  o_Database.m_sRootHash = Lower(HashToHexString(source->GetIndexFile().GetRootHash()).GetStdString());
  for (uint32_t i = 0; i < source->GetIndexTable().GetIndexCount(); ++i) {
    const RDBIndex_s* index = source->GetIndexTable().GetIndexAt(i);
    RDBLocation* location = nullptr;
    RDBLocalHash* localHash = nullptr;
    source->GetIndexTable().GetEntryAt(i, &location, &localHash);
    if (index == nullptr || location == nullptr) continue;
    // The entry is made even for a resource that is not stored. CheckInstall relies on this to
    // tell "not in the index" from "has no current copy".
    StoredResource_s& r = o_Database.m_Resources[{index->m_nType, index->m_nInstance}];
    r.m_bStored = location->IsStored();
    r.m_bOutOfDate = (location->m_nFlags & RDBLOCATIONFLAG_OutOfDate) != 0;
    if (!r.m_bStored) continue;
    r.m_nDataFile = location->m_nRDBFile;
    char name[16];
    // Data file 3 is named `03.rdbdata`; the width is a minimum, so 120 gives `120.rdbdata`.
    snprintf(name, sizeof name, "%02u.rdbdata", unsigned(location->m_nRDBFile));
    std::string stored;
    // The digest is computed from the data file, not taken from the index, so damaged bytes show
    // up. A short read or a failed decompression leaves the entry stored but unreadable.
    r.m_bReadable = ReadRange(folder + name, location->m_nOffset, location->m_nSize, stored) &&
                    PlainDigest(stored, r.m_sMd5, r.m_nPlainSize);
  }
  return true;
}

// Lists each copy found with its key and digest. One key can appear several times, and the order
// across files is that of the directory listing, so callers should not depend on it.
std::vector<std::pair<ResourceKey_t, std::string>> CopiesInDataFiles(const std::string& installFolder) {
  std::vector<std::pair<ResourceKey_t, std::string>> copies;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(installFolder) / "RDB", error)) {
    if (!e.is_regular_file(error) || e.path().extension() != ".rdbdata") continue;
    const std::string bytes = testsupport::ReadFile(e.path().string());
    constexpr uint64_t k_nHeader = RDBRecords_n::k_nDataResourceHeaderSize;
    // Each slot is a header followed by m_nSpace bytes. The walk ends when no whole header fits
    // into the rest of the file.
    for (uint64_t h = k_nRDBDataFileHeaderSize; h + k_nHeader <= bytes.size();) {
      RDBDataResourceHeader header;
      RDBRecords_n::Decode(reinterpret_cast<const uint8_t*>(bytes.data() + h), header);
      const uint64_t data = h + k_nHeader;
      if (header.m_nSpace == 0) {  // the untouched tail, or no slot at all
        // Without a space there is nothing to jump over, so the walk moves on by one header; this
        // also guarantees that it ends.
        h = data;
        continue;
      }
      // Counts only a slot that holds something, whose size fits both its space and the file, and
      // whose key is not 0:0. Testing the file's end keeps a cut-off last slot from passing as a
      // copy.
      if (header.m_nSize != 0 && header.m_nSize <= header.m_nSpace && data + header.m_nSize <= bytes.size() &&
          (header.m_nType != 0 || header.m_nInstance != 0)) {
        std::string md5;
        uint64_t plainSize = 0;
        if (PlainDigest(bytes.substr(data, header.m_nSize), md5, plainSize))
          copies.push_back({{header.m_nType, header.m_nInstance}, md5});
      }
      // Steps by the space, not the size: a copy of 80 bytes in a slot of 100 is followed by 20
      // unused bytes, and the next header comes after those.
      h = data + header.m_nSpace;
    }
  }
  return copies;
}

std::string FileMd5(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty result means the file cannot be opened; an empty file still yields a full digest.
  if (!in) return std::string();
  const std::string bytes = testsupport::ReadFile(path);
  return Md5Of(bytes.data(), bytes.size());
}

CheckReport_s CheckInstall(const std::string& installFolder, const Expected_s& expected,
                           const CheckOptions_s& options) {
  CheckReport_s report;
  std::string folder = installFolder;
  if (folder.empty() || folder.back() != '/') folder += '/';
  if (options.m_bCheckFiles) {
    for (const ExpectedFile_s& f : expected.m_Files) {
      ++report.m_nFiles;
      const std::string path = ResolveNoCase(folder, f.m_sPath);
      const std::string bytes = testsupport::ReadFile(path);
      const std::string md5 = Md5Of(bytes.data(), bytes.size());
      // Opening the path makes sure that the file is there, so a missing one cannot pass for an
      // expected file of size 0.
      if (bytes.size() == f.m_nSize && md5 == Lower(f.m_sMd5) && std::ifstream(path))
        ++report.m_nFilesOk;
      else
        report.m_Problems.push_back("file " + f.m_sPath + " is not as expected");
    }
    for (const std::string& path : expected.m_AbsentFiles) {
      // Files that must be absent go into the same counters, so the summary's "client files"
      // covers both sorts.
      ++report.m_nFiles;
      if (std::ifstream(ResolveNoCase(folder, path)))
        report.m_Problems.push_back("file " + path + " is there although it must be absent");
      else
        ++report.m_nFilesOk;
    }
  }
  if (!options.m_bCheckDatabase) return report;
  Database_s db;
  std::string error;
  report.m_bIndexLoaded = ReadDatabase(folder, db, error);
  if (!report.m_bIndexLoaded) {
    report.m_Problems.push_back(error);
    // Without an index there is nothing to compare, so the load error is the one database problem
    // reported and the resource counters stay at zero.
    return report;
  }
  // After an upgrade by difference the index takes the merged index's digest, which no fact names.
  if (!expected.m_sRDBHash.empty() && expected.m_sPreviousVersion.empty() &&
      db.m_sRootHash != Lower(expected.m_sRDBHash))
    report.m_Problems.push_back("the index's root hash is " + db.m_sRootHash + ", not " + expected.m_sRDBHash);
  for (const ExpectedResource_s& r : expected.m_Resources) {
    const std::string name = std::to_string(r.m_Key.first) + ":" + std::to_string(r.m_Key.second);
    const auto it = db.m_Resources.find(r.m_Key);
    const bool stored = it != db.m_Resources.end() && it->second.m_bStored;
    // An out-of-date copy counts as stored but not as present. It therefore satisfies an entry
    // that must be absent, and fails one that must be current.
    const bool present = stored && !it->second.m_bOutOfDate;
    // Resources the caller excludes are judged like absent ones, whatever kind the expected state
    // gives them.
    if (r.m_eKind == ExpectedResource_s::Kind_e::Absent || options.m_Excluded.count(r.m_Key) != 0) {
      ++report.m_nExcluded;
      if (present)
        report.m_Problems.push_back("resource " + name + " is stored although it must be absent");
      else
        ++report.m_nExcludedAbsent;
      continue;
    }
    ++report.m_nResourcesWanted;
    // An old copy the run left out may be marked out of date; its bytes stay.
    const bool old = r.m_eKind == ExpectedResource_s::Kind_e::Old;
    // Passing this test means the entry was found, so the next branch may use `it`.
    if (!(old ? stored : present)) {
      report.m_Problems.push_back("resource " + name +
                                  (it == db.m_Resources.end() ? " is not in the index" : " has no current copy"));
    } else if (!it->second.m_bReadable || it->second.m_sMd5 != Lower(r.m_sMd5) ||
               it->second.m_nPlainSize != r.m_nSize) {
      report.m_Problems.push_back("resource " + name + " does not match its MD5");
    } else {
      ++report.m_nResourcesOk;
    }
  }
  return report;
}

// A good run reads like `Install check: 3/3 client files, 10/10 resources as expected, 2/2 absent
// as they must be: OK`; the absent part is left out when nothing had to be absent.
std::string CheckReport_s::Summary() const {
  std::string line = "Install check: ";
  line += std::to_string(m_nFilesOk) + "/" + std::to_string(m_nFiles) + " client files, ";
  line += std::to_string(m_nResourcesOk) + "/" + std::to_string(m_nResourcesWanted) + " resources as expected";
  if (m_nExcluded != 0)
    line += ", " + std::to_string(m_nExcludedAbsent) + "/" + std::to_string(m_nExcluded) + " absent as they must be";
  line += m_bIndexLoaded || m_nResourcesWanted + m_nExcluded == 0 ? "" : ", index not loadable";
  line += Ok() ? ": OK" : ": " + std::to_string(m_Problems.size()) + " problem(s)";
  return line;
}

}  // namespace endtoend
