#pragma once
// Positional formatter: placeholders name their argument by index and carry
// their own type letter, as in "M({0d}) {1s}". Allocates nothing and uses no
// library formatter, so allocation-tracking code can call it.
//
// Placeholder: "{" index [flags] [width] ["." precision] type "}". Indices are
// 0-9 and A-Z (10-35). Flags: R right-aligns, Z pads with zeros. Types: s text,
// c byte, d/l signed, u unsigned 64-bit of the sign-extended value, x hex of the
// low 32 bits, b binary, p pointer (16 hex digits), f fixed-point (precision 5
// by default). "{{" writes "{". "{+}" at the very start appends to the text
// already in the buffer. Arguments are read in index order, whatever their
// order in the format: a double for f, a pointer for s and p, an int otherwise.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Writes at most `capacity` bytes (the NUL included; output that does not fit is
// cut) and returns the number of bytes in the buffer afterwards, NUL excluded.
// A format that ends inside a placeholder ends the output there and returns the
// bytes written minus 1.
int32_t FormatIndexed(char* buffer, size_t capacity, const char* format, ...);
int32_t FormatIndexedV(char* buffer, size_t capacity, const char* format, va_list args);
