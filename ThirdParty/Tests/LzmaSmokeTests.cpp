/*
 * Checks that the LZMA SDK links and works from C++: one test compresses repetitive text and
 * decodes it back, the other feeds the decoder bytes that are no valid stream. Both share g_alloc,
 * which hands the SDK malloc and free.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "LzmaDec.h"
#include "LzmaEnc.h"
}

namespace {
void* Alloc(void*, size_t size) { return malloc(size); }
void Free(void*, void* p) { free(p); }
ISzAlloc g_alloc = {Alloc, Free};

TEST(LzmaSdk, EncodedStreamDecodesToTheOriginal) {
  std::string input;
  // The numbers repeat every 97 lines, so the text packs far below the quarter checked later.
  for (int i = 0; i < 20000; ++i) input += "resource " + std::to_string(i % 97) + "\n";

  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 5;
  std::vector<unsigned char> packed(input.size() + input.size() / 2 + 1024);
  // Holds the buffer's capacity going in and the packed size coming out.
  size_t packedSize = packed.size();
  unsigned char header[LZMA_PROPS_SIZE];
  size_t headerSize = LZMA_PROPS_SIZE;
  ASSERT_EQ(LzmaEncode(packed.data(), &packedSize, reinterpret_cast<const Byte*>(input.data()), input.size(), &props,
                       header, &headerSize, 0, nullptr, &g_alloc, &g_alloc),
            SZ_OK);
  EXPECT_LT(packedSize, input.size() / 4);

  std::vector<unsigned char> out(input.size());
  size_t outSize = out.size();
  size_t inSize = packedSize;
  ELzmaStatus status;
  ASSERT_EQ(LzmaDecode(out.data(), &outSize, packed.data(), &inSize, header, LZMA_PROPS_SIZE, LZMA_FINISH_END, &status,
                       &g_alloc),
            SZ_OK);
  ASSERT_EQ(outSize, input.size());
  EXPECT_EQ(0, memcmp(out.data(), input.data(), input.size()));
}

TEST(LzmaSdk, CorruptStreamFails) {
  // These properties are valid (lc 3, lp 0, pb 2, a 64 KiB dictionary), so the failure has to come
  // from the stream.
  unsigned char header[LZMA_PROPS_SIZE] = {0x5D, 0, 0, 1, 0};
  std::vector<unsigned char> junk(64, 0xFF);
  std::vector<unsigned char> out(1000);
  size_t outSize = out.size(), inSize = junk.size();
  ELzmaStatus status;
  SRes r = LzmaDecode(out.data(), &outSize, junk.data(), &inSize, header, LZMA_PROPS_SIZE, LZMA_FINISH_END, &status,
                      &g_alloc);
  EXPECT_NE(r, SZ_OK);
}
}  // namespace
