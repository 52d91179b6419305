#pragma once
// The LZMA SDK decoder's C interface for C++ callers.
extern "C" {
#include "LzmaDec.h"
}
