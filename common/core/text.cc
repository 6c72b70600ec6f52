#include "common/core/text.h"

#include <string.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

namespace ostrel {

// Bytes from 0x80 up pass unchanged, and 0x1b becomes \x1b. A backslash is not escaped, so the
// result cannot be turned back reliably.
std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, high bytes would be negative and fail the comparison below.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte != 0x7f) {
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// Only counts brackets outside strings; it neither pairs their kinds nor validates. With a limit
// of 1, [[1]] fails at the second bracket.
bool JsonNestingWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > max_depth) return false;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Gives 1 to 4 for a well-formed sequence at the front, and 0 for empty, malformed or truncated
// input.
size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto in = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  // 80 to BF only continue a sequence; C0 and C1 could only begin overlong forms.
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 < 0xF0) {
    // E0 would allow overlong forms below A0, ED the surrogates from A0.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    // F0 would allow overlong forms below 90, F4 values past U+10FFFF from 90.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string LowerFirstAscii(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// strerrordesc_np reads a constant table: no buffer, no locale, no race.
std::string ErrnoText(int err) {
  const char* d = ::strerrordesc_np(err);
  if (d == nullptr) return "errno " + std::to_string(err);
  return LowerFirstAscii(d);
}

std::string StrerrorText(int err) {
  const char* d = ::strerrordesc_np(err);
  if (d == nullptr) return "Unknown error " + std::to_string(err);
  return d;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("read " + path + ": " + StrerrorText(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Status::Error("read " + path + ": " + StrerrorText(errno));
  return std::move(out).str();
}

// The width is a minimum: 42 at width 5 gives 00042, at width 1 still 42.
char* WriteDigits(char* p, uint64_t v, int width) {
  // The largest 64-bit value has 20 digits.
  char reversed[20];
  int len = 0;
  do {
    reversed[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int pad = width - len; pad > 0; --pad) *p++ = '0';
  while (len > 0) *p++ = reversed[--len];
  return p;
}

// `v` counts units of the last of `digits` places and must fit in them. With three places, 250
// gives .25, 50 gives .05 and 0 writes nothing.
char* WriteFraction(char* p, uint64_t v, int digits) {
  while (digits > 0 && v % 10 == 0) {
    v /= 10;
    --digits;
  }
  if (digits == 0) return p;
  *p++ = '.';
  return WriteDigits(p, v, digits);
}

}  // namespace ostrel
