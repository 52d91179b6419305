#include "TextDatabase/FlagEntry.h"

#include "TextDatabase/ldbface.h"

// Never destroyed: entries may be released by static destructors at exit.
const Ptr_c<FlagEntry>& g_pEmptyEntry = *new Ptr_c<FlagEntry>(Ptr_c<FlagEntry>::Adopt(new FlagEntry()));

Ptr_c<FlagEntry> ParseEmbeddedEntry(const String&, uint32_t) { return g_pEmptyEntry; }

String ResolveEmbeddedMarkup(const String& text) { return text; }

uint32_t KeyTextDecodeWord(const char* group) {
  uint32_t word = 0;
  for (int i = 0; i < 5; ++i) {
    uint32_t c = static_cast<uint8_t>(group[i]);
    if (c >= 'v' && c <= 'z') c -= 60;
    if (c < '!' || c > 'u') break;
    word = word * 85 + (c - 33);
  }
  return word;
}

void KeyTextToBytes(const String& keyText, uint8_t out[16]) {
  char groups[20];
  for (int i = 0; i < 20; ++i) groups[i] = i < keyText.GetLength() ? keyText.GetCString()[i] : ' ';
  for (int w = 0; w < 4; ++w) {
    const uint32_t word = KeyTextDecodeWord(groups + 5 * w);
    for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<uint8_t>(word >> (8 * b));
  }
}

void RegisterCategoryNames() {
  static const struct {
    const char* m_pName;
    uint32_t m_nCategory;
  } k_Names[] = {{"Common", 100},       {"GenericGUI", 100}, {"ItemInfoGUI", 100},
                 {"LoginProblems", 105}, {"Days", 150},       {"Months", 151},
                 {"Patcher", 14000},     {"SimpleSettings", 14500}, {"Chatserver", 20000}};
  for (const auto& name : k_Names) LDB_n::RegisterCategoryName(name.m_pName, name.m_nCategory);
}
