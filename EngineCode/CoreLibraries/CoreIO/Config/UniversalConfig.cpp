/*
 * Answers configuration reads and writes from one lazily created tree. An accessor takes the lock,
 * goes through LoadedInstance, which loads the files while the tree is marked as unread, and calls
 * the base class with the key as given or behind one of the three prefixes kept here. Load fills
 * those prefixes, so they must be read after it. Clear, GetLoadMessages and HasUniverse use the
 * bare Instance and so never cause a load.
 */
#include "CoreIO/Config/UniversalConfig.h"

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFile.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreTech/CoreTask/ThreadMutex.h"

namespace {

std::string s_sConfigKey;
std::string s_sParentKey;
std::string s_sGrandParentKey;
bool s_bDeveloperUniverseRead = false;
bool s_bDeveloperUniverse = false;

// Nested calls lock this again on the same thread, for example GetString, then LoadedInstance,
// then Instance, so a mutex that is not re-entrant would block itself.
ThreadMutex_c& ConfigLock() {
  static ThreadMutex_c s_Lock;
  return s_Lock;
}

// The text up to and including the '/' before the last part; empty when there is none.
std::string ParentOf(const std::string& key) {
  // The search starts before the last character so that a trailing '/' is not found:
  // "Universe/Client/" gives "Universe/", and that in turn gives an empty string. Shorter keys
  // leave early, which keeps length() - 2 from wrapping round.
  if (key.length() < 2) return std::string();
  const size_t slash = key.rfind('/', key.length() - 2);
  return slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
}

// A whole unsigned decimal number without overflow.
bool ParseUInt64(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    // Tested before multiplying, since an unsigned overflow would wrap unnoticed. With result
    // 1844674407370955161 a digit 5 passes and gives UINT64_MAX, while a digit 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

}  // namespace

// The lock is released on return and does not cover later use of the reference; the accessors
// below hold it around their whole access.
UniversalConfig& UniversalConfig::Instance() {
  ThreadMutexLock_c lock(ConfigLock());
  static UniversalConfig* s_pInstance = new UniversalConfig();  // lives until the process ends
  return *s_pInstance;
}

UniversalConfig& UniversalConfig::LoadedInstance() {
  ThreadMutexLock_c lock(ConfigLock());
  UniversalConfig& config = Instance();
  config.LoadIfNeeded();
  return config;
}

void UniversalConfig::LoadIfNeeded() {
  if (m_bNeedsLoad) Load();
}

void UniversalConfig::Load() {
  CodeNameScope_c codeName(e_CodeName_UniversalConfig);
  m_bNeedsLoad = false;  // before reading: IsBugReportOn below must not load again
  // Resets only the stream's error flags. The text stays, so GetLoadMessages also returns the
  // lines of earlier loads.
  m_cLoadMessages.clear();
  static const char* const s_aFiles[] = {"SelfConfig.xml", "UniversalConfig.xml", "LocalConfig.xml"};
  for (const char* name : s_aFiles) {
    if (!IOFile::Exists(name, IOFILEFLAG_Read)) continue;
    if (!ImportXMLFileWithLocal(name))
      m_cLoadMessages << "UniversalConfig - " << name << " exists, but could not be loaded." << std::endl;
  }
  s_sConfigKey = cfg::ConfigTree_t::GetValue("Self/ConfigKey", std::string());
  if (!s_sConfigKey.empty()) {
    s_sParentKey = ParentOf(s_sConfigKey);
    s_sGrandParentKey = ParentOf(s_sParentKey);
    if (dbShouldPrint(DB_INFO2, "UniversalConfig"))
      dbPrint(DB_INFO2, "UniversalConfig", "GrandParent Key is %s\n", s_sGrandParentKey.c_str());
    IsBugReportOn();
  }
}

std::string UniversalConfig::GetString(const std::string& key, const std::string& defaultValue) {
  ThreadMutexLock_c lock(ConfigLock());
  return LoadedInstance().cfg::ConfigTree_t::GetValue(s_sConfigKey + key, defaultValue);
}

std::string UniversalConfig::GetAbsoluteString(const std::string& key, const std::string& defaultValue) {
  ThreadMutexLock_c lock(ConfigLock());
  return LoadedInstance().cfg::ConfigTree_t::GetValue(key, defaultValue);
}

std::string UniversalConfig::GetParentString(const std::string& key, const std::string& defaultValue) {
  ThreadMutexLock_c lock(ConfigLock());
  // A statement of its own, because a first load fills s_sParentKey and the full key must be put
  // together after that.
  UniversalConfig& config = LoadedInstance();
  return config.cfg::ConfigTree_t::GetValue(s_sParentKey + key, defaultValue);
}

std::string UniversalConfig::GetGrandParentString(const std::string& key, const std::string& defaultValue) {
  ThreadMutexLock_c lock(ConfigLock());
  UniversalConfig& config = LoadedInstance();
  return config.cfg::ConfigTree_t::GetValue(s_sGrandParentKey + key, defaultValue);
}

int UniversalConfig::GetInt(const std::string& key, int defaultValue) {
  ThreadMutexLock_c lock(ConfigLock());
  UniversalConfig& config = LoadedInstance();
  // The qualification is needed: a plain GetInt would find the static member of this class, add
  // the prefix again and call itself without end.
  return config.cfg::ConfigTree_t::GetInt(s_sConfigKey + key, defaultValue);
}

uint64_t UniversalConfig::GetUInt64(const std::string& key, uint64_t defaultValue) {
  ThreadMutexLock_c lock(ConfigLock());
  UniversalConfig& config = LoadedInstance();
  const std::string fullKey = s_sConfigKey + key;
  const std::string text = config.cfg::ConfigTree_t::GetValue(fullKey, std::string());
  // Covers an absent key as well as an empty value, so neither writes the log line that "12a" or
  // "-1" causes below.
  if (text.empty()) return defaultValue;
  uint64_t value = 0;
  if (ParseUInt64(text, value)) return value;
  dbPrint(DB_WARNING, "UniversalConfig", "%s is not an unsigned number: '%s'\n", fullKey.c_str(), text.c_str());
  return defaultValue;
}

bool UniversalConfig::GetBool(const std::string& key, bool defaultValue) {
  ThreadMutexLock_c lock(ConfigLock());
  UniversalConfig& config = LoadedInstance();
  return config.cfg::ConfigTree_t::GetBool(s_sConfigKey + key, defaultValue);
}

bool UniversalConfig::GetAbsoluteBool(const std::string& key, bool defaultValue) {
  ThreadMutexLock_c lock(ConfigLock());
  return LoadedInstance().cfg::ConfigTree_t::GetBool(key, defaultValue);
}

void UniversalConfig::SetString(const std::string& key, const std::string& value) {
  ThreadMutexLock_c lock(ConfigLock());
  UniversalConfig& config = LoadedInstance();
  config.SetValue(s_sConfigKey + key, value);
}

void UniversalConfig::SetInt(const std::string& key, int value) {
  ThreadMutexLock_c lock(ConfigLock());
  UniversalConfig& config = LoadedInstance();
  config.cfg::ConfigTree_t::SetInt(s_sConfigKey + key, value);
}

void UniversalConfig::ValueEnumeration(const std::string& key, ValueList_t& out) {
  ThreadMutexLock_c lock(ConfigLock());
  UniversalConfig& config = LoadedInstance();
  config.cfg::ConfigTree_t::ValueEnumeration(s_sConfigKey + key, out, false);
}

void UniversalConfig::ValueEnumerationAbsolute(const std::string& key, ValueList_t& out) {
  ThreadMutexLock_c lock(ConfigLock());
  LoadedInstance().cfg::ConfigTree_t::ValueEnumeration(key, out, false);
}

UniversalConfig::PathValueList_t UniversalConfig::Enumerate(const std::string& pattern) {
  ThreadMutexLock_c lock(ConfigLock());
  return LoadedInstance().cfg::ConfigTree_t::Enumerate(pattern, std::string());
}

void UniversalConfig::ParentKey(const std::string& key, std::string& parent) {
  ThreadMutexLock_c lock(ConfigLock());
  // Called for the load alone: the base function needs no object and gets the key without a
  // prefix.
  LoadedInstance();
  cfg::ConfigTree_t::ParentKey(key, parent);
}

// The stored answer outlives Clear and SetString: after the first call, a changed value or a
// reloaded file no longer affects it.
bool UniversalConfig::IsDeveloperUniverse() {
  ThreadMutexLock_c lock(ConfigLock());
  CodeNameScope_c codeName(e_CodeName_UniversalConfig);
  if (!s_bDeveloperUniverseRead) {
    s_bDeveloperUniverse = GetBool("IsDeveloperUniverse", false);
    s_bDeveloperUniverseRead = true;
  }
  return s_bDeveloperUniverse;
}

bool UniversalConfig::IsBugReportOn() {
  ThreadMutexLock_c lock(ConfigLock());
  CodeNameScope_c codeName(e_CodeName_UniversalConfig);
  return GetBool("IsBugReportOn", true);
}

// Works on the bare Instance so that files are not read just to be dropped. With reload false the
// load mark is taken away too, and reads return their defaults until something is set. The
// prefixes stay as they were until the next load.
void UniversalConfig::Clear(bool reload) {
  ThreadMutexLock_c lock(ConfigLock());
  UniversalConfig& config = Instance();
  config.m_sValue.clear();
  config.m_cChildren.clear();
  config.m_bNeedsLoad = reload;
}

std::string UniversalConfig::GetLoadMessages() {
  ThreadMutexLock_c lock(ConfigLock());
  return Instance().m_cLoadMessages.str();
}

bool UniversalConfig::HasUniverse() {
  ThreadMutexLock_c lock(ConfigLock());
  UniversalConfig& config = Instance();
  return !config.IsEmpty() && config.HasKey("Universe");
}

// Needs no lock: C++ initialises a local static once even when threads race, and the text does not
// change afterwards.
std::string UniversalConfig::GetDefaultEndpoint() {
  static const std::string s_sEndpoint = std::string("localhost") + ":" + std::to_string(7891);
  return s_sEndpoint;
}
