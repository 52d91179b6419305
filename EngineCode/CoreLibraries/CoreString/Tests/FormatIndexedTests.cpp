/*
 * Checks the text and the returned count of FormatIndexed, whose placeholders pick an argument by
 * its index. Fmt runs one call in a 512-byte buffer and hands back both results, which the tables
 * and short tests compare. Where the buffer's earlier content or its capacity matters, as in
 * appending and cutting, the tests call FormatIndexed directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "CoreString/FormatIndexed.h"

namespace {

struct Out_s {
  std::string text;
  int32_t result;
};

template <typename... Args>
Out_s Fmt(const char* format, Args... args) {
  char buffer[512];
  // The filler makes an unwritten gap or a missing terminator show up as "Q" in the text, where
  // zeroed memory would hide it.
  memset(buffer, 'Q', sizeof buffer);
  int32_t n = FormatIndexed(buffer, sizeof buffer, format, args...);
  return {buffer, n};
}

// A plain width pads on the right. "R" pads on the left and counts the sign, while "Z" adds zeros
// and counts digits only: -42 at width 5 gives "-42  ", "  -42" and "-00042".
TEST(FormatIndexed, Types) {
  struct Case_s {
    Out_s out;
    const char* text;
  } cases[] = {
      {Fmt("M({0d}) {1s}", 7, "abc"), "M(7) abc"},
      {Fmt("{1s}-{0d}", 7, "abc"), "abc-7"},
      {Fmt("{0Z5d}", -42), "-00042"},
      {Fmt("{0R5d}", -42), "  -42"},
      {Fmt("{05d}|", -42), "-42  |"},
      {Fmt("{0x}", -1), "FFFFFFFF"},
      {Fmt("{0x}", 0xBEEF), "BEEF"},
      {Fmt("{0u}", -1), "18446744073709551615"},
      {Fmt("{0b}", 5), "101"},
      {Fmt("{0b}", 0), "0"},
      {Fmt("{0p}", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
      {Fmt("{0c}{0R3c}|{0 3c}|", 'A'), "A  A|A  |"},
      {Fmt("{0R6s}|{0 6s}|", "abc"), "   abc|abc   |"},
      {Fmt("{0f}", 1.5), "1.50000"},
      {Fmt("{0.2f}", -0.125), "-0.13"},
      {Fmt("{0.f}", 2.5), "3.0"},
      {Fmt("{0.0f}", -2.5), "-3.0"},
      {Fmt("{0.3f}", -12.25), "-12.250"},
      {Fmt("{0.12f}", 0.5), "0.500000000000"},
      {Fmt("{0Z6.1f}", 3.14), "000003.1"},
      {Fmt("{0l}/{0d}", -3), "-3/-3"},
      {Fmt("{0q}[{1d}]", 9, 8), "[8]"},  // unknown type: nothing, but the argument is read
      {Fmt("{1d}", 9, 8), "8"},          // unused index 0 still takes an argument
      {Fmt("{{0}"), "{0}"},
      {Fmt("a}b"), "a}b"},
      {Fmt("{0s}", static_cast<const char*>(nullptr)), ""},
  };
  for (const Case_s& c : cases) {
    EXPECT_EQ(c.out.text, c.text);
    EXPECT_EQ(c.out.result, static_cast<int32_t>(strlen(c.text))) << c.text;
  }
}

TEST(FormatIndexed, IntegerWidthIsCapped) {
  Out_s out = Fmt("{0R999d}", 1);
  EXPECT_EQ(out.text.size(), 256u);
  EXPECT_EQ(out.text.back(), '1');
}

TEST(FormatIndexed, FormatCutInsideAPlaceholder) {
  Out_s out = Fmt("ab{0");
  EXPECT_EQ(out.text, "ab");
  // The result is 1 although two characters were written, so for a cut format it is not the length
  // of the text.
  EXPECT_EQ(out.result, 1);
  out = Fmt("ab{");
  EXPECT_EQ(out.text, "ab");
  EXPECT_EQ(out.result, 1);
}

TEST(FormatIndexed, Append) {
  char buffer[16] = "abc";
  EXPECT_EQ(FormatIndexed(buffer, sizeof buffer, "{+}x"), 4);
  EXPECT_STREQ(buffer, "abcx");
  EXPECT_EQ(FormatIndexed(buffer, sizeof buffer, "{+}{0d}", 12), 6);
  EXPECT_STREQ(buffer, "abcx12");
}

// Every write stays inside the capacity, whatever the widths and texts ask for.
TEST(FormatIndexed, WritesAreBoundedByTheCapacity) {
  char buffer[12];
  memset(buffer, 'Q', sizeof buffer);
  EXPECT_EQ(FormatIndexed(buffer, 8, "{0R100s}", "abc"), 7);
  EXPECT_EQ(std::string(buffer), "       ");
  EXPECT_EQ(buffer[8], 'Q');
  memset(buffer, 'Q', sizeof buffer);
  EXPECT_EQ(FormatIndexed(buffer, 8, "{0.99999f}", 1.0 / 3), 7);
  EXPECT_EQ(std::string(buffer), "0.33333");
  EXPECT_EQ(buffer[8], 'Q');
  memset(buffer, 'Q', sizeof buffer);
  EXPECT_EQ(FormatIndexed(buffer, 4, "abcdef"), 3);
  EXPECT_EQ(std::string(buffer), "abc");
  char full[4] = {'a', 'b', 'c', 'd'};  // no NUL within the capacity
  // With no terminator to append after, the last byte is given up for one and the "x" finds no
  // room.
  EXPECT_EQ(FormatIndexed(full, sizeof full, "{+}x"), 3);
  EXPECT_EQ(full[3], '\0');
  EXPECT_EQ(FormatIndexed(buffer, 0, "abc"), 0);
  EXPECT_EQ(FormatIndexed(buffer, 1, "abc"), 0);
  EXPECT_EQ(buffer[0], '\0');
}

}  // namespace
