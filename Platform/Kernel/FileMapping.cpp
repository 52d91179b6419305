/*
 * Maps ranges of an open file into memory, flushes and unmaps them, and can page a range in ahead
 * of use. Outcomes of the descriptor, map, flush and unmap calls go through Result, which fills
 * the optional error slot. A view outlives the closing of its descriptor, but the caller must
 * remember its size for flushing and unmapping.
 */
#include "Platform/Kernel/FileMapping.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace vkKernel_n {

namespace {
bool Result(int* pError, int error) {
  if (pError) *pError = error;
  return error == 0;
}
// A zero errno becomes EIO, because Result would take 0 for success.
int LastError() { return errno ? errno : EIO; }
}  // namespace

int FileDuplicateHandle(int fd, int* pError) {
  if (fd < 0) {
    Result(pError, EBADF);
    return -1;
  }
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  Result(pError, copy < 0 ? LastError() : 0);
  return copy;
}

void* FileMapView(int fd, uint64_t offset, size_t size, bool writable, int* pError) {
  if (fd < 0 || size == 0) {
    Result(pError, fd < 0 ? EBADF : EINVAL);
    return nullptr;
  }
  void* view = mmap(nullptr, size, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    Result(pError, LastError());
    return nullptr;
  }
  Result(pError, 0);
  return view;
}

void* FileMapCopyView(int fd, uint64_t offset, size_t size, int* pError) {
  if (fd < 0 || size == 0) {
    Result(pError, fd < 0 ? EBADF : EINVAL);
    return nullptr;
  }
  // MAP_PRIVATE needs only read access to fd, even though the view is writable.
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    Result(pError, LastError());
    return nullptr;
  }
  Result(pError, 0);
  return view;
}

bool FileUnmapView(void* view, size_t size, int* pError) {
  return Result(pError, !view || munmap(view, size) == 0 ? 0 : LastError());
}

bool FileFlushView(void* view, size_t size, int* pError) {
  if (!view) return Result(pError, EINVAL);
  return Result(pError, msync(view, size, MS_SYNC) == 0 ? 0 : LastError());
}

bool FilePrefaultView(void* address, size_t size) {
  if (!address || size == 0) return true;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise demands an aligned start but rounds the length up itself. With 4096-byte pages,
  // address 0x5010 and size 0x2000 give 0x5000 to 0x7010, which touches three pages.
  const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + size;
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ) == 0) return true;
  // EINVAL: a kernel without the populate request; anything else is a fault.
  return errno == EINVAL;
}

}  // namespace vkKernel_n
