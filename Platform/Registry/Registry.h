#pragma once
// The current user's settings, in place of the registry's per-user hive. Keys are
// backslash paths ("Software\Varnek\Nimbrel"); each holds named text values. Key
// paths (either separator, no empty components) and value names compare without
// letter case, as the registry's do.
//
// The hive is one XML file, "Registry.xml", in the per-user configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config, then "Varnek"), created 0700. Every write
// is a read-modify-write under an flock on "Registry.lock" beside it, and replaces
// the file through a fsynced temporary twin ("Registry.xml.tmp.<pid>"), so concurrent
// writers in other processes lose nothing and a crash never leaves half a file; a
// writer removes the twins of processes that died before their rename.
//
// A file of blanks only is an empty hive. A file that is no registry file (it does
// not parse, has another root, nests elements deeper than k_nXMLMaxDepth or holds
// more than 16 MiB) is not read; the next write moves it aside to
// "Registry.xml.damaged-<yyyymmdd>-<hhmmss>" and starts a new hive. A hive that is a
// folder or cannot be read fails every call. Each of these goes to the log on the
// channel "Registry".

#include <cstddef>
#include <string>

namespace registry_n {

// The per-user configuration folder, without a trailing '/'; false when neither
// variable is set. With `create` the folder is made (0700) when missing.
bool GetUserConfigFolder(std::string& folder, bool create);
// The hive's file path; false when there is no per-user folder.
bool GetRegistryFilePath(std::string& path);

// Reads a text value. False when the hive, the key or the value is missing, or when
// the text with its terminator needs more than `maxBytes` (the buffer a caller
// would pass); `value` is then left as it was.
bool ReadString(const char* key, const char* name, std::string& value, size_t maxBytes);
// Stores a text value, creating the key; false when the hive cannot be written.
bool WriteString(const char* key, const char* name, const std::string& value);
// Removes a value; true when it existed and the hive was written.
bool DeleteValue(const char* key, const char* name);

// The login name of the process's user; false when it cannot be found.
bool GetUserName(std::string& name);

}  // namespace registry_n
