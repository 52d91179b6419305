#pragma once
// FlagEntry: a reference-counted stand-in for one text to show, with flag bits
// that select wording alternatives wherever it is bound. The base entry's text
// is its markup; entries that name a database record (type 1) answer their
// category, id and key, literal-string entries (type 2) their string. Entries
// never change after construction, so they may be shared between threads.

#include <cstdint>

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

// The shared empty entry (flags 0, empty text), made at start-up and kept for the
// whole run; callers test for it by identity.
extern const Ptr_c<FlagEntry>& g_pEmptyEntry;

// The entry that markup text stands for, or g_pEmptyEntry when the text holds none
// this build can read ("<localized ...>", "<stringentry ...>").
Ptr_c<FlagEntry> ParseEmbeddedEntry(const String& text, uint32_t flags);
// The text with embedded entry markup replaced by the entries' texts.
String ResolveEmbeddedMarkup(const String& text);

// A 20-character key text: four groups of five base-85 digits, one group per key
// word, most significant digit first; digit d is the character 33 + d, except that
// 25..29 are written 'v'..'z'. A character outside the digit set ends its group.
uint32_t KeyTextDecodeWord(const char* group);
void KeyTextToBytes(const String& keyText, uint8_t out[16]);

// Registers the built-in category names ("Common" 100, "Patcher" 14000, ...).
void RegisterCategoryNames();
