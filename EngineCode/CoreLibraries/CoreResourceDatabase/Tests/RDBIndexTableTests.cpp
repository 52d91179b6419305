// The index table on its own, over a few entries set up directly: what a
// table without local hashes answers (an index that may not change size
// keeps none), and the position rules at its edges.

#include <gtest/gtest.h>

#include "CoreResourceDatabase/RDBIndexTable.h"
#include "CoreTech/CoreTask/ThreadMutex.h"

namespace {

// Keys (3, 1), (3, 4), (8, 2); the middle one a duplicate, each in file 0 at 20 + 100 * i.
void Fill(RDBIndexTable_c& table, bool withHashes) {
  const RDBIndex_s keys[] = {{3, 1}, {3, 4}, {8, 2}};
  for (uint32_t i = 0; i < 3; ++i) {
    RDBLocation location;
    location.m_nRDBFile = 0;
    location.m_nOffset = 20 + 100 * i;
    location.m_nSize = 10;
    if (i == 1) location.m_nFlags = RDBLOCATIONFLAG_Duplicate;
    ASSERT_TRUE(table.Indices().PushBack(keys[i]));
    ASSERT_TRUE(table.Locations().PushBack(location));
    if (withHashes) {
      ASSERT_TRUE(table.LocalHashes().PushBack(RDBLocalHash()));
    }
  }
}

TEST(RDBIndexTableTest, WithoutLocalHashesOnlyTheKeyAndLocationLookUpsAnswer) {
  ThreadMutex_c lock;
  RDBIndexTable_c table(lock);
  Fill(table, false);
  const ResourceID_t id(8, 2);
  uint32_t position = 99;
  EXPECT_NE(table.FindLocation(id, &position, true), nullptr);
  EXPECT_EQ(position, 2u);
  position = 99;
  EXPECT_EQ(table.FindLocalHash(id, &position, false), nullptr);
  EXPECT_EQ(position, 99u);  // no result, no position
  RDBLocalHash* hash = reinterpret_cast<RDBLocalHash*>(1);
  EXPECT_EQ(table.FindLocationAndHash(id, &hash, &position, false), nullptr);
  EXPECT_EQ(position, 2u);  // found, although without a hash
  EXPECT_EQ(hash, reinterpret_cast<RDBLocalHash*>(1));
  RDBIndex_s* index = nullptr;
  RDBLocation* location = nullptr;
  EXPECT_FALSE(table.FindEntryWithHash(id, &index, &location, &hash, false));
  EXPECT_EQ(location, nullptr);
  EXPECT_TRUE(table.FindEntry(id, nullptr, &index, &location, false));
  EXPECT_EQ(table.GetIndexForLocation(location), index);
  table.GetEntryAt(1, &location, &hash);
  EXPECT_EQ(location, &table.Locations()[1]);
  EXPECT_EQ(hash, nullptr);
  EXPECT_EQ(table.GetLocalHashCount(), 0u);
}

TEST(RDBIndexTableTest, PositionsAtTheEdgesOfTheTable) {
  ThreadMutex_c lock;
  RDBIndexTable_c table(lock);
  uint32_t position = 99;
  // Empty: nothing is found and no pointer maps to an entry.
  EXPECT_FALSE(table.Search(3, 1, position));
  RDBLocation outside;
  EXPECT_EQ(table.GetIndexForLocation(&outside), nullptr);
  EXPECT_EQ(table.FindLocationByPlace(outside), 0u);
  Fill(table, true);
  EXPECT_EQ(position, 99u);
  // A pointer before the locations or past their end maps to no key.
  EXPECT_EQ(table.GetIndexForLocation(table.Locations().GetData() - 1), nullptr);
  EXPECT_EQ(table.GetIndexForLocation(table.Locations().GetData() + 3), nullptr);
  EXPECT_EQ(table.GetIndexForLocation(table.Locations().GetData() + 2), &table.Indices()[2]);
  // The first of two entries on one place is the one found.
  table.Locations()[2].m_nOffset = 120;
  EXPECT_EQ(table.FindLocationByPlace(table.Locations()[2]), 1u);
  // The duplicate is skipped by every finder that is asked to, by position never.
  EXPECT_TRUE(table.IsSkipped(1, true));
  EXPECT_FALSE(table.IsSkipped(1, false));
  EXPECT_FALSE(table.IsSkipped(0, true));
  EXPECT_NE(table.GetIndexAt(1), nullptr);
  EXPECT_EQ(table.GetIndexAt(3), nullptr);
}

}  // namespace
