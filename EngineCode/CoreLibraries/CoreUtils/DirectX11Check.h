#pragma once
// Probe for a Direct3D 11 hardware device of feature level 10.0 or higher. The
// runtime is loaded at run time, so machines without it start normally.

#include "CoreString/String.h"

// The system folder with `fileName` (which begins with a backslash) appended;
// the empty text when the system folder cannot be obtained.
String GetSystemFolderPath(const char* fileName);

// True when a hardware device could be created at feature level 10.0, 10.1 or
// 11.0; false in every other case. A crash inside the runtime is logged and
// answers false. No device is left alive.
bool CheckForDirectX11Hardware();
