#pragma once
// LanguageEntry: one language of the text database as a ".tdbl" record holds
// it (little-endian): u32 (ignored); code, name, display name and plural
// expression, each a u32 byte count, the bytes and one skipped byte; u32 count
// and count (u32 category, u32 instance) pairs; u16 terminator 0; u32 count and
// count (u32 category, two strings of u32 count and bytes) lookup entries; then,
// only while bytes remain, a strip list and a folded list (u32 count, u32s).
// Every count and length is checked against the bytes left before it is used.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "CoreString/String.h"

class IOBuffer;

class LanguageEntry {
 public:
  enum ReadResult_e : int32_t { e_ReadValid = 0, e_ReadInvalid = -1, e_ReadTooMuchData = 2 };

  // Reads one record from the buffer's position: 0 valid, -1 invalid (count 0, a
  // category 0, or a record cut short or with counts beyond its bytes), 2 the
  // terminator is not 0.
  int32_t Read(IOBuffer& buffer);

  String m_Code;
  String m_Name;
  String m_DisplayName;
  String m_PluralExpression;  // in the variable "N"
  std::map<uint32_t, uint32_t> m_CategoryInstances;
  std::map<std::pair<String, String>, uint32_t> m_CategoryLookup;
  std::vector<uint32_t> m_StripCategories;
  std::vector<uint32_t> m_FoldedCategories;
};
