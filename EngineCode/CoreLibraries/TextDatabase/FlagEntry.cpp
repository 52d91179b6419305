/*
 * Turns markup tags into entry objects and back, and replaces tags embedded in a longer text by
 * the texts they stand for. TokenizeHTMLTag splits a tag into attributes, from which
 * RemoteEntry::FromMarkup and the StringEntry constructor fill their fields before writing the
 * markup anew in one fixed form. ResolveEmbeddedMarkup scans a text once, makes a short-lived
 * entry for a localized or stringentry tag and hands remote-format blocks to RemoteFormat. Record
 * texts are looked up through LDB_n under its lock. The key text functions convert between base-85
 * characters and 32-bit words or bytes.
 */
#include "TextDatabase/FlagEntry.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CoreDebug/DebugPrint.h"
#include "TextDatabase/LDBformat.h"
#include "TextDatabase/RemoteFormat.h"
#include "TextDatabase/ldbface.h"

// Never destroyed: entries may be released by static destructors at exit.
const Ptr_c<FlagEntry>& g_pEmptyEntry = *new Ptr_c<FlagEntry>(Ptr_c<FlagEntry>::Adopt(new FlagEntry()));

const char* const k_pDefaultKeyText = "!!!!!!!!!!!!!!!!!!!!";
const char* const k_pMarkupEntitySet = "$&\\<>\t\n\"'";

// Keeps ids above the signed range intact: BuildMarkup writes id 4294967295 as "-1", and the cast
// back to unsigned in FromMarkup restores 4294967295. Text without leading digits gives 0.
int32_t MarkupDecimal(const String& text) {
  // atoi's reading: blanks, a sign and digits, the long value cut to 32 bits.
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(text.GetCString(), nullptr, 10)));
}

namespace {

// Bytes from 128 up belong to multi-byte UTF-8 characters and must not split a name or value,
// whatever the locale says about them.
bool IsBlank(char c) {
  const auto b = static_cast<uint8_t>(c);
  return b < 128 && std::isspace(b);
}

// `present` tells a missing attribute from an empty one: id="" counts as given and yields id 0,
// while no id at all makes FromMarkup use the token.
String Attribute(const HTMLAttributes_t& attributes, const char* name, bool* present = nullptr) {
  auto it = attributes.find(String(name));
  if (present) *present = it != attributes.end();
  return it != attributes.end() ? it->second : String();
}

// The bytes at `p` begin with the lower-case `name`, compared without regard to case.
bool StartsWithNoCase(const char* p, int32_t length, const char* name) {
  int32_t i = 0;
  for (; name[i]; ++i)
    if (i >= length || std::tolower(static_cast<uint8_t>(p[i])) != name[i]) return false;
  return true;
}

String Encoded(const String& text) { return text.EncodeHTMLEntities(String(k_pMarkupEntitySet), true); }

}  // namespace

// ---------------------------------------------------------------------------

RemoteEntry::RemoteEntry(uint32_t category, uint32_t id, uint32_t flags) : m_Category(category), m_Id(id) {
  // The flags must be set before BuildMarkup, which writes them into the markup text.
  m_Flags = flags;
  BuildMarkup();
}

RemoteEntry::RemoteEntry(uint32_t category, const char* token, uint32_t flags)
    : m_Category(category), m_Id(LDB_n::HashToken(token)), m_Token(token) {
  m_Flags = flags;
  BuildMarkup();
}

