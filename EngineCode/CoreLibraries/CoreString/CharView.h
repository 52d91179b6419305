#pragma once
// The character view over a bounded byte range, shared by String and
// InplaceString. Bytes at or past `length` read as 0; nothing past it is read.

#include <cstdint>

namespace charview_n {

// Code point and byte length of the character at pos; at or past the end: 0 and length 1.
uint32_t DecodeAt(const char* base, int32_t length, int32_t pos, int32_t* outLength, bool raw);
// Start of the character that contains pos.
int32_t CharStart(const char* base, int32_t length, int32_t pos, bool raw);
// Wide-character case mapping of 16-bit values. Uses a UTF-8 character-type
// locale object of our own (never the process-wide locale), so non-ASCII letters
// map the same whatever the process locale is.
uint16_t ToUpper16(uint16_t value);
uint16_t ToLower16(uint16_t value);
// Upper-cased value for case-insensitive comparison; supplementary characters
// (above 0xFFFF) have no 16-bit mapping and compare whole.
uint32_t FoldUpper(uint32_t codePoint);
// Case-insensitive comparison of two bounded views; limit counts bytes of `a` (-1: none).
int32_t CompareNoCase(const char* a, int32_t aLength, const char* b, int32_t bLength, int32_t limit);

}  // namespace charview_n
