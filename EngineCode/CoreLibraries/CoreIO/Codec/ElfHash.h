#pragma once
// The ELF (PJW) string hash of the System V object file format; text tokens become
// 32-bit ids with it.

#include <cstdint>

class String;

// Over the bytes taken as unsigned, up to the terminator; the empty text hashes to 0.
uint32_t ElfHashString(const char* text);
uint32_t ElfHashString(const String& text);
