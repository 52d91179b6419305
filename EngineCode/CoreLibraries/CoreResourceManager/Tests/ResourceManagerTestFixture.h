#pragma once
// A resource database in a temporary folder that is the working folder for the
// test, so that the manager's local source ("RDB\") is the fixture's: le.idx in
// version 7 with one stored anchor resource in data file 00 (so that inserts
// need no new data file) and the resources to download, absent and marked as
// whole downloads with the digest of their content. Also a download queue that
// records the requests a source sends it.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"
#include "CoreResourceManager/ResourceManager.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/TempDir.h"

namespace rmtest {

struct Resource_s {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;
  std::string m_Content;  // the bytes whose digest the index expects
};

inline testsupport::Digest16_t DigestOf(const std::string& bytes) {
  MD5Digest_t d;
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), d);
  testsupport::Digest16_t out;
  memcpy(out.data(), d.m_Digest, 16);
  return out;
}

inline MD5Digest_t MD5Of(const std::string& bytes) {
  MD5Digest_t d;
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), d);
  return d;
}

constexpr uint32_t k_nAnchorType = 1;
const std::string k_Anchor = "anchor bytes";

// Writes le.idx and 00.rdbdata into `folder` (created). Resources must be sorted by (type, instance)
// and come after type 1.
inline void WriteDatabase(const std::filesystem::path& folder, const std::vector<Resource_s>& resources) {
  std::filesystem::create_directories(folder);
  testsupport::LeIdxFixture_s idx;
  testsupport::LeIdxEntry_s anchor;
  anchor.m_nType = k_nAnchorType;
  anchor.m_nInstance = 1;
  anchor.m_nFile = 0;
  anchor.m_nOffset = 4 + 16;
  anchor.m_nSize = uint32_t(k_Anchor.size());
  anchor.m_Hash = anchor.m_StoredHash = DigestOf(k_Anchor);
  idx.m_Entries.push_back(anchor);
  for (const Resource_s& r : resources) {
    testsupport::LeIdxEntry_s e;
    e.m_nType = r.m_nType;
    e.m_nInstance = r.m_nInstance;
    e.m_nFile = 255;
    e.m_nFlags = RDBLOCATIONFLAG_Unnamed01;
    e.m_nSize = uint32_t(r.m_Content.size());
    e.m_Hash = DigestOf(r.m_Content);
    idx.m_Entries.push_back(e);
  }
  testsupport::RDBDataSlot_s slot;
  slot.m_nType = k_nAnchorType;
  slot.m_nInstance = 1;
  slot.m_Data = k_Anchor;
  ASSERT_TRUE(testsupport::WriteFile((folder / "le.idx").string(), idx.Bytes()));
  ASSERT_TRUE(testsupport::WriteFile((folder / "00.rdbdata").string(), testsupport::RDBDataFileBytes({slot})));
}

// The bytes a location names in its data file.
inline std::string ReadStored(const std::filesystem::path& folder, const RDBLocation& location) {
  char name[16];
  snprintf(name, sizeof name, "%02u.rdbdata", unsigned(location.m_nRDBFile));
  std::ifstream in(folder / name, std::ios::binary);
  std::string bytes(location.m_nSize, '\0');
  in.seekg(location.m_nOffset);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  return in ? bytes : std::string();
}

// A source's download queue that records the whole-resource requests it is
// sent (each accepted) and transfers nothing.
class RecordingRequests_c : public RDBDownloadQueue_c {
 public:
  bool RequestDownload(const ResourceID_t& id, RDBLocation& location, uint32_t flags, uint32_t size) override {
    m_Requests.push_back({id, &location, flags, size});
    return true;
  }
  struct Request_s {
    ResourceID_t m_ID;
    RDBLocation* m_pLocation;
    uint32_t m_nFlags, m_nSize;
  };
  std::vector<Request_s> m_Requests;
};

// The working folder is a fresh temporary folder for the test's life.
class ResourceDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_OldDir = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir.Path());
  }
  void TearDown() override {
    ResourceManager_c::ShutdownInstance();
    IOFile::ClearSearchPaths();
    std::filesystem::current_path(m_OldDir);
  }
  std::filesystem::path Rdb() const { return m_Dir.Path() / "RDB"; }
  LocalRDBSource_c* Local() const {
    ResourceManager_c* m = ResourceManager_c::GetInstance();
    return m && m->GetSourceCount() ? static_cast<LocalRDBSource_c*>(m->GetSource(0)) : nullptr;
  }
  // The location's flag byte under the source lock; 0 when absent.
  static uint8_t FlagsOf(LocalRDBSource_c& source, uint32_t type, uint32_t instance) {
    ThreadMutexLock_c lock(source);
    const RDBLocation* l = source.FindLocation(ResourceID_t(type, instance), nullptr, false);
    return l ? l->m_nFlags : 0;
  }
  // A writable source reopened over the folder after the manager has gone.
  std::unique_ptr<LocalRDBSource_c> Reopen() const {
    auto source = std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing,
                                                     String((Rdb().string() + "/").c_str()), 0, nullptr);
    EXPECT_TRUE(source->Initialise(false));
    return source;
  }

  testsupport::TempDir_c m_Dir;
  std::filesystem::path m_OldDir;
};

}  // namespace rmtest
