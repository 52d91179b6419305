#pragma once
// Writes streamed bodies to their files on a thread of its own ("HTTP Writer"), so
// that the transfer thread only copies each chunk into a block and goes on.
//
// Invariants: the blocks of one stream are written in the order they were submitted,
// one at a time; while a stream has blocks queued or being written, only this thread
// touches its file. A stream's owner fills one block at a time on its own thread and
// submits it when full (or at the end of the body); Drain is the only way to get the
// file back. Blocks waiting are bounded per stream and overall: Submit waits for the
// thread when either bound is reached, which always makes progress, since the thread
// takes no other lock than its own. After a failed write, the stream's later blocks are
// dropped unwritten and the stream stays failed until its owner resets it.
//
// Without the thread (not started, or it could not be), Submit writes at once on the
// caller's thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "CoreTech/CoreTask/Thread.h"

class IOFile;

class HTTPBodyWriter_c : public Thread_c {
 public:
  static constexpr uint32_t k_nBlockSize = 512 * 1024;
  // Blocks queued or being written, for one stream and for all of them.
  static constexpr uint32_t k_nMaxQueuedPerStream = 4;
  static constexpr uint32_t k_nMaxQueued = 16;
  // Free blocks kept for the next bodies; more go back to the heap.
  static constexpr size_t k_nMaxFreeBlocks = 16;

  struct Block_s {
    uint8_t* m_pData = nullptr;
    uint32_t m_nUsed = 0;
  };

  // One body on its way to its file.
  struct Stream_s {
    IOFile* m_pFile = nullptr;      // set by the owner before the first submit
    Block_s* m_pFilling = nullptr;  // the owner's block being filled, or none
    uint32_t m_nQueued = 0;         // under the writer's lock
    std::atomic<bool> m_bFailed{false};
  };

  HTTPBodyWriter_c() = default;
  // Stops the thread; every stream must have been drained.
  ~HTTPBodyWriter_c() override;
  HTTPBodyWriter_c(const HTTPBodyWriter_c&) = delete;
  HTTPBodyWriter_c& operator=(const HTTPBodyWriter_c&) = delete;

  // Starts the thread; false (writes then happen in Submit) when it cannot.
  bool StartWriter();
  // Writes what is queued, then stops the thread.
  void StopWriter();

  // Copies `size` bytes to the stream, submitting each block it fills. False when the
  // stream has failed (nothing is taken then).
  bool Append(Stream_s& stream, const void* data, uint32_t size);
  // Submits the block being filled, if any.
  void Flush(Stream_s& stream);
  // Returns once the stream has nothing queued or being written: with `drop`, blocks not
  // yet begun are dropped unwritten, else every one is written. The block being filled
  // is dropped with `drop` and submitted first otherwise. Afterwards the file is the
  // owner's again; true when every write of the stream succeeded.
  bool Drain(Stream_s& stream, bool drop);

 protected:
  int Run() override;

 private:
  struct Job_s {
    Stream_s* m_pStream;
    Block_s* m_pBlock;
  };
  Block_s* TakeBlock();
  void ReleaseBlock(Block_s* block);  // under m_Lock
  void Submit(Stream_s& stream, Block_s* block);
  static void WriteBlock(Stream_s& stream, const Block_s& block);

  std::mutex m_Lock;
  std::condition_variable m_Queued;  // a job was queued, or the thread is to stop
  std::condition_variable m_Done;    // a job ended
  std::deque<Job_s> m_Jobs;
  std::vector<Block_s*> m_aFree;
  uint32_t m_nQueued = 0;   // jobs queued or being written
  bool m_bRunning = false;  // the thread takes jobs
  bool m_bStop = false;
};
