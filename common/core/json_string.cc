#include "common/core/json_string.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/core/text.h"

namespace ostrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <bool kHtml>
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 128; ++c) plain[c] = true;
  plain['"'] = plain['\\'] = false;
  if (kHtml) plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}();

#if defined(__SSE2__)

// The end of the run of plain ASCII bytes of `s` that starts at `i` (see
// kPlainAscii), sixteen bytes at a time: most strings are plain ASCII from end
// to end, and the mask of a block tells where its first special byte is.
template <bool kHtml>
size_t AsciiRunEnd(std::string_view s, size_t i) {
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A signed compare: bytes of 0x80 and above are below 0x20 too.
    __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (kHtml) {
      special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 &&
         kPlainAscii<kHtml>[static_cast<unsigned char>(s[i])]) {
    ++i;
  }
  return i;
}

#else

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Whether one of the eight bytes of `w` is zero.
constexpr uint64_t HasZeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighBits; }

// Whether one of the eight bytes of `w` is not plain ASCII (see kPlainAscii).
// May also flag a plain byte, but only in a word that holds a special one.
template <bool kHtml>
constexpr bool HasSpecialByte(uint64_t w) {
  const uint64_t control = (w - 0x20 * kOnes) & ~w & kHighBits;
  uint64_t special =
      (w & kHighBits) | control | HasZeroByte(w ^ ('"' * kOnes)) | HasZeroByte(w ^ ('\\' * kOnes));
  if (kHtml) {
    special |= HasZeroByte(w ^ ('<' * kOnes)) | HasZeroByte(w ^ ('>' * kOnes)) |
               HasZeroByte(w ^ ('&' * kOnes));
  }
  return special != 0;
}

// The end of the run of plain ASCII bytes of `s` that starts at `i`. Eight
// bytes at a time: most strings are plain ASCII from end to end.
template <bool kHtml>
size_t AsciiRunEnd(std::string_view s, size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (HasSpecialByte<kHtml>(w)) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 &&
         kPlainAscii<kHtml>[static_cast<unsigned char>(s[i])]) {
    ++i;
  }
  return i;
}

#endif

// Whether the n-byte character at the start of `s` is U+2028 or U+2029,
// which end lines in JavaScript.
bool IsLineSeparator(std::string_view s, size_t n) {
  return n == 3 && s[0] == '\xE2' && s[1] == '\x80' && (s[2] == '\xA8' || s[2] == '\xA9');
}

// The end of the run of bytes of `s` that go out as they are, from `i`.
template <bool kHtml>
size_t PlainRunEnd(std::string_view s, size_t i) {
  for (;;) {
    i = AsciiRunEnd<kHtml>(s, i);
    if (i == s.size() || static_cast<unsigned char>(s[i]) < 0x80) return i;
    const std::string_view rest = s.substr(i);
    const size_t n = Utf8SequenceLength(rest);
    if (n == 0 || (kHtml && IsLineSeparator(rest, n))) return i;
    i += n;
  }
}

