#pragma once
// System utilities: fresh temporary file names and running a program hidden,
// with everything it prints captured. Programs are started from an argument
// vector (posix_spawnp, never a shell); a command line is split into arguments
// by the Windows command-line rules.

#include <cstdint>
#include <string>
#include <vector>

#include "CoreString/String.h"

// Time-out of RunHiddenProcess when the caller names none: 5 minutes.
constexpr int32_t k_RunHiddenDefaultTimeoutMs = 5 * 60 * 1000;

// The temporary folder ($TMPDIR, else /tmp; at most 260 characters) joined with a
// new unique file name starting with "NB_"; the empty file is created. Empty
// text when either step fails.
String GetTempFileNameString();

// Splits a command line by the Windows rules: only blanks and tabs separate
// arguments (a line feed or vertical tab is part of one); double quotes group;
// 2n backslashes before a quote give n backslashes and the quote delimits,
// 2n+1 give n backslashes and a literal quote; other backslashes are literal;
// "" inside quotes gives one quote. The program path follows the same rules.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Runs `arguments` (the program is looked up in PATH) with standard output and
// standard error captured together in the order written, standard input shared.
// Returns false, leaving the outputs untouched, when the capture file cannot be
// made or the program cannot start. A program still running after `timeoutMs`
// (negative: no limit) is killed; the result is then false and the output holds
// what it printed. The capture file is gone when the call returns.
bool RunHiddenProcess(const std::vector<std::string>& arguments, String& o_Output, uint32_t& o_nExitCode,
                      int32_t timeoutMs = k_RunHiddenDefaultTimeoutMs);
// The same for a command line (split as SplitCommandLine does).
bool RunHiddenProcess(const String& commandLine, String& o_Output, uint32_t& o_nExitCode,
                      int32_t timeoutMs = k_RunHiddenDefaultTimeoutMs);

// Name-server look-up of `host` ("getent hosts -- <host>"), its output captured.
// False for an empty host or one that starts with '-'.
bool RunHostLookup(const String& host, String& o_Output, uint32_t& o_nExitCode,
                   int32_t timeoutMs = k_RunHiddenDefaultTimeoutMs);
