// Byte-wise text helpers, after the number parsing helpers, in sections marked
// "// ----": paths and URLs; trimming, parts and replacement (case, HTML line
// breaks); splitting and lists; numbers (integers, four-character codes, hex,
// formatting); readable texts (time spans, byte sizes, percentages); URL
// escaping and wildcard patterns; zero-terminated texts (search with
// equivalent pairs, natural comparison, hex, trimming, command-line arguments).

#include "CoreString/StringUtils.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CoreDebug/Assert.h"

namespace {
// Site names of this file's assertions, the same on every build.
constexpr const char* k_SrcStringUtils = "CoreString\\StringUtils";
}  // namespace

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// toupper and tolower are undefined for negative values other than EOF, so bytes from 0x80 up have
// to pass as unsigned char.
char Upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }
char Lower(char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); }

int32_t ClampToInt32(long long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// strtol base 10 with a 32-bit result (out-of-range values saturate); stores where reading ended.
int32_t ReadInt32(const char* text, const char** end) {
  char* stop = nullptr;
  // strtoll skips leading white space and accepts a sign. Without any digits it returns 0 and
  // leaves stop at the start of the text, which callers use to detect a failure.
  long long v = strtoll(text, &stop, 10);
  if (end) *end = stop;
  return ClampToInt32(v);
}

std::string Fixed2(double v, const char* unit) {
  char text[64];
  snprintf(text, sizeof text, "%.2f%s", v, unit);
  return text;
}

}  // namespace

