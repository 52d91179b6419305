/*
 * Checks where IOBuffer keeps its bytes and how reads, writes and seeks behave at the edges. The
 * ownership flags show whether a block came from the pool, malloc, aligned or page memory, or
 * belongs to someone else, and the tests follow them through growth, attaching, taking and
 * detaching. Size, capacity and position are checked separately, because a seek may pass the size
 * and a reset may keep the block. The last tests save and load whole files through the IOFileTest
 * fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "CoreIO/File/IOBuffer.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryPool.h"
#include "IOFileTestFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {

// The i >> 8 term makes neighbouring 256-byte runs differ: index 0 gives 0 and index 256 gives 1.
// Data copied to an offset wrong by 256 would therefore not compare equal.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return v;
}

TEST(IOBufferTest, FirstBlockIsPoolElementAndGrowthMovesToHeapKeepingContents) {
  IOBuffer buffer;
  ASSERT_TRUE(buffer.WriteUint8(0xAB));
  EXPECT_EQ(buffer.GetSize(), 1u);
  EXPECT_EQ(buffer.GetCapacity(), 65536u);
  EXPECT_TRUE(buffer.AllFlagsSet(IOBUFFERFLAG_PoolAllocated));
  const std::vector<uint8_t> data = Pattern(65536);
  // One byte is already stored, so this ends at 65537, one past the first block, and forces the
  // move to a block of 131072.
  ASSERT_EQ(buffer.Write(data.data(), 65536), 65536u);
  EXPECT_EQ(buffer.GetSize(), 65537u);
  EXPECT_EQ(buffer.GetCapacity(), 131072u);
  EXPECT_TRUE(buffer.AllFlagsSet(IOBUFFERFLAG_Malloc));
  EXPECT_FALSE(buffer.AnyFlagsSet(IOBUFFERFLAG_PoolAllocated));
  EXPECT_EQ(buffer.GetData()[0], 0xAB);
  EXPECT_EQ(memcmp(buffer.GetData() + 1, data.data(), data.size()), 0);
}

TEST(IOBufferTest, ChunkedAppendsGrowGeometrically) {
  IOBuffer buffer;
  const std::vector<uint8_t> chunk = Pattern(65536);
  std::set<uint64_t> capacities;
  for (int i = 0; i < 256; ++i) {  // 16 MiB in 64 KiB chunks
    ASSERT_EQ(buffer.Write(chunk.data(), 65536), 65536u);
    // A set keeps one entry per distinct capacity, so its size counts the blocks used, not the
    // writes.
    capacities.insert(buffer.GetCapacity());
  }
  EXPECT_EQ(buffer.GetSize(), 256u * 65536u);
  EXPECT_EQ(buffer.GetCapacity() % 65536, 0u);
  // Each distinct capacity is one copy of the contents; exact 64 KiB steps would make 256.
  EXPECT_LT(capacities.size(), 20u);
  EXPECT_EQ(memcmp(buffer.GetData() + 255u * 65536u, chunk.data(), 65536), 0);
}

TEST(IOBufferTest, AlignedAndPageBlocks) {
  IOBuffer aligned(100, 0, 128);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.GetData()) % 128, 0u);
  EXPECT_TRUE(aligned.AllFlagsSet(IOBUFFERFLAG_Aligned));
  EXPECT_FALSE(aligned.AnyFlagsSet(IOBUFFERFLAG_Malloc | IOBUFFERFLAG_PoolAllocated | IOBUFFERFLAG_External));
  // Protection is refused for an aligned heap block; the page-allocated buffer below accepts it.
  EXPECT_FALSE(aligned.ProtectReadOnly());

  IOBuffer pages(10, IOBUFFERFLAG_PageAllocated | IOBUFFERFLAG_FixedSize);
  EXPECT_FALSE(pages.AnyFlagsSet(IOBUFFERFLAG_FixedSize));  // only the page choice is taken
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pages.GetData()) % 4096, 0u);
  EXPECT_TRUE(pages.ProtectReadOnly());
  EXPECT_EQ(pages.GetData()[0], pages.GetData()[0]);  // still readable
  EXPECT_TRUE(pages.ProtectReadWrite());
  EXPECT_TRUE(pages.WriteUint32(7));
  // The statement runs in a child process, so the pages of this process stay writable for the
  // buffer's release.
  EXPECT_DEATH(
      {
        pages.ProtectReadOnly();
        pages.GetData()[0] = 1;
      },
      "");
}

TEST(IOBufferTest, FailedAllocationLeavesBufferUnchanged) {
  IOBuffer buffer(0, 0, 64);
  ASSERT_TRUE(buffer.WriteUint32(0x01020304));
  // The position moves to the end of the 65536-byte block while the size stays 4, so the next byte
  // needs a larger block.
  buffer.Seek(65536, 0);
  testsupport::AssertRecorder_c asserts;
  // Heap failures stay switched on for both writes and are switched off before the state is
  // checked.
  MemoryManager_n::SetHeapFailuresForTesting(-1);
  EXPECT_FALSE(buffer.WriteUint8(1));
  EXPECT_EQ(buffer.Write("abcd", 4), 0u);
  MemoryManager_n::SetHeapFailuresForTesting(0);
  EXPECT_TRUE(buffer.HasFailed());
  EXPECT_EQ(buffer.GetSize(), 4u);
  EXPECT_EQ(buffer.GetCapacity(), 65536u);
  buffer.Seek(0, 0);
  EXPECT_EQ(buffer.ReadUint32(), 0x01020304u);
}

TEST(IOBufferTest, TypedReadsAtTheEnd) {
  IOBuffer buffer;
  buffer.Write("abc", 3);
  buffer.Seek(0, 0);
  // Four bytes do not fit in three: the read gives 0, fails the buffer and leaves the position at
  // 0.
  EXPECT_EQ(buffer.ReadUint32(), 0u);
  EXPECT_TRUE(buffer.HasFailed());
  EXPECT_EQ(buffer.GetPos(), 0u);
  // Resetting without freeing clears the failed flag and the contents, so the checks below start
  // fresh.
  buffer.Reset(false);
  buffer.Write("abc", 3);
  // The position is at the end after the write. Unlike the wider read above, a single-byte read
  // there returns 0 without failing the buffer.
  EXPECT_EQ(buffer.ReadUint8(), 0u);
  EXPECT_FALSE(buffer.HasFailed());
  buffer.Seek(1, 0);
  EXPECT_EQ(buffer.ReadUint16(), 'b' | ('c' << 8));
  EXPECT_FALSE(buffer.HasFailed());
}

TEST(IOBufferTest, SwappedTypedValues) {
  IOBuffer buffer;
  buffer.SetSwapBytes();
  buffer.WriteUint32(0x01020304);
  buffer.WriteUint64(0x0102030405060708ull);
  buffer.WriteDouble(1.5);
  // 4 + 8 + 8 bytes, each value high byte first; the double 1.5 is 0x3FF8000000000000.
  const uint8_t expected[] = {1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(buffer.GetSize(), sizeof expected);
  EXPECT_EQ(memcmp(buffer.GetData(), expected, sizeof expected), 0);
  buffer.Seek(0, 0);
  EXPECT_EQ(buffer.ReadUint32(), 0x01020304u);
  EXPECT_EQ(buffer.ReadUint64(), 0x0102030405060708ull);
  EXPECT_EQ(buffer.ReadDouble(), 1.5);
}

TEST(IOBufferTest, SeekBoundsAndGapAfterSeekPastTheEnd) {
  IOBuffer buffer;
  buffer.Write("0123456789", 10);
  // A seek before the start succeeds and stops at 0, whereas one past the end below is taken as
  // given: 10 + 100 = 110.
  EXPECT_TRUE(buffer.Seek(-5, 0));
  EXPECT_EQ(buffer.GetPos(), 0u);
  EXPECT_TRUE(buffer.Seek(-20, 1));
  EXPECT_EQ(buffer.GetPos(), 0u);
  EXPECT_TRUE(buffer.Seek(100, 2));
  EXPECT_EQ(buffer.GetPos(), 110u);
  EXPECT_EQ(buffer.Write("wxyz", 4), 4u);
  EXPECT_EQ(buffer.GetSize(), 114u);
  // The write at 110 has to clear the bytes it jumped over, or old block contents would show up as
  // data.
  for (int i = 10; i < 110; ++i) ASSERT_EQ(buffer.GetData()[i], 0) << i;
  uint8_t byte;
  EXPECT_EQ(buffer.Read(&byte, 1), 0u);  // at the end
}

TEST(IOBufferTest, FixedSizeRefusesGrowth) {
  std::vector<uint8_t> memory(100);
  IOBuffer buffer;
  ASSERT_TRUE(buffer.AttachMemory(memory.data(), memory.size(), false));
  buffer.SetFixedSize();
  // Attached memory counts as 100 bytes of content. The reset empties the buffer but keeps the
  // memory, so the write starts at 0 and fills it exactly.
  buffer.Reset(false);
  const std::vector<uint8_t> data = Pattern(100);
  EXPECT_EQ(buffer.Write(data.data(), 100), 100u);
  EXPECT_FALSE(buffer.WriteUint8(1));
  EXPECT_TRUE(buffer.HasFailed());
  EXPECT_EQ(buffer.GetSize(), 100u);
  // The bytes landed in the caller's own vector, not in a copy.
  EXPECT_EQ(memory, data);
  EXPECT_FALSE(buffer.SetSize(101));
  EXPECT_EQ(buffer.Extend(10), 10u);  // refused: position and size stay
  EXPECT_EQ(buffer.GetPos(), 100u);
  EXPECT_EQ(buffer.GetSize(), 100u);
}

TEST(IOBufferTest, AttachTakeAndDetach) {
  IOBuffer buffer;
  buffer.Write("abc", 3);
  // A refused attach still drops the old contents, so abc is gone afterwards.
  EXPECT_FALSE(buffer.AttachMemory(nullptr, 10, true));
  char dummy;
  EXPECT_FALSE(buffer.AttachMemory(&dummy, 0, false));
  EXPECT_EQ(buffer.GetSize(), 0u);
  EXPECT_EQ(buffer.GetCapacity(), 0u);
  EXPECT_EQ(buffer.GetData(), nullptr);

  // Ownership passes to the buffer as IOBUFFERFLAG_Malloc, so the block has to come from malloc.
  void* owned = malloc(16);
  memcpy(owned, "0123456789abcdef", 16);
  ASSERT_TRUE(buffer.AttachMemory(owned, 16, true));
  EXPECT_TRUE(buffer.AllFlagsSet(IOBUFFERFLAG_Malloc));
  {
    IOBuffer view;
    view.Write("zz", 2);
    // With false the view only borrows the block, and the source must outlive it. Each buffer
    // keeps its own position, so both reads below return the first four bytes.
    ASSERT_TRUE(view.TakeMemory(buffer, false));
    EXPECT_TRUE(view.AllFlagsSet(IOBUFFERFLAG_External));
    EXPECT_EQ(view.GetData(), buffer.GetData());
    EXPECT_EQ(view.GetSize(), 16u);
    EXPECT_EQ(view.ReadUint32(), buffer.ReadUint32());
  }  // releasing the view frees nothing
  EXPECT_EQ(memcmp(buffer.GetData(), "0123", 4), 0);

  IOBuffer mover;
  // With true the block and its ownership flag move over, leaving the source empty and without the
  // flag, so that only one buffer frees it.
  ASSERT_TRUE(mover.TakeMemory(buffer, true));
  EXPECT_TRUE(mover.AllFlagsSet(IOBUFFERFLAG_Malloc));
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetCapacity(), 0u);
  EXPECT_FALSE(buffer.AnyFlagsSet(IOBUFFERFLAG_Malloc));
  IOBuffer empty;
  EXPECT_FALSE(mover.TakeMemory(empty, true));

  IOBuffer pooled;
  pooled.Write("x", 1);
  uint64_t size = 0, capacity = 0;
  uint32_t ownership = 0, alignment = 1;
  // After detaching, the caller owns the block and needs the reported ownership to release it
  // properly, here through the pool. Alignment starts as 1 so that the 0 checked below must have
  // been written by the call.
  void* block = pooled.DetachMemory(&size, &capacity, &ownership, &alignment);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(capacity, 65536u);
  EXPECT_EQ(ownership, static_cast<uint32_t>(IOBUFFERFLAG_PoolAllocated));
  EXPECT_EQ(alignment, 0u);
  EXPECT_EQ(pooled.GetCapacity(), 0u);
  IOBuffer::GetPool().Free(block);
}

TEST(IOBufferTest, CopiesOwnTheirBlocksAndSelfAssignmentKeepsContents) {
  IOBuffer source(0, 0, 32);
  source.Write("hello world", 11);
  source.Seek(6, 0);
  IOBuffer copy(source);
  EXPECT_NE(copy.GetData(), source.GetData());
  EXPECT_EQ(copy.GetAlignment(), 32u);
  EXPECT_EQ(copy.GetPos(), 6u);
  ASSERT_EQ(copy.GetSize(), 11u);
  EXPECT_EQ(memcmp(copy.GetData(), "hello world", 11), 0);
  IOBuffer assigned;
  assigned.Write("old", 3);
  assigned = source;
  EXPECT_EQ(assigned.GetSize(), 11u);
  EXPECT_EQ(assigned.GetPos(), 6u);
  IOBuffer& self = assigned;
  // Self-assignment must not release the block before copying from it.
  assigned = self;
  ASSERT_EQ(assigned.GetSize(), 11u);
  EXPECT_EQ(memcmp(assigned.GetData(), "hello world", 11), 0);
}

TEST(IOBufferTest, EditingOperations) {
  IOBuffer buffer;
  buffer.WriteUint32(0x11111111);
  buffer.WriteUint32(0x22222222);
  buffer.WriteUint32(3);
  buffer.Write("payload", 7);
  // The second word does not match, so nothing is removed and the next call still finds the whole
  // header.
  EXPECT_FALSE(buffer.StripHeader(0x11111111, 0x33333333));
  // A match removes 12 bytes, the two compared words and the one after them. Size and position
  // both go from 19 to 7.
  EXPECT_TRUE(buffer.StripHeader(0x11111111, 0x22222222));
  EXPECT_EQ(buffer.GetSize(), 7u);
  EXPECT_EQ(buffer.GetPos(), 7u);
  EXPECT_EQ(memcmp(buffer.GetData(), "payload", 7), 0);
  buffer.Seek(2, 0);
  // Removing pay takes away the byte at position 2, so the position stops at 0 instead of going
  // negative.
  buffer.RemoveFront(3);
  EXPECT_EQ(buffer.GetPos(), 0u);
  EXPECT_EQ(memcmp(buffer.GetData(), "load", 4), 0);
  // Skip stops at the size, 4, unlike Seek, which may pass it.
  buffer.Skip(100);
  EXPECT_EQ(buffer.GetPos(), 4u);
  EXPECT_EQ(buffer.Extend(6), 6u);
  EXPECT_EQ(buffer.GetSize(), 10u);
  buffer.ZeroFill();
  EXPECT_EQ(buffer.GetData()[0], 0);
  buffer.Reset(true);
  EXPECT_EQ(buffer.GetCapacity(), 0u);
  EXPECT_FALSE(buffer.AnyFlagsSet(IOBUFFERFLAG_PoolAllocated));
  IOBuffer small;
  small.Write("abcdefghijk", 11);
  // Both words would match, but a header needs 12 bytes.
  EXPECT_FALSE(small.StripHeader(0x64636261, 0x68676665));  // 11 bytes: too short
}

TEST(IOBufferTest, StreamTransfersBetweenBuffers) {
  IOBuffer a;
  const std::vector<uint8_t> data = Pattern(70000);
  a.Write(data.data(), 70000);
  a.Seek(10, 0);
  IOBuffer b;
  // Copying starts at position 10, so 69990 bytes are left of the 100000 asked for.
  EXPECT_EQ(a.ReadToStream(b, 100000), 69990u);
  EXPECT_EQ(a.GetPos(), 70000u);
  EXPECT_EQ(a.ReadToStream(b, 5), 0u);
  a.Seek(0, 0);
  IOBuffer c;
  EXPECT_EQ(c.WriteFromStream(a, 100), 100u);
  EXPECT_EQ(memcmp(c.GetData(), data.data(), 100), 0);
  // The position of b is at its end after being written; true makes the copy start from its
  // beginning anyway.
  EXPECT_TRUE(c.AppendStream(b, true));
  EXPECT_EQ(c.GetSize(), 100u + 69990u);
  EXPECT_EQ(memcmp(c.GetData() + 100, data.data() + 10, 69990), 0);
}

using IOBufferFileTest = IOFileTest;

TEST_F(IOBufferFileTest, LoadAndSaveWholeFiles) {
  const std::vector<uint8_t> data = Pattern(200000);
  IOBuffer buffer;
  buffer.Write(data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(buffer.SaveToFile(Engine("out\\file.bin").c_str(), IOFILEFLAG_Absolute));
  IOBuffer loaded;
  loaded.Write("junk", 4);
  // Loading replaces the junk and leaves the position at 0, ready to read.
  ASSERT_TRUE(loaded.LoadFromFile(Engine("out\\file.bin").c_str(), IOFILEFLAG_Absolute));
  EXPECT_EQ(loaded.GetPos(), 0u);
  ASSERT_EQ(loaded.GetSize(), data.size());
  EXPECT_EQ(memcmp(loaded.GetData(), data.data(), data.size()), 0);
  EXPECT_FALSE(loaded.LoadFromFile(Engine("missing.bin").c_str(), IOFILEFLAG_Absolute));
  IOBuffer empty;
  ASSERT_TRUE(empty.SaveToFile("empty.bin", 0));
  // An empty file loads successfully and clears the earlier contents, so size 0 here is not a
  // failure.
  EXPECT_TRUE(loaded.LoadFromFile("empty.bin", 0));
  EXPECT_EQ(loaded.GetSize(), 0u);
}

TEST_F(IOBufferFileTest, SaveReportsAShortWrite) {
  const std::vector<uint8_t> data = Pattern(100000);
  IOBuffer buffer;
  buffer.Write(data.data(), static_cast<uint32_t>(data.size()));
  {
    // The limit lies below the 100000 bytes to write, so the save is cut short and must answer
    // false. The inner scope ends the limit before the folder is made.
    FileSizeLimit_c limit(4096);
    EXPECT_FALSE(buffer.SaveToFile("short.bin", 0));
  }
  ASSERT_TRUE(IOFile::CreateDirectory("folder"));
  // A directory cannot be opened as a file to write, so this save fails too.
  EXPECT_FALSE(buffer.SaveToFile("folder", 0));
}

}  // namespace
