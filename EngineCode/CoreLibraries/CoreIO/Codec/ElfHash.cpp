/*
 * Hashes text four bits per byte, folding bits 28 to 31 back into bits 4 to 7, so results stay
 * below 0x10000000; null gives 0.
 */
#include "CoreIO/Codec/ElfHash.h"

#include "CoreString/String.h"

uint32_t ElfHashString(const char* text) {
  uint32_t h = 0;
  if (!text) return h;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h = (h << 4) + *p;
    const uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

uint32_t ElfHashString(const String& text) { return ElfHashString(text.GetCString()); }
