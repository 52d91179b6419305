#include "CoreHTTPManager/ProxySettings.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreString/StringUtils.h"
#include "Platform/Kernel/Environment.h"

namespace {
constexpr const char* k_Channel = "Proxy";

// The protocols libcurl speaks to a proxy, lower case, with the port it takes when
// the address names none.
struct ProxyScheme_s {
  const char* m_pName;
  uint16_t m_nPort;
};
constexpr ProxyScheme_s k_Schemes[] = {{"http", 80},      {"https", 443},   {"socks", 1080},  {"socks4", 1080},
                                       {"socks4a", 1080}, {"socks5", 1080}, {"socks5h", 1080}};

std::atomic<ProxyConfigSource_t> s_pSource{nullptr};
std::mutex s_SettingLock;
String s_Setting;
String s_CAFile;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (i >= text.size() ||
        tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Entries split at ";" outside double quotes, trimmed, empty ones dropped.
std::vector<std::string> SplitEntries(const std::string& list) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  auto flush = [&] {
    std::string entry = Trimmed(current);
    if (!entry.empty()) entries.push_back(entry);
    current.clear();
  };
  for (char c : list) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      flush();
      continue;
    }
    current += c;
  }
  flush();
  return entries;
}

// The decimal number as atoi reads it (blanks, a sign, digits), in its low 16 bits.
uint16_t ReadPort(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return static_cast<uint16_t>(negative ? 0u - value : value);
}

// Where the address of one entry begins (after "scheme=" and "scheme://").
size_t AddressStart(const std::string& entry) {
  size_t start = entry.find('=');
  start = start == std::string::npos ? 0 : start + 1;
  const size_t scheme = entry.find("://", start);
  return scheme == std::string::npos ? start : scheme + 3;
}

// The "@" that ends the user info of one entry's address; npos when it has none.
size_t UserInfoEnd(const std::string& entry) {
  const size_t at = entry.rfind('@');
  return at == std::string::npos || at < AddressStart(entry) ? std::string::npos : at;
}

// "user:password@" dropped from the address of one entry.
std::string StripEntryUserInfo(const std::string& entry) {
  const size_t at = UserInfoEnd(entry);
  if (at == std::string::npos) return entry;
  return entry.substr(0, AddressStart(entry)) + entry.substr(at + 1);
}

// "%XX" escapes decoded; a "%" not followed by two hexadecimal digits stays as it is.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = i + 2 < text.size() && text[i] == '%' ? StringUtils_n::HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? StringUtils_n::HexValue(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The user name and password of one entry's address, decoded, into `credentials`.
void ReadEntryCredentials(const std::string& entry, ProxyDetails_s& credentials) {
  credentials.m_User = String();
  credentials.m_Password = String();
  const size_t at = UserInfoEnd(entry);
  if (at == std::string::npos) return;
  const std::string info = entry.substr(AddressStart(entry), at - AddressStart(entry));
  const size_t colon = info.find(':');
  credentials.m_User = String(PercentDecoded(info.substr(0, colon)));
  if (colon != std::string::npos) credentials.m_Password = String(PercentDecoded(info.substr(colon + 1)));
}

// The known protocol named `name` (any case); null for one this libcurl cannot speak
// to a proxy.
const ProxyScheme_s* FindScheme(const std::string& name) {
  for (const ProxyScheme_s& scheme : k_Schemes) {
    if (name.size() != strlen(scheme.m_pName) || !StartsWithNoCase(name, scheme.m_pName)) continue;
    const bool tls = strcmp(scheme.m_pName, "https") == 0;
    return !tls || (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTPS_PROXY) ? &scheme : nullptr;
  }
  return nullptr;
}

// [protocol://][user:password@]host[:port] of a proxy URL: no path; the list's
// separators in the user info percent-encoded.
std::string Authority(const std::string& url) {
  std::string text = Trimmed(url);
  const size_t scheme = text.find("://");
  const std::string prefix = scheme == std::string::npos ? std::string() : text.substr(0, scheme + 3);
  text = text.substr(prefix.size());
  const size_t path = text.find_first_of("/?#");
  if (path != std::string::npos) text = text.substr(0, path);
  const size_t at = text.rfind('@');
  std::string out = prefix;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool info = at != std::string::npos && i < at;
    if (info && text[i] == ';')
      out += "%3B";
    else if (info && text[i] == '"')
      out += "%22";
    else
      out += text[i];
  }
  return out;
}

const char* FirstEnv(const char* lower, const char* upper) {
  const char* value = vkKernel_n::GetEnvironmentValue(lower);
  if (!value || !*value) value = vkKernel_n::GetEnvironmentValue(upper);
  return value && *value ? value : nullptr;
}
}  // namespace

String StripProxyUserInfo(const String& list) {
  std::string out;
  const std::string text = list.GetStdString();
  size_t begin = 0;
  bool quoted = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '"') quoted = !quoted;
    if (i == text.size() || (text[i] == ';' && !quoted)) {
      out += StripEntryUserInfo(text.substr(begin, i - begin));
      if (i < text.size()) out += ';';
      begin = i + 1;
    }
  }
  return String(out);
}

