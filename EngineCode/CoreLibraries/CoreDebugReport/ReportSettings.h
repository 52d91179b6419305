#pragma once
// Where bug reports go and how much of each file they carry: the bug-report
// host setting as people write it, parsed in one place, and the attachment caps
// every report shares.

#include <cstdint>
#include <string>

struct BugReportSettings_s {
  static constexpr uint32_t k_nLogCap = 200000;         // a log or call stack: its last bytes
  static constexpr uint32_t k_nMiniDumpCap = 0x100000;  // the minidump
  static constexpr uint16_t k_nDefaultPort = 80;
  std::string m_sHost;  // empty: no report is sent
  uint16_t m_nPort = k_nDefaultPort;

  // "host", "host:port" (1-65535), "[v6]" or "[v6]:port"; an empty text names
  // no host. False for anything else, with no host set.
  bool Parse(const std::string& text);
};

// The setting parsed and applied to the reports (SetBugReportServer and
// SetBugReportPort); a refused value is logged with the text and clears the
// host, so nothing is sent. False when refused.
bool ApplyBugReportHost(const std::string& text);