Ptr_c<RemoteEntry> RemoteEntry::FromMarkup(const String& text, uint32_t flags) {
  Ptr_c<RemoteEntry> entry = Ptr_c<RemoteEntry>::Adopt(new RemoteEntry());
  RemoteEntry& e = *entry;
  e.m_Flags = flags;
  // Text that is not a tag is itself the token, taken as it stands without entity decoding.
  if (text.IsEmpty() || text.GetCString()[0] != '<') {
    e.m_Category = LDB_c::k_nCommonCategory;
    e.m_Token = text;
    e.m_Id = LDB_n::HashToken(text.GetCString());
    e.BuildMarkup();
    return entry;
  }
  HTMLAttributes_t attributes;
  TokenizeHTMLTag(text, &attributes);
  bool hasId = false, hasToken = false, hasCategory = false, hasKey = false, hasFlags = false;
  const String id = Attribute(attributes, "id", &hasId);
  const String token = Attribute(attributes, "token", &hasToken);
  if (!hasId && !hasToken) {
    dbPrintError("LDB", "Error creating RemoteEntry from HTML. Missing ID/Token in '%s'.\n", text.GetCString());
    return entry;
  }
  // An id wins over a token; with both present the token is ignored and m_Token stays empty, so
  // GetText later looks up by id.
  if (hasId) {
    e.m_Id = static_cast<uint32_t>(MarkupDecimal(id));
  } else {
    e.m_Token = token.DecodeHTMLEntities();
    e.m_Id = LDB_n::HashToken(e.m_Token.GetCString());
  }
  const String category = Attribute(attributes, "category", &hasCategory);
  if (!hasCategory) {
    e.m_Category = LDB_c::k_nCommonCategory;
  } else {
    e.m_Category = static_cast<uint32_t>(MarkupDecimal(category));
    // A category may be a number or a name. "Patcher" reads as decimal 0 and so goes to the name
    // lookup, but a name that starts with a nonzero number would be taken as that number.
    if (e.m_Category == 0) e.m_Category = LDB_n::GetCategoryId(category.GetCString());
  }
  const String key = Attribute(attributes, "key", &hasKey);
  if (hasKey) e.m_Key = key.DecodeHTMLEntities();
  const String letters = Attribute(attributes, "flags", &hasFlags);
  // The tag's flags are added to the caller's; a tag cannot clear a flag that was passed in.
  if (hasFlags) e.m_Flags |= FlagsFromLetters(letters);
  e.BuildMarkup();
  return entry;
}

void RemoteEntry::BuildMarkup() {
  // Filling in the default here means that an entry with built markup also answers true to HasKey.
  if (m_Key.IsEmpty()) m_Key = k_pDefaultKeyText;
  std::string markup = m_Token.IsEmpty() ? "<localized id=\"" + std::to_string(static_cast<int32_t>(m_Id))
                                         : "<localized token=\"" + Encoded(m_Token).GetStdString();
  markup += "\" category=\"" + std::to_string(static_cast<int32_t>(m_Category)) + "\" flags=\"" +
            FlagsToLetters(m_Flags).GetStdString() + "\" key=\"" + Encoded(m_Key).GetStdString() + "\" >";
  m_Markup = String(std::move(markup));
}

String RemoteEntry::GetText() const {
  // The lock is held over both the lookup and the copying of the text, since the record belongs to
  // the database.
  LDB_n::ScopedLock lock;
  const LDBString_t* record = m_Token.IsEmpty()
                                  ? LDB_n::GetRecord(m_Category, m_Id, m_Flags, m_Key)
                                  : LDB_n::GetRecordByToken(m_Category, m_Token.GetCString(), m_Flags, m_Key);
  return record->GetStoredText();
}

bool RemoteEntry::IsResolvable() const {
  if (!HasMarkup() || m_Category == 0) return false;
  bool missing = false;
  // The id also serves entries made from a token, because it holds the token's hash.
  LDB_n::GetTextOrMissing(m_Category, m_Id, &missing);
  return !missing;
}

StringEntry::StringEntry(const String& text, uint32_t flags) {
  m_Flags = flags;
  // Whatever its tag name, text starting with '<' is read as markup, and without a string
  // attribute the entry's text is empty. Other text is taken literally after SanitizeUTF8.
  if (!text.IsEmpty() && text.GetCString()[0] == '<') {
    HTMLAttributes_t attributes;
    TokenizeHTMLTag(text, &attributes);
    m_Text = Attribute(attributes, "string");
    bool hasFlags = false;
    const String letters = Attribute(attributes, "flags", &hasFlags);
    if (hasFlags) m_Flags |= FlagsFromLetters(letters);
  } else {
    m_Text = text;
    SanitizeUTF8(m_Text);
  }
  m_Markup = String("<stringentry string=\"" + m_Text.GetStdString() + "\" flags=\"" +
                    FlagsToLetters(m_Flags).GetStdString() + "\" >");
}

// ---------------------------------------------------------------------------

