#include "Platform/Kernel/FileMapping.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace kernel_n {

int FileDuplicateHandle(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void* FileMapView(int fd, uint64_t offset, size_t size, bool writable) {
  if (fd < 0 || size == 0) return nullptr;
  void* view = mmap(nullptr, size, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, static_cast<off_t>(offset));
  return view == MAP_FAILED ? nullptr : view;
}

bool FileUnmapView(void* view, size_t size) { return !view || munmap(view, size) == 0; }

bool FileFlushView(void* view, size_t size) { return view && msync(view, size, MS_SYNC) == 0; }

bool FilePrefaultView(void* address, size_t size) {
  if (!address || size == 0) return true;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + size;
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ) == 0) return true;
  // EINVAL: a kernel without the populate request; anything else is a fault.
  return errno == EINVAL;
}

}  // namespace kernel_n
