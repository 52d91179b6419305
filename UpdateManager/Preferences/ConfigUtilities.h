#pragma once
// Utilities of the entry code: LocalConfig.xml copied into the log, and the
// MD5 of a file. Log texts with arguments use the LogFormat family
// (CoreDebug/LogFormat.h).

#include "CoreString/String.h"

// Logs "LocalConfig.xml:" and then the file in the current directory, in
// pieces of at most 255 characters that end at a line's end, at IMPORTANT on
// the channel "LogLocalConfig"; a file that does not open is a WARNING there.
// Secret values are masked (MaskSecretConfigValues, CoreDebugReport/SecretMask.h).
void LogLocalConfig();

// 32 lower-case hexadecimal digits of the MD5 of the file at the absolute
// `path`; empty (and a log line on the channel "GetFileHash") when it does not
// open or reads short.
String GetFileHash(const String& path);
