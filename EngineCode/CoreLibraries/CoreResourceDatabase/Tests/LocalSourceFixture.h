#pragma once
// A local source over a temporary folder with entries given in the test: the
// stored ones get slots one after the other in 00.rdbdata.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/TempDir.h"

namespace localtest {

inline MD5Digest_t Digest(const std::string& bytes) {
  MD5Digest_t d;
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), d);
  return d;
}

// An entry whose wanted bytes are `wanted` (only their digest and size count);
// stored with `stored` as its slot's bytes when `stored` is not empty, the
// stored digest being that of `storedDigestOf` when given, else of `stored`.
struct Entry_s {
  testsupport::LeIdxEntry_s m_Entry;
  std::string m_Stored;
};

inline Entry_s Entry(uint32_t type, uint32_t instance, const std::string& wanted, uint8_t flags,
                     const std::string& stored = "", const std::string* storedDigestOf = nullptr) {
  Entry_s e;
  e.m_Entry.m_nType = type;
  e.m_Entry.m_nInstance = instance;
  e.m_Entry.m_nFlags = flags;
  e.m_Entry.m_Hash = testsupport::Md5Bytes(wanted);
  e.m_Entry.m_nSize = uint32_t(wanted.size());
  if (!stored.empty()) {
    e.m_Stored = stored;
    e.m_Entry.m_nFile = 0;
    e.m_Entry.m_nSize = uint32_t(stored.size());
    e.m_Entry.m_StoredHash = testsupport::Md5Bytes(storedDigestOf ? *storedDigestOf : stored);
  }
  return e;
}

// Writes le.idx (sorted entries expected) and 00.rdbdata into `folder`.
inline void WriteFolder(const std::string& folder, std::vector<Entry_s> entries,
                        const std::vector<testsupport::LeIdxBundle_s>& bundles = {}) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::vector<testsupport::RDBDataSlot_s> slots;
  uint32_t header = 4;
  testsupport::LeIdxFixture_s f;
  for (Entry_s& e : entries) {
    if (!e.m_Stored.empty()) {
      testsupport::RDBDataSlot_s slot;
      slot.m_nHeaderOffset = header;
      slot.m_nType = e.m_Entry.m_nType;
      slot.m_nInstance = e.m_Entry.m_nInstance;
      slot.m_Data = e.m_Stored;
      e.m_Entry.m_nOffset = header + 16;
      header += 16 + ((uint32_t(slot.m_Data.size()) + 3) & ~3u);
      slots.push_back(slot);
    }
    f.m_Entries.push_back(e.m_Entry);
  }
  f.m_Bundles = bundles;
  ASSERT_TRUE(testsupport::WriteFile(folder + "le.idx", f.Bytes()));
  ASSERT_TRUE(testsupport::WriteFile(folder + "00.rdbdata", testsupport::RDBDataFileBytes(slots)));
}

inline std::unique_ptr<LocalRDBSource_c> OpenFolder(const std::string& folder, uint32_t dataFileSize = 0) {
  auto source =
      std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(folder.c_str()), 0, nullptr);
  if (dataFileSize != 0) source->GetSpace().SetDataFileLimits(dataFileSize, 0);
  EXPECT_TRUE(source->Initialise(false));
  return source;
}

// The bytes the entry's location names, "<missing>" when it has none.
inline std::string StoredBytes(LocalRDBSource_c& source, const std::string& folder, uint32_t type, uint32_t instance) {
  RDBLocation l;
  {
    ThreadMutexLock_c lock(source);
    const RDBLocation* p = source.FindLocation(ResourceID_t(type, instance), nullptr, false);
    if (p == nullptr || !p->IsStored()) return "<missing>";
    l = *p;
  }
  char name[16];
  snprintf(name, sizeof name, "%02u.rdbdata", unsigned(l.m_nRDBFile));
  return testsupport::ReadFile(folder + name).substr(l.m_nOffset, l.m_nSize);
}

}  // namespace localtest
