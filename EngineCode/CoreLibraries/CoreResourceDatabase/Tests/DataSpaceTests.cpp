// The data files' space on its own, over data files held in memory: slots
// reserved, freed and reused, reserved slots kept from the scan, and the ways
// of running out of space.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CoreResourceDatabase/RDBDataSpace.h"
#include "CoreResourceDatabase/RDBWriteBehind.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/ByteOrder.h"

namespace {

constexpr uint32_t k_nFileSize = 64 * 1024;

// Open data files as byte strings; a file grows where it is written past its end.
class MemoryFiles_c final : public RDBDataFiles_i {
 public:
  uint64_t GetDataFileSize(uint8_t file) override {
    const auto it = m_Files.find(file);
    return it == m_Files.end() ? 0 : it->second.size();
  }
  bool ReadDataFile(uint8_t file, void* bytes, uint64_t offset, uint32_t size) override {
    const auto it = m_Files.find(file);
    if (it == m_Files.end() || offset + size > it->second.size()) return false;
    memcpy(bytes, it->second.data() + offset, size);
    return true;
  }
  bool WriteDataFile(uint8_t file, const void* bytes, uint64_t offset, uint32_t size) override {
    const auto it = m_Files.find(file);
    if (it == m_Files.end()) return false;
    if (it->second.size() < offset + size) it->second.resize(offset + size, '\0');
    memcpy(it->second.data() + offset, bytes, size);
    return true;
  }
  bool MakeDataFile(uint8_t file, uint64_t size) override {
    m_Made.push_back(file);
    if (m_bMakeFails) return false;
    m_Files[file] = std::string("RDB0") + std::string(size > 4 ? size - 4 : 0, '\0');
    return true;
  }
  void MarkOutOfDate(uint32_t type, uint32_t instance) override { m_OutOfDate.push_back({type, instance}); }
  uint64_t GetIndexFileBound() override { return 1000; }

  // The header at `offset` of `file` as (type, instance, size, space).
  std::vector<uint32_t> Header(uint8_t file, uint32_t offset) const {
    const std::string& bytes = m_Files.at(file);
    std::vector<uint32_t> fields;
    for (uint32_t i = 0; i < 4; ++i)
      fields.push_back(ByteOrder_n::ReadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + offset + 4 * i));
    return fields;
  }

  std::map<uint8_t, std::string> m_Files;
  std::vector<uint8_t> m_Made;
  std::vector<std::pair<uint32_t, uint32_t>> m_OutOfDate;
  bool m_bMakeFails = false;
};

RDBLocation Stored(uint8_t file, uint32_t dataOffset, uint32_t size) {
  RDBLocation location{};
  location.m_nRDBFile = file;
  location.m_nOffset = dataOffset;
  location.m_nSize = size;
  return location;
}

bool Same(const RDBFreeSpace& r, uint8_t file, uint32_t offset, uint32_t size, uint32_t prec) {
  return r.m_nRDBFile == file && r.m_nOffset == offset && r.m_nSize == size && r.m_nPrecOffset == prec;
}

// A space over files in memory, with the free disk space it sees.
struct Rig_s {
  Rig_s() {
    RDBDataSpace_c::Policy_s policy;
    policy.m_nDataFileSize = k_nFileSize;
    policy.m_nMinPreallocation = k_nFileSize;
    m_Space.SetPolicy(policy);
    m_Space.SetFolder("/nonexistent-data-space/");
    m_Space.SetFreeDiskSpaceQuery([this](const char*) { return m_nFree; });
  }
  void Preallocate() {
    RDBDataSpace_c::Policy_s policy = m_Space.GetPolicy();
    policy.m_bPreallocate = true;
    m_Space.SetPolicy(policy);
  }

  ThreadMutex_c m_Lock;
  MemoryFiles_c m_Files;
  RDBDataSpace_c m_Space{m_Lock, m_Files};
  uint64_t m_nFree = uint64_t(1) << 40;
};

// A slot is cut from the front of a new file; one that no location names is
// free again after the scan and is handed out once more.
TEST(DataSpaceTest, SlotsAreReservedFreedAndReused) {
  Rig_s rig;
  RDBDataSpace_c& space = rig.m_Space;
  const RDBFreeSpace a = space.AllocateSpace(300);
  EXPECT_EQ(rig.m_Files.m_Made, std::vector<uint8_t>{0});
  EXPECT_TRUE(Same(a, 0, 4, 316, 0));
  EXPECT_EQ(rig.m_Files.Header(0, 4), (std::vector<uint32_t>{0, 0, 300, 300}));
  const RDBFreeSpace b = space.AllocateSpace(200);
  EXPECT_TRUE(Same(b, 0, 320, 216, 20));
  EXPECT_EQ(rig.m_Files.m_Made.size(), 1u);  // the file had room

  // Only b is named: a's slot is free, from the file header to b's header.
  const std::vector<RDBLocation> locations = {Stored(0, 336, 200)};
  EXPECT_EQ(space.UpdateUnusedSpace(locations, false), 0u);
  const std::vector<RDBFreeSpace> regions = space.GetFreeSpaceRegions();
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_TRUE(Same(regions[0], 0, 4, 316, 0));
  EXPECT_TRUE(Same(regions[1], 0, 536, k_nFileSize - 536, 336));
  EXPECT_TRUE(space.CheckLocations(locations));
  EXPECT_EQ(space.FindFreeSpace(300).m_nOffset, 4u);
  EXPECT_FALSE(space.IsOutOfDiskSpace());
}

