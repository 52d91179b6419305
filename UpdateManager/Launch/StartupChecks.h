#pragma once
// The checks made before the window opens: the installation folder, the D3DX
// runtime (with at most two runs of its web installer), the hand-over to a
// regional update manager, and whether to validate the resource database after
// a broken run.
//
// Settings under Universe/Client/ of g_Config: "D3DXPresent" (true): whether the
// D3DX runtime counts as present; "RegionCode" names the region.

#include "CoreIO/XML/XMLDataContainer.h"
#include "CoreString/String.h"

class LaunchHost_i;

// g_InstallFolder from the working folder (with a trailing separator,
// normalised) and the search paths; false when the folder cannot be read or no
// longer exists.
bool CheckInstallFolder();

bool CheckD3DXVersion();
// While the runtime is missing, at most twice: the warning, then
// "dxwebsetup.exe" from the installation folder, waited for. False when the
// installer could not be started (its message shown): the program ends (code 0).
bool RunDirectXCheck(LaunchHost_i& cHost);

// The file named by a "Patcher.xml" root for the region: a top-level "Patcher"
// while none is chosen, each "Patcher" under the "Region" of that code (last
// wins). An empty code counts as "eu".
String ChooseRegionPatcher(const XMLDataContainer& cRoot, const String& cRegionCode);
// Region "kr" without a login key: starts the regional update manager named by
// "Patcher.xml" (a plain file name in the installation folder only) with "-dx11"
// or "-dx9", shows the message and ends the process with code 0. Returns only
// when no redirect applies.
void CheckRegionRedirect(LaunchHost_i& cHost);

// After a broken run or with a lost index, asks whether to validate the
// resource database. False when the program must end (index lost, answer No).
bool ConfirmRDBValidation(LaunchHost_i& cHost);
