#pragma once
// Proxy discovery: the current user's HTTP proxy, reduced from a proxy list to one
// host and one port.
//
// The list grammar: entries separated by ";" (empty ones dropped, a double-quoted run
// kept inside its entry, each trimmed); an entry is "scheme=address" or a plain
// address; an address is an optional "scheme://", a host and an optional ":port".
// The last valid "http=" entry wins and replaces a plain one; among plain entries the
// first valid one wins; entries for other schemes are never used.

#include <cstdint>

#include "CoreString/String.h"

// The current user's proxy configuration as the system gives it.
struct ProxyConfig_s {
  String m_Proxy;   // the proxy list; empty when none is configured
  String m_Bypass;  // hosts reached directly (libcurl applies no_proxy itself)
};
// Fills the configuration; false when there is none to be had.
using ProxyConfigSource_t = bool (*)(ProxyConfig_s& config);

// The user name and password of the chosen address ("user:password@"), percent-decoded
// as libcurl reads them from a proxy URL; empty when it carries none. Never logged.
struct ProxyCredentials_s {
  String m_User;
  String m_Password;
};

// Mode 0 (the current user's settings) and 2 (every mode, which is mode 0): true when
// a proxy was found, then `host` and `port` hold it, and `credentials` (when given)
// its user name and password; otherwise they are untouched. Any other mode finds
// nothing without asking the system.
bool GetProxySettings(int32_t mode, String& host, uint16_t& port, ProxyCredentials_s* credentials = nullptr);

// Reduces a proxy list to its host and port (logged on "Proxy") and the chosen
// address's credentials; false, outputs untouched, when no entry is usable. User
// names and passwords in the addresses are dropped from everything logged.
bool ParseProxyList(const String& list, String& host, uint16_t& port, ProxyCredentials_s* credentials = nullptr);

// The list with the user info ("user:password@") of every address removed.
String StripProxyUserInfo(const String& list);

// The system's answer: the environment's http_proxy and https_proxy (upper-case forms
// after the lower-case ones) as "http=[user:password@]host:port;https=...", with
// no_proxy as the bypass list; without either, the configured proxy list. A ";" or
// '"' in the user info is percent-encoded, so that the list keeps its entries.
bool GetUserProxyConfig(ProxyConfig_s& config);

// The configured proxy list, in the grammar above; empty means none.
void SetProxySetting(const String& list);

// Replaces the system's answer (null restores it). Tests only.
void SetProxyConfigSourceForTests(ProxyConfigSource_t source);
