/*
 * Serialises the two fixtures into strings. Counts, offsets and sizes are derived from the
 * contents unless an optional field overrides them, which lets a test build inconsistent files
 * while the rest stays well formed.
 */
#include "TestSupport/PrepatchFixture.h"

namespace testsupport {
namespace {
void U16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char((v >> 8) & 0xFF));
}
void U32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void Digest(std::string& s, const Digest16_t& d) { s.append(reinterpret_cast<const char*>(d.data()), d.size()); }

// Writes the 16 bytes that both record kinds share; the caller adds one digest for a resource or
// two for a patch.
void Record(std::string& list, const PrePatchItem_s& item, uint32_t offset) {
  U32(list, item.m_nType);
  U32(list, item.m_nInstance);
  U32(list, item.m_nOffset.value_or(offset));
  U32(list, item.m_nSize.value_or(uint32_t(item.m_Data.size())));
}
}  // namespace

std::string PrePatchFixture_s::Bytes() const {
  std::string data;
  std::string list;
  const bool patches = m_nVersion == 2;
  list.reserve(12 + 32 * m_Resources.size() + 48 * m_Patches.size());
  U32(list, m_nListMagic);
  U32(list, m_nDeclaredResources.value_or(uint32_t(m_Resources.size())));
  if (patches) U32(list, m_nDeclaredPatches.value_or(uint32_t(m_Patches.size())));
  for (const PrePatchItem_s& r : m_Resources) {
    // Offsets count from the start of the file, hence the 16 header bytes. This must run before
    // the data is appended: items of 5 and 3 bytes get offsets 16 and 21, and the list then starts
    // at 24.
    Record(list, r, uint32_t(16 + data.size()));
    Digest(list, r.m_Hash);
    data += r.m_Data;
  }
  // In other versions m_Patches is ignored altogether, data included.
  if (patches) {
    for (const PrePatchItem_s& p : m_Patches) {
      Record(list, p, uint32_t(16 + data.size()));
      Digest(list, p.m_FromHash);
      Digest(list, p.m_ToHash);
      data += p.m_Data;
    }
  }
  std::string out;
  U32(out, m_nMagic);
  U32(out, m_nVersion);
  U32(out, m_nExpiryTime);
  U32(out, m_nListOffset.value_or(uint32_t(16 + data.size())));
  out.reserve(16 + data.size() + list.size());
  out += data;
  out += list;
  return out;
}

std::string ResourcePackFixture_s::Bytes() const {
  std::string out;
  U32(out, m_nMagic);
  U32(out, m_nVersion);
  U32(out, m_nType);
  U32(out, m_nDeclaredCount.value_or(uint32_t(m_Members.size())));
  for (const auto& [instance, bytes] : m_Members) {
    U32(out, instance);
    // Only the length field is cut: 65537 bytes are declared as 1, yet all of them follow.
    if (m_nVersion <= 1)
      U16(out, uint32_t(bytes.size()));
    else
      U32(out, uint32_t(bytes.size()));
    out += bytes;
  }
  return out;
}

}  // namespace testsupport
