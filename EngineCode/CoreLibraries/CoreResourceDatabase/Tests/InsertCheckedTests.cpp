// The checked insert across sources: the first writable local source that
// knows the resource checks and stores the bytes; a refusal there ends it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "LocalSourceFixture.h"
#include "TestSupport/TempDir.h"

namespace {

using localtest::Entry;

TEST(InsertCheckedTest, FirstWritableSourceThatKnowsTheResourceStoresIt) {
  testsupport::TempDir_c dir;
  const std::string wanted = "the bytes the index wants", other = "bytes of another digest";
  // Read-only and knowing both; writable without them; writable twice with both.
  const char* names[] = {"readonly/", "unknowing/", "first/", "second/"};
  std::vector<std::unique_ptr<LocalRDBSource_c>> owned;
  for (const char* name : names) {
    const std::string folder = dir.Str() + "/" + name;
    if (std::string(name) == "unknowing/")
      localtest::WriteFolder(folder, {Entry(2, 1, wanted, 0x88)});
    else
      localtest::WriteFolder(folder, {Entry(1, 1, wanted, 0x88), Entry(1, 2, wanted, 0x88)});
    owned.push_back(localtest::OpenFolder(folder));
  }
  owned[0]->ClearFlags(RDBSOURCEFLAG_Writeable);
  std::vector<RDBSource_c*> sources = {nullptr};
  for (const auto& source : owned) sources.push_back(source.get());
  const auto stored = [&](size_t i, uint32_t instance) {
    return localtest::StoredBytes(*owned[i], dir.Str() + "/" + names[i], 1, instance);
  };
  const auto flags = [&](size_t i, uint32_t instance) {
    ThreadMutexLock_c lock(*owned[i]);
    return owned[i]->FindLocation(ResourceID_t(1, instance), nullptr, false)->m_nFlags;
  };

  IOBuffer good;
  good.Write(wanted.data(), uint32_t(wanted.size()));
  EXPECT_TRUE(RDBInsertion_c::InsertChecked(sources, ResourceID_t(1, 1), good));
  EXPECT_EQ(stored(0, 1), "<missing>");
  EXPECT_EQ(flags(0, 1) & RDBLOCATIONFLAG_DownloadFailed, 0);  // passed over, not tried
  EXPECT_EQ(stored(2, 1), wanted);
  EXPECT_EQ(stored(3, 1), "<missing>");

  IOBuffer bad;
  bad.Write(other.data(), uint32_t(other.size()));
  EXPECT_FALSE(RDBInsertion_c::InsertChecked(sources, ResourceID_t(1, 2), bad));
  EXPECT_NE(flags(2, 2) & RDBLOCATIONFLAG_DownloadFailed, 0);
  EXPECT_EQ(flags(3, 2) & RDBLOCATIONFLAG_DownloadFailed, 0);  // not tried after the refusal
  EXPECT_EQ(stored(3, 2), "<missing>");

  IOBuffer unknown;
  unknown.Write(wanted.data(), uint32_t(wanted.size()));
  EXPECT_FALSE(RDBInsertion_c::InsertChecked(sources, ResourceID_t(3, 1), unknown));
}

}  // namespace
