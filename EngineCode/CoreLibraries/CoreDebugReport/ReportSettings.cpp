/*
 * Turns the host setting's text into a host and a port and hands both to the report sender. Parse
 * splits the text and lets a separate checker judge bracketed and plain hosts. It stores its
 * result only after host and port have both passed, so refused text leaves an empty host and port
 * 80, and ApplyBugReportHost applies that pair too.
 */
#include "CoreDebugReport/ReportSettings.h"

#include "CoreDebug/DebugPrint.h"
#include "CoreDebugReport/HTTPSubmit.h"

namespace {

// 1-65535 in decimal digits only.
bool ParsePort(const std::string& text, uint16_t& port) {
  // Five digits keep the sum at 99999 or less, so it cannot overflow; "65536" gets through the
  // loop and fails the range check.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint32_t(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// A name or an IPv4 address: no separator, space, path, user or bracket.
bool IsPlainHost(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= ' ' || c == ':' || c == '/' || c == '@' || c == '[' || c == ']' || c == '?' || c == '#' || c >= 0x7F)
      return false;
  return true;
}

bool IsIPv6Literal(const std::string& host) {
  if (host.find(':') == std::string::npos) return false;
  for (char c : host)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
      return false;
  return true;
}

}  // namespace

bool BugReportSettings_s::Parse(const std::string& text) {
  m_sHost.clear();
  m_nPort = k_nDefaultPort;
  if (text.empty()) return true;
  std::string host;
  uint16_t port = k_nDefaultPort;
  if (text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    // The brackets are dropped: "[::1]:8080" has its close at 4, giving "::1" and a rest of
    // ":8080".
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!IsIPv6Literal(host)) return false;
    if (!rest.empty() && (rest[0] != ':' || !ParsePort(rest.substr(1), port))) return false;
  } else {
    // An IPv6 address without brackets is cut at its first colon, so "::1" leaves an empty host
    // and is refused.
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (!IsPlainHost(host)) return false;
    if (colon != std::string::npos && !ParsePort(text.substr(colon + 1), port)) return false;
  }
  m_sHost = host;
  m_nPort = port;
  return true;
}

bool ApplyBugReportHost(const std::string& text) {
  BugReportSettings_s settings;
  const bool accepted = settings.Parse(text);
  if (!accepted)
    dbPrint(DB_ERROR, "BugReport",
            "BugReportHost \"%s\" is not host, host:port (1-65535) or [IPv6]:port; no report is sent.\n", text.c_str());
  SetBugReportServer(settings.m_sHost.c_str());
  SetBugReportPort(settings.m_nPort);
  return accepted;
}
