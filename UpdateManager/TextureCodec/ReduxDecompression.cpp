/*
 * Decodes a texture container in two stages, so that nothing is written before the whole container
 * has been checked. Decompress first reads each texture's sizes into a table whose data pointers
 * refer to the source buffer, and adds up what the output will hold. It then fixes the size of the
 * destination, copies the header and lets WriteTexture decode and copy one texture after another.
 * The source buffer must therefore stay unchanged until the last texture is written. Any fault is
 * logged and returns false, possibly with part of the output already written.
 */
#include "UpdateManager/TextureCodec/ReduxDecompression.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/LogFormat.h"
#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreUtils/ByteReader.h"
#include "Platform/TextureKit/TextureKit.h"

namespace {

// Both limits also size fixed arrays, so the counts read from the payload must be checked against
// them before any loop fills an entry.
constexpr uint32_t k_MaxTextures = 8;
constexpr uint32_t k_MaxMips = 32;
constexpr uint32_t k_MixdTag = 0x4458494D;  // "MIXD"
constexpr uint64_t k_DDSMagic = 4;
constexpr uint64_t k_DDSHeader = 124;
// Counted from the start of the decoded file this is byte 28, because the 4 magic bytes come
// first.
constexpr uint64_t k_DDSMipCountAt = 24;  // within the header
constexpr const char* k_Channel = "redux::Decompress";

// Points into the source buffer and owns nothing.
struct Texture_s {
  const uint8_t* m_pData = nullptr;
  uint32_t m_nDataSize = 0;
  // Held in 64 bits because up to 32 sizes of 32 bits each are added, which cannot overflow here.
  uint64_t m_nMipTotal = 0;  // sum of the mip sizes
  uint32_t m_nTag = 0;
  uint32_t m_nMipCount = 0;
  uint32_t m_MipSizes[k_MaxMips] = {};
};

// The division comes first, so an incomplete block of 16 adds nothing: 100 bytes hold 6 blocks and
// give 36 bytes of padding.
uint64_t MixdPadding(uint32_t tag, uint32_t mipSize) { return tag == k_MixdTag ? uint64_t{mipSize} / 16 * 6 : 0; }

// Reads forwards through the payload; every take is checked against the bytes left.
bool Truncated() {
  dbPrint(DB_ERROR, k_Channel, "Texture container is truncated.\n");
  return false;
}

// Reports a kit failure with the first bytes of the data, in hexadecimal and as characters.
void ReportKitFailure(const Texture_s& t, int result) {
  const uint32_t count = std::min<uint32_t>(t.m_nDataSize, 64);
  std::string hex, chars;
  for (uint32_t i = 0; i < count; ++i) {
    char text[8];
    snprintf(text, sizeof text, " 0x%02x", t.m_pData[i]);
    hex += text;
    const unsigned char c = t.m_pData[i];
    // The test against 0x80 comes first because isalnum depends on the locale and could accept
    // higher bytes.
    chars.push_back(c < 0x80 && isalnum(c) ? static_cast<char>(c) : '.');
  }
  const std::string message =
      "false\nRedux: Error calling reduxHandleDecompressRDT.\nHeader first bytes:\n" + hex + "\n" + chars + "\n";
  vkReportAt(message.c_str(), "ReduxDecompression", 140);
  LogFormat1(DB_ERROR, "Redux", "Error calling reduxHandleDecompressRDT: %1%", result);
}

// Frees the kit's block when the scope ends.
struct KitBlock_s {
  // The destructor runs on each way out of WriteTexture, also after a kit error when the pointer
  // may still be null. A copy of this struct would free the block twice.
  void* m_pBlock = nullptr;
  size_t m_nSize = 0;
  ~KitBlock_s() { reduxAlignedFree(m_pBlock); }
};

bool WriteZeros(IOBuffer& dest, uint64_t count) {
  static const uint8_t k_Zeros[4096] = {};
  while (count > 0) {
    // Writes at most 4096 bytes at a time: 10000 zeros go out as 4096, 4096 and 1808.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, sizeof k_Zeros));
    if (dest.Write(k_Zeros, n) != n) return false;
    count -= n;
  }
  return true;
}

bool WriteBytes(IOBuffer& dest, const uint8_t* data, uint64_t count) {
  // Callers pass counts that come from 32-bit sizes, so the cast loses nothing. An empty range
  // succeeds without touching the data pointer.
  return count == 0 || dest.Write(data, static_cast<uint32_t>(count)) == count;
}

// Writes one texture's levels, smallest first, from the end of its decoded DDS file.
bool WriteTexture(IOBuffer& dest, uint64_t outSize, uint32_t index, const Texture_s& t) {
  KitBlock_s kit;
  const int result = reduxHandleDecompressRDT(t.m_pData, t.m_nDataSize, &kit.m_pBlock, &kit.m_nSize);
  if (result != e_ReduxOk) {
    ReportKitFailure(t, result);
    return false;
  }
  const uint8_t* dds = static_cast<const uint8_t*>(kit.m_pBlock);
  // Must come before the mip count is read, which lies inside these first 128 bytes, and it also
  // keeps the subtraction for the pixel size from wrapping.
  if (kit.m_pBlock == nullptr || kit.m_nSize < k_DDSMagic + k_DDSHeader) {
    LogFormat2(DB_ERROR, "Redux", "Decompressed texture size mismatch! DDS size=%1%, VKTX size=%2%", 0, t.m_nMipTotal);
    return false;
  }
  const uint32_t ddsMips = ByteOrder_n::ReadLE32(dds + k_DDSMagic + k_DDSMipCountAt);
  if (ddsMips != t.m_nMipCount) {
    LogFormat2(DB_ERROR, "Redux", "Mip count mismatch! DDS mips=%1%, VKTX mips=%2%", ddsMips, t.m_nMipCount);
    return false;
  }
  const uint64_t pixels = kit.m_nSize - k_DDSMagic - k_DDSHeader;
  if (pixels < t.m_nMipTotal) {
    LogFormat2(DB_ERROR, "Redux", "Decompressed texture size mismatch! DDS size=%1%, VKTX size=%2%", pixels,
               t.m_nMipTotal);
    return false;
  }
  // Surplus bytes at the start of the pixel data are left out: levels come from the end.
  const uint8_t* end = dds + kit.m_nSize;
  // The file holds the largest level first, so walking back from its end meets the smallest one
  // first. With sizes 64 and 16, the last 16 bytes are written, then the 64 before them. The check
  // above keeps the pointer within the pixel data, and a count of 0 skips the loop.
  for (uint32_t level = t.m_nMipCount; level-- > 0;) {
    const uint32_t size = t.m_MipSizes[level];
    end -= size;
    // Each write is checked against the room beforehand, so the position never passes the output
    // size and this cannot wrap.
    const uint64_t room = outSize - dest.GetPos();
    const uint64_t padding = MixdPadding(t.m_nTag, size);
    if (room < padding + size) {
      LogFormat3(DB_ERROR, k_Channel, "Not enough room to store texture %1%: remaining size=%2%, mipSize=%3%", index,
                 room, size);
      return false;
    }
    if (!WriteZeros(dest, padding) || !WriteBytes(dest, end, size)) return false;
  }
  return true;
}

}  // namespace

