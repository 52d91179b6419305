// Tags and embedded entries: the tokenizer and the entries made from markup.
#include <cstddef>
#include <cstdint>

#include "TextDatabase/FlagEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  HTMLAttributes_t attributes;
  TokenizeHTMLTag(text, &attributes);
  StringEntry literal(text, 0);
  literal.GetMarkup();
  Ptr_c<RemoteEntry> entry = RemoteEntry::FromMarkup(text, 0);
  RemoteEntry::FromMarkup(entry->GetMarkup(), 0);
  return 0;
}
