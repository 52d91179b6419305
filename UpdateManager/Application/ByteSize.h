#pragma once
// The byte-size text the interface shows (the shell's byte-size formatter):
// base 1024, three significant digits, cut rather than rounded, so that a
// text never claims more than the count. Below 1024 the count in "bytes";
// above, the largest of "KB", "MB", "GB", "TB" whose value stays under 1000
// ("0.97 MB" for 1000 KB), TB without an upper bound ("532 bytes", "1.21 KB",
// "12.3 MB", "123 MB").

#include <cstdint>

#include "CoreString/String.h"

// True with the text in o_cText; the count always formats, the result is kept
// for the callers that leave their text empty on failure.
bool StrFormatByteSize(uint64_t nBytes, String& o_cText);
String StrFormatByteSize(uint64_t nBytes);
