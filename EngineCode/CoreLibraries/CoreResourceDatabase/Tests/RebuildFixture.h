#pragma once
// Data files and hash indices of type-1 resources for the rebuild's tests,
// written byte by byte into a folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/TempDir.h"

namespace rebuildtest {

constexpr uint32_t k_nFileSize = 8192;  // the logical data file size in these tests

// One resource of a fixture: its bytes and where they are written.
struct Resource_s {
  uint32_t m_nInstance;
  std::string m_Data;
  uint8_t m_nFile;
  uint32_t m_nHeaderOffset;
};

// `folder` (with its separator) followed by "%02u.rdbdata".
inline std::string DataFileName(const std::string& folder, uint32_t n) {
  char name[24];
  snprintf(name, sizeof name, "%02u.rdbdata", n);
  return folder + name;
}

inline testsupport::RDBDataSlot_s Slot(uint32_t headerOffset, uint32_t type, uint32_t instance,
                                       const std::string& data) {
  testsupport::RDBDataSlot_s s;
  s.m_nHeaderOffset = headerOffset;
  s.m_nType = type;
  s.m_nInstance = instance;
  s.m_Data = data;
  return s;
}

// Writes data files 0..files-1 of `folder` holding `resources` (each file at least the logical size).
inline void WriteDataFiles(const std::string& folder, const std::vector<Resource_s>& resources, uint32_t files) {
  for (uint32_t n = 0; n < files; ++n) {
    std::vector<testsupport::RDBDataSlot_s> slots;
    for (const Resource_s& r : resources)
      if (r.m_nFile == n) slots.push_back(Slot(r.m_nHeaderOffset, 1, r.m_nInstance, r.m_Data));
    ASSERT_TRUE(
        testsupport::WriteFile(DataFileName(folder, n), testsupport::RDBDataFileBytes(slots, 0x30424452, k_nFileSize)));
  }
}

// Writes "RDBHashIndex.bin" of `folder` listing `listed` with the digests of their bytes.
inline void WriteHashIndex(const std::string& folder, const std::vector<Resource_s>& listed) {
  testsupport::HashIndexFixture_s index;
  for (const Resource_s& r : listed) {
    testsupport::HashEntry_s e;
    e.m_nType = 1;
    e.m_nInstance = r.m_nInstance;
    e.m_nSize = uint32_t(r.m_Data.size());
    e.m_Hash = testsupport::Md5Bytes(r.m_Data);
    index.m_Entries.push_back(e);
  }
  ASSERT_TRUE(testsupport::WriteFile(folder + "RDBHashIndex.bin", index.Bytes()));
}

}  // namespace rebuildtest