String TokenizeHTMLTag(const String& tag, HTMLAttributes_t* attributes) {
  const char* p = tag.GetCString();
  const int32_t length = tag.GetLength();
  if (length <= 2) return String();
  // The last character is taken to be the closing '>' without a test. For <x a=1 b="2"/> the
  // length is 14, so `end` starts at 13 and steps back to 12 to leave out the slash.
  int32_t end = length - 1;
  if (p[end - 1] == '/' && end - 1 >= 1) --end;
  int32_t i = 1;
  while (i < end && !IsBlank(p[i])) ++i;
  const String name(p + 1, i - 1);
  if (attributes == nullptr) return name;

  auto malformed = [&]() {
    dbPrintError("LDB", "TokenizeHTMLTag(): Malformed tag %s\n", tag.GetCString());
    return name;
  };
  while (i < end) {
    while (i < end && IsBlank(p[i])) ++i;
    if (i >= end) break;
    const int32_t nameStart = i;
    while (i < end && !IsBlank(p[i]) && p[i] != '=') ++i;
    String attributeName(p + nameStart, i - nameStart);
    attributeName.ToLower();
    while (i < end && p[i] != '=') ++i;
    if (i >= end) return malformed();
    ++i;
    while (i < end && IsBlank(p[i])) ++i;
    if (i >= end) return malformed();
    char closing = ' ';
    bool quoted = false;
    if (p[i] == '"' || p[i] == '\'') {
      closing = p[i++];
      quoted = true;
    }
    String value;
    while (i < end) {
      const char c = p[i];
      // An escaped closing character does not end the value. Both the backslash and the character
      // are kept, so the value stays as written.
      if (c == '\\' && i + 1 < end && p[i + 1] == closing) {
        value += c;
        value += closing;
        i += 2;
        continue;
      }
      // An unquoted value ends at a blank, '>' or '/', a quoted one at its own quote character. A
      // quote that is never closed lets the value run to the end of the tag without an error.
      if (quoted ? c == closing : (c == ' ' || c == '>' || c == '/')) break;
      value += c;
      ++i;
    }
    (*attributes)[attributeName] = value;
    if (i < end) ++i;  // the value's ending character
  }
  return name;
}

Ptr_c<FlagEntry> ParseEmbeddedEntry(const String& text, uint32_t flags) {
  if (text.IsEmpty() || text.GetCString()[0] != '<') return g_pEmptyEntry;
  // Just the beginning of the text is compared. A localized tag with neither id nor token gives a
  // fresh RemoteEntry without markup, not g_pEmptyEntry, so an identity test does not catch it.
  if (text.CompareN("<localized", 10) == 0) return RemoteEntry::FromMarkup(text, flags);
  if (text.CompareN("<stringentry", 12) == 0) return Ptr_c<FlagEntry>::Adopt(new StringEntry(text, flags));
  return g_pEmptyEntry;
}

