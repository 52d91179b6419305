#pragma once
// What the fuzz targets over a local source's own files share: a quiet log, a
// folder emptied before each run, small data files without pre-allocation, and
// the fixture files their seed tools start from.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/QuietPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace localfuzz {

// The logical data file size of every source here.
constexpr uint32_t k_nFileSize = 8192;
constexpr uint32_t k_nType = 1;

using Quiet_c = testsupport::QuietPrintBackend_c;

// Resource i of the fixtures.
inline std::string ResourceBytes(uint32_t i) {
  return "resource " + std::to_string(i) + std::string(i * 7, char('a' + i));
}

// Three resources stored one after the other in data file 0, as an index and a data file.
inline testsupport::LeIdxFixture_s StoredIndex() {
  testsupport::LeIdxFixture_s index;
  uint32_t header = 4;
  for (uint32_t i = 1; i <= 3; ++i) {
    testsupport::LeIdxEntry_s e;
    e.m_nType = k_nType;
    e.m_nInstance = i;
    e.m_nFile = 0;
    e.m_nOffset = header + 16;
    e.m_nSize = uint32_t(ResourceBytes(i).size());
    e.m_Hash = e.m_StoredHash = testsupport::Md5Bytes(ResourceBytes(i));
    index.m_Entries.push_back(e);
    header += 16 + ((e.m_nSize + 3) & ~3u);
  }
  return index;
}
inline std::string StoredDataFile(uint64_t minSize) {
  std::vector<testsupport::RDBDataSlot_s> slots;
  uint32_t header = 4;
  for (uint32_t i = 1; i <= 3; ++i) {
    testsupport::RDBDataSlot_s s;
    s.m_nHeaderOffset = header;
    s.m_nType = k_nType;
    s.m_nInstance = i;
    s.m_Data = ResourceBytes(i);
    slots.push_back(s);
    header += 16 + ((uint32_t(s.m_Data.size()) + 3) & ~3u);
  }
  return testsupport::RDBDataFileBytes(slots, 0x30424452, minSize);
}

// A folder for the runs' files, emptied by Reset.
struct Folder_s {
  testsupport::TempDir_c m_Dir;
  Quiet_c m_Quiet;

  // The status file a broken data file writes goes to the temporary folder too.
  Folder_s() {
    dbSetPrintBackend(&m_Quiet);
    if (!SetCrashFileFolder(m_Dir.Str().c_str())) abort();
  }
  std::string Path() const { return m_Dir.Str() + "/db/"; }
  std::string File(const std::string& name) const { return Path() + name; }
  void Reset() const {
    std::error_code error;
    std::filesystem::remove_all(Path(), error);
    std::filesystem::create_directories(Path());
  }
  void Write(const std::string& name, const uint8_t* data, size_t size) const {
    if (!testsupport::WriteFile(File(name), std::string(reinterpret_cast<const char*>(data), size))) abort();
  }
  void Write(const std::string& name, const std::string& bytes) const {
    if (!testsupport::WriteFile(File(name), bytes)) abort();
  }
  // A source over the folder with small data files and no pre-allocation.
  std::unique_ptr<LocalRDBSource_c> Source(uint32_t flags) const {
    auto source = std::make_unique<LocalRDBSource_c>(flags, String(Path().c_str()), 0, nullptr);
    source->GetSpace().SetDataFileLimits(k_nFileSize, 0);
    return source;
  }
};

// Built on first use and kept for the whole run.
inline Folder_s& TheFolder() {
  static Folder_s s_Folder;
  return s_Folder;
}

inline uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

}  // namespace localfuzz
