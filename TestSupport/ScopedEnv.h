#pragma once
// Sets an environment variable for a scope and restores the previous state.

#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {
// Unsets the proxy variables libcurl and the proxy discovery read.
inline void UnsetProxyVariables() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(name);
}

class ScopedEnv_c {
 public:
  ScopedEnv_c(const char* name, const std::string& value) : m_sName(name) {
    if (const char* old = getenv(name)) m_sOld = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv_c() {
    if (m_sOld)
      setenv(m_sName.c_str(), m_sOld->c_str(), 1);
    else
      unsetenv(m_sName.c_str());
  }
  ScopedEnv_c(const ScopedEnv_c&) = delete;
  ScopedEnv_c& operator=(const ScopedEnv_c&) = delete;

 private:
  std::string m_sName;
  std::optional<std::string> m_sOld;
};
}  // namespace testsupport
