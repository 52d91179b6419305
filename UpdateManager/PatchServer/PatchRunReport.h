#pragma once
// What the first steps of a run report to the patcher object. Without a
// patcher object (no interface window) the run goes on and nothing is shown;
// a fatal error is logged either way.

#include <cstdint>

#include "CoreString/String.h"

void PatchRunFatal(uint32_t nId);
void PatchRunStatus(uint32_t nId);
void PatchRunProgress(float fFraction, const String& cText);
