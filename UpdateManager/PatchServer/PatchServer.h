#pragma once
// The patch servers and the start of the resource services. The control server
// (the patch base URL) serves the patch description, the server configuration
// and the new patcher; the content servers (the download manager's primary and
// fallback bases) serve everything else.
//
// The patch base URL is computed once, from the configuration loaded when the
// run started, and kept for the rest of the process even after the server's
// configuration replaced that one.

#include <cstdint>

#include "CoreString/String.h"

// The patch base URL: "ControlHttpPatchAddr" (else "HttpPatchAddr"), one "/",
// then "HttpPatchFolder", all under "Universe/Client/". Filled by the first call
// and returned unchanged afterwards. Any thread.
const String& GetPatchURL();
// Forgets the patch base URL, so the next call computes it again. Tests only.
void ResetPatchURLForTests();

// Starts the download manager, logs the primary server's name look-up (now and
// then every hour, one more repeating job per call), starts the resource manager
// with a local source, gives the download manager its primary and fallback bases
// and registers the texture codec. True when the services run and g_LocalRDBSource
// is set; false with the services stopped again.
bool SelectPatchServer();
// Shuts the resource manager down, forgets the local source, then stops the
// download manager. Nothing for a service that does not run.
void ShutdownPatchServices();

// One name look-up of the primary server's host, logged. The job data is ignored.
void LogPatchServerLookup(void* pData);
// True for a host name the look-up may be run with: not empty, only letters,
// digits, '.' and '-', and not starting with '-' (it would read as an option).
bool IsPlainHostName(const String& cHost);

// The look-up runner: the host, its output and exit code; false when no process
// could be started. Null restores the system look-up. Tests only.
using HostLookupRunner_t = bool (*)(const String& cHost, String& o_cOutput, uint32_t& o_nExitCode);
void SetHostLookupRunnerForTests(HostLookupRunner_t fnRunner);
