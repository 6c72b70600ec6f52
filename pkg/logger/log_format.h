// Pieces of the agent's log lines, shared by the structured log (logger.h),
// the standard log (std_log.h), the console log (base/utils/logger.h) and the
// access log (common/middleware/middles.h), so that all of them write times,
// strings and long texts alike.
//
//   std::string line;
//   logger::AppendTime(clock.Now(), line);             // 2024-01-05T10:20:30.123+0800
//   std::string cut;
//   logger::AppendJsonString(logger::CutText(detail, cut), line);
//   logger::WriteAll(STDERR_FILENO, line);
//
// Thread safety: every function may be called from any thread; scratch
// buffers belong to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::logger {

// The longest text a record, or a line of the standard log, carries whole.
inline constexpr size_t kMaxTextBytes = 64 * 1024;

// Writes `data` to `fd` in one call; the call is repeated only after an
// interruption or a short write, so a line is never split between writers
// that each make one call. Errors are dropped: there is nowhere left to
// report them.
void WriteAll(int fd, std::string_view data);

// Appends `t` in the local zone as 2024-01-05T10:20:30.123+0800, with the
// letter Z in place of a zero offset. Milliseconds are cut, not rounded.
void AppendTime(std::chrono::system_clock::time_point t, std::string& out);

// Appends `s` as a JSON string in double quotes, in the plain style of
// common/core/json_string.h: UTF-8 and < > & pass unchanged; ", \ and control
// characters are escaped; each byte that is not UTF-8 becomes U+FFFD, so
// that every line stays valid JSON.
void AppendJsonString(std::string_view s, std::string& out);

// `text` itself when it has at most kMaxTextBytes; else its longest start of
// at most kMaxTextBytes that does not end inside a UTF-8 character, followed
// by "…[cut: <text.size()> bytes in all]", built in `scratch`.
std::string_view CutText(std::string_view text, std::string& scratch);

// Reduces a GCC function signature ("ostrel::Status ostrel::A::Put(const X&)
// const") to the qualified name ("ostrel::A::Put"), built in `scratch`.
// Template arguments of the scopes are kept, lambdas become "<lambda>";
// "???" when nothing is left.
std::string_view CallerName(std::string_view function_name, std::string& scratch);

}  // namespace ostrel::logger
