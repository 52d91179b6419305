#pragma once
// The log configuration file: one setting per line, filling the print state.
// Fixed settings are compared with the whole line; any other line names a
// message type and optionally its level ("Patcher 5", "Patcher=5").

#include <string>

// Parses "<name>.local" when it can be opened, else `name` itself.
void dbLoadConfig(const std::string& name);
// False when the file cannot be opened; true otherwise, and true without reading
// when there is no print state. The name is looked up through the file resolver.
bool dbParseConfigFile(const char* name);
// Finds the file to read for a name; false when there is none. The file layer, above
// this library, sets its search paths' look-up once it has one; until then a name is
// opened as it stands (relative to the working folder).
using dbFileResolver_t = bool (*)(const char* name, std::string& path);
void dbSetFileResolver(dbFileResolver_t resolver);
// Next token of `text` (null to continue from `*cursor`), split on any of
// `delimiters`; the delimiter after the token is overwritten with NUL.
char* dbConfigTokenize(char* text, const char* delimiters, char** cursor);
