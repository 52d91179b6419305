#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "CoreHTTPManager/ProxySettings.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ScopedEnv.h"

namespace {

std::string g_List;
int g_nAsked = 0;
bool ScriptedSource(ProxyConfig_s& config) {
  ++g_nAsked;
  config.m_Proxy = g_List;
  return true;
}

class ProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    g_nAsked = 0;
    SetProxyConfigSourceForTests(&ScriptedSource);
  }
  void TearDown() override {
    SetProxyConfigSourceForTests(nullptr);
    SetProxySetting("");
  }
  testsupport::RecordingPrintBackend_c m_Log;
};

TEST_F(ProxySettingsTest, ListReducesToOneHostAndPort) {
  struct Case_s {
    const char* list;
    bool found;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"plain.test:8080;http=web.test:3128", true, "web.test", 3128},
      {"first.test:1;second.test:2", true, "first.test", 1},
      {"HTTP=upper.test:81", true, "upper.test", 81},
      {"http=http://prefixed.test:82", true, "prefixed.test", 82},
      {"http=noport.test", true, "noport.test", 80},
      {"http=wrap.test:99999", true, "wrap.test", 34463},
      {"http=wrap.test:65536", false, "", 0},
      {"http=good.test:83;http=bad.test:0", true, "good.test", 83},
      {"http=a.test:1;http=b.test:2", true, "b.test", 2},
      {"https=s.test:443;ftp=f.test:21", false, "", 0},
      {" ;  http=spaced.test : 84 ;; ", true, "spaced.test", 84},
      {"\"quoted;still.test\":85", true, "\"quoted;still.test\"", 85},
      {"http=http://user:pw@auth.test:86", true, "auth.test", 86},
      {"", false, "", 0},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.list);
    g_List = c.list;
    String host = "untouched";
    uint16_t port = 7;
    EXPECT_EQ(GetProxySettings(0, host, port), c.found);
    EXPECT_EQ(host, c.found ? c.host : "untouched");
    EXPECT_EQ(port, c.found ? c.port : 7);
  }
  EXPECT_TRUE(m_Log.Contains("Proxy string \"wrap.test:65536\" has invalid port"));
  EXPECT_FALSE(m_Log.Contains("pw@"));
  EXPECT_FALSE(m_Log.Contains("user:"));
}

// The chosen address's user name and password, decoded; other entries' never.
TEST_F(ProxySettingsTest, TheChosenAddressKeepsItsCredentials) {
  struct Case_s {
    const char* list;
    const char* host;
    const char* user;
    const char* password;
  } cases[] = {
      {"http=http://user:pw@auth.test:86", "auth.test", "user", "pw"},
      {"plain.test:1;http=a%3Ab:p%40ss%zz@web.test:2", "web.test", "a:b", "p@ss%zz"},
      {"http=u:p@first.test:1;http=second.test:2", "second.test", "", ""},
      {"http=u:p@bad.test:0;good.test:4", "good.test", "", ""},
      {"http=onlyuser@h.test:3", "h.test", "onlyuser", ""},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.list);
    g_List = c.list;
    String host;
    uint16_t port = 0;
    ProxyDetails_s credentials;
    credentials.m_User = credentials.m_Password = "stale";
    ASSERT_TRUE(GetProxySettings(0, host, port, &credentials));
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(credentials.m_User, c.user);
    EXPECT_EQ(credentials.m_Password, c.password);
  }
  // Separators of the list inside a password of the environment's proxy URL.
  SetProxyConfigSourceForTests(nullptr);
  testsupport::ScopedEnv_c http("http_proxy", "http://agent:se;cr\"et@env.test:3128/p@th");
  String host;
  uint16_t port = 0;
  ProxyDetails_s credentials;
  ASSERT_TRUE(GetProxySettings(0, host, port, &credentials));
  EXPECT_EQ(host, "env.test");
  EXPECT_EQ(port, 3128);
  EXPECT_EQ(credentials.m_User, "agent");
  EXPECT_EQ(credentials.m_Password, "se;cr\"et");
  for (const char* secret : {"p%40ss", "onlyuser", "agent", "cr\"et", "cr%22et"})
    EXPECT_FALSE(m_Log.Contains(secret)) << secret;
}

