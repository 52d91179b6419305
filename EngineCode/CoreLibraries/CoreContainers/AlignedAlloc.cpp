#include "CoreContainers/AlignedAlloc.h"

#include <cstdlib>

void* AlignedAlloc(uint32_t size, uint32_t alignment) {
  if (alignment > 8) {
    // posix_memalign wants a power of two that is a multiple of sizeof(void*).
    size_t align = 16;
    while (align < alignment) align <<= 1;
    void* p = nullptr;
    if (posix_memalign(&p, align, size ? size : 1) != 0) return nullptr;
    return p;
  }
  return malloc(size);
}

void AlignedFree(void* p, uint32_t /*alignment*/) {
  // Both forms come from the same heap here; free releases either.
  free(p);
}
