/*
 * Checks regions of a file reached through memory mapping and, by the same kind of call, through
 * plain reads into a buffer. IOFileMapping opens the file and fills IOMapping objects, whose views
 * start at a multiple of 65536 and whose data starts at the requested offset. IOFile fills
 * IONotReallyMapping objects by reading instead. The fixture writes 200000 patterned bytes to
 * data.bin, so content read from a wrong offset shows up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CoreIO/File/IOMapping.h"
#include "IOFileTestFixture.h"
#include "TestSupport/TempDir.h"

namespace {

// The first term repeats every 256 bytes, so the block number is added to tell 65536-byte blocks
// apart. Byte 0 is 0 and byte 65536 is 1, which exposes a view that is off by a whole block.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + (i >> 16)) & 0xFF);
  return s;
}

class IOMappingTest : public IOFileTest {
 protected:
  void SetUp() override {
    // The base makes the temporary folder current, which lets the tests open data.bin by its bare
    // name.
    IOFileTest::SetUp();
    m_sData = Pattern(200000);
    ASSERT_TRUE(testsupport::WriteFile(Os("data.bin"), m_sData));
  }
  std::string m_sData;
};

TEST_F(IOMappingTest, ViewsStartAtTheGranularityBelowTheOffset) {
  IOFileMapping file;
  // A size of 0 takes the file's present size.
  ASSERT_TRUE(file.Open("data.bin", IOFILEFLAG_Read, 0));
  EXPECT_EQ(file.GetMappingSize(), 200000u);
  IOMapping mapping;
  ASSERT_TRUE(file.MapRegion(&mapping, 70000, 100));
  EXPECT_EQ(mapping.GetData() - static_cast<uint8_t*>(mapping.GetView()), 70000 - 65536);
  // The view starts at 65536, so it covers the 4464 bytes before offset 70000 plus the 100
  // requested.
  EXPECT_EQ(mapping.GetViewSize(), 4564u);
  EXPECT_EQ(mapping.GetSize(), 100u);
  EXPECT_EQ(mapping.GetPos(), 0u);
  EXPECT_TRUE(mapping.AllFlagsSet(IOBUFFERFLAG_External | IOBUFFERFLAG_FixedSize));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mapping.GetData()), 100), m_sData.substr(70000, 100));

  // Offsets on and beside the 65536 and 131072 boundaries, and the last one at which 3 bytes still
  // fit. The same object is mapped again each time, so every call replaces the earlier view.
  const uint64_t offsets[] = {0, 1, 65535, 65536, 65537, 131071, 131072, 199997};
  for (uint64_t offset : offsets) {
    ASSERT_TRUE(file.MapRegion(&mapping, offset, 3)) << offset;
    EXPECT_EQ(mapping.GetData() - static_cast<uint8_t*>(mapping.GetView()), static_cast<ptrdiff_t>(offset % 65536));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mapping.GetData()), 3), m_sData.substr(offset, 3)) << offset;
  }
}

TEST_F(IOMappingTest, RegionsAreCutAtTheEndAndCannotGrow) {
  IOFileMapping file;
  ASSERT_TRUE(file.Open("data.bin", IOFILEFLAG_Read, 0));
  // Only 50 bytes lie between offset 199950 and the end, so the region is shortened rather than
  // refused.
  std::unique_ptr<IOMapping> tail(file.NewMapping(199950, 100));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->GetSize(), 50u);
  EXPECT_TRUE(tail->Touch());
  // At the end of the region a write would have to enlarge it, which a fixed-size view cannot do.
  tail->Seek(0, 2);
  EXPECT_FALSE(tail->WriteUint8(1));
  EXPECT_TRUE(tail->HasFailed());
  EXPECT_EQ(tail->GetSize(), 50u);

  // An offset equal to the file size leaves no bytes to map, so there is nothing to shorten to.
  EXPECT_EQ(file.NewMapping(200000, 10), nullptr);
  IOMapping mapping;
  ASSERT_TRUE(file.MapRegion(&mapping, 0, 10));
  EXPECT_FALSE(file.MapRegion(&mapping, 200000, 10));  // a failed map leaves the target empty
  EXPECT_EQ(mapping.GetView(), nullptr);
  EXPECT_EQ(mapping.GetSize(), 0u);
  ASSERT_TRUE(file.MapRegion(&mapping, 0, 10));
  mapping.Reset(false);
  EXPECT_EQ(mapping.GetView(), nullptr);
  EXPECT_EQ(mapping.GetData(), nullptr);
  EXPECT_FALSE(mapping.AnyFlagsSet(IOBUFFERFLAG_FixedSize | IOBUFFERFLAG_External));
  EXPECT_FALSE(mapping.Flush(&file));

  // Closing the mapping object keeps existing views.
  ASSERT_TRUE(file.MapRegion(&mapping, 100, 10));
  file.Close();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mapping.GetData()), 10), m_sData.substr(100, 10));
  EXPECT_FALSE(file.MapRegion(&mapping, 0, 10));

  ASSERT_TRUE(testsupport::WriteFile(Os("empty.bin"), ""));
  // An empty file has no bytes to map, and a mapping of length zero is invalid.
  EXPECT_FALSE(file.Open("empty.bin", IOFILEFLAG_Read, 0));
  EXPECT_FALSE(file.Open("missing.bin", IOFILEFLAG_Read, 0));
  EXPECT_FALSE(file.Open("data.bin", IOFILEFLAG_Read, 300000));  // read-only cannot grow
}

TEST_F(IOMappingTest, WritableMappingsChangeTheFile) {
  IOFileMapping file;
  ASSERT_TRUE(file.Open("data.bin", IOFILEFLAG_Write, 262144));  // grows the file
  IOMapping mapping;
  // The region straddles the old end at 200000. It gets its full 10 bytes because the file has
  // already grown.
  ASSERT_TRUE(file.MapRegion(&mapping, 199998, 10));
  EXPECT_EQ(mapping.GetSize(), 10u);
  // Stored with the low byte first, the value becomes 0x61, 0x62, 0x63, 0x64, which reads as
  // "abcd".
  ASSERT_TRUE(mapping.WriteUint32(0x64636261));
  EXPECT_TRUE(mapping.Flush(&file));
  mapping.Unmap(&file);
  EXPECT_EQ(mapping.GetView(), nullptr);
  file.Close();
  const std::string now = testsupport::ReadFile(Os("data.bin"));
  ASSERT_EQ(now.size(), 262144u);
  EXPECT_EQ(now.substr(199998, 4), "abcd");
  EXPECT_EQ(now.substr(0, 199998), m_sData.substr(0, 199998));
}

TEST_F(IOMappingTest, TouchReportsAViewCutByTheFile) {
  IOFileMapping file;
  ASSERT_TRUE(file.Open("data.bin", IOFILEFLAG_Read, 0));
  IOMapping mapping;
  ASSERT_TRUE(file.MapRegion(&mapping, 0, 200000));
  // The view still spans 200000 bytes, but pages wholly past the new end raise SIGBUS when
  // accessed. Touch has to report that as false instead of ending the process.
  ASSERT_EQ(truncate(Os("data.bin").c_str(), 4096), 0);
  EXPECT_FALSE(mapping.Touch());
}

TEST_F(IOMappingTest, FileRegionsAreReadIntoAlignedBuffers) {
  IOFile file;
  ASSERT_TRUE(file.Open("data.bin", IOFILEFLAG_Read));
  IONotReallyMapping region;
  ASSERT_TRUE(file.MapRegion(&region, 70000, 100));
  EXPECT_EQ(region.GetRegionOffset(), 70000u);
  EXPECT_EQ(region.GetPos(), 0u);
  ASSERT_EQ(region.GetSize(), 100u);
  // The data itself starts on a 128-byte boundary, whatever the file offset; no leading bytes are
  // kept in front of it as in a view.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(region.GetData()) % 128, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(region.GetData()), 100), m_sData.substr(70000, 100));
  region.Reset(false);
  EXPECT_EQ(region.GetRegionOffset(), 0u);

  ASSERT_TRUE(testsupport::WriteFile(Os("small.bin"), std::string(50, 'x')));
  IOFile small;
  ASSERT_TRUE(small.Open("small.bin", IOFILEFLAG_Read));
  // Bytes 10 to 110 run past the 50-byte file. Such a region fails outright here, where
  // IOFileMapping would shorten it.
  EXPECT_FALSE(small.MapRegion(&region, 10, 100));
  EXPECT_EQ(region.GetSize(), 0u);
  EXPECT_EQ(small.NewMappedRegion(10, 100), nullptr);
  std::unique_ptr<IONotReallyMapping> whole(small.NewMappedRegion(0, 50));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->GetSize(), 50u);
  // This length is 2 to the power of 32, which would become 0 if cut to 32 bits, so it must be
  // refused at full width.
  EXPECT_FALSE(small.MapRegion(&region, 0, 0x100000000ull));
  IOFile closed;
  EXPECT_FALSE(closed.MapRegion(&region, 0, 1));
}

}  // namespace
