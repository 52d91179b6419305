/*
 * Decodes texture data built by the shared fixtures and compares it with the DDS file that went
 * in, then checks that faulty data gives the right result and cleared outputs. A second test holds
 * the size bound against a stream of zeros and against the cap.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/TextureKit/TextureKit.h"
#include "TestSupport/TextureFixtures.h"

namespace {

TEST(TextureKit, DecodesDDSInsideZlibAndRefusesTheRest) {
  const std::string dds = testsupport::MakeDDSFile(2, std::string(300, 'p'));
  const std::string data = testsupport::MakeKitData(dds);  // padded to 16
  // The short header has 127 bytes, one less than the magic and header need.
  const struct {
    const char* name;
    std::string data;
    int result;
  } cases[] = {
      {"DDS", data, e_ReduxOk},
      {"truncated stream", data.substr(0, data.size() / 2), e_ReduxBadData},
      {"not zlib", std::string(64, 'x'), e_ReduxBadData},
      {"not a DDS", testsupport::MakeKitData(std::string(200, 'q')), e_ReduxNotDDS},
      {"header cut short", testsupport::MakeKitData(dds.substr(0, 127)), e_ReduxNotDDS},
      {"empty", "", e_ReduxBadArgument},
  };
  for (const auto& c : cases) {
    // Neither null nor zero at the start, so the checks below show that a failure clears both.
    void* out = reinterpret_cast<void*>(1);
    size_t size = 1;
    EXPECT_EQ(reduxHandleDecompressRDT(c.data.data(), c.data.size(), &out, &size), c.result) << c.name;
    if (c.result == e_ReduxOk) {
      ASSERT_EQ(std::string(static_cast<const char*>(out), size), dds) << c.name;
    } else {
      EXPECT_EQ(out, nullptr) << c.name;
      EXPECT_EQ(size, 0u) << c.name;
    }
    reduxAlignedFree(out);
  }
  EXPECT_EQ(reduxHandleDecompressRDT(data.data(), data.size(), nullptr, nullptr), e_ReduxBadArgument);
}

TEST(TextureKit, DecodedSizeIsBounded) {
  // A zlib stream of zeros near deflate's best ratio still fits the bound of its size.
  const std::string zeros(8 << 20, '\0');
  const std::string data = testsupport::MakeKitData(testsupport::MakeDDSFile(1, zeros));
  EXPECT_GE(reduxMaxDecodedSize(data.size()), zeros.size() + 128);
  // About 2^53 * 1032 still fits in 64 bits, so the cap gives this result and not a wrapped
  // product.
  EXPECT_EQ(reduxMaxDecodedSize(SIZE_MAX / 2048), k_nReduxMaxDecodedSize);
}

}  // namespace