namespace StringUtils_n {

// The -1 for other characters makes HexToBytes refuse its input and ends the loop of ParseHex64.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ---- Paths and URLs ----

std::string GetDirectory(const std::string& path) {
  size_t pos = path.find_last_of("\\/");
  // The separator itself is dropped, and a path without one comes back whole, here as in
  // GetFileName.
  return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string GetFileName(const std::string& path) {
  size_t pos = path.find_last_of("\\/");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string GetExtension(const std::string& path) {
  // The dot is searched in the file name alone, so a dot in a directory name does not count. The
  // result keeps its dot, as in ".txt".
  std::string name = GetFileName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Puts one separator at the joint: a doubled one is reduced, a missing one is added as a
// backslash. An empty part counts as having none.
std::string JoinPath(const std::string& first, const std::string& second) {
  bool firstEnds = !first.empty() && IsSeparator(first.back());
  bool secondStarts = !second.empty() && IsSeparator(second.front());
  if (firstEnds && secondStarts) return first + second.substr(1);
  if (!firstEnds && !secondStarts) return first + "\\" + second;
  return first + second;
}

std::string AddTrailingSlash(const std::string& path) {
  if (path.empty()) return "/";
  if (path.back() == '/') return path;
  return path + "/";
}

// Letter case is ignored. The backslashes of path are turned into slashes before the comparison,
// but prefix is used as given and so has to be written with slashes. On success rest has slashes
// too; on failure it is emptied.
bool StripPathPrefix(const std::string& prefix, const std::string& path, std::string& rest) {
  std::string p = path;
  ReplaceChar(p, '\\', '/');
  if (p.size() >= prefix.size() && strncasecmp(p.c_str(), prefix.c_str(), prefix.size()) == 0) {
    rest = p.substr(prefix.size());
    return true;
  }
  rest.clear();
  return false;
}

std::string GetHostFromURL(const std::string& url) {
  size_t slashes = url.find("//");
  // Starting behind the two slashes keeps the colon of the scheme from ending the host. A text
  // without them is read from its beginning, so "host:80/x" gives "host".
  size_t start = slashes == std::string::npos ? 0 : slashes + 2;
  size_t end = url.find(':', start);
  if (end == std::string::npos) end = url.find('/', start);
  if (end == std::string::npos) end = url.size();
  return url.substr(start, end - start);
}

// ---- Trimming, parts and replacement ----

std::string Trim(const std::string& text, const std::string& set) {
  size_t first = text.find_first_not_of(set);
  // Text made up entirely of characters from set ends here, so the search from the back is sure to
  // find something.
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

std::string Right(const std::string& text, size_t n) { return n >= text.size() ? text : text.substr(text.size() - n); }

std::string Unquote(const std::string& text) {
  if (text.empty()) return text;
  size_t from = text.front() == '"' ? 1 : 0;
  size_t to = text.size();
  // The check on from keeps a text that is a single quote from losing the same character twice,
  // which would make the length wrap around.
  if (to > from && text.back() == '"') --to;
  return text.substr(from, to - from);
}

// Returns the part before the first byte and leaves the part after it in text: "a;b" split at ";"
// returns "a" and keeps "b". If the byte is missing, the whole text is returned and text becomes
// empty, so repeated calls use up a list.
std::string SplitAtChar(std::string& text, char byte) {
  size_t pos = text.find(byte);
  std::string head;
  if (pos == std::string::npos) {
    head.swap(text);
    return head;
  }
  head = text.substr(0, pos);
  text.erase(0, pos + 1);
  return head;
}

std::string AppendChar(const std::string& text, char byte) { return text + byte; }

std::string KeepChars(const std::string& text, const std::string& set) {
  std::string out;
  for (char c : text)
    if (set.find(c) != std::string::npos) out += c;
  return out;
}

std::string RemoveChars(const std::string& text, const std::string& set) {
  std::string out;
  for (char c : text)
    if (set.find(c) == std::string::npos) out += c;
  return out;
}

int32_t ReplaceChar(std::string& text, char from, char to) {
  int32_t n = 0;
  for (char& c : text) {
    if (c == from) {
      c = to;
      ++n;
    }
  }
  return n;
}

int32_t ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  if (search.empty()) return -1;  // an empty search would match without end
  for (size_t pos = text.find(search); pos != std::string::npos; pos = text.find(search, pos)) {
    text.replace(pos, search.size(), replacement);
    // The search goes on behind the inserted text. EscapeSingleQuotes depends on this: its
    // replacement contains the searched quote and would otherwise match again without end.
    pos += replacement.size();
  }
  return -1;
}

std::string ReplaceString(const std::string& text, const std::string& search, const std::string& replacement,
                          bool all) {
  std::string out = text;
  if (search.empty()) return out;
  if (all) {
    ReplaceAll(out, search, replacement);
  } else {
    size_t pos = out.find(search);
    if (pos != std::string::npos) out.replace(pos, search.size(), replacement);
  }
  return out;
}

void ToLower(std::string& text) {
  for (char& c : text) c = Lower(c);
}

void ToUpper(std::string& text) {
  for (char& c : text) c = Upper(c);
}

std::string GetLower(const std::string& text) {
  std::string out = text;
  ToLower(out);
  return out;
}

std::string GetUpper(const std::string& text) {
  std::string out = text;
  ToUpper(out);
  return out;
}

std::string EscapeSingleQuotes(const std::string& text) { return ReplaceString(text, "'", "''", true); }

std::string NewlinesToBR(const std::string& text) {
  // The two-byte line ends have to go first; replacing the single newlines before them would leave
  // stray carriage returns.
  std::string out = ReplaceString(text, "\r\n", "<br>", true);
  ReplaceAll(out, "\n", "<br>");
  return out;
}

std::string BRToNewlines(const std::string& text) {
  std::string out = ReplaceString(text, "<br>", "\r\n", true);
  // After the line breaks are converted, each remaining tag is removed together with its content.
  // An opening bracket without a closing one ends the loop and stays in the text.
  while (true) {
    size_t open = out.find('<');
    if (open == std::string::npos) break;
    size_t close = out.find('>', open);
    if (close == std::string::npos) break;
    out.erase(open, close - open + 1);
  }
  return out;
}

// ---- Splitting and lists ----

int32_t Split(const std::string& text, const std::string& delimiters, std::vector<std::string>& parts, uint32_t flags) {
  parts.clear();
  // With e_SplitKeepEmpty "a,,b" gives "a", an empty part and "b"; without it runs of delimiters
  // count as one. A delimiter at the very end adds no empty part in either mode.
  bool keepEmpty = (flags & e_SplitKeepEmpty) != 0;
  size_t pos = 0;
  if (!keepEmpty) {
    pos = text.find_first_not_of(delimiters);
    if (pos == std::string::npos) return 0;
  }
  while (pos < text.size()) {
    size_t next = text.find_first_of(delimiters, pos);
    if (next == std::string::npos) next = text.size();
    parts.push_back(text.substr(pos, next - pos));
    pos = next + 1;
    if (!keepEmpty && pos < text.size()) {
      pos = text.find_first_not_of(delimiters, pos);
      if (pos == std::string::npos) break;
    }
  }
  return static_cast<int32_t>(parts.size());
}

int32_t SplitLines(const std::string& text, std::vector<std::string>& lines) { return Split(text, "\n", lines, 0); }

// Returns the index of the first entry that name ends with, ignoring case, or -1. "a.TXT" against
// ".doc;.txt" gives 1. Split drops empty entries, which would otherwise match every name.
int32_t FindSuffixIndex(const std::string& name, const std::string& list) {
  std::vector<std::string> entries;
  Split(list, ";", entries, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (e.size() <= name.size() && strcasecmp(name.c_str() + (name.size() - e.size()), e.c_str()) == 0)
      return static_cast<int32_t>(i);
  }
  return -1;
}

bool ParseIntList(const std::string& text, std::vector<int32_t>& values) {
  values.clear();
  std::vector<std::string> parts;
  if (Split(text, ",", parts, 0) == 0) return false;
  for (const std::string& part : parts) {
    const char* end = nullptr;
    int32_t v = ReadInt32(part.c_str(), &end);
    // A part must be a number up to its last character, so "1, 2" is accepted and "1 ,2" is not.
    // On failure values keeps the numbers read so far.
    if (*end != '\0') return false;
    values.push_back(v);
  }
  return true;
}

bool IsIntList(const std::string& text) {
  std::vector<int32_t> scratch;
  return ParseIntList(text, scratch);
}

// ---- Numbers ----

int32_t ToInt(const std::string& text) { return ReadInt32(text.c_str(), nullptr); }

double ToDouble(const std::string& text) { return atof(text.c_str()); }

// Accepts the text only if the number reaches its end, while ToInt takes the leading number and
// ignores what follows. On failure value is left unchanged.
bool StringToInt(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  const char* end = nullptr;
  int32_t v = ReadInt32(text.c_str(), &end);
  if (*end != '\0') return false;
  value = v;
  return true;
}

bool IsInteger(const std::string& text) {
  int32_t scratch;
  return StringToInt(text, scratch);
}

bool ParseIntOrFourCC(const std::string& text, int32_t& value) {
  if (text.empty()) {
    value = 0;
    return true;
  }
  bool digits = true;
  // Digits are tested before the length, so "1234" is read as a number and not as a code. A minus
  // sign is accepted in the first place only.
  for (size_t i = 0; i < text.size() && digits; ++i) digits = IsDigit(text[i]) || (i == 0 && text[i] == '-');
  if (digits) {
    value = ToInt(text);
    return true;
  }
  if (text.size() == 4) {
    uint32_t code = 0;
    // The first character ends up in the highest byte: "ABCD" becomes 0x41424344.
    for (char c : text) code = (code << 8) | static_cast<uint8_t>(c);
    value = static_cast<int32_t>(code);
    return true;
  }
  return false;
}

bool HexToBytes(uint8_t* pData, const std::string& hex, size_t count) {
  vkCheckAt(pData != nullptr, "pData", k_SrcStringUtils, 1179);
  if (pData == nullptr) return false;
  // The text must hold exactly two digits per byte. A bad digit further on returns false, with the
  // bytes before it already written to pData.
  if (hex.size() != 2 * count) return false;
  for (size_t i = 0; i < count; ++i) {
    int high = HexValue(hex[2 * i]);
    int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    pData[i] = static_cast<uint8_t>((high << 4) | low);
  }
  return true;
}

void BytesToHex(std::string& out, const uint8_t* data, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.clear();
  out.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
}

std::string FloatToString(float value) {
  char text[512];
  snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

std::string IntToString(int32_t value, int32_t width, bool zeroPadded) {
  char text[64];
  // A width of 0 means no padding. With zeroPadded and a width of 5, 42 gives "00042" and -42
  // gives "-0042", as the sign counts towards the width. The buffer limits the result to 63
  // characters.
  if (width != 0)
    snprintf(text, sizeof text, zeroPadded ? "%0*d" : "%*d", static_cast<int>(width), static_cast<int>(value));
  else
    snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return text;
}

int32_t CompareNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()); }

// Compares only as many bytes as the shorter text has, so "abc" equals "ABCDEF", and an empty text
// equals any other.
int32_t CompareNoCaseN(const std::string& a, const std::string& b) {
  return strncasecmp(a.c_str(), b.c_str(), std::min(a.size(), b.size()));
}

// ---- Readable texts ----

std::string FormatTimeSpan(int64_t seconds) {
  // Units that are zero are left out, except the seconds, so 0 gives "0 seconds". 90061 seconds
  // split into one of each unit and give "1 day, 1 hour, 1 minute, 1 second".
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  int64_t hours = rest / 3600;
  rest %= 3600;
  int64_t minutes = rest / 60;
  int64_t secs = rest % 60;
  auto part = [](int64_t n, const char* one, const char* many) { return std::to_string(n) + (n == 1 ? one : many); };
  std::string out;
  if (days != 0) out += part(days, " day, ", " days, ");
  if (hours != 0) out += part(hours, " hour, ", " hours, ");
  if (minutes != 0) out += part(minutes, " minute, ", " minutes, ");
  out += part(secs, " second", " seconds");
  return out;
}

std::string FormatByteSize(uint64_t bytes) {
  // Each unit is 1024 times the one before, and the unit is chosen from the exact integer before
  // rounding. 1536 gives "1.50KB", while 1048575 is still below the limit for MB and is rounded to
  // "1024.00KB".
  const double b = static_cast<double>(bytes);
  if (bytes < 1024ull) return Fixed2(b, "B");
  if (bytes < 1048576ull) return Fixed2(b / 1024.0, "KB");
  if (bytes < (1ull << 30)) return Fixed2(b / 1048576.0, "MB");
  if (bytes < (1ull << 40)) return Fixed2(b / static_cast<double>(1ull << 30), "GB");
  return Fixed2(b / static_cast<double>(1ull << 40), "TB");
}

std::string FormatPercent(uint64_t part, uint64_t whole) {
  // A whole of 0 is answered here to avoid the division. The product below is formed in double,
  // where part times 100 cannot overflow as it could in 64 bits.
  if (whole == 0) return "0%";
  return Fixed2(static_cast<double>(part) * 100.0 / static_cast<double>(whole), "%");
}

// ---- URL escaping and patterns ----

std::string URLEncode(const std::string& text) {
  std::string out;
  char hex[4];
  for (char c : text) {
    if (IsDigit(c) || IsAlpha(c)) {
      out += c;
    } else {
      // Every byte other than an ASCII letter or digit is escaped, so a blank becomes "%20" and a
      // two-byte UTF-8 character becomes two escapes. The cast to uint8_t prevents sign extension,
      // which would print more than two digits.
      snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
      out += hex;
    }
  }
  return out;
}

std::string WildcardToRegex(const std::string& pattern) {
  if (pattern.empty()) return std::string();
  // The expression is anchored at the start. Each letter becomes a bracket pair of both cases so
  // that matching ignores case: "a*1" turns into "^[aA].*1".
  std::string out = "^";
  for (char c : pattern) {
    if (c == '*') {
      out += ".*";
    } else if (IsAlpha(c)) {
      out += '[';
      out += Lower(c);
      out += Upper(c);
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace StringUtils_n

// ---- Zero-terminated texts ----

namespace {

// True when a and b are the two bytes of one pair of `pairs` (positions 2k, 2k + 1).
bool ArePair(char a, char b, const char* pairs) {
  // Zero bytes are refused first, because strchr would find the terminator of pairs for them.
  if (pairs == nullptr || a == '\0' || b == '\0') return false;
  const char* pa = strchr(pairs, a);
  const char* pb = strchr(pairs, b);
  if (pa == nullptr || pb == nullptr) return false;
  ptrdiff_t i = pa - pairs;
  ptrdiff_t j = pb - pairs;
  // Neighbours form a pair only if the higher position is odd. In "abcd" a and b belong together,
  // but b and c, at positions 1 and 2, do not.
  return (j == i + 1 && (j & 1)) || (i == j + 1 && (i & 1));
}

// Tries each position of text in turn and returns a pointer into text, or null. An empty pattern
// matches at the beginning.
const char* FindNoCase(const char* text, const char* pattern, const char* pairs) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  if (*pattern == '\0') return text;
  for (const char* start = text; *start; ++start) {
    if (Upper(*start) != Upper(*pattern)) continue;
    const char* t = start + 1;
    const char* p = pattern + 1;
    while (*p && *t && (Upper(*t) == Upper(*p) || ArePair(*t, *p, pairs))) {
      ++t;
      ++p;
    }
    if (*p == '\0') return start;
  }
  return nullptr;
}

// Compares two digit runs as whole numbers without converting them, so their length cannot
// overflow anything. The longer run is greater; for equal lengths the first difference, kept in
// bias, decides. For 123 and 99 bias becomes -1, but 99 ends first and the result is 1.
int CompareRight(const char* a, const char* b) {
  int bias = 0;
  for (;; ++a, ++b) {
    bool da = IsDigit(*a);
    bool db = IsDigit(*b);
    if (!da && !db) return bias;
    if (!da) return -1;
    if (!db) return 1;
    if (*a < *b) {
      if (bias == 0) bias = -1;
    } else if (*a > *b) {
      if (bias == 0) bias = 1;
    }
  }
}

// Compares digit by digit from the left, as for the digits of a fraction. The first difference
// decides, so "007" comes before "07"; a run that ends earlier is smaller.
int CompareLeft(const char* a, const char* b) {
  for (;; ++a, ++b) {
    bool da = IsDigit(*a);
    bool db = IsDigit(*b);
    if (!da && !db) return 0;
    if (!da) return -1;
    if (!db) return 1;
    if (*a < *b) return -1;
    if (*a > *b) return 1;
  }
}

// Orders texts so that numbers in them count by value, with "file9" before "file10". Blanks are
// skipped before each step, so "a 1" equals "a1", and null counts as an empty text.
int32_t Natural(const char* a, const char* b, bool noCase) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  while (true) {
    while (*a == ' ') ++a;
    while (*b == ' ') ++b;
    char ca = *a;
    char cb = *b;
    if (IsDigit(ca) && IsDigit(cb)) {
      // A leading zero on either side selects the comparison from the left. Runs that are equal
      // give 0 and are then passed one character at a time by the steps below.
      int r = (ca == '0' || cb == '0') ? CompareLeft(a, b) : CompareRight(a, b);
      if (r != 0) return r;
    }
    if (ca == '\0' && cb == '\0') return 0;
    if (noCase) {
      ca = Upper(ca);
      cb = Upper(cb);
    }
    // Comparing as signed char gives the same order whatever the sign of plain char. Bytes from
    // 0x80 up become negative and sort before ASCII.
    signed char sa = static_cast<signed char>(ca);
    signed char sb = static_cast<signed char>(cb);
    if (sa < sb) return -1;
    if (sa > sb) return 1;
    ++a;
    ++b;
  }
}

}  // namespace

const char* StrFindNoCase(const char* text, const char* pattern) { return FindNoCase(text, pattern, nullptr); }

const char* StrFindNoCaseEquivalent(const char* text, const char* pattern, const char* pairs) {
  return FindNoCase(text, pattern, pairs);
}

uint64_t ParseHex64(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  if (text[0] == '0' && text[1] == 'x') text += 2;
  uint64_t value = 0;
  // Reading stops at the first character that is no hex digit, so "0x1F" gives 31. Beyond 16
  // digits the upper ones are shifted out and the last 16 remain.
  for (int d; (d = StringUtils_n::HexValue(*text)) >= 0; ++text) value = (value << 4) | static_cast<uint64_t>(d);
  return value;
}

// Shortens the caller's own buffer by writing terminators over the trailing white space, so text
// must be writable. Leading blanks and tabs are skipped by moving the pointer, so the result may
// differ from the address passed in and is not the one to free.
char* TrimInPlace(char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\t' || text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
    text[--n] = '\0';
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

// Copies the next argument to out and returns where reading stopped, to be passed in for the
// following one. Quotes are removed and may stand inside an argument: a"b c"d gives "ab cd". At
// the end of the text out is empty and the result points at the terminator.
const char* GetNextArgument(char* out, size_t capacity, const char* text) {
  if (out == nullptr || capacity == 0 || text == nullptr) return nullptr;
  while (IsSpace(*text)) ++text;
  size_t n = 0;
  bool quoted = false;
  bool fits = true;
  for (; *text && (quoted || !IsSpace(*text)); ++text) {
    if (*text == '"') {
      quoted = !quoted;
      continue;
    }
    // One byte stays reserved for the terminator. An argument that is too long is still read to
    // its end, but the call returns null and out holds the shortened text.
    if (n + 1 < capacity)
      out[n++] = *text;
    else
      fits = false;
  }
  out[n] = '\0';
  // A quote left open counts as a failure just like an argument that does not fit.
  if (quoted || !fits) return nullptr;
  return text;
}

int32_t NaturalCompare(const char* a, const char* b) { return Natural(a, b, false); }

int32_t NaturalCompareNoCase(const char* a, const char* b) { return Natural(a, b, true); }