// The protocol spoken to the proxy comes from the address as written, with its usual
// port when none is given; one libcurl cannot speak is refused like a bad port.
TEST_F(ProxySettingsTest, TheAddressNamesTheProxysProtocol) {
  struct Case_s {
    const char* http_proxy;
    bool found;
    const char* scheme;
    uint16_t port;
  } cases[] = {
      {"proxy.test:3128", true, "http", 3128},
      {"http://proxy.test", true, "http", 80},
      {"https://alice:pw@proxy.test:8443/", true, "https", 8443},
      {"HTTPS://proxy.test", true, "https", 443},
      {"socks5h://proxy.test", true, "socks5h", 1080},
      {"socks5://alice:pw@proxy.test:9050", true, "socks5", 9050},
      {"socks4://proxy.test:1081", true, "socks4", 1081},
      {"socks4a://proxy.test", true, "socks4a", 1080},
      {"socks://proxy.test", true, "socks", 1080},
      {"ftp://alice:pw@proxy.test:21", false, "", 0},
      {"quic://proxy.test", false, "", 0},
  };
  SetProxyConfigSourceForTests(nullptr);
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.http_proxy);
    testsupport::ScopedEnv_c http("http_proxy", c.http_proxy);
    testsupport::ScopedEnv_c bypass("no_proxy", "localhost,.corp.test");
    String host = "untouched";
    uint16_t port = 7;
    ProxyDetails_s details;
    details.m_Scheme = "untouched";
    EXPECT_EQ(GetProxySettings(0, host, port, &details), c.found);
    EXPECT_EQ(host, c.found ? "proxy.test" : "untouched");
    EXPECT_EQ(port, c.found ? c.port : 7);
    EXPECT_EQ(details.m_Scheme, c.found ? c.scheme : "untouched");
    EXPECT_EQ(details.m_Bypass, c.found ? "localhost,.corp.test" : "");
  }
  EXPECT_TRUE(m_Log.Contains("Proxy string \"ftp://proxy.test:21\" has a protocol that cannot be used"));
  EXPECT_FALSE(m_Log.Contains("pw@"));
}

TEST_F(ProxySettingsTest, OnlyTheUsersModesAskTheSystem) {
  g_List = "http=p.test:1";
  String host;
  uint16_t port = 0;
  EXPECT_FALSE(GetProxySettings(1, host, port));
  EXPECT_EQ(g_nAsked, 0);
  EXPECT_TRUE(GetProxySettings(2, host, port));
  EXPECT_EQ(g_nAsked, 1);
  EXPECT_EQ(host, "p.test");
}

TEST_F(ProxySettingsTest, EnvironmentComesBeforeTheSetting) {
  SetProxyConfigSourceForTests(nullptr);
  SetProxySetting("http=setting.test:9000");
  ProxyConfig_s config;
  ASSERT_TRUE(GetUserProxyConfig(config));
  EXPECT_EQ(config.m_Proxy, "http=setting.test:9000");
  {
    testsupport::ScopedEnv_c http("HTTP_PROXY", "http://agent:secret@env.test:3128/path");
    testsupport::ScopedEnv_c https("https_proxy", "secure.test:8443");
    testsupport::ScopedEnv_c bypass("no_proxy", "localhost,127.0.0.1");
    ProxyConfig_s fromEnv;
    ASSERT_TRUE(GetUserProxyConfig(fromEnv));
    EXPECT_EQ(fromEnv.m_Proxy, "http=http://agent:secret@env.test:3128;https=secure.test:8443");
    EXPECT_EQ(fromEnv.m_Bypass, "localhost,127.0.0.1");
    String host;
    uint16_t port = 0;
    ASSERT_TRUE(GetProxySettings(0, host, port));
    EXPECT_EQ(host, "env.test");
    EXPECT_EQ(port, 3128);
  }
  SetProxySetting("");
  ProxyConfig_s none;
  EXPECT_FALSE(GetUserProxyConfig(none));
  EXPECT_FALSE(m_Log.Contains("secret"));
}

}  // namespace
