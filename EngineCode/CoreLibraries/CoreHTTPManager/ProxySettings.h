#pragma once
// Proxy discovery: the current user's HTTP proxy, reduced from a proxy list to one
// host and one port, with the protocol spoken to it.
//
// The list grammar: entries separated by ";" (empty ones dropped, a double-quoted run
// kept inside its entry, each trimmed); an entry is "scheme=address" or a plain
// address; an address is an optional "protocol://", a host and an optional ":port".
// The last valid "http=" entry wins and replaces a plain one; among plain entries the
// first valid one wins; entries for other schemes are never used. An address whose
// protocol libcurl cannot speak to a proxy is refused like one with an invalid port.

#include <cstdint>

#include "CoreString/String.h"

// The current user's proxy configuration as the system gives it.
struct ProxyConfig_s {
  String m_Proxy;   // the proxy list; empty when none is configured
  String m_Bypass;  // hosts reached directly, in no_proxy's form
};
// Fills the configuration; false when there is none to be had.
using ProxyConfigSource_t = bool (*)(ProxyConfig_s& config);

// What the transfers need of the chosen address besides its host and port: the
// protocol spoken to the proxy (its "protocol://", "http" without one; TLS for
// "https", SOCKS for the others), its user name and password ("user:password@",
// percent-decoded as libcurl reads them; empty when it carries none; never logged),
// and the configuration's bypass list.
struct ProxyDetails_s {
  String m_Scheme = String("http");  // http, https, socks, socks4, socks4a, socks5 or socks5h
  String m_User;
  String m_Password;
  String m_Bypass;
};

// Mode 0 (the current user's settings) and 2 (every mode, which is mode 0): true when
// a proxy was found, then `host` and `port` hold it, and `details` (when given) its
// protocol, user name and password and the bypass list; otherwise they are untouched. Any other mode finds
// nothing without asking the system.
bool GetProxySettings(int32_t mode, String& host, uint16_t& port, ProxyDetails_s* details = nullptr);

// Reduces a proxy list to its host and port (logged on "Proxy") and the chosen
// address's protocol and credentials (the bypass list is left as it is); false,
// outputs untouched, when no entry is usable. User names and passwords in the
// addresses are dropped from everything logged. A port-less address takes its
// protocol's usual port (80 for http, 443 for https, 1080 for SOCKS).
bool ParseProxyList(const String& list, String& host, uint16_t& port, ProxyDetails_s* details = nullptr);

// The list with the user info ("user:password@") of every address removed.
String StripProxyUserInfo(const String& list);

// The system's answer: the environment's http_proxy and https_proxy (upper-case forms
// after the lower-case ones) as "http=[protocol://][user:password@]host:port;https=...", with
// no_proxy as the bypass list; without either, the configured proxy list. A ";" or
// '"' in the user info is percent-encoded, so that the list keeps its entries.
bool GetUserProxyConfig(ProxyConfig_s& config);

// The configured proxy list, in the grammar above; empty means none.
void SetProxySetting(const String& list);

// Replaces the system's answer (null restores it). Tests only.
void SetProxyConfigSourceForTests(ProxyConfigSource_t source);

// A file of certificates trusted for an https proxy instead of the system's (empty:
// the system's). Tests only: a product run always verifies against the system's.
void SetProxyCAFileForTests(const String& path);
String GetProxyCAFile();
