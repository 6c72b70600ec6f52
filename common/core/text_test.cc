#include "common/core/text.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ostrel {
namespace {

// The row with a NUL passes its length, 3, because a plain literal would end at the NUL and hide
// the bytes after it.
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

// Nested(2, "x") is "[[x]]": always balanced, with exactly `levels` levels around `inner`.
std::string Nested(int levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonNestingWithinTest, CountsOnlyBracketsOutsideStrings) {
  EXPECT_TRUE(JsonNestingWithin("", 64));
  EXPECT_TRUE(JsonNestingWithin("\"[[[[\"", 1));
  EXPECT_TRUE(JsonNestingWithin(Nested(64), 64));
  EXPECT_FALSE(JsonNestingWithin(Nested(65), 64));
  // The deepest point is level 3 (object, array, object). A scanner that took the escaped quote
  // for the string's end would go on to count the three brackets after it.
  EXPECT_TRUE(JsonNestingWithin(R"({"a":[1,{"b":"]]]\"[[["}],"c":[]})", 3));
  EXPECT_FALSE(JsonNestingWithin(R"({"a":[1,{"b":[]}]})", 3));
  // Siblings do not add up; stray closers do not buy depth.
  EXPECT_TRUE(JsonNestingWithin("[[],[],[[]]]", 3));
  // If closers drove the count down to -4, the three openers would only reach -1 and pass the
  // limit of 2.
  EXPECT_FALSE(JsonNestingWithin("]]]]" + Nested(3), 2));
  // A hundred thousand levels are refused without recursion.
  EXPECT_FALSE(JsonNestingWithin(Nested(100000), 64));
}

// The last "a" of the second cut-off row is joined separately because a hex escape swallows every
// hex digit after it: "\xb8a" would be read as one escape.
TEST(Utf8SequenceLengthTest, WellFormedSequencesOnly) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {std::string(1, '\0'), 1},
      {"a\xff", 1},
      {"\x7f", 1},
      {"é", 2},
      {"\xdf\xbf", 2},
      {"中文", 3},
      {"\xef\xbf\xbf", 3},
      {"😀", 4},
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\x80", 0},              // continuation byte
      {"\xc0\xaf", 0},          // overlong "/"
      {"\xc1\xbf", 0},          // overlong
      {"\xe0\x9f\xbf", 0},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0},  // overlong four-byte form
      {"\xed\xa0\x80", 0},      // surrogate half
      {"\xed\x9f\xbf", 3},      // U+D7FF, just below the surrogates
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xe4\xb8", 0},  // cut off
      {std::string("\xe4\xb8") + "a", 0},
      {"\xc3", 0},
  };
  for (const Case& c : cases) {
    // PrintToString writes malformed bytes as escapes, so a failure message stays readable.
    EXPECT_EQ(Utf8SequenceLength(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(EqualFoldAsciiTest, FoldsAsciiLettersOnly) {
  // Breaks the build, not just the test, if the function can no longer run at compile time.
  static_assert(EqualFoldAscii("Content-Length", "content-LENGTH"));
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"GET", "get", true},
      {"sub_Status", "SUB_status", true},
      {"get", "gets", false},
      {"get", "got", false},
      // Only A-Z and a-z fold: a bit flip would also pair these.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"É", "é", false},
      {"\xc9", "\xe9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " " << c.b;
    // Each side is folded by its own line of code, so the swapped call catches a fold that works
    // on one side only.
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(ErrnoTextTest, LowerCaseSystemText) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EMFILE), "too many open files");
  EXPECT_EQ(ErrnoText(0), "success");
  // A number without a system text gets the agent's own wording, not the library's "Unknown
  // error".
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
  EXPECT_EQ(ErrnoText(-1), "errno -1");
}

TEST(ErrnoTextTest, StrerrorTextIsStrerrorsOwn) {
  EXPECT_EQ(StrerrorText(ENOENT), "No such file or directory");
  // Every number, known or not, reads as strerror(3) writes it.
  for (int err : {0, EPERM, EACCES, EMFILE, EADDRINUSE, EHWPOISON, 134, 99999, -1}) {
    // strerror may return a shared buffer that a later call overwrites, so its text is copied for
    // the comparison.
    EXPECT_EQ(StrerrorText(err), std::string(strerror(err))) << err;
  }
}

TEST(LowerFirstAsciiTest, OnlyALeadingCapitalChanges) {
  EXPECT_EQ(LowerFirstAscii("Name or service not known"), "name or service not known");
  EXPECT_EQ(LowerFirstAscii("already lower"), "already lower");
  // In UTF-8 this letter starts with byte 0xc3, which is outside A-Z, so it must pass unchanged.
  EXPECT_EQ(LowerFirstAscii("É"), "É");
  EXPECT_EQ(LowerFirstAscii(""), "");
}

TEST(WriteDigitsTest, ZeroPaddedToTheWidth) {
  struct Case {
    uint64_t v;
    int width;
    std::string_view text;
  } cases[] = {
      {0, 1, "0"},
      {0, 3, "000"},
      {7, 2, "07"},
      {2024, 4, "2024"},
      {42, 9, "000000042"},
      {UINT64_MAX, 1, "18446744073709551615"},
      // Wider values are never cut.
      {123, 2, "123"},
      {5, 0, "5"},
  };
  for (const Case& c : cases) {
    char buf[32];
    // The length comes from the returned end pointer, so the check needs no terminator in the
    // buffer.
    EXPECT_EQ(std::string_view(buf, WriteDigits(buf, c.v, c.width) - buf), c.text) << c.v;
  }
}

// `digits` sets the scale: 123 with 4 digits is 123/10000, hence the leading zero in ".0123".
TEST(WriteFractionTest, TrailingZerosDropped) {
  struct Case {
    uint64_t v;
    int digits;
    std::string_view text;
  } cases[] = {
      {0, 9, ""},
      {500'000'000, 9, ".5"},
      {123'456'789, 9, ".123456789"},
      {1, 9, ".000000001"},
      {123, 4, ".0123"},
      {120, 3, ".12"},
      {5, 1, ".5"},
      {0, 0, ""},
      {999'999, 6, ".999999"},
  };
  for (const Case& c : cases) {
    char buf[32];
    EXPECT_EQ(std::string_view(buf, WriteFraction(buf, c.v, c.digits) - buf), c.text)
        << c.v << "/" << c.digits;
  }
}

TEST(ReadWholeFileTest, ReadsEveryByteOrSaysWhyNot) {
  char path[] = "/tmp/read_whole_file.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string bytes("a\0b\xff\n", 5);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  Result<std::string> read = ReadWholeFile(path);
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(*read, bytes);
  unlink(path);
  EXPECT_EQ(ReadWholeFile(path).status().message(),
            std::string("read ") + path + ": No such file or directory");
}

}  // namespace
}  // namespace ostrel
