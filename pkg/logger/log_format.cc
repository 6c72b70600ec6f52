#include "pkg/logger/log_format.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "common/core/json_string.h"
#include "common/core/text.h"
#include "common/core/time.h"

namespace ostrel::logger {
namespace {

bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

bool IsOpener(char c) { return c == '(' || c == '<' || c == '[' || c == '{'; }
bool IsCloser(char c) { return c == ')' || c == '>' || c == ']' || c == '}'; }

// Index just past the bracket that closes the one at `open`, or the end.
size_t SkipGroup(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (IsOpener(s[i])) ++depth;
    if (IsCloser(s[i]) && --depth == 0) return i + 1;
  }
  return s.size();
}

bool StartsOperator(std::string_view s, size_t i) {
  constexpr std::string_view kOperator = "operator";
  if (s.substr(i, kOperator.size()) != kOperator) return false;
  if (i > 0 && IsIdentChar(s[i - 1])) return false;
  const size_t next = i + kOperator.size();
  return next >= s.size() || !IsIdentChar(s[next]);
}

// Copies an operator's name ("operator<<", "operator()", "operator new[]",
// "operator bool") whose brackets must not be read as nesting; returns the
// index after it.
size_t CopyOperator(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 8;  // past "operator"
  if (s.substr(j, 2) == "()" || s.substr(j, 2) == "[]") {
    j += 2;
  } else if (j < s.size() && (s[j] == ' ' || s[j] == '"')) {
    // A conversion, new/delete or literal operator runs up to its parameters.
    int angle = 0;
    while (j < s.size() && !(s[j] == '(' && angle == 0)) {
      if (s[j] == '<') ++angle;
      if (s[j] == '>' && angle > 0) --angle;
      ++j;
    }
  } else {
    constexpr std::string_view kSymbols = "<>=!+-*/%^&|~,";
    while (j < s.size() && kSymbols.find(s[j]) != std::string_view::npos) ++j;
  }
  out.append(s.substr(i, j - i));
  return j;
}

}  // namespace

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendTime(std::chrono::system_clock::time_point t, std::string& out) {
  AppendISO8601Millis(Time::LocalFromSystem(t), out);
}

void AppendJsonString(std::string_view s, std::string& out) {
  ::ostrel::AppendJsonString(s, out, JsonStringStyle::kPlain);
}

std::string_view CutText(std::string_view text, std::string& scratch) {
  if (text.size() <= kMaxTextBytes) return text;
  size_t keep = kMaxTextBytes;
  // Back to the first byte of a well-formed character that the cut would
  // split; stray bytes are kept as they are (they become U+FFFD anyway).
  for (size_t back = 1; back <= 3; ++back) {
    const size_t lead = keep - back;
    if ((static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) continue;  // inside a character
    if (lead + Utf8SequenceLength(text.substr(lead)) > keep) keep = lead;
    break;
  }
  scratch.assign(text.substr(0, keep));
  scratch.append("\u2026[cut: ").append(std::to_string(text.size())).append(" bytes in all]");
  return scratch;
}

std::string_view CallerName(std::string_view function_name, std::string& scratch) {
  std::string& out = scratch;
  out.clear();
  std::string_view s = function_name;
  // Template arguments GCC spells out after the signature are not the name.
  if (const size_t with = s.find(" [with "); with != std::string_view::npos) {
    s = s.substr(0, with);
  }
  size_t i = 0;
  int depth = 0;  // brackets open inside the part being copied
  while (i < s.size()) {
    const char c = s[i];
    if (depth == 0) {
      if (StartsOperator(s, i)) {
        i = CopyOperator(s, i, out);
        continue;
      }
      if (c == ' ') {
        // Everything so far was a return type or "static"/"virtual".
        out.clear();
        ++i;
        continue;
      }
      if (c == '(' && i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '&')) {
        // "void (* ns::f())(int)": a function returning a function pointer;
        // the name sits inside the declarator.
        i += 2;
        continue;
      }
      if (c == '(') {
        i = SkipGroup(s, i);
        // "ns::f()::<lambda()>" and local classes continue after "::".
        if (s.substr(i, 2) == "::") {
          out += "::";
          i += 2;
          continue;
        }
        break;
      }
      if (s.substr(i).starts_with("<lambda")) {
        out += "<lambda>";
        i = SkipGroup(s, i);
        continue;
      }
    }
    if (IsOpener(c)) ++depth;
    if (IsCloser(c) && depth > 0) --depth;
    out += c;
    ++i;
  }
  if (out.empty()) return "???";
  return out;
}

}  // namespace ostrel::logger
