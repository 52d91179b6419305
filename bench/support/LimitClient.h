#pragma once
// The least work a client must do to install downloaded files: each file fetched
// over one of N keep-alive connections into memory, its MD5 computed and checked,
// its bytes written once into one output file, and that file made durable with
// one sync after the last write (an install keeps what it stored). The
// benchmarks time the update manager against it.
//
// One fetching thread per connection, with one libcurl easy handle that it keeps for
// all its files (so each connection stays open), one request in flight, and two body
// buffers that it reuses: it sends the next request as soon as a body is in, while a
// second thread of the connection checks that body's MD5 (scalar) and writes it, so
// that hashing and writing are off the connection's critical path. Files are handed
// out in list order to whichever connection is free; each body goes to the next free
// offset of the output file. As the update manager does, the write-back of the file
// is started every 8 MiB written (on a thread of its own), so that the final sync
// finds little left to wait for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"

namespace benchsupport {

struct LimitFile_s {
  std::string m_Url;
  MD5Digest_t m_Expected;  // the body's digest; checked when m_bCheck
  bool m_bCheck = true;
};

struct LimitRun_s {
  bool m_bOk = false;         // every file arrived with status 200 and its digest
  double m_fSeconds = 0;      // wall time from the first request to the last write
  double m_fSyncSeconds = 0;  // the one sync of the output file after it
  double m_fCpuSeconds = 0;   // the process's CPU time over the same span (all threads)
  uint64_t m_nBytes = 0;
  uint64_t m_nMinorFaults = 0;
  size_t m_nFiles = 0;  // files fetched and checked
  std::string m_Error;  // the first failure, when not m_bOk
};

// Fetches `files` over `connections` connections into `outFile` (created or
// truncated; left in place for the caller to remove).
LimitRun_s RunLimitClient(const std::vector<LimitFile_s>& files, uint32_t connections, const std::string& outFile);

}  // namespace benchsupport
