#pragma once
// The texture kit's decoder. It reads a texture's data as one zlib
// stream holding a DDS file (magic "DDS " and its 124-byte header at least) and
// returns that file; trailing bytes after the stream (padding to 16) are ignored.
// Any other texture encoding is refused.
// Stateless and safe on any number of threads at once.

#include <cstddef>
#include <cstdint>

// Results of reduxHandleDecompressRDT.
enum ReduxResult_e : int {
  e_ReduxOk = 0,
  e_ReduxBadArgument = 1,  // null pointers or no data
  e_ReduxBadData = 2,      // not a complete zlib stream
  e_ReduxNotDDS = 3,       // the stream does not hold a DDS file
  e_ReduxTooLarge = 4,     // the decoded file would pass k_nReduxMaxDecodedSize
  e_ReduxOutOfMemory = 5,
};

// The largest decoded file the kit hands out.
constexpr uint64_t k_nReduxMaxDecodedSize = 256ull << 20;

// Decodes `size` bytes at `data`. On success (0) `*o_pOut` is a block of
// `*o_pOutSize` bytes that the caller frees with reduxAlignedFree; on failure
// both are cleared and nothing is to be freed.
int reduxHandleDecompressRDT(const void* data, size_t size, void** o_pOut, size_t* o_pOutSize);
// Frees a block of reduxHandleDecompressRDT; null is ignored.
void reduxAlignedFree(void* block);
// The most bytes `size` bytes of data can decode to (never above k_nReduxMaxDecodedSize);
// callers bound what a header claims of a texture before decoding it.
uint64_t reduxMaxDecodedSize(size_t size);
