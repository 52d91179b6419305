#pragma once
// Checks an installation folder against the content generator's expected end
// state ("expected.txt"): every client file by size and MD5, and every resource
// of the local database, read through the product's index reader, by MD5 over
// its plain bytes. Nothing in the folder is written.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace endtoend {

using ResourceKey_t = std::pair<uint32_t, uint32_t>;  // type, instance

struct ExpectedFile_s {
  std::string m_sPath;
  uint64_t m_nSize = 0;
  std::string m_sMd5;
};

struct ExpectedResource_s {
  enum class Kind_e { Current, Old, Absent };  // "resource", "resource-old", "resource-absent"
  Kind_e m_eKind = Kind_e::Current;
  ResourceKey_t m_Key;
  uint64_t m_nSize = 0;     // Current and Old
  std::string m_sMd5;       // Current and Old
  std::string m_sLanguage;  // empty: every language
};

struct Expected_s {
  std::string m_sPatchVersion;
  std::string m_sRootHash;
  std::string m_sRDBHash;
  std::string m_sPreviousVersion;
  int m_nState = -1;  // the patch thread's last state, -1 when not given
  int m_nFatal = 0;
  std::string m_sSelfUpdate;  // "started", "refused" or empty
  std::vector<ExpectedFile_s> m_Files;
  std::vector<std::string> m_AbsentFiles;
  std::vector<ExpectedResource_s> m_Resources;

  // One fact a line; '#' lines and blank lines are skipped. False, naming the
  // line, for a line it does not know.
  bool Parse(const std::string& text, std::string& o_sError);
  const ExpectedResource_s* Find(const ResourceKey_t& key) const;
};

// One resource of the local database as stored.
struct StoredResource_s {
  bool m_bStored = false;  // has a copy in a data file
  bool m_bOutOfDate = false;
  bool m_bReadable = false;  // the copy's bytes could be read (and decompressed)
  uint32_t m_nDataFile = 0;  // the number of the data file that holds the copy
  std::string m_sMd5;        // over the plain bytes
  uint64_t m_nPlainSize = 0;
};

struct Database_s {
  bool m_bIndexLoaded = false;
  uint32_t m_nIndexEntries = 0;
  std::string m_sRootHash;  // the index's root hash, 32 hexadecimal digits
  std::map<ResourceKey_t, StoredResource_s> m_Resources;
};

// Loads "<folder>/RDB/le.idx" read-only with the product's reader and reads
// every stored copy. False (with the reason) when the index does not load.
bool ReadDatabase(const std::string& installFolder, Database_s& o_Database, std::string& o_sError);

// Every whole copy in "<folder>/RDB/*.rdbdata" found by walking the slot
// headers, whatever the index says: the slot's key and the copy's MD5 over its
// plain bytes. A copy whose bytes cannot be read or decompressed is left out.
std::vector<std::pair<ResourceKey_t, std::string>> CopiesInDataFiles(const std::string& installFolder);

struct CheckOptions_s {
  std::set<ResourceKey_t> m_Excluded;  // resources that must be absent whatever the facts say
  bool m_bCheckFiles = true;
  bool m_bCheckDatabase = true;  // false: a run that never reaches the database (self-update)
};

struct CheckReport_s {
  bool m_bIndexLoaded = false;
  uint32_t m_nFilesOk = 0, m_nFiles = 0;
  uint32_t m_nResourcesOk = 0, m_nResourcesWanted = 0;
  uint32_t m_nExcludedAbsent = 0, m_nExcluded = 0;  // resources that must be absent
  std::vector<std::string> m_Problems;              // one line each

  bool Ok() const { return m_Problems.empty(); }
  // One line: the counts and the verdict.
  std::string Summary() const;
};

CheckReport_s CheckInstall(const std::string& installFolder, const Expected_s& expected,
                           const CheckOptions_s& options = CheckOptions_s());

// MD5 of a file's bytes as 32 lower-case hexadecimal digits; empty when it cannot be read.
std::string FileMd5(const std::string& path);

}  // namespace endtoend