String ResolveEmbeddedMarkup(const String& text) {
  enum Kind_e { e_None, e_Localized, e_StringEntry, e_RemoteFormat, e_EndRemoteFormat, e_Parameter };
  static const struct {
    const char* m_pName;
    Kind_e m_Kind;
  } k_Kinds[] = {{"localized", e_Localized},
                 {"stringentry", e_StringEntry},
                 {"remoteformat", e_RemoteFormat},
                 {"/remoteformat", e_EndRemoteFormat},
                 {"parameter", e_Parameter}};

  const char* p = text.GetCString();
  const int32_t length = text.GetLength();
  String result;
  // Text from plainStart up to tagStart is still to be copied; formatStart is the opening tag of a
  // pending remote-format block, or -1. `kind` differs from e_None while the scan is inside a
  // known tag.
  int32_t plainStart = 0, tagStart = 0, formatStart = -1;
  bool closedAny = false, inQuote = false;
  Kind_e kind = e_None;
  for (int32_t i = 0; i < length; ++i) {
    const char c = p[i];
    if (kind == e_None) {
      if (c != '<') continue;
      // A '<' that starts none of these names leaves `kind` at e_None, so it remains plain text.
      for (const auto& k : k_Kinds) {
        if (StartsWithNoCase(p + i + 1, length - (i + 1), k.m_pName)) {
          kind = k.m_Kind;
          break;
        }
      }
      tagStart = i;
      inQuote = false;
      continue;
    }
    if (c == '"') {
      inQuote = !inQuote;
      continue;
    }
    // A '>' inside double quotes belongs to an attribute value and does not end the tag.
    if (c != '>' || inQuote) continue;
    result += String(p + plainStart, tagStart - plainStart);
    const String tag(p + tagStart, i + 1 - tagStart);
    switch (kind) {
      case e_Localized:
        result += RemoteEntry::FromMarkup(tag, 0)->GetText();
        break;
      case e_StringEntry:
        result += StringEntry(tag, 0).GetText();
        break;
      case e_RemoteFormat:
        // The opening tag adds nothing yet. Its position is kept so that the closing tag can pass
        // the whole block, both tags included, to RemoteFormat.
        formatStart = tagStart;
        break;
      case e_EndRemoteFormat:
        // A closing tag without its opening tag stands for nothing.
        if (formatStart >= 0) result += RemoteFormat(String(p + formatStart, i + 1 - formatStart)).GetText();
        formatStart = -1;
        break;
      default:
        break;
    }
    plainStart = i + 1;
    closedAny = true;
    kind = e_None;
  }
  if (!closedAny) {
    result = text;
  } else {
    // A known tag without its '>' never moved plainStart, so it is copied here as plain text along
    // with the tail.
    result += String(p + plainStart, length - plainStart);
  }
  // Runs on the finished result, so name tags inside inserted texts are filled too.
  if (LDB_n::TextMentionsName(result)) result = LDB_n::FormatNameTags(result);
  return result;
}

// ---------------------------------------------------------------------------

uint32_t KeyTextDecodeWord(const char* group) {
  uint32_t word = 0;
  for (int i = 0; i < 5; ++i) {
    uint32_t c = static_cast<uint8_t>(group[i]);
    // 'v' (118) becomes 58, which is digit 25. The characters ':' to '>' are accepted for these
    // digits as well.
    if (c >= 'v' && c <= 'z') c -= 60;
    if (c < '!' || c > 'u') break;
    // Five digits can exceed 32 bits; the unsigned word then wraps. When a group ends early, the
    // digits read so far stand unscaled: '"' and '!' followed by a blank give 1 * 85 + 0 = 85.
    word = word * 85 + (c - 33);
  }
  return word;
}

void KeyTextEncodeWord(uint32_t word, char group[5]) {
  // Fills from the least significant digit backwards. 85^5 is greater than 2^32, so five digits
  // hold any word. Word 110 is 1 * 85 + 25: the last character is 'v', the one before it '"', and
  // the first three are '!'.
  for (int i = 4; i >= 0; --i) {
    const uint32_t digit = word % 85;
    word /= 85;
    group[i] = static_cast<char>(digit >= 25 && digit <= 29 ? 'v' + (digit - 25) : 33 + digit);
  }
}

void KeyTextToBytes(const String& keyText, uint8_t out[16]) {
  char groups[20];
  // Short text is padded with blanks, which are not digits and so end their group; a group of
  // blanks gives 0. Characters past the twentieth are ignored.
  for (int i = 0; i < 20; ++i) groups[i] = i < keyText.GetLength() ? keyText.GetCString()[i] : ' ';
  for (int w = 0; w < 4; ++w) {
    const uint32_t word = KeyTextDecodeWord(groups + 5 * w);
    // The lowest byte goes first, whatever the machine's byte order: 0x01020304 is stored as 04 03
    // 02 01.
    for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<uint8_t>(word >> (8 * b));
  }
}

void RegisterCategoryNames() {
  static const struct {
    const char* m_pName;
    uint32_t m_nCategory;
  } k_Names[] = {{"Common", 100}, {"GenericGUI", 100}, {"ItemInfoGUI", 100},      {"LoginProblems", 105}, {"Days", 150},
                 {"Months", 151}, {"Patcher", 14000},  {"SimpleSettings", 14500}, {"Chatserver", 20000}};
  // Several names may share a number, as the first three do with 100.
  for (const auto& name : k_Names) LDB_n::RegisterCategoryName(name.m_pName, name.m_nCategory);
}
