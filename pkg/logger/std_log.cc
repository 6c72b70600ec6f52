/*
 * Builds each line in memory, with its time stamp in front, and hands it to one shared descriptor.
 * Println joins its operands and passes them to Print, which stamps, cuts and emits; Fatal uses
 * Print too before it ends the process.
 */
#include "pkg/logger/std_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/core/time.h"
#include "pkg/logger/log_format.h"

namespace ostrel::stdlog {
namespace {

// Relaxed access is enough, since no other data is published through this value.
std::atomic<int> g_fd{STDERR_FILENO};

// "2024/01/05 10:20:30 " in the local zone.
void AppendPrefix(std::string& out) {
  AppendSlashDateTime(Time::LocalFromSystem(std::chrono::system_clock::now()), out);
  out += ' ';
}

void Emit(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  // The whole line in one call, so that lines from several threads never mix.
  logger::WriteAll(g_fd.load(std::memory_order_relaxed), line);
}

}  // namespace

void Println(std::initializer_list<std::string_view> operands) {
  std::string text;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) text += ' ';
    text.append(op);
    first = false;
  }
  Print(text);
}

void Print(std::string_view text) {
  std::string line;
  AppendPrefix(line);
  std::string cut;
  line.append(logger::CutText(text, cut));
  Emit(line);
}

void Fatal(std::string_view text) {
  Print(text);
  // _Exit does not flush stdio buffers, so pending printf output could be lost without this.
  std::fflush(stdout);
  std::_Exit(1);
}

void SetOutputFd(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

}  // namespace ostrel::stdlog
