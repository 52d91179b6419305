#pragma once
// The flush policy of bytes stored outside the source lock.

#include <atomic>
#include <cstdint>

// Counts the bytes inserts store and says when their data file is due to be
// written back (started on its way to the disk) or synced ahead of a save, so
// that the sync before an index save has little left to wait for. Safe to call
// from any thread: each crossing of a step is claimed by one caller only, who
// starts the count anew.
class RDBWriteBehind_c {
 public:
  static constexpr uint64_t k_nWritebackStep = 8ull << 20;
  static constexpr uint64_t k_nSyncAheadStep = 64ull << 20;  // the default

  struct Due_s {
    bool m_bWriteBack = false;
    bool m_bSyncAhead = false;
  };
  // `size` bytes were stored. `presync`: the writer syncs the file itself after
  // this write, so the bytes count for no sync ahead. `syncAheadStep` 0: the default.
  Due_s Stored(uint64_t size, bool presync, uint64_t syncAheadStep) {
    Due_s due;
    due.m_bWriteBack = Crossed(m_nBytesToWriteBack, size, k_nWritebackStep);
    const uint64_t step = syncAheadStep ? syncAheadStep : k_nSyncAheadStep;
    due.m_bSyncAhead = !presync && Crossed(m_nBytesToSyncAhead, size, step);
    return due;
  }

 private:
  static bool Crossed(std::atomic<uint64_t>& count, uint64_t size, uint64_t step) {
    return count.fetch_add(size) + size >= step && count.exchange(0) >= step;
  }

  // Bytes stored since the last start of their write-out.
  std::atomic<uint64_t> m_nBytesToWriteBack{0};
  // Bytes stored since the last sync ahead of a save.
  std::atomic<uint64_t> m_nBytesToSyncAhead{0};
};
