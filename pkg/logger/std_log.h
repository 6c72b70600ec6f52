// The standard log: plain lines on standard error for start and stop lines,
// request trace lines and a few operation steps.
//
//   stdlog::Println({"Http listen and serve: ", addr});
//   // 2024/01/05 10:20:30 Http listen and serve:  :8080
//
// Each line starts with the local date and time as YYYY/MM/DD hh:mm:ss and a
// blank; operands are joined with one blank; a line break is added when the
// text does not end with one. A text longer than logger::kMaxTextBytes is cut
// as the structured log cuts its texts ("…[cut: N bytes in all]"). Each line
// is one write(2), so lines from many threads never interleave.
//
// Texts are written as they are: a caller escapes what came from a client
// (EscapeControlBytes in common/core/text.h) so that it cannot end the line.
#pragma once

#include <initializer_list>
#include <string_view>

namespace ostrel::stdlog {

// Writes the operands joined with one blank.
void Println(std::initializer_list<std::string_view> operands);

// Writes `text` as one line (a line break is added when missing).
void Print(std::string_view text);

// Writes `text` as one line, flushes standard output and ends the process
// with status 1 at once: nothing is closed or flushed beyond that.
[[noreturn]] void Fatal(std::string_view text);

// Where lines go (standard error unless a test says otherwise).
void SetOutputFd(int fd);

}  // namespace ostrel::stdlog
