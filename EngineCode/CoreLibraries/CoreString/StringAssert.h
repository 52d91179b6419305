#pragma once
// Assertions of the string library: fixed texts, sources and lines, so that
// reports name the same site however the code moves.

#include "CoreDebug/Assert.h"

#define vkStringAssert(cond, text, source, line)                                                       \
  do {                                                                                                 \
    if (!(cond) && AssertFailed((text), (source), (line), e_AssertReturnOnDebug) == 2) vkDebugBreak(); \
  } while (0)

#define VK_SRC_STRING "CoreString\\String"
#define VK_SRC_STRINGUTILS "CoreString\\StringUtils"
#define VK_SRC_INPLACESTRING "CoreString\\InplaceString"
