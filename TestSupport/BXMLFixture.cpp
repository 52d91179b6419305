/*
 * Builds binary XML images as strings and writes them out as a named seed corpus. The node and
 * attribute helpers append fixed-width fields in the byte order asked for, blocks are those
 * records joined with their strings, and BXMLFileBytes puts the header in front. Offsets inside a
 * block count from the block's own start, so the same block serves every version.
 */
#include "TestSupport/BXMLFixture.h"

#include <filesystem>

#include "CoreUtils/ByteOrder.h"
#include "TestSupport/TempDir.h"

namespace testsupport {
namespace {
using ByteOrder_n::Append16;
using ByteOrder_n::Append32;
}  // namespace

std::string BXMLNodeBytes(int32_t firstChild, int32_t attributes, int32_t value, uint16_t childCount,
                          uint16_t attributeCount, bool bigEndian) {
  std::string out;
  Append32(out, static_cast<uint32_t>(firstChild), bigEndian);
  Append32(out, static_cast<uint32_t>(attributes), bigEndian);
  Append32(out, static_cast<uint32_t>(value), bigEndian);
  Append16(out, childCount, bigEndian);
  Append16(out, attributeCount, bigEndian);
  return out;
}

std::string BXMLAttributeBytes(int32_t name, int32_t value, bool bigEndian) {
  std::string out;
  Append32(out, static_cast<uint32_t>(name), bigEndian);
  Append32(out, static_cast<uint32_t>(value), bigEndian);
  return out;
}

std::string BXMLFileBytes(uint32_t version, const std::string& block, uint32_t rootCount, bool bigEndian,
                          int64_t sizeDelta) {
  std::string out;
  Append32(out, 0x42584D4C, bigEndian);
  Append32(out, version, bigEndian);
  // Any other version, such as 1 or the 7 of "bad-version", gets neither word, so the block starts
  // right after the version.
  if (version == 3) Append32(out, rootCount, bigEndian);
  if (version == 2 || version == 3)
    Append32(out, static_cast<uint32_t>(static_cast<int64_t>(block.size()) + sizeDelta), bigEndian);
  return out + block;
}

std::string BXMLSampleBlock(bool bigEndian) {
  // Nodes at 0 and 16, the attribute list at 32, strings "a" 40, "k" 42, "v" 44, "t" 46.
  std::string block = BXMLNodeBytes(16, 32, 40, 1, 1, bigEndian) + BXMLNodeBytes(-1, 32, 46, 0, 0, bigEndian) +
                      BXMLAttributeBytes(42, 44, bigEndian);
  // The explicit length matters: without it append would stop at the first NUL and add only "a".
  block.append("a\0k\0v\0t\0", 8);
  return block;
}

std::vector<std::pair<std::string, std::string>> BXMLSeedFiles() {
  const std::string sample = BXMLSampleBlock();
  std::string twoRoots = BXMLNodeBytes(0, 32, 32, 0, 0) + BXMLNodeBytes(0, 32, 34, 0, 0);
  twoRoots.append("x\0y\0", 4);
  // The node's first child is offset 0, the node itself, so a reader that follows children comes
  // back to where it started.
  std::string cycle = BXMLNodeBytes(0, 16, 16, 3, 0);
  cycle.append("c\0", 2);
  // The value offset 16 points at "abc", which runs to the end of the block with no NUL.
  std::string unterminated = BXMLNodeBytes(0, 16, 16, 0, 0) + "abc";
  // The block is 18 bytes long, and all three offsets fall outside it, one of them negative.
  std::string outside = BXMLNodeBytes(4096, -8, 1 << 30, 0xFFFF, 0xFFFF) + std::string("z\0", 2);
  // The sample block is 48 bytes, so "size-over" claims 49.
  return {
      {"sample-v1", BXMLFileBytes(1, sample)},
      {"sample-v2", BXMLFileBytes(2, sample)},
      {"sample-v3", BXMLFileBytes(3, sample, 1)},
      {"two-roots-v3", BXMLFileBytes(3, twoRoots, 2)},
      {"swapped-v2", BXMLFileBytes(2, BXMLSampleBlock(true), 1, true)},
      {"size-over", BXMLFileBytes(2, sample, 1, false, 1)},
      {"cycle", BXMLFileBytes(2, cycle)},
      {"unterminated", BXMLFileBytes(2, unterminated)},
      {"outside", BXMLFileBytes(3, outside, 70000)},
      {"bad-version", BXMLFileBytes(7, sample)},
      {"text", "<Config><A ID=\"2\" k=\"v\">1</A><A>2</A><B><![CDATA[x]]></B><!-- c --></Config>"},
      {"text-broken", "<a><b></a>"},
  };
}

bool WriteBXMLSeedCorpus(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // Stops at the first file that cannot be written; seeds written before it stay in the folder.
  for (const auto& [name, bytes] : BXMLSeedFiles())
    if (!WriteFile((std::filesystem::path(folder) / name).string(), bytes)) return false;
  return true;
}

}  // namespace testsupport