bool ParseProxyList(const String& list, String& host, uint16_t& port, ProxyDetails_s* details) {
  bool chosen = false;
  std::string chosenHost;
  uint16_t chosenPort = 0;
  ProxyDetails_s chosenDetails;
  for (const std::string& raw : SplitEntries(list.GetStdString())) {
    // Only the entry without its user info is ever logged.
    std::string entry = StripEntryUserInfo(raw);
    dbPrint(DB_IMPORTANT, k_Channel, "Proxy substring: \"%s\"", entry.c_str());
    const bool plain = entry.find('=') == std::string::npos;
    if (!StartsWithNoCase(entry, "http=") && !(plain && !chosen)) continue;
    dbPrint(DB_IMPORTANT, k_Channel, "Proxy candidate substring: \"%s\"", entry.c_str());
    const size_t equals = entry.find('=');
    if (equals != std::string::npos) entry = Trimmed(entry.substr(equals + 1));
    const size_t schemeEnd = entry.find("://");
    const ProxyScheme_s* scheme =
        FindScheme(schemeEnd == std::string::npos ? "http" : Trimmed(entry.substr(0, schemeEnd)));
    if (!scheme) {
      // Never spoken to as plain HTTP: that would send its credentials in the clear.
      dbPrint(DB_ERROR, k_Channel, "Proxy string \"%s\" has a protocol that cannot be used", entry.c_str());
      continue;
    }
    if (schemeEnd != std::string::npos) entry = Trimmed(entry.substr(schemeEnd + 3));
    uint16_t entryPort = scheme->m_nPort;
    const size_t colon = entry.find(':');
    if (colon != std::string::npos) {
      entryPort = ReadPort(entry.substr(colon + 1));
      if (entryPort == 0) {
        dbPrint(DB_ERROR, k_Channel, "Proxy string \"%s\" has invalid port", entry.c_str());
        continue;
      }
      entry = Trimmed(entry.substr(0, colon));
    }
    chosen = true;
    chosenHost = entry;
    chosenPort = entryPort;
    chosenDetails.m_Scheme = String(scheme->m_pName);
    ReadEntryCredentials(raw, chosenDetails);
    dbPrint(DB_IMPORTANT, k_Channel, "Proxy candidate substring: \"%s\":%u", chosenHost.c_str(),
            static_cast<unsigned>(chosenPort));
  }
  if (!chosen) return false;
  dbPrint(DB_IMPORTANT, k_Channel, "Proxy: \"%s\":%u", chosenHost.c_str(), static_cast<unsigned>(chosenPort));
  host = String(chosenHost);
  port = chosenPort;
  if (details) {
    details->m_Scheme = chosenDetails.m_Scheme;
    details->m_User = chosenDetails.m_User;
    details->m_Password = chosenDetails.m_Password;
  }
  return true;
}

bool GetProxySettings(int32_t mode, String& host, uint16_t& port, ProxyDetails_s* details) {
  if (mode != 0 && mode != 2) return false;
  ProxyConfig_s config;
  const ProxyConfigSource_t source = s_pSource.load(std::memory_order_acquire);
  if (!(source ? source(config) : GetUserProxyConfig(config)) || config.m_Proxy.IsEmpty()) return false;
  dbPrint(DB_IMPORTANT, k_Channel, "Proxy string: \"%s\"", StripProxyUserInfo(config.m_Proxy).GetCString());
  if (!ParseProxyList(config.m_Proxy, host, port, details)) return false;
  if (details) details->m_Bypass = config.m_Bypass;
  return true;
}

bool GetUserProxyConfig(ProxyConfig_s& config) {
  std::string list;
  if (const char* http = FirstEnv("http_proxy", "HTTP_PROXY")) list = "http=" + Authority(http);
  if (const char* https = FirstEnv("https_proxy", "HTTPS_PROXY")) {
    if (!list.empty()) list += ";";
    list += "https=" + Authority(https);
  }
  if (list.empty()) {
    std::lock_guard<std::mutex> lock(s_SettingLock);
    list = s_Setting.GetStdString();
  }
  if (list.empty()) return false;
  config.m_Proxy = String(list);
  if (const char* bypass = FirstEnv("no_proxy", "NO_PROXY")) config.m_Bypass = String(bypass);
  return true;
}

void SetProxySetting(const String& list) {
  std::lock_guard<std::mutex> lock(s_SettingLock);
  s_Setting = list;
}

void SetProxyConfigSourceForTests(ProxyConfigSource_t source) { s_pSource.store(source, std::memory_order_release); }

void SetProxyCAFileForTests(const String& path) {
  std::lock_guard<std::mutex> lock(s_SettingLock);
  s_CAFile = path;
}

String GetProxyCAFile() {
  std::lock_guard<std::mutex> lock(s_SettingLock);
  return s_CAFile;
}
