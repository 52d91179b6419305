#pragma once
// The update manager's command line. The first start's command line is kept in
// the environment variable "OVTRPATCHERCOMMANDLINE" in the Windows string form
// (arguments joined with blanks, quoted where needed), so that a program
// started again by a self-update, which inherits the environment, reads the
// player's command line and not its own. SplitCommandLine (CoreUtils/SystemUtils.h)
// of JoinCommandLine(v) gives v back for every vector.

#include <vector>

#include "CoreString/String.h"

extern const char* const k_CommandLineVariable;  // "OVTRPATCHERCOMMANDLINE"
// A stored line of this many UTF-16 units or more counts as absent.
constexpr size_t k_nMaxStoredCommandLine = 2048;

// One string: each argument as it stands when it has no blank, tab, newline or
// double quote and is not empty; otherwise in double quotes, with the
// backslashes before a quote (or before the closing quote) doubled and each
// quote escaped by a backslash.
String JoinCommandLine(const std::vector<String>& cArguments);
// Reads the stored command line, or stores this process's `cArguments` when
// none is stored (or the stored one is empty or too long), and sets the
// switches and login values of the update manager's globals from it.
void ParseCommandLine(const std::vector<String>& cArguments);
// Registers the login values with the crash dump's masking: every password value
// (after "-password" or "/password") of this process's `cArguments` and of the
// parsed login arguments, whatever its length, and every other argument or login
// value of 4 bytes or more. After ParseCommandLine.
void AddLoginSecretsToMiniDump(const std::vector<String>& cArguments);
// Overwrites, in this process's own argument vector, each value that follows a
// "-password" or "/password" switch, so that the process listing and
// /proc/<pid>/cmdline, which any local user reads, show neither the password nor
// its length: the argument area then holds the arguments joined by blanks with
// each password as "*" right after its switch ("-password*"), NUL bytes after them
// and a last byte that is not NUL, the kernel's sign to show that text alone.
// Arguments not laid out one after the other get "*" and NUL bytes in each value's
// place. An empty value stays. The values parsed from a copy, and the stored
// command line, keep the password.
void HideSecretArguments(int argc, char** argv);
