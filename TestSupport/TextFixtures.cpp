/*
 * Serializes small in-memory specs into the binary text-database layouts. Fields are appended in
 * file order as little-endian words; BuildCategoryBlob collects texts and table rows side by side,
 * then joins them behind the header and digest. PutU32, BlobEntryOffset and FixBlobDigest let a
 * test alter a finished blob.
 */
#include "TestSupport/TextFixtures.h"

#include <cstring>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Codec/TeaCipher.h"

namespace testsupport {
namespace {

void AppendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

uint32_t GetU32(const std::string& s, size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>(s[offset + i])) << (8 * i);
  return v;
}

std::string Encipher(std::string text, const std::array<uint32_t, 4>& key) {
  text += '\0';
  // Rounds up to 8: "abc" with its zero takes 4 bytes and becomes 8, so the returned span is 9;
  // eight characters become 16, then 17.
  text.resize((text.size() + 7) / 8 * 8, '\0');
  for (size_t i = 0; i < text.size(); i += 8) {
    uint32_t block[2] = {GetU32(text, i), GetU32(text, i + 4)};
    TeaEncipher(block, key.data());
    PutU32(text, i, block[0]);
    PutU32(text, i + 4, block[1]);
  }
  return text + '\0';
}

void AppendString(std::string& out, const std::string& s, bool extraByte) {
  // The length leaves out the extra zero byte.
  AppendU32(out, static_cast<uint32_t>(s.size()));
  out += s;
  if (extraByte) out += '\0';
}

}  // namespace

// Overwrites in place, so all four bytes must already exist.
void PutU32(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

std::string BuildCategoryBlob(const CategoryBlobSpec_s& spec) {
  std::string data, table;
  for (const auto& t : spec.texts) {
    // The key alone decides this; the flags word is written as given, so the caller sets the
    // matching bit.
    const std::string span = spec.key ? Encipher(t.text, *spec.key) : t.text + '\0';
    AppendU32(table, t.id);
    AppendU32(table, t.flags);
    // Taken before the span is appended, so it is the span's offset within the data block.
    AppendU32(table, static_cast<uint32_t>(data.size()));
    AppendU32(table, static_cast<uint32_t>(span.size()));
    data += span;
  }
  // Exactly four characters are needed to keep the data at offset 36.
  std::string blob = spec.magic.substr(0, 4);
  AppendU32(blob, spec.category);
  AppendU32(blob, spec.flags);
  AppendU32(blob, static_cast<uint32_t>(data.size()));
  AppendU32(blob, static_cast<uint32_t>(spec.texts.size()));
  uint8_t digest[16];
  // Covers the data block only, not the header or table.
  MD5Digest_t::FromBuffer(data.data(), data.size(), digest);
  blob.append(reinterpret_cast<const char*>(digest), 16);
  return blob + data + table;
}

std::string BuildCategoryResource(const CategoryBlobSpec_s& spec) {
  return std::string(12, '\x11') + BuildCategoryBlob(spec);
}

size_t BlobEntryOffset(const std::string& blob, size_t index) {
  // With 9 data bytes, entry 1 is at 36 + 9 + 16 = 61.
  return k_nBlobDataOffset + GetU32(blob, k_nBlobDataSizeOffset) + 16 * index;
}

void FixBlobDigest(std::string& blob) {
  uint8_t digest[16];
  // The length comes from the blob's own size field, which must be valid here.
  MD5Digest_t::FromBuffer(blob.data() + k_nBlobDataOffset, GetU32(blob, k_nBlobDataSizeOffset), digest);
  std::memcpy(&blob[k_nBlobDigestOffset], digest, 16);
}

std::string BuildLanguageRecord(const LanguageSpec_s& spec) {
  std::string out;
  AppendU32(out, 1);
  AppendString(out, spec.code, true);
  AppendString(out, spec.name, true);
  AppendString(out, spec.displayName, true);
  AppendString(out, spec.plural, true);
  AppendU32(out, static_cast<uint32_t>(spec.categories.size()));
  for (const auto& [category, instance] : spec.categories) {
    AppendU32(out, category);
    AppendU32(out, instance);
  }
  out += static_cast<char>(spec.terminator & 0xFF);
  out += static_cast<char>(spec.terminator >> 8);
  AppendU32(out, static_cast<uint32_t>(spec.lookups.size()));
  for (const auto& [category, a, b] : spec.lookups) {
    AppendU32(out, category);
    AppendString(out, a, false);
    AppendString(out, b, false);
  }
  for (const auto* list : {&spec.strip, &spec.folded}) {
    // An unset list writes nothing, while an empty one writes a zero count.
    if (!*list) continue;
    AppendU32(out, static_cast<uint32_t>((*list)->size()));
    for (uint32_t v : **list) AppendU32(out, v);
  }
  return out;
}

std::string KeyText(const std::array<uint32_t, 4>& key) {
  std::string text;
  for (uint32_t word : key) {
    char group[5];
    // Base 85, filled from the last digit; five digits hold any 32-bit word because 85^5 exceeds
    // 2^32.
    for (int i = 4; i >= 0; --i) {
      const uint32_t digit = word % 85;
      word /= 85;
      // Digits 25 to 29 would be ":" to ">", so they become "v" to "z"; digit 84 is "u", so
      // nothing collides.
      group[i] = static_cast<char>(digit >= 25 && digit <= 29 ? 'v' + (digit - 25) : 33 + digit);
    }
    text.append(group, 5);
  }
  return text;
}

}  // namespace testsupport
