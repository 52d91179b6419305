#pragma once
// xdelta3's C interface for C++ callers.
extern "C" {
#include "xdelta3.h"
}
