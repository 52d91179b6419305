/*
 * Streamed body bytes are gathered into large blocks and written to their files by a background
 * thread, in the order submitted. Append copies into the stream's filling block, Flush passes a
 * full or last block to Submit, and Run writes the queued jobs with the lock released. Finished
 * blocks return to a shared free list that TakeBlock draws from. The counters under the lock tie
 * both sides together: Submit waits on them for room, Drain for zero.
 */
#include "CoreHTTPManager/HTTPBodyWriter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CoreIO/File/IOFile.h"
#include "CoreMemoryManager/CodeName.h"

// Stopped here because the queue, lock and conditions Run uses are destroyed before the base class
// destructor runs.
HTTPBodyWriter_c::~HTTPBodyWriter_c() { StopWriter(); }

bool HTTPBodyWriter_c::StartWriter() {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bRunning) return true;
    m_bStop = false;
    // Set before Start: set afterwards, it could overwrite the false Run leaves when it ends.
    m_bRunning = true;
  }
  if (Start(false)) return true;
  std::lock_guard<std::mutex> lock(m_Lock);
  m_bRunning = false;
  return false;
}

void HTTPBodyWriter_c::StopWriter() {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Changed under the lock, so Run cannot miss it between testing its wait condition and going
    // to sleep.
    m_bStop = true;
  }
  m_Queued.notify_all();
  Stop();
  std::lock_guard<std::mutex> lock(m_Lock);
  m_bRunning = false;
  for (Block_s* block : m_aFree) {
    free(block->m_pData);
    delete block;
  }
  m_aFree.clear();
}

int HTTPBodyWriter_c::Run() {
  CodeNameScope_c codeName(e_CodeName_HTTPManager);
  SetName("HTTP Writer");
  std::unique_lock<std::mutex> lock(m_Lock);
  for (;;) {
    m_Queued.wait(lock, [this] { return !m_Jobs.empty() || m_bStop; });
    if (m_Jobs.empty()) break;  // stopping, and everything queued is written
    const Job_s job = m_Jobs.front();
    m_Jobs.pop_front();
    lock.unlock();
    // Written unlocked so other streams can queue meanwhile; the job is still counted, so Drain
    // keeps waiting for it.
    WriteBlock(*job.m_pStream, *job.m_pBlock);
    lock.lock();
    // The stream's owner may take it back as soon as this drops to 0: not touched after.
    job.m_pStream->m_nQueued -= 1;
    m_nQueued -= 1;
    ReleaseBlock(job.m_pBlock);
    // Submit and Drain wait here for different conditions, so waking only one could pick a waiter
    // that still cannot go on.
    m_Done.notify_all();
  }
  // Under the lock with the queue empty: later submits write on their own thread.
  m_bRunning = false;
  m_Done.notify_all();
  return 0;
}

void HTTPBodyWriter_c::WriteBlock(Stream_s& stream, const Block_s& block) {
  if (stream.m_bFailed.load(std::memory_order_relaxed) || block.m_nUsed == 0) return;
  // A short write counts as a failure too.
  if (stream.m_pFile->Write(block.m_pData, block.m_nUsed) != block.m_nUsed)
    stream.m_bFailed.store(true, std::memory_order_relaxed);
}

HTTPBodyWriter_c::Block_s* HTTPBodyWriter_c::TakeBlock() {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_aFree.empty()) {
      Block_s* block = m_aFree.back();
      m_aFree.pop_back();
      return block;
    }
  }
  auto* data = static_cast<uint8_t*>(malloc(k_nBlockSize));
  Block_s* block = data ? new (std::nothrow) Block_s : nullptr;
  if (!block) {
    free(data);
    return nullptr;
  }
  block->m_pData = data;
  return block;
}

void HTTPBodyWriter_c::ReleaseBlock(Block_s* block) {
  block->m_nUsed = 0;
  // Keeps at most 16 blocks of 512 KiB, 8 MiB in all.
  if (m_aFree.size() < k_nMaxFreeBlocks) {
    m_aFree.push_back(block);
    return;
  }
  free(block->m_pData);
  delete block;
}

void HTTPBodyWriter_c::Submit(Stream_s& stream, Block_s* block) {
  std::unique_lock<std::mutex> lock(m_Lock);
  // The thread always drains its queue, so this wait ends.
  m_Done.wait(lock, [this, &stream] {
    // Four streams with 4 blocks each reach the overall 16, so a fifth waits even with none
    // queued.
    return !m_bRunning || (stream.m_nQueued < k_nMaxQueuedPerStream && m_nQueued < k_nMaxQueued);
  });
  if (m_bRunning) {
    m_Jobs.push_back({&stream, block});
    stream.m_nQueued += 1;
    m_nQueued += 1;
    lock.unlock();
    m_Queued.notify_one();
    return;
  }
  // No thread, and so nothing queued for this stream: written here, in order.
  lock.unlock();
  WriteBlock(stream, *block);
  lock.lock();
  ReleaseBlock(block);
}

bool HTTPBodyWriter_c::Append(Stream_s& stream, const void* data, uint32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (stream.m_bFailed.load(std::memory_order_relaxed)) return false;
    if (!stream.m_pFilling) stream.m_pFilling = TakeBlock();
    Block_s* block = stream.m_pFilling;
    if (!block) {
      // No memory for a block: the rest goes straight to the file, after the queued ones.
      Drain(stream, false);
      if (!stream.m_bFailed.load(std::memory_order_relaxed) && stream.m_pFile->Write(bytes, size) != size)
        stream.m_bFailed.store(true, std::memory_order_relaxed);
      break;
    }
    // Never 0, since a full block is flushed at once. With 500 KiB used, 20 KiB more splits into
    // 12 KiB here and 8 KiB in the next block.
    const uint32_t n = std::min(size, k_nBlockSize - block->m_nUsed);
    memcpy(block->m_pData + block->m_nUsed, bytes, n);
    block->m_nUsed += n;
    bytes += n;
    size -= n;
    if (block->m_nUsed == k_nBlockSize) Flush(stream);
  }
  return !stream.m_bFailed.load(std::memory_order_relaxed);
}

void HTTPBodyWriter_c::Flush(Stream_s& stream) {
  Block_s* block = stream.m_pFilling;
  if (!block) return;
  // Cleared first: once submitted, the block may be written, recycled and filled for another
  // stream.
  stream.m_pFilling = nullptr;
  Submit(stream, block);
}

bool HTTPBodyWriter_c::Drain(Stream_s& stream, bool drop) {
  if (!drop) Flush(stream);
  std::unique_lock<std::mutex> lock(m_Lock);
  if (drop) {
    if (stream.m_pFilling) ReleaseBlock(stream.m_pFilling);
    stream.m_pFilling = nullptr;
    bool dropped = false;
    // A block being written has already left the queue, so it is not dropped; the wait below
    // covers it.
    for (auto it = m_Jobs.begin(); it != m_Jobs.end();) {
      if (it->m_pStream != &stream) {
        ++it;
        continue;
      }
      ReleaseBlock(it->m_pBlock);
      stream.m_nQueued -= 1;
      m_nQueued -= 1;
      dropped = true;
      it = m_Jobs.erase(it);
    }
    // The dropped jobs made room that other streams' Submit calls may be waiting for.
    if (dropped) m_Done.notify_all();
  }
  m_Done.wait(lock, [&stream] { return stream.m_nQueued == 0; });
  return !stream.m_bFailed.load(std::memory_order_relaxed);
}
