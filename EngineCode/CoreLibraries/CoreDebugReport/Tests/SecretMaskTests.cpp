// Secret values masked in configuration text.
#include <gtest/gtest.h>

#include "CoreDebugReport/SecretMask.h"

// Checks MaskSecretConfigValues with a table of input text and expected result. The rows cover
// secret elements, attributes, CDATA, credentials in URLs and an unclosed secret element, whose
// text is masked to the end. Others must come back unchanged, such as an empty secret or an @ that
// stands in a URL's path. The mask is eight asterisks whatever the length of the value, so k1 and
// 0123abcd look alike afterwards.
TEST(MaskSecretConfigValues, HidesSecretValuesAndKeepsTheRest) {
  const struct {
    const char* m_pzName;
    const char* m_pzXml;
    const char* m_pzMasked;
  } cases[] = {
      {"launch key element", "<Client><LaunchKey>0123abcd</LaunchKey><Port>80</Port></Client>",
       "<Client><LaunchKey>********</LaunchKey><Port>80</Port></Client>"},
      {"any case, blanks in the tags", "<launchkey >k1</LAUNCHKEY >", "<launchkey >********</LAUNCHKEY >"},
      {"attribute value", "<Key name=\"a\" Password='p w' x=\"1\"/>", "<Key name=\"a\" Password='********' x=\"1\"/>"},
      {"every value of a secret element", "<LoginKey value=\"v\"/><Next>n</Next>",
       "<LoginKey value=\"********\"/><Next>n</Next>"},
      {"CDATA content", "<AuthToken><![CDATA[t<o>k]]></AuthToken>", "<AuthToken>********</AuthToken>"},
      {"no end tag: the rest", "<ClientSecret>abc<Other>1</Other>", "<ClientSecret>********"},
      {"a longer name is not the end tag", "<Token>a</TokenX>b</Token>", "<Token>********</Token>"},
      {"URL credentials", "<Proxy>http://user:pw@host:8080/</Proxy> ftp://a@b",
       "<Proxy>http://********@host:8080/</Proxy> ftp://********@b"},
      {"URL without credentials", "<Url>http://host/a@b</Url>", "<Url>http://host/a@b</Url>"},
      {"nothing secret", "<?xml version=\"1.0\"?><!-- key --><Keys><Key>1</Key></Keys>",
       "<?xml version=\"1.0\"?><!-- key --><Keys><Key>1</Key></Keys>"},
      {"empty secret", "<LaunchKey></LaunchKey><LaunchKey/>", "<LaunchKey></LaunchKey><LaunchKey/>"},
  };
  // A failed EXPECT_EQ doesn't end the loop, so one run reports every broken row, and the streamed
  // name tells which.
  for (const auto& c : cases) EXPECT_EQ(MaskSecretConfigValues(c.m_pzXml), c.m_pzMasked) << c.m_pzName;
}
