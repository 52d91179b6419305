#pragma once
// Allocation behind every engine vector and other aligned users of the runtime
// heap. An alignment above 8 takes the runtime's aligned allocation, otherwise
// plain malloc. AlignedFree must be given the alignment the block was made with.

#include <cstdint>

// Returns null when the memory cannot be had (or for a size of 0 with some runtimes).
void* AlignedAlloc(uint32_t size, uint32_t alignment);
void AlignedFree(void* p, uint32_t alignment);
