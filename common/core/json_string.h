// JSON strings: the one writer every JSON text of the agent uses (task
// records, queue messages, HTTP replies, log lines), and the one reader of
// their escapes.
//
//   std::string out;
//   AppendJsonString("a<b\n", out, JsonStringStyle::kHtmlSafe);  // "a\u003cb\n"
//   AppendJsonString("a<b\n", out, JsonStringStyle::kPlain);     // "a<b\n"
//   std::optional<std::string> s = UnescapeJsonString(R"(caf\u00e9 \"x\")");  // café "x"
//
// Writing: the string in double quotes, `"` and `\` escaped, \n \r \t as
// such, the other bytes below 0x20 as \u00xx, and well-formed UTF-8 (0x7f
// included) as it is. The style decides the rest:
//
//   kHtmlSafe  "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as
//              \u2028 \u2029, and each byte that is not part of well-formed
//              UTF-8 as the escape \ufffd. For what other programs read: the
//              controller compares records and messages in this form.
//   kPlain     those characters as they are, and each byte that is not part
//              of well-formed UTF-8 as the character U+FFFD. For log lines,
//              which people read and search.
//
// Whatever the input, the output is valid JSON holding only well-formed
// UTF-8.
//
// Thread safety: pure functions.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

enum class JsonStringStyle : uint8_t { kHtmlSafe, kPlain };

// Appends `s` as a JSON string, quotes included.
void AppendJsonString(std::string_view s, std::string& out, JsonStringStyle style);

// What an encoder that gathers its output in a buffer of its own must offer
// to PutJsonString.
template <typename S>
concept JsonSink = requires(S& sink, char c, std::string_view text) {
  sink.Put(c);
  sink.Put(text);
};

// AppendJsonString for such an encoder: the same output, handed to
// `sink.Put` in pieces.
template <JsonSink Sink>
void PutJsonString(std::string_view s, JsonStringStyle style, Sink& sink);

// The size of the JSON string at the start of `s`, quotes included, when it
// is exactly what AppendJsonString writes in `style` for the text it stands
// for; 0 when it is not (an escape the writer would not use, a byte it would
// have escaped, no closing quote). Reading such a string and writing it again
// gives the same bytes. Under kHtmlSafe \ufffd never qualifies: it stands for
// the character U+FFFD, which the writer writes as it is.
size_t WrittenJsonStringSize(std::string_view s, JsonStringStyle style);

// Reads the escape at the start of `s` (a backslash and what follows it) and
// appends the UTF-8 text it stands for to `out`. A \u escape of a high
// surrogate must be followed by one of a low surrogate; the pair stands for
// one character. Returns the bytes of `s` read (2, 6 or 12), or 0, having
// appended nothing, when the escape is malformed or a lone surrogate.
size_t AppendJsonEscape(std::string_view s, std::string& out);

// What the body of a JSON string (the text between its quotes) stands for:
// escapes read as AppendJsonEscape reads them, other bytes kept as they are.
// nullopt when an escape is malformed or a lone surrogate.
std::optional<std::string> UnescapeJsonString(std::string_view body);

namespace json_string_internal {

// Length of the run at the start of `s` that goes out as it is.
size_t PlainPrefix(std::string_view s, JsonStringStyle style);

// What stands in the output for the first unit of `s`, where PlainPrefix
// stopped (an escaped byte, a byte that is not UTF-8, or U+2028/U+2029), and
// in `used` how many bytes of `s` that unit has. The view points into
// `scratch` or at a constant.
std::string_view Replacement(std::string_view s, JsonStringStyle style, char (&scratch)[6],
                             size_t& used);

}  // namespace json_string_internal

template <JsonSink Sink>
void PutJsonString(std::string_view s, JsonStringStyle style, Sink& sink) {
  sink.Put('"');
  for (;;) {
    const size_t plain = json_string_internal::PlainPrefix(s, style);
    sink.Put(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) break;
    char scratch[6];
    size_t used = 0;
    sink.Put(json_string_internal::Replacement(s, style, scratch, used));
    s.remove_prefix(used);
  }
  sink.Put('"');
}

}  // namespace ostrel
