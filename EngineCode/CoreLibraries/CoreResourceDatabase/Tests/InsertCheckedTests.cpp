// The checked insert across sources: the first writable local source that
// knows the resource checks and stores the bytes; a refusal there ends it.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "LocalSourceFixture.h"
#include "TestSupport/CompressionFixtures.h"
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

// Compressed bytes whose plain bytes are stored, inflated into their slot as they are
// written: the data file ends up as the one-buffer insert of the plain bytes leaves
// it. A stream that does not inflate to its claim exactly is refused, names nothing
// and leaves its slot free again, and counts as no failure of the disk.
TEST(InsertCheckedTest, BytesInflatedIntoTheirSlot) {
  testsupport::TempDir_c dir;
  const std::string plain = testsupport::TextBytes((9u << 20) + 123);  // three pieces, the last one short
  const std::string zlib = testsupport::MakeZlibBuffer(plain, 1);
  const std::string lzma = testsupport::MakeLzmaBuffer(plain, false, 0);
  HTTPBodyDigest_s digested;
  digested.m_Digest = localtest::Digest(plain);
  digested.m_bComputed = true;
  digested.m_bInflateInPieces = true;
  const auto open = [&](const std::string& name) {
    localtest::WriteFolder(dir.Str() + "/" + name,
                           {Entry(1, 1, plain, 0x88), Entry(1, 2, plain, 0x88), Entry(1, 3, plain, 0x88)});
    return localtest::OpenFolder(dir.Str() + "/" + name);
  };
  const auto insert = [](LocalRDBSource_c& source, uint32_t instance, const std::string& bytes,
                         const HTTPBodyDigest_s* digest) {
    IOBuffer buffer;
    buffer.Write(bytes.data(), uint32_t(bytes.size()));
    RDBSource_c* sources[] = {&source};
    return RDBInsertion_c::InsertChecked(sources, ResourceID_t(1, instance), buffer, digest);
  };
  {
    auto whole = open("whole/"), pieces = open("pieces/");
    for (uint32_t instance : {1u, 2u}) EXPECT_TRUE(insert(*whole, instance, plain, nullptr));
    EXPECT_TRUE(insert(*pieces, 1, zlib, &digested));
    EXPECT_TRUE(insert(*pieces, 2, lzma, &digested));
    for (uint32_t instance : {1u, 2u})
      EXPECT_EQ(localtest::StoredBytes(*pieces, dir.Str() + "/pieces/", 1, instance), plain);
  }
  EXPECT_TRUE(testsupport::ReadFile(dir.Str() + "/whole/00.rdbdata") ==
              testsupport::ReadFile(dir.Str() + "/pieces/00.rdbdata"));

  auto source = open("refused/");
  const auto freeRegions = [&] {
    ThreadMutexLock_c lock(*source);
    const auto& locations = source->GetIndexTable().Locations();
    source->GetSpace().UpdateUnusedSpace(std::span(locations.GetData(), locations.Size()), false);
    std::vector<std::string> regions;
    for (const RDBFreeSpace& r : source->GetSpace().GetFreeSpaceRegions())
      regions.push_back(std::to_string(r.m_nRDBFile) + ":" + std::to_string(r.m_nOffset) + "+" +
                        std::to_string(r.m_nSize));
    return regions;
  };
  const auto withClaim = [&](int64_t delta) {
    std::string bytes = zlib;
    const uint32_t claim = uint32_t(int64_t(plain.size()) + delta);
    memcpy(&bytes[4], &claim, sizeof claim);
    return bytes;
  };
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {{"a claim one byte over", withClaim(1)},
                 {"a claim one byte short", withClaim(-1)},
                 {"a cut stream", testsupport::CorruptBuffer(zlib, testsupport::Corruption_e::TruncatedStream)}};
  // The data file the refused slot was reserved in holds no slot at all.
  const std::vector<std::string> allFree = {"0:4+" + std::to_string(RDBDataSpace_c::k_nDefaultDataFileSize - 4)};
  uint32_t instance = 1;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(insert(*source, instance, c.bytes, &digested));
    EXPECT_EQ(localtest::StoredBytes(*source, dir.Str() + "/refused/", 1, instance), "<missing>");
    {
      ThreadMutexLock_c lock(*source);
      EXPECT_NE(
          source->FindLocation(ResourceID_t(1, instance), nullptr, false)->m_nFlags & RDBLOCATIONFLAG_DownloadFailed,
          0);
    }
    EXPECT_EQ(freeRegions(), allFree);
    ++instance;
  }
  EXPECT_FALSE(source->GetDataFiles().IsDiskFailing());
}

}  // namespace
