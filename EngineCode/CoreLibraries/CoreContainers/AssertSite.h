#pragma once
// Assertions reported from a fixed, named site ("CoreContainers\vkVector", 493)
// rather than from __FILE__/__LINE__, so that reports name the same source and
// line on every build. vkCheckAt evaluates to the condition, so a caller can
// refuse an operation whose preconditions do not hold.

#include "CoreDebug/Assert.h"

inline bool vkCheckAtSite(bool ok, const char* text, const char* file, int32_t line) {
  if (!ok && AssertFailed(text, file, line, e_AssertReturnOnDebug) == e_AssertBreak) vkDebugBreak();
  return ok;
}

#define vkCheckAt(cond, text, file, line) vkCheckAtSite(static_cast<bool>(cond), (text), (file), (line))
