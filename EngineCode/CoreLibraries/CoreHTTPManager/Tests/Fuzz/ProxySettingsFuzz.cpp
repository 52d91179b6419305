// Reads arbitrary bytes as proxy configuration: up to four parts separated by
// NUL bytes give http_proxy, https_proxy, no_proxy and the configured proxy
// list. Nothing reads past its input, and the password of a proxy address never
// reaches the log or the host, from the variables or from the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/ProxySettings.h"

namespace {
constexpr const char* k_Secret = "s3cretPW";

// Fails the run when a log line shows the secret.
class SecretWatch_c : public dbPrintBackend_c {
 public:
  bool ShouldPrint(int32_t, const char*) override { return true; }
  void Print(int32_t, const char*, const char* text) override {
    if (m_bWatch && strstr(text, k_Secret) != nullptr) abort();
  }
  bool m_bWatch = false;
};

const char* const k_Variables[] = {"http_proxy", "https_proxy", "no_proxy"};

void Discover(SecretWatch_c& log, bool watch) {
  log.m_bWatch = watch;
  String host;
  uint16_t port = 0;
  if (GetProxySettings(0, host, port) && watch && strstr(host.GetCString(), k_Secret) != nullptr) abort();
  log.m_bWatch = false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SecretWatch_c s_Log;
  static bool s_bInstalled = (dbSetPrintBackend(&s_Log), true);
  (void)s_bInstalled;
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0' && parts.size() < 4)
      parts.emplace_back();
    else if (data[i] != '\0')
      parts.back() += char(data[i]);
  }
  parts.resize(4);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) unsetenv(name);

  // The parts as they are.
  for (int i = 0; i < 3; ++i) setenv(k_Variables[i], parts[size_t(i)].c_str(), 1);
  SetProxySetting(String(parts[3]));
  ProxyConfig_s config;
  GetUserProxyConfig(config);
  String host;
  uint16_t port = 0;
  ParseProxyList(String(parts[3]), host, port);
  StripProxyUserInfo(String(parts[3]));
  Discover(s_Log, false);

  // The same addresses behind a user and password: from the variable, then from
  // the list (unless the input shows the password itself).
  for (const std::string& part : parts)
    if (part.find(k_Secret) != std::string::npos) return 0;
  setenv("http_proxy", (std::string("http://agent:") + k_Secret + "@" + parts[0]).c_str(), 1);
  Discover(s_Log, true);
  for (const char* name : k_Variables) unsetenv(name);
  SetProxySetting(String(std::string("http=http://agent:") + k_Secret + "@" + parts[3]));
  Discover(s_Log, true);
  SetProxySetting(String());
  return 0;
}
