#include <gtest/gtest.h>
TEST(EndToEndKill, Placeholder) {}
