#pragma once
// FlagEntry: a reference-counted stand-in for one text to show, with flag bits
// that select wording alternatives wherever it is bound. The base entry's text
// is its markup; entries that name a database record (type 1) answer their
// category, id and key, literal-string entries (type 2) their string. Entries
// never change after construction, so they may be shared between threads.

#include <cstdint>
#include <map>

#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreString/String.h"

class FlagEntry : public PtrTarget_c {
 public:
  FlagEntry() = default;
  FlagEntry(const String& markup, uint32_t flags) : m_Flags(flags), m_Markup(markup) {}
  ~FlagEntry() override = default;

  virtual String GetText() const { return m_Markup; }
  virtual String GetMarkup() const { return m_Markup; }
  virtual uint32_t GetFlags() const { return m_Flags; }
  virtual bool HasMarkup() const { return !m_Markup.IsEmpty(); }
  virtual bool HasKey() const { return false; }
  // 0 plain, 1 a database record, 2 a literal string.
  virtual int32_t GetEntryType() const { return 0; }
  virtual bool IsResolvable() const { return false; }
  // Meaningful for entries of type 1 only.
  virtual uint32_t GetCategory() const { return 0; }
  virtual uint32_t GetId() const { return 0; }
  virtual String GetKey() const { return String(); }

 protected:
  uint32_t m_Flags = 0;
  String m_Markup;
};

// Names a text record by category and id, or by a token whose hash is the id, with
// the key that deciphers an enciphered record. Markup:
// <localized id="5" category="100" flags="m" key="..." > (or token="..." for id).
class RemoteEntry : public FlagEntry {
 public:
  RemoteEntry() = default;
  RemoteEntry(uint32_t category, uint32_t id, uint32_t flags);
  RemoteEntry(uint32_t category, const char* token, uint32_t flags);
  // From "<localized ...>" markup, or from a plain token text of the common category.
  // Markup without id and token is logged and gives an entry without markup.
  static Ptr_c<RemoteEntry> FromMarkup(const String& text, uint32_t flags);

  // The record's stored text, unformatted.
  String GetText() const override;
  bool HasKey() const override { return !m_Key.IsEmpty(); }
  int32_t GetEntryType() const override { return 1; }
  // The entry has markup and a category, and the database has its text.
  bool IsResolvable() const override;
  uint32_t GetCategory() const override { return m_Category; }
  uint32_t GetId() const override { return m_Id; }
  String GetKey() const override { return m_Key; }
  const String& GetToken() const { return m_Token; }

 private:
  void BuildMarkup();

  uint32_t m_Category = 0;
  uint32_t m_Id = 0;
  String m_Key;
  String m_Token;  // empty when made from an id
};

// A literal string. Markup: <stringentry string="..." flags="..." >, the string as
// written (entities and quotes are not encoded, and read back as written).
class StringEntry : public FlagEntry {
 public:
  StringEntry(const String& text, uint32_t flags);

  String GetText() const override { return m_Text; }
  int32_t GetEntryType() const override { return 2; }

 private:
  String m_Text;
};

// The decimal value of an attribute as atoi reads it (blanks, a sign, digits).
int32_t MarkupDecimal(const String& text);

// The twenty-character key text of the all-zero key.
extern const char* const k_pDefaultKeyText;
// Characters that markup attribute values carry as entities.
extern const char* const k_pMarkupEntitySet;

// Attributes of one tag by lower-case name; values as written.
using HTMLAttributes_t = std::map<String, String>;
// The name of a tag such as '<x a=1 b="2"/>' and, with a map, its attributes. A
// malformed tag is logged; the attributes read until then stay in the map.
String TokenizeHTMLTag(const String& tag, HTMLAttributes_t* attributes = nullptr);

// The shared empty entry (flags 0, empty text), made at start-up and kept for the
// whole run; callers test for it by identity.
extern const Ptr_c<FlagEntry>& g_pEmptyEntry;

// The entry of a text that begins with "<localized" or "<stringentry", else
// g_pEmptyEntry.
Ptr_c<FlagEntry> ParseEmbeddedEntry(const String& text, uint32_t flags);
// The text with its embedded entries and remote-format blocks replaced by their
// texts, then its name tags filled when it mentions "name".
String ResolveEmbeddedMarkup(const String& text);

// A 20-character key text: four groups of five base-85 digits, one group per key
// word, most significant digit first; digit d is the character 33 + d, except that
// 25..29 are written 'v'..'z'. A character outside the digit set ends its group.
uint32_t KeyTextDecodeWord(const char* group);
// Writes the five characters of one word (no terminator).
void KeyTextEncodeWord(uint32_t word, char group[5]);
void KeyTextToBytes(const String& keyText, uint8_t out[16]);

// Registers the built-in category names ("Common" 100, "Patcher" 14000, ...).
void RegisterCategoryNames();
