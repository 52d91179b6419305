#pragma once
// The process-wide configuration: one configuration tree filled on first use from
// "SelfConfig.xml", "UniversalConfig.xml" and "LocalConfig.xml" (search paths
// apply), each with its ".local" overlay, later layers overriding earlier ones.
// "Self/ConfigKey" names the branch that the prefixed getters read (for example
// "Universe/Client/"); its parent and grandparent branches have getters of their
// own. Every operation is static and runs under one re-entrant lock; results are
// copies.

#include <cstdint>
#include <sstream>
#include <string>

#include "CoreIO/Config/ConfigTree.h"

class UniversalConfig : public cfg::ConfigTree_t {
 public:
  // Prefixed keys (the config key in front), loading first when marked.
  static std::string GetString(const std::string& key, const std::string& defaultValue);
  static int GetInt(const std::string& key, int defaultValue);
  // A whole unsigned decimal number; the default for an empty text, and (with a log
  // line) for a text that is not one.
  static uint64_t GetUInt64(const std::string& key, uint64_t defaultValue);
  static bool GetBool(const std::string& key, bool defaultValue);
  static void SetString(const std::string& key, const std::string& value);
  static void SetInt(const std::string& key, int value);
  // Elements behind the key's "[*]", element 0 left out.
  static void ValueEnumeration(const std::string& key, ValueList_t& out);

  // Absolute keys.
  static std::string GetAbsoluteString(const std::string& key, const std::string& defaultValue);
  static bool GetAbsoluteBool(const std::string& key, bool defaultValue);
  static void ValueEnumerationAbsolute(const std::string& key, ValueList_t& out);
  static PathValueList_t Enumerate(const std::string& pattern);
  static void ParentKey(const std::string& key, std::string& parent);

  // The parent and grandparent branches of the config key.
  static std::string GetParentString(const std::string& key, const std::string& defaultValue);
  static std::string GetGrandParentString(const std::string& key, const std::string& defaultValue);

  // "IsDeveloperUniverse" (default false), read once per process.
  static bool IsDeveloperUniverse();
  // "IsBugReportOn" (default true), read at every call.
  static bool IsBugReportOn();

  // Empties the tree; with `reload` the next loading operation reads the files again.
  static void Clear(bool reload);
  // Every load failure of the process, one line each.
  static std::string GetLoadMessages();
  static UniversalConfig& Instance();
  static UniversalConfig& LoadedInstance();
  // The tree is not empty and has a top-level "Universe".
  static bool HasUniverse();
  // "localhost:7891".
  static std::string GetDefaultEndpoint();

 private:
  UniversalConfig() = default;
  // Loads when marked; the caller holds the lock.
  void LoadIfNeeded();
  void Load();

  bool m_bNeedsLoad = true;
  std::ostringstream m_cLoadMessages;
};
