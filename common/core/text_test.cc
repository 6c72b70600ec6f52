#include "common/core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

TEST(EscapeControlBytesTest, ControlBytesCannotBreakALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/agent/db?ip=1", "/agent/db?ip=1"}, {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("x\0y", 3), "x\\x00y"},  {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"中文 \\ \"", "中文 \\ \""},  // UTF-8, backslash and quotes pass
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlBytes(c.in), c.out) << c.in;
}

std::string Nested(int levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonNestingWithinTest, CountsOnlyBracketsOutsideStrings) {
  EXPECT_TRUE(JsonNestingWithin("", 64));
  EXPECT_TRUE(JsonNestingWithin("\"[[[[\"", 1));
  EXPECT_TRUE(JsonNestingWithin(Nested(64), 64));
  EXPECT_FALSE(JsonNestingWithin(Nested(65), 64));
  EXPECT_TRUE(JsonNestingWithin(R"({"a":[1,{"b":"]]]\"[[["}],"c":[]})", 3));
  EXPECT_FALSE(JsonNestingWithin(R"({"a":[1,{"b":[]}]})", 3));
  // Siblings do not add up; stray closers do not buy depth.
  EXPECT_TRUE(JsonNestingWithin("[[],[],[[]]]", 3));
  EXPECT_FALSE(JsonNestingWithin("]]]]" + Nested(3), 2));
  // A hundred thousand levels are refused without recursion.
  EXPECT_FALSE(JsonNestingWithin(Nested(100000), 64));
}

}  // namespace
}  // namespace ostrel
