#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/Kernel/Environment.h"

using namespace vkKernel_n;

// An empty value is set, not absent; a removed name reads as null; names the C
// library would misread are refused before they reach it.
TEST(Environment, SetReadAndRemove) {
  const char* name = "VK_ENVIRONMENT_TEST";
  ASSERT_EQ(UnsetEnvironmentValue(name), 0);
  EXPECT_EQ(GetEnvironmentValue(name), nullptr);
  ASSERT_EQ(SetEnvironmentValue(name, ""), 0);
  ASSERT_NE(GetEnvironmentValue(name), nullptr);
  EXPECT_STREQ(GetEnvironmentValue(name), "");
  ASSERT_EQ(SetEnvironmentValue(name, "a b=c"), 0);
  EXPECT_STREQ(GetEnvironmentValue(name), "a b=c");
  EXPECT_EQ(UnsetEnvironmentValue(name), 0);
  EXPECT_EQ(GetEnvironmentValue(name), nullptr);
  EXPECT_EQ(UnsetEnvironmentValue(name), 0);

  for (const char* bad : {static_cast<const char*>(nullptr), "", "A=B"}) {
    EXPECT_EQ(SetEnvironmentValue(bad, "x"), EINVAL) << (bad ? bad : "null");
    EXPECT_EQ(UnsetEnvironmentValue(bad), EINVAL) << (bad ? bad : "null");
    EXPECT_EQ(GetEnvironmentValue(bad), nullptr) << (bad ? bad : "null");
  }
  EXPECT_EQ(SetEnvironmentValue(name, nullptr), EINVAL);
}