// The scan keeps a reserved slot out of the map until it is released, and
// dropping the reservations makes their release fail.
TEST(DataSpaceTest, ReservedSlotsAreNotHandedOutTwice) {
  Rig_s rig;
  RDBDataSpace_c& space = rig.m_Space;
  const RDBFreeSpace a = space.AllocateSpace(300);
  const uint64_t ticket = space.Reserve(0, a.m_nOffset + 16, 300);
  space.EndSlotWrite();
  space.UpdateUnusedSpace({}, false);
  for (const RDBFreeSpace& r : space.GetFreeSpaceRegions()) EXPECT_GE(r.m_nOffset, 320u);
  EXPECT_EQ(space.FindFreeSpace(300).m_nOffset, 320u);

  EXPECT_TRUE(space.Release(ticket));
  EXPECT_FALSE(space.Release(ticket));
  // Nothing named or reserved: the whole file is free from its magic on.
  space.UpdateUnusedSpace({}, false);
  EXPECT_EQ(space.FindFreeSpace(300).m_nOffset, 4u);

  const uint64_t dropped = space.Reserve(0, 20, 300);
  space.EndSlotWrite();
  space.DropReservations();
  EXPECT_FALSE(space.Release(dropped));
}

// A data file no location names is free space behind its magic, written when
// it is not ours; its number counts as in use.
TEST(DataSpaceTest, UnnamedFileIsFreeSpaceBehindItsMagic) {
  Rig_s rig;
  rig.m_Files.m_Files[3] = std::string("XXXX") + std::string(996, '\0');
  EXPECT_EQ(rig.m_Space.UpdateUnusedSpace({}, false), 4u);
  EXPECT_EQ(rig.m_Files.m_Files[3].substr(0, 4), "RDB0");
  const std::vector<RDBFreeSpace> regions = rig.m_Space.GetFreeSpaceRegions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_TRUE(Same(regions[0], 3, 4, k_nFileSize - 4, 0));
}

// Every way of finding no room ends with no slot and the space out of disk
// space; a region that could not be used stays in the map.
TEST(DataSpaceTest, NoRoomMarksTheSpaceOutOfDiskSpace) {
  struct Case_s {
    const char* m_pName;
    void (*m_pSetup)(Rig_s&);
    size_t m_nMade;  // data files tried
  };
  const Case_s cases[] = {
      {"no room to make a file", [](Rig_s& r) { r.m_nFree = 100; }, 0},
      // Pre-allocation leaves the index its headroom first.
      {"no room to pre-allocate one",
       [](Rig_s& r) {
         r.Preallocate();
         r.m_nFree = 2 * k_nFileSize;
       },
       0},
      {"the file cannot be made", [](Rig_s& r) { r.m_Files.m_bMakeFails = true; }, 1},
      // The growth and twice the index do not fit, in the file there is or in a new
      // one: none is made once out of space.
      {"the file cannot grow",
       [](Rig_s& r) {
         r.m_Files.m_Files[0] = "RDB0";
         r.m_Space.AddDataFile(0, 0);
         r.m_nFree = 1500;
       },
       0},
      // Room for the new file's header and the slot, not for the index beside them.
      {"the slot would not fit a new file", [](Rig_s& r) { r.m_nFree = 1500; }, 0},
      {"a pre-allocated file smaller than the slot",
       [](Rig_s& r) {
         r.Preallocate();
         RDBDataSpace_c::Policy_s policy = r.m_Space.GetPolicy();
         policy.m_nMinPreallocation = 512;
         r.m_Space.SetPolicy(policy);
         r.m_nFree = RDBDataSpace_c::k_nIndexHeadroom + 1000;
       },
       0},
      {"already out of disk space", [](Rig_s& r) { r.m_Space.MarkOutOfDiskSpace(); }, 0},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    Rig_s rig;
    c.m_pSetup(rig);
    const size_t regions = rig.m_Space.GetFreeSpaceRegions().size();
    EXPECT_EQ(rig.m_Space.AllocateSpace(1000).m_nRDBFile, RDBLOCATIONFILEINDEX_Invalid);
    EXPECT_TRUE(rig.m_Space.IsOutOfDiskSpace());
    EXPECT_EQ(rig.m_Files.m_Made.size(), c.m_nMade);
    EXPECT_GE(rig.m_Space.GetFreeSpaceRegions().size(), regions);
  }
}

}  // namespace

// The flush policy of stored bytes: each step's crossing is due once, and the
// count starts anew; bytes a presync covers count for no sync ahead.
TEST(RDBWriteBehindTest, EachStepIsDueOnceItsBytesAreStored) {
  constexpr uint64_t k_nStep = RDBWriteBehind_c::k_nWritebackStep;
  RDBWriteBehind_c policy;
  struct Case_s {
    const char* m_pName;
    uint64_t m_nSize;
    bool m_bPresync;
    uint64_t m_nSyncAheadStep;
    bool m_bWriteBack;
    bool m_bSyncAhead;
  };
  const Case_s cases[] = {
      {"below both steps", k_nStep - 1, false, 0, false, false},
      {"the write-back step reached", 1, false, 0, true, false},
      {"counted anew after it", k_nStep - 1, false, 0, false, false},
      {"a presync's bytes: no sync ahead", 4 * k_nStep, true, 0, true, false},
      {"a set sync-ahead step", 1, false, 4 * k_nStep, false, false},
      {"the sync-ahead step reached", 2 * k_nStep, false, 4 * k_nStep, true, true},
      {"the default sync-ahead step", RDBWriteBehind_c::k_nSyncAheadStep, false, 0, true, true},
  };
  for (const Case_s& c : cases) {
    const RDBWriteBehind_c::Due_s due = policy.Stored(c.m_nSize, c.m_bPresync, c.m_nSyncAheadStep);
    EXPECT_EQ(due.m_bWriteBack, c.m_bWriteBack) << c.m_pName;
    EXPECT_EQ(due.m_bSyncAhead, c.m_bSyncAhead) << c.m_pName;
  }
}
