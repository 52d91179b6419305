// Localized texts through the formatter: parse, bind numbers, texts and tags, read.
#include <cstddef>
#include <cstdint>

#include "TextDatabase/FlagEntry.h"
#include "TextDatabase/LDBformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  LDBformat format;
  // The input has no terminating zero, so its size goes along with the pointer.
  format.SetText(text, static_cast<uint32_t>(size), static_cast<uint32_t>(size));
  format.BindInt(-7).BindUInt(3).BindFloat(2.5f).BindString("s").BindUInt64(1ull << 40);
  format.SetTagText("name", "Ann", FlagLetterBit('f'));
  format.SetTagValue("npcname", g_pEmptyEntry);
  format.GetString();
  format.GetTag(0);
  format.GetAntiTag(0);
  // Copied after binding and reading, so the copy constructor meets a formatter that already holds
  // arguments and tag values.
  LDBformat copy(format);
  copy.GetString();
  return 0;
}