bool redux::Decompress(IOBuffer& source, IOBuffer& dest, uint64_t limit, void*) {
  CodeNameScope_c codeName(e_CodeName_Redux);
  const uint64_t size = source.GetSize(), position = source.GetPos();
  const uint8_t* data = source.GetData(true);
  // A position at or past the end gives an empty reader, so the first read fails as truncated
  // instead of the subtraction wrapping.
  ByteReader_c in(data, data != nullptr && position < size ? size - position : 0);

  const uint32_t outputSize = in.U32(), headerSize = in.U32();
  const uint32_t count = in.U16();
  in.Skip(2);
  // One check covers all reads above it; none of their values may be used before it.
  if (in.HasFailed()) return Truncated();
  if (count > k_MaxTextures) {
    LogFormat1(DB_ERROR, k_Channel, "Texture count is out of sanity range (%1%).", count);
    return false;
  }
  const uint8_t* header = in.Take(headerSize);
  if (in.HasFailed()) return Truncated();

  Texture_s textures[k_MaxTextures];
  // A tag of 4 bytes stands between textures, so two textures under a 4-byte header start at 4 + 4
  // = 8. Without the test for 0, count - 1 would wrap.
  uint64_t content = headerSize + (count > 0 ? 4ull * (count - 1) : 0);  // what the output will hold
  for (uint32_t i = 0; i < count; ++i) {
    Texture_s& t = textures[i];
    t.m_nDataSize = in.U32();
    t.m_nTag = in.U32();
    t.m_nMipCount = in.U32();
    if (in.HasFailed()) return Truncated();
    if (t.m_nDataSize % 16 != 0) {
      LogFormat2(DB_ERROR, k_Channel, "Texture %1% data size is not aligned (%2% bytes).", i, t.m_nDataSize);
      return false;
    }
    if (t.m_nMipCount > k_MaxMips) {
      LogFormat2(DB_ERROR, k_Channel, "Texture %1% mip count is out of sanity range (%2%).", i, t.m_nMipCount);
      return false;
    }
    // Runs at most 32 times, so a payload that ends among the sizes can wait for the check after
    // the data is taken.
    for (uint32_t m = 0; m < t.m_nMipCount; ++m) {
      t.m_MipSizes[m] = in.U32();
      t.m_nMipTotal += t.m_MipSizes[m];
      content += t.m_MipSizes[m] + MixdPadding(t.m_nTag, t.m_MipSizes[m]);
    }
    t.m_pData = in.Take(t.m_nDataSize);
    if (in.HasFailed()) return Truncated();
    // The levels lie in the decoded file after its magic and header.
    if (t.m_nMipTotal + k_DDSMagic + k_DDSHeader > reduxMaxDecodedSize(t.m_nDataSize)) {
      LogFormat3(DB_ERROR, k_Channel, "Texture %1% mip sizes (%2% bytes) are more than %3% bytes of data can hold.", i,
                 t.m_nMipTotal, t.m_nDataSize);
      return false;
    }
  }
  // A larger size would leave bytes at the end that no texture fills. A smaller one passes here
  // but fails later, when the room runs out.
  if (outputSize > content) {
    LogFormat2(DB_ERROR, k_Channel, "Output size is out of range (%1% bytes for %2% bytes of texture).", outputSize,
               content);
    return false;
  }

  // A limit below the needed size does not give a shortened texture; the write that no longer fits
  // fails the call.
  const uint64_t outSize = limit != 0 ? std::min<uint64_t>(limit, outputSize) : outputSize;
  dest.Seek(0, 0);
  if (!dest.SetSize(outSize)) {
    LogFormat1(DB_ERROR, k_Channel, "Cannot size the output to %1% bytes.", outSize);
    return false;
  }
  // The size has to be set before it is fixed.
  dest.SetFixedSize();
  if (outSize < headerSize) {
    LogFormat2(DB_ERROR, k_Channel, "Not enough room to store the texture header: remaining size=%1%, size=%2%",
               outSize, headerSize);
    return false;
  }
  if (!WriteBytes(dest, header, headerSize)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // The first texture's tag is not written, though it still decides that texture's padding.
    if (i > 0) {
      if (outSize - dest.GetPos() < 4) {
        LogFormat3(DB_ERROR, k_Channel, "Not enough room to store texture %1%: remaining size=%2%, mipSize=%3%", i,
                   outSize - dest.GetPos(), 4);
        return false;
      }
      uint8_t tag[4];
      ByteOrder_n::WriteLE32(tag, textures[i].m_nTag);
      if (!WriteBytes(dest, tag, 4)) return false;
    }
    if (!WriteTexture(dest, outSize, i, textures[i])) return false;
  }
  // The size less the unread rest is the absolute end of the payload, wherever it began: 500 bytes
  // with 4 unread give position 496.
  source.Seek(static_cast<int64_t>(size - in.GetRemaining()), 0);
  return true;
}

bool RegisterReduxDecompressor() {
  return IOCompression::GetInstance().RegisterCodec(k_nReduxCodecId, redux::Decompress);
}
