#pragma once
// Byte-wise helpers on std::string and zero-terminated texts: path and URL
// parts, trimming and splitting, numbers, hex and URL escaping, HTML line
// breaks, readable time spans, byte sizes and percentages. None decodes UTF-8.
// Paths keep the engine's separators: "\" and "/" both separate parts, and
// JoinPath inserts "\" (the file layer converts at the OS boundary).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace StringUtils_n {

// ---- Paths and URLs ----
// The part before the last separator; the whole path when there is none.
std::string GetDirectory(const std::string& path);
// The part after the last separator; the whole path when there is none.
std::string GetFileName(const std::string& path);
// From the last "." of the file name on (dot included); empty without one.
std::string GetExtension(const std::string& path);
// first + second with exactly one separator between them ("\" when neither has one).
std::string JoinPath(const std::string& first, const std::string& second);
// "/" for an empty path; the path when it ends in "/"; else path + "/".
std::string AddTrailingSlash(const std::string& path);
// Turns "\" into "/" in the path; when it starts with the prefix (ignoring case)
// stores the rest and returns true, else stores "" and returns false.
bool StripPathPrefix(const std::string& prefix, const std::string& path, std::string& rest);
// The host: after "//" (or from the start) up to the next ":", else the next "/", else the end.
std::string GetHostFromURL(const std::string& url);

// ---- Trimming, parts and replacement ----
std::string Trim(const std::string& text, const std::string& set);
std::string Right(const std::string& text, size_t n);
std::string Unquote(const std::string& text);
// Returns the part before the first `byte` and leaves the part after it in
// `text`; without one returns the whole text and empties `text`.
std::string SplitAtChar(std::string& text, char byte);
std::string AppendChar(const std::string& text, char byte);
std::string KeepChars(const std::string& text, const std::string& set);
std::string RemoveChars(const std::string& text, const std::string& set);
// Returns the number of bytes replaced.
int32_t ReplaceChar(std::string& text, char from, char to);
// Replaces every occurrence left to right; an empty search changes nothing. Returns -1.
int32_t ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);
std::string ReplaceString(const std::string& text, const std::string& search, const std::string& replacement, bool all);
void ToLower(std::string& text);
void ToUpper(std::string& text);
std::string GetLower(const std::string& text);
std::string GetUpper(const std::string& text);
std::string EscapeSingleQuotes(const std::string& text);
std::string NewlinesToBR(const std::string& text);
std::string BRToNewlines(const std::string& text);

// ---- Splitting and lists ----
enum SplitFlags_e : uint32_t {
  e_SplitKeepEmpty = 0x1,  // keep empty parts (except after a final delimiter)
};
// Clears `parts` and splits at every byte of `delimiters`; returns the count.
int32_t Split(const std::string& text, const std::string& delimiters, std::vector<std::string>& parts,
              uint32_t flags = 0);
int32_t SplitLines(const std::string& text, std::vector<std::string>& lines);
// Index of the first ";"-separated entry that ends the name (ignoring case); -1 when none.
int32_t FindSuffixIndex(const std::string& name, const std::string& list);
// Comma-separated decimal integers; false when there are none or a part has bytes left over.
bool ParseIntList(const std::string& text, std::vector<int32_t>& values);
bool IsIntList(const std::string& text);

// ---- Numbers ----
int32_t ToInt(const std::string& text);
double ToDouble(const std::string& text);
bool StringToInt(const std::string& text, int32_t& value);
bool IsInteger(const std::string& text);
// Decimal (optionally negative) or, for exactly 4 bytes, a big-endian four-character code.
bool ParseIntOrFourCC(const std::string& text, int32_t& value);
// The value of one hex digit (either case); -1 for any other byte.
int HexValue(char c);
// Exactly 2 x count hex digits into `data`; false on a bad length or byte.
bool HexToBytes(uint8_t* pData, const std::string& hex, size_t count);
void BytesToHex(std::string& out, const uint8_t* data, size_t count);
std::string FloatToString(float value);
std::string IntToString(int32_t value, int32_t width = 0, bool zeroPadded = false);
int32_t CompareNoCase(const std::string& a, const std::string& b);
// Over the shorter length: a text and its prefix compare equal.
int32_t CompareNoCaseN(const std::string& a, const std::string& b);

// ---- Readable texts ----
std::string FormatTimeSpan(int64_t seconds);
std::string FormatByteSize(uint64_t bytes);
std::string FormatPercent(uint64_t part, uint64_t whole);

// ---- URL escaping and patterns ----
std::string URLEncode(const std::string& text);
// "*" becomes ".*", letters match either case; nothing else is escaped, so
// patterns must come from the program itself.
std::string WildcardToRegex(const std::string& pattern);

}  // namespace StringUtils_n

// ---- Zero-terminated texts ----
// First occurrence of the pattern ignoring case; null when none.
const char* StrFindNoCase(const char* text, const char* pattern);
// The same; after a match's first byte, bytes also match when they form a pair of `pairs`.
const char* StrFindNoCaseEquivalent(const char* text, const char* pattern, const char* pairs);
// Hex digits after an optional "0x"; stops at the first other byte; overflow wraps.
uint64_t ParseHex64(const char* text);
// Cuts trailing tabs, line feeds, carriage returns and spaces (writing NULs) and
// returns a pointer past the leading spaces and tabs.
char* TrimInPlace(char* text);
// Copies the next white-space separated argument into `out` (at most capacity
// bytes, NUL included); quotation marks switch quoting and are not copied.
// Returns the position after the argument; null when the text ends inside
// quotes or the argument does not fit (out then holds what fitted).
const char* GetNextArgument(char* out, size_t capacity, const char* text);
// Natural order ("file2" before "file10"); -1, 0 or 1.
int32_t NaturalCompare(const char* a, const char* b);
int32_t NaturalCompareNoCase(const char* a, const char* b);