template <bool kHtml>
size_t PlainPrefixOf(std::string_view s) {
  return PlainRunEnd<kHtml>(s, 0);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The writer spells hex digits in lower case.
bool IsLowerHex(char c) { return HexDigit(c) >= 0 && !(c >= 'A' && c <= 'F'); }

// The size of the escape at the start of `s` (a backslash and what follows)
// when it is one the writer uses, spelt as it spells it; 0 otherwise.
template <bool kHtml>
size_t WrittenEscapeSize(std::string_view s) {
  if (s.size() < 2) return 0;
  switch (s[1]) {
    case '"':
    case '\\':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  if (s.size() < 6) return 0;
  const std::string_view hex = s.substr(2, 4);
  if (kHtml && (hex == "2028" || hex == "2029")) return 6;
  if (hex[0] != '0' || hex[1] != '0' || !IsLowerHex(hex[2]) || !IsLowerHex(hex[3])) return 0;
  const char c = static_cast<char>(HexDigit(hex[2]) << 4 | HexDigit(hex[3]));
  if (static_cast<unsigned char>(c) < 0x20) return c == '\n' || c == '\r' || c == '\t' ? 0 : 6;
  return kHtml && (c == '<' || c == '>' || c == '&') ? 6 : 0;
}

template <bool kHtml>
size_t WrittenStringSize(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  size_t i = 1;
  for (;;) {
    i = PlainRunEnd<kHtml>(s, i);
    if (i == s.size()) return 0;
    if (s[i] == '"') return i + 1;
    if (s[i] != '\\') return 0;  // a byte the writer escapes, or one that is not UTF-8
    const size_t n = WrittenEscapeSize<kHtml>(s.substr(i));
    if (n == 0) return 0;
    i += n;
  }
}

// Appends the UTF-8 form of the code point `cp` (not a surrogate, at most
// U+10FFFF).
void AppendUtf8(uint32_t cp, std::string& out) {
  char b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | cp >> 6);
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | cp >> 12);
    b[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | cp >> 18);
    b[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

// The code unit of the \uXXXX escape at the start of `s`, or -1 when there is
// none.
int32_t UnicodeEscape(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t i = 2; i < 6; ++i) {
    const int d = HexDigit(s[i]);
    if (d < 0) return -1;
    unit = unit << 4 | d;
  }
  return unit;
}

constexpr bool IsHighSurrogate(int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes into the caller's std::string as it goes: plain runs are appended
// whole, so a buffer of our own would only copy them twice.
struct StringSink {
  std::string& out;
  void Put(char c) { out += c; }
  void Put(std::string_view text) { out.append(text); }
};

}  // namespace

namespace json_string_internal {

size_t PlainPrefix(std::string_view s, JsonStringStyle style) {
  return style == JsonStringStyle::kHtmlSafe ? PlainPrefixOf<true>(s) : PlainPrefixOf<false>(s);
}

std::string_view Replacement(std::string_view s, JsonStringStyle style, char (&scratch)[6],
                             size_t& used) {
  const auto c = static_cast<unsigned char>(s[0]);
  used = 1;
  if (c < 0x80) {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
    }
    // Other control bytes, and < > & in the HTML-safe style.
    scratch[0] = '\\';
    scratch[1] = 'u';
    scratch[2] = '0';
    scratch[3] = '0';
    scratch[4] = kHex[c >> 4];
    scratch[5] = kHex[c & 0xF];
    return std::string_view(scratch, sizeof scratch);
  }
  const size_t n = Utf8SequenceLength(s);
  if (n == 0) return style == JsonStringStyle::kHtmlSafe ? "\\ufffd" : "\xEF\xBF\xBD";
  used = n;
  if (IsLineSeparator(s, n)) return s[2] == '\xA8' ? "\\u2028" : "\\u2029";
  return s.substr(0, n);
}

}  // namespace json_string_internal

void AppendJsonString(std::string_view s, std::string& out, JsonStringStyle style) {
  StringSink sink{out};
  PutJsonString(s, style, sink);
}

size_t WrittenJsonStringSize(std::string_view s, JsonStringStyle style) {
  return style == JsonStringStyle::kHtmlSafe ? WrittenStringSize<true>(s)
                                             : WrittenStringSize<false>(s);
}

size_t AppendJsonEscape(std::string_view s, std::string& out) {
  if (s.size() < 2 || s[0] != '\\') return 0;
  char plain;
  switch (s[1]) {
    case '"':
    case '\\':
    case '/':
      plain = s[1];
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      const int32_t unit = UnicodeEscape(s);
      if (unit < 0 || IsLowSurrogate(unit)) return 0;
      if (!IsHighSurrogate(unit)) {
        AppendUtf8(static_cast<uint32_t>(unit), out);
        return 6;
      }
      const int32_t low = UnicodeEscape(s.substr(6));
      if (!IsLowSurrogate(low)) return 0;
      AppendUtf8(0x10000 + (static_cast<uint32_t>(unit - 0xD800) << 10) +
                     static_cast<uint32_t>(low - 0xDC00),
                 out);
      return 12;
    }
    default:
      return 0;
  }
  out += plain;
  return 2;
}

std::optional<std::string> UnescapeJsonString(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (;;) {
    const size_t slash = body.find('\\');
    out.append(body.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    body.remove_prefix(slash);
    const size_t n = AppendJsonEscape(body, out);
    if (n == 0) return std::nullopt;
    body.remove_prefix(n);
  }
}

}  // namespace ostrel
