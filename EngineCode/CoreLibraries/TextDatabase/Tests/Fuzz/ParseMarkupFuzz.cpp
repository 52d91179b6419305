// Remote-format markup: read, write back, read again, and resolve as embedded text.
#include <cstddef>
#include <cstdint>

#include "TextDatabase/FlagEntry.h"
#include "TextDatabase/RemoteFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  RemoteFormat format(text);
  RemoteFormat again(format.ToMarkup());
  again.GetText();
  ResolveEmbeddedMarkup(text);
  return 0;
}
