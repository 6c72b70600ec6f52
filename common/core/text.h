// Guards for text that comes from outside the agent, and the small text
// helpers every module shares.
//
//   stdlog::Print("path " + EscapeControlBytes(req.path));   // "a\nb" -> "a\\nb"
//   if (!JsonNestingWithin(body, kMaxJsonNesting)) return Status::Error(kJsonTooDeep);
//   if (EqualFoldAscii(method, "GET")) ...                    // "get", "Get", "GET"
//   Status::Error("pipe2: " + ErrnoText(errno));              // "pipe2: too many open files"
//   char buf[24]; char* end = WriteDigits(buf, 7, 2);         // "07"
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/status.h"

namespace ostrel {

// A copy of `text` in which every ASCII control byte (below 0x20, and 0x7f)
// is written as an escape: \n, \r, \t, or \xNN. Nothing else changes, so a
// client's text can neither end a log line nor start a forged one.
std::string EscapeControlBytes(std::string_view text);

// The deepest nesting of objects and arrays that JSON documents may have.
inline constexpr int kMaxJsonNesting = 64;
// The error text of a document nested deeper.
inline constexpr std::string_view kJsonTooDeep = "json: nesting deeper than 64 levels";

// Whether no object or array in `text` lies more than `max_depth` levels deep
// (the outermost one is level 1). Brackets inside strings do not count. Only
// the nesting is looked at: `text` need not be valid JSON, and a parser still
// decides that. Runs in one pass with no recursion, so it is safe to call
// before a parser that recurses.
bool JsonNestingWithin(std::string_view text, int max_depth);

// Length of the well-formed UTF-8 sequence that starts `s` (1 for an ASCII
// byte), or 0 when `s` is empty or its first byte starts none: a stray
// continuation byte, a cut-off sequence, an overlong form, a surrogate or a
// value past U+10FFFF. Callers that repair text replace that one byte and go
// on, so each invalid byte counts alone.
size_t Utf8SequenceLength(std::string_view s);

// Whether `a` and `b` are equal without regard to ASCII letter case; other
// bytes must be equal. Usable at compile time (record tables check their
// keys with it).
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `text` with its first byte in lower case when it is an ASCII capital: how
// the agent quotes the system's error texts ("Name or service not known"
// becomes "name or service not known").
std::string LowerFirstAscii(std::string text);

// The system's text for the error number `err` with its first letter in
// lower case, as the agent's error texts quote it ("no such file or
// directory"); "errno <n>" for a number the system has no text for. Unlike
// strerror, safe to call from any thread.
std::string ErrnoText(int err);

// The system's text for `err` exactly as strerror(3) gives it ("No such file
// or directory", "Unknown error 99999"), for the few texts that have always
// quoted it so and that operators and tests match byte for byte (the
// configuration check, the RPC server's certificate files). Safe to call
// from any thread.
std::string StrerrorText(int err);

// The whole content of the file at `path`, as bytes; an error reads
// "read <path>: <StrerrorText>" (a certificate file or a profile).
Result<std::string> ReadWholeFile(const std::string& path);

// Writes `v` in decimal at `p`, zero-padded to at least `width` digits, and
// returns the end of what it wrote. The time and log formats fill fixed
// buffers with it. `p` needs room for max(width, 20) bytes.
char* WriteDigits(char* p, uint64_t v, int width);

// Writes the fraction v / 10^digits as ".5" or ".0123": trailing zeros
// dropped, nothing at all when it is zero. `v` must be below 10^digits and
// `digits` at most 19; `p` needs room for digits + 1 bytes. Returns the end.
char* WriteFraction(char* p, uint64_t v, int digits);

}  // namespace ostrel
