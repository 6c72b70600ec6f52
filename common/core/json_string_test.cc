/*
 * Pins the exact bytes the JSON string writer produces and what the reader of escapes accepts. A
 * table fixes the output of each style, then a slow reference implementation is compared with the
 * block scan for many pieces at shifting offsets. The reader is checked on single escapes, on
 * whole bodies and by a round trip through the writer. The size check is last: it must accept the
 * writer's own output and refuse other spellings of the same text.
 */
#include "common/core/json_string.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/core/text.h"

namespace ostrel {
namespace {

// The text already in `out` shows that the writer appends: the seven characters of "prefix:" are
// cut off again, so a writer that cleared or overwrote `out` would give a wrong result here.
std::string Written(std::string_view s, JsonStringStyle style) {
  std::string out = "prefix:";
  AppendJsonString(s, out, style);
  return out.substr(7);
}

TEST(JsonStringTest, StylesDifferOnlyInHtmlLineSeparatorsAndInvalidBytes) {
  struct Case {
    // A std::string rather than a C string, because one input holds a zero byte and needs its
    // length given.
    std::string in;
    std::string html_safe;
    std::string plain;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"plain text 123", R"("plain text 123")", R"("plain text 123")"},
      {R"(say "hi" \ back)", R"("say \"hi\" \\ back")", R"("say \"hi\" \\ back")"},
      {"l1\nl2\r\tend", R"("l1\nl2\r\tend")", R"("l1\nl2\r\tend")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"del\x7f", "\"del\x7f\"", "\"del\x7f\""},
      {"</script>&amp;", R"("\u003c/script\u003e\u0026amp;")", R"("</script>&amp;")"},
      {"中文 é 😀", "\"中文 é 😀\"", "\"中文 é 😀\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", "\"a\u2028b\u2029c\""},
      {"\u2027\u202a", "\"\u2027\u202a\"", "\"\u2027\u202a\""},  // neighbours are ordinary
      {"a\xff"
       "b",
       R"("a\ufffdb")", "\"a\uFFFDb\""},
      {"\xe4\xb8", R"("\ufffd\ufffd")", "\"\uFFFD\uFFFD\""},                  // cut off
      {"\xc0\xaf", R"("\ufffd\ufffd")", "\"\uFFFD\uFFFD\""},                  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\uFFFD\uFFFD\uFFFD\""},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Written(c.in, JsonStringStyle::kHtmlSafe), c.html_safe);
    EXPECT_EQ(Written(c.in, JsonStringStyle::kPlain), c.plain);
  }
}

