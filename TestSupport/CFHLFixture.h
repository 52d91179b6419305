#pragma once
// Writer of client-file lists ("CFHL"), byte by byte and independent of the
// engine's reader, for fixtures, fuzz seeds and generated patch content. Names
// and counts are written as given, so damaged lists can be made too.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct CFHLNode_s {
  std::string m_sName;
  bool m_bDirectory = false;
  uint32_t m_nSize = 0;                // files
  std::array<uint8_t, 16> m_Digest{};  // files
  std::vector<CFHLNode_s> m_Children;  // directories, in list order
  int32_t m_nCountOverride = -1;       // directories: written in place of the child count when >= 0
  uint8_t m_nExtraFlags = 0;           // OR-ed into the flag byte

  static CFHLNode_s File(std::string name, uint32_t size, const std::array<uint8_t, 16>& digest);
  static CFHLNode_s Dir(std::string name, std::vector<CFHLNode_s> children);
};

struct CFHLFixture_s {
  uint32_t m_nMagic = 0x4C484643;  // "CFHL"
  uint32_t m_nVersion = 1;
  std::vector<CFHLNode_s> m_Root;
  int32_t m_nRootCountOverride = -1;

  std::string Bytes() const;
};

// A directory nested `depth` levels below the root, holding one file.
CFHLFixture_s NestedCFHL(uint32_t depth);

}  // namespace testsupport
