/*
 * Serialises a tree of file and directory nodes into a little-endian byte list: magic, version,
 * then the root listing. Each listing is a count followed by its entries, and a directory entry
 * holds its own listing in place, so the output is a depth-first walk.
 */
#include "TestSupport/CFHLFixture.h"

#include <utility>

namespace testsupport {
namespace {

void PutU16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutListing(std::string& out, const std::vector<CFHLNode_s>& nodes, int32_t countOverride) {
  // The count goes out as 16 bits, and an override changes only this word: the loop still writes
  // every node.
  PutU16(out, countOverride >= 0 ? static_cast<uint32_t>(countOverride) : static_cast<uint32_t>(nodes.size()));
  for (const CFHLNode_s& n : nodes) {
    out.push_back(static_cast<char>((n.m_bDirectory ? 1 : 0) | n.m_nExtraFlags));
    PutU16(out, static_cast<uint32_t>(n.m_sName.size()));
    out += n.m_sName;
    if (n.m_bDirectory) {
      PutListing(out, n.m_Children, n.m_nCountOverride);
    } else {
      PutU32(out, n.m_nSize);
      out.append(reinterpret_cast<const char*>(n.m_Digest.data()), n.m_Digest.size());
    }
  }
}

}  // namespace

CFHLNode_s CFHLNode_s::File(std::string name, uint32_t size, const std::array<uint8_t, 16>& digest) {
  CFHLNode_s n;
  n.m_sName = std::move(name);
  n.m_nSize = size;
  n.m_Digest = digest;
  return n;
}

CFHLNode_s CFHLNode_s::Dir(std::string name, std::vector<CFHLNode_s> children) {
  CFHLNode_s n;
  n.m_sName = std::move(name);
  n.m_bDirectory = true;
  n.m_Children = std::move(children);
  return n;
}

std::string CFHLFixture_s::Bytes() const {
  std::string out;
  PutU32(out, m_nMagic);
  PutU32(out, m_nVersion);
  PutListing(out, m_Root, m_nRootCountOverride);
  return out;
}

CFHLFixture_s NestedCFHL(uint32_t depth) {
  CFHLNode_s inner = CFHLNode_s::File("leaf", 1, {});
  std::vector<CFHLNode_s> level{inner};
  // Wraps from the inside out: depth 2 gives d1 holding d0 holding "leaf", and depth 0 leaves the
  // file at the root. The moved-from vector is assigned anew in each round.
  for (uint32_t i = 0; i < depth; ++i) level = {CFHLNode_s::Dir("d" + std::to_string(i), std::move(level))};
  CFHLFixture_s f;
  f.m_Root = std::move(level);
  return f;
}

}  // namespace testsupport
