/*
 * Serializes the fixture structs into little-endian byte images by appending to one string, front
 * to back. The index and the difference share the writer of grouped entries, and both take their
 * default group count from the same run split that lays the groups out. A declared count replaces
 * only the number written, not the records after it, so a test can build an image whose counts
 * disagree with its contents.
 */
#include "TestSupport/HashIndexFixture.h"

namespace testsupport {
namespace {
// Least significant byte first on any host: 0x49484452 comes out as 52 44 48 49, the letters RDHI.
void U32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void Digest(std::string& s, const Digest16_t& d) { s.append(reinterpret_cast<const char*>(d.data()), d.size()); }

// Runs of equal type as (type, first, end).
std::vector<std::pair<size_t, size_t>> Runs(const std::vector<HashEntry_s>& entries) {
  // Pairs are index ranges [first, end): types 1, 1, 2, 1 give (0,2), (2,3), (3,4), so a type that
  // returns later opens a second group.
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < entries.size();) {
    size_t end = i;
    while (end < entries.size() && entries[end].m_nType == entries[i].m_nType) ++end;
    runs.emplace_back(i, end);
    i = end;
  }
  return runs;
}

void Groups(std::string& s, const std::vector<HashEntry_s>& entries, uint32_t version) {
  for (auto [first, end] : Runs(entries)) {
    U32(s, entries[first].m_nType);
    U32(s, uint32_t(end - first));
    for (size_t i = first; i < end; ++i) {
      const HashEntry_s& e = entries[i];
      U32(s, e.m_nInstance);
      U32(s, e.m_nSize);
      U32(s, e.m_nAux);
      Digest(s, e.m_Hash);
      s.push_back(char(e.m_nFlags));
      // Below version 5 a record ends at its flags.
      if (version >= 5) {
        s.push_back(char(e.m_nLanguage & 0xFF));
        s.push_back(char(e.m_nLanguage >> 8));
      }
      if (version >= 7) Digest(s, e.m_SourceHash);
    }
  }
}
}  // namespace

std::string HashIndexFixture_s::Bytes() const {
  std::string s;
  U32(s, 0x49484452);
  U32(s, m_nVersion);
  U32(s, m_nDeclaredEntries.value_or(uint32_t(m_Entries.size())));
  U32(s, m_nDeclaredTypes.value_or(uint32_t(Runs(m_Entries).size())));
  Groups(s, m_Entries, m_nVersion);
  if (m_nVersion >= 3) {
    U32(s, m_nDeclaredPacks.value_or(uint32_t(m_Packs.size())));
    for (const HashPack_s& p : m_Packs) {
      U32(s, p.m_nType);
      if (m_nVersion >= 4) U32(s, p.m_nSize);
      Digest(s, p.m_Hash);
      U32(s, uint32_t(p.m_Instances.size()));
      for (uint32_t i : p.m_Instances) U32(s, i);
    }
  }
  if (m_nVersion >= 6) {
    U32(s, m_nDeclaredBundles.value_or(uint32_t(m_Bundles.size())));
    for (const HashBundle_s& b : m_Bundles) {
      U32(s, uint32_t(b.m_sName.size()));
      s += b.m_sName;
      s.push_back(char(b.m_nMandatory));
      U32(s, uint32_t(b.m_Members.size()));
      for (auto [t, i] : b.m_Members) {
        U32(s, t);
        U32(s, i);
      }
    }
  }
  return s;
}

std::string HashDiffFixture_s::Bytes() const {
  std::string s;
  U32(s, 0x46444452);
  U32(s, m_nVersion);
  // This word completes the 16-byte header that GroupCountOffset assumes.
  U32(s, 0);
  U32(s, m_nDeclaredDeletions.value_or(uint32_t(m_Deletions.size())));
  for (auto [t, i] : m_Deletions) {
    U32(s, t);
    U32(s, i);
  }
  U32(s, m_nDeclaredGroups.value_or(uint32_t(Runs(m_Additions).size())));
  // Additions keep the version 2 record layout whatever m_nVersion is.
  Groups(s, m_Additions, 2);
  return s;
}

std::string DiffIndexBytes(const std::vector<DiffIndexRecord_s>& records, std::optional<uint32_t> declaredCount,
                           uint32_t version) {
  std::string s;
  U32(s, 0x58464944);
  U32(s, version);
  U32(s, declaredCount.value_or(uint32_t(records.size())));
  for (const DiffIndexRecord_s& r : records) {
    Digest(s, r.m_From);
    Digest(s, r.m_To);
    U32(s, r.m_nSize);
  }
  return s;
}

}  // namespace testsupport
