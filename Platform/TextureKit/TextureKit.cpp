/*
 * Inflates one zlib stream into a growing aligned block and hands the block over if it begins like
 * a DDS file. Two running counts, input consumed and output used, set zlib's input and output
 * windows anew on each turn. The capacity doubles from 64 KiB up to the cap. The block reaches the
 * caller only on success and is freed otherwise.
 */
#include "Platform/TextureKit/TextureKit.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t k_Alignment = 16;
constexpr size_t k_DDSFileHeader = 128;  // magic and header
constexpr size_t k_FirstChunk = 65536;
// deflate's best ratio is a little under 1032:1; its stream header and end take 6 bytes.
constexpr uint64_t k_MaxRatio = 1032;

// Allocates, copies and frees, as there is no aligned realloc. On failure the old block still
// belongs to the caller. `size` must be a multiple of 16, which 64 KiB and its doublings are.
void* Grow(void* block, size_t used, size_t size) {
  void* bigger = aligned_alloc(k_Alignment, size);
  if (bigger == nullptr) return nullptr;
  if (block != nullptr) memcpy(bigger, block, used);
  free(block);
  return bigger;
}
}  // namespace

uint64_t reduxMaxDecodedSize(size_t size) {
  return std::min<uint64_t>(static_cast<uint64_t>(size) * k_MaxRatio, k_nReduxMaxDecodedSize);
}

int reduxHandleDecompressRDT(const void* data, size_t size, void** o_pOut, size_t* o_pOutSize) {
  if (o_pOut == nullptr || o_pOutSize == nullptr) return e_ReduxBadArgument;
  *o_pOut = nullptr;
  *o_pOutSize = 0;
  if (data == nullptr || size == 0) return e_ReduxBadArgument;

  z_stream z;
  // Null allocator fields make zlib use its own default allocator.
  memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return e_ReduxOutOfMemory;
  size_t capacity = std::min<size_t>(k_FirstChunk, k_nReduxMaxDecodedSize);
  void* block = Grow(nullptr, 0, capacity);
  size_t used = 0;
  size_t consumed = 0;
  int result = block ? e_ReduxOk : e_ReduxOutOfMemory;
  int status = Z_OK;
  while (result == e_ReduxOk && status != Z_STREAM_END) {
    // Growing before the call leaves inflate room to write on each turn. Twelve doublings take 64
    // KiB to the cap of 256 MiB.
    if (used == capacity) {
      if (capacity >= k_nReduxMaxDecodedSize) {
        result = e_ReduxTooLarge;
        break;
      }
      const size_t next = std::min<size_t>(capacity * 2, k_nReduxMaxDecodedSize);
      void* bigger = Grow(block, used, next);
      if (bigger == nullptr) {
        result = e_ReduxOutOfMemory;
        break;
      }
      block = bigger;
      capacity = next;
    }
    // zlib counts in 32 bits; the inputs here are far smaller, but chunk anyway.
    const size_t in = std::min<size_t>(size - consumed, 1u << 30);
    const size_t room = std::min<size_t>(capacity - used, 1u << 30);
    z.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(data) + consumed);
    z.avail_in = static_cast<uInt>(in);
    z.next_out = static_cast<Bytef*>(block) + used;
    z.avail_out = static_cast<uInt>(room);
    status = inflate(&z, Z_NO_FLUSH);
    // inflate lowers both counts by what it used, so the differences are this turn's progress.
    consumed += in - z.avail_in;
    used += room - z.avail_out;
    // Z_BUF_ERROR only says that no progress was possible. With all input consumed none can
    // follow, so the stream is cut short; otherwise the loop goes on.
    if (status == Z_BUF_ERROR && consumed == size)
      result = e_ReduxBadData;  // the stream ends early
    else if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
      result = e_ReduxBadData;
  }
  inflateEnd(&z);
  // The length is tested first, so the comparison reads only bytes that were decoded.
  if (result == e_ReduxOk && (used < k_DDSFileHeader || memcmp(block, "DDS ", 4) != 0)) result = e_ReduxNotDDS;
  if (result != e_ReduxOk) {
    free(block);
    return result;
  }
  *o_pOut = block;
  *o_pOutSize = used;
  return e_ReduxOk;
}

// Plain free is the right partner of aligned_alloc.
void reduxAlignedFree(void* block) { free(block); }
