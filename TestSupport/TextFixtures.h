#pragma once
// Builders of text-database files from a small text table: "TDC2" category blobs
// (also as a resource with its 12-byte prefix) and ".tdbl" language records, with
// the knobs the loader tests turn (enciphered texts, damaged fields).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace testsupport {

struct TextFixtureEntry_s {
  TextFixtureEntry_s(uint32_t i = 0, std::string t = {}, uint32_t f = 0) : id(i), text(std::move(t)), flags(f) {}
  uint32_t id = 0;
  std::string text;
  uint32_t flags = 0;
};

struct CategoryBlobSpec_s {
  CategoryBlobSpec_s(uint32_t c = 100, uint32_t f = 0, std::vector<TextFixtureEntry_s> t = {})
      : category(c), flags(f), texts(std::move(t)) {}
  uint32_t category = 100;
  uint32_t flags = 0;  // bit 0 enciphered, bit 1 strip brackets
  std::vector<TextFixtureEntry_s> texts;
  // With a key, each text (with its terminator) is zero-padded to whole 8-byte
  // blocks, enciphered with TEA and followed by one zero byte inside its span.
  std::optional<std::array<uint32_t, 4>> key;
  std::string magic = "TDC2";
};

// Blob field offsets.
constexpr size_t k_nBlobCategoryOffset = 4;
constexpr size_t k_nBlobDataSizeOffset = 12;
constexpr size_t k_nBlobCountOffset = 16;
constexpr size_t k_nBlobDigestOffset = 20;
constexpr size_t k_nBlobDataOffset = 36;

// The blob: header, the texts one after the other each with its terminator, then
// one 16-byte entry (id, flags, offset, length) per text.
std::string BuildCategoryBlob(const CategoryBlobSpec_s& spec);
// The blob behind a 12-byte prefix, as the resource database holds it.
std::string BuildCategoryResource(const CategoryBlobSpec_s& spec);
// Offset of entry `index`'s table row in a blob.
size_t BlobEntryOffset(const std::string& blob, size_t index);
// Rewrites the MD5 of the data block after a test changed it.
void FixBlobDigest(std::string& blob);
void PutU32(std::string& bytes, size_t offset, uint32_t value);

struct LanguageSpec_s {
  std::string code = "en";
  std::string name = "English";
  std::string displayName = "English";
  std::string plural = "N != 1";
  std::vector<std::pair<uint32_t, uint32_t>> categories;  // (category, instance)
  uint16_t terminator = 0;
  std::vector<std::tuple<uint32_t, std::string, std::string>> lookups;
  std::optional<std::vector<uint32_t>> strip;   // written when set
  std::optional<std::vector<uint32_t>> folded;  // written when set (after strip)
};

std::string BuildLanguageRecord(const LanguageSpec_s& spec);

// The 20-character key text of four key words.
std::string KeyText(const std::array<uint32_t, 4>& key);

}  // namespace testsupport