// The rules applied one unit at a time, with nothing clever: what the
// word-at-a-time scan must agree with.
std::string Reference(std::string_view s, JsonStringStyle style) {
  const bool html = style == JsonStringStyle::kHtmlSafe;
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    size_t n = 1;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((n = Utf8SequenceLength(s)) == 0) {
      // The condition above left n at 0. One bad byte is consumed at a time, so the cut-off
      // "\xe4\xb8" yields two replacements, and the loop always moves on.
      n = 1;
      out += html ? "\\ufffd" : "\uFFFD";
    } else if (html && s.substr(0, n) == "\u2028") {
      out += "\\u2028";
    } else if (html && s.substr(0, n) == "\u2029") {
      out += "\\u2029";
    } else {
      out += s.substr(0, n);
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

// Every byte value, and characters of every length, valid or not, at every
// place of a text long enough for two blocks of the scan.
TEST(JsonStringTest, AgreesWithTheRulesAtEveryPlace) {
  std::vector<std::string> pieces;
  // Bytes from 0x80 up are not UTF-8 on their own, so half of these pieces exercise the
  // replacement of invalid bytes.
  for (int c = 0; c < 256; ++c) pieces.emplace_back(1, static_cast<char>(c));
  for (const char* piece : {"é", "中", "😀", "\u2028", "\u2029", "\xe4\xb8", "\xf0\x9f\x98",
                            "\xed\xa0\x80", "<&>", "中\xff文"}) {
    pieces.emplace_back(piece);
  }
  for (JsonStringStyle style : {JsonStringStyle::kHtmlSafe, JsonStringStyle::kPlain}) {
    for (const std::string& piece : pieces) {
      // With 33 letters, position 33 puts the piece behind two full sixteen-byte blocks and one
      // tail byte, where the byte-by-byte loop must find it; position 15 makes a longer piece
      // straddle the first block's end.
      for (size_t pos = 0; pos <= 33; ++pos) {
        std::string in(33, 'a');
        in.insert(pos, piece);
        ASSERT_EQ(Written(in, style), Reference(in, style))
            << testing::PrintToString(piece) << " at " << pos << " in style "
            << static_cast<int>(style);
      }
    }
  }
}

// An encoder with a buffer of its own gets the same text in pieces.
TEST(JsonStringTest, SinkGetsTheSameText) {
  struct Pieces {
    std::vector<std::string> got;
    void Put(char c) { got.emplace_back(1, c); }
    // The piece is copied, since the view may point into a scratch array that PutJsonString reuses
    // for the next escape; a stored view would dangle.
    void Put(std::string_view s) { got.emplace_back(s); }
  } sink;
  const std::string in = "long plain run, then <tag> \x01 中文\xff\u2028 end";
  PutJsonString(in, JsonStringStyle::kHtmlSafe, sink);
  std::string joined;
  // Only the joined text is compared, so where the writer cuts its pieces is left open.
  for (const std::string& piece : sink.got) joined += piece;
  EXPECT_EQ(joined, Written(in, JsonStringStyle::kHtmlSafe));
}

TEST(JsonEscapeTest, ReadsOneEscape) {
  struct Case {
    std::string_view in;
    size_t used;  // 0: refused
    std::string_view text;
  } cases[] = {
      {R"(\"rest)", 2, "\""},
      {R"(\\)", 2, "\\"},
      {R"(\/)", 2, "/"},
      {R"(\b\f)", 2, "\b"},
      {R"(\f)", 2, "\f"},
      {R"(\n)", 2, "\n"},
      {R"(\r)", 2, "\r"},
      {R"(\t)", 2, "\t"},
      {R"(\u0041)", 6, "A"},
      {R"(\u0000)", 6, std::string_view("\0", 1)},
      {R"(\u00e9)", 6, "é"},
      {R"(\u20AC)", 6, "€"},
      {R"(\uFFFF)", 6, "\uFFFF"},
      {R"(\ud83d\ude00!)", 12, "😀"},
      {R"(\uDBFF\uDFFF)", 12, "\U0010FFFF"},
      // Lone surrogates, malformed escapes.
      {R"(\ud800)", 0, ""},
      {R"(\ud800x)", 0, ""},
      {R"(\ud800\u0041)", 0, ""},
      {R"(\ud800\ud800)", 0, ""},
      {R"(\udc00)", 0, ""},
      {R"(\u12)", 0, ""},
      {R"(\u00G0)", 0, ""},
      {R"(\x)", 0, ""},
      {R"(\')", 0, ""},
      {R"(\)", 0, ""},
      {"", 0, ""},
      {"a", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    // The "x" already there shows both halves of the contract: a good escape is appended after it,
    // and a refused one leaves `out` untouched.
    std::string out = "x";
    EXPECT_EQ(AppendJsonEscape(c.in, out), c.used);
    EXPECT_EQ(out, "x" + std::string(c.text));
  }
}

TEST(JsonEscapeTest, UnescapesABody) {
  // An empty body is a value, the empty string, and not nullopt.
  EXPECT_EQ(UnescapeJsonString(""), "");
  EXPECT_EQ(UnescapeJsonString("no escapes 中文"), "no escapes 中文");
  EXPECT_EQ(UnescapeJsonString(R"(SN\u0031\u00322 \"q\" \\ \ud83d\ude00)"), "SN122 \"q\" \\ 😀");
  // One bad escape refuses the whole body; the "a" read before it is not returned.
  EXPECT_EQ(UnescapeJsonString(R"(a\ud800b)"), std::nullopt);
  EXPECT_EQ(UnescapeJsonString(R"(ends in \)"), std::nullopt);
  EXPECT_EQ(UnescapeJsonString(R"(\q)"), std::nullopt);
}

// What either style writes reads back as the text that went in, when that
// text is UTF-8.
TEST(JsonEscapeTest, ReadsBackWhatIsWritten) {
  // The zero byte is added as a char, because inside the literal it would end the string.
  const std::string in =
      std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f <>& é 中 😀 \u2028\u2029 end") + '\0';
  for (JsonStringStyle style : {JsonStringStyle::kHtmlSafe, JsonStringStyle::kPlain}) {
    const std::string written = Written(in, style);
    // The reader takes the body alone, so the quote at each end is cut off first.
    EXPECT_EQ(UnescapeJsonString(std::string_view(written).substr(1, written.size() - 2)), in);
  }
}

TEST(WrittenJsonStringTest, TakesWhatTheWriterWritesAndNothingElse) {
  std::vector<std::string> texts = {"",
                                    "plain ascii",
                                    "é 中 😀",
                                    "\u2028\u2029",
                                    "<>&",
                                    std::string(1, '\0'),
                                    "\"\\/\b\f\n\r\t\x7f"};
  for (int b = 0; b < 0x80; ++b) texts.push_back("a" + std::string(1, static_cast<char>(b)) + "z");
  // The same again past the scan's first block.
  for (size_t i = 0, n = texts.size(); i < n; ++i) texts.push_back(std::string(20, 'p') + texts[i]);
  for (JsonStringStyle style : {JsonStringStyle::kHtmlSafe, JsonStringStyle::kPlain}) {
    for (const std::string& text : texts) {
      const std::string written = Written(text, style);
      // The text after the string holds quotes of its own: the size must stop at the first closing
      // quote, not at the end of the input.
      EXPECT_EQ(WrittenJsonStringSize(written + ",\"next\"", style), written.size()) << written;
    }
  }
  // A byte that is not UTF-8 is written as \ufffd, which reads back as the
  // character U+FFFD, which the writer writes as it is.
  for (int b = 0x80; b < 0x100; ++b) {
    // The bad byte is tried near the start and again after twenty letters, beyond the first
    // sixteen-byte block.
    for (const std::string& before : {std::string("a"), std::string(20, 'a')}) {
      const std::string written =
          Written(before + std::string(1, static_cast<char>(b)) + "z", JsonStringStyle::kHtmlSafe);
      // Only the HTML-safe style is tested here: the plain style writes the character U+FFFD
      // itself, which does qualify.
      EXPECT_EQ(WrittenJsonStringSize(written, JsonStringStyle::kHtmlSafe), 0u) << written;
    }
  }
  // Strings that read as text but that the writer would have written otherwise.
  for (std::string_view other :
       {R"("\/")", R"("\u0041")", R"("\u00e9")", R"("\u003C")", R"("\b")", R"("\u000a")",
        R"("\ud83d\ude00")", R"("\ufffd")", "\"\x01\"", "\"\xff\"", "\"\xE2\x80\xA8\"", R"("open)",
        R"(unquoted")", "\"<\""}) {
    EXPECT_EQ(WrittenJsonStringSize(other, JsonStringStyle::kHtmlSafe), 0u) << other;
  }
  // The same two spellings swap roles in the plain style: "<" goes out as it is, so its escape is
  // refused, while the bare form counts three bytes, quotes included.
  EXPECT_EQ(WrittenJsonStringSize(R"("\u003c")", JsonStringStyle::kPlain), 0u);
  EXPECT_EQ(WrittenJsonStringSize("\"<\"", JsonStringStyle::kPlain), 3u);
}

}  // namespace
}  // namespace ostrel
