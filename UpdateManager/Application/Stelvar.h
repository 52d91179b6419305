#pragma once
// The update manager's entry function: start-up checks, configuration,
// preferences and texts, the services, the interface window and the patch
// thread; the frame loop until a quit; then shut-down in its fixed order and,
// when patching finished and a launch was asked for, the game.

#include <cstdint>
#include <vector>

#include "CoreString/String.h"

class UpdateManagerServices_c;

// The process exit code: 1 when the installation folder or LocalConfig.xml
// cannot be found, else the code of the quit that ended the loop (0 for every
// quit the program posts), and 0 on every other early exit.
int32_t UpdateManagerMain(UpdateManagerServices_c& cServices, const std::vector<String>& cArguments);

// Crash, assertion, watchdog and missing-text reports go to the host that the
// configuration's "Universe/Client/BugReportHost" names now (empty or refused:
// none is sent); called at the start and whenever the configuration is imported.
void ApplyBugReportHostSetting();

// The frame loop: drain the queue, timers, a frame when a window exists, a
// wait of at most 10 ms; a quit still gets one full pass. The quit's code.
int32_t RunMainLoop(UpdateManagerServices_c& cServices);
