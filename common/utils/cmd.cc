#include "common/utils/cmd.h"

#include <string_view>

#include "base/utils/metrics.h"
#include "common/utils/spawn.h"

namespace ostrel::utils {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(60);

Status RunError(std::string_view text) {
  return Status::Error("shell命令执行出错: " + std::string(text) + "，请联系系统运维处理");
}

// Only the blank character: tabs and newlines are part of the multi-line
// command templates and reach the shell unchanged.
std::string_view TrimBlanks(std::string_view s) {
  size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// The run error does not tell the time-out's kill from any other; a kill at
// or after the deadline was the time-out's.
void RecordRun(const Status& s, std::chrono::steady_clock::time_point started,
               std::chrono::milliseconds timeout) {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  const bool timed_out = s.message() == "signal: killed" && took >= timeout;
  const char* outcome = s.ok() ? "ok" : timed_out ? "timeout" : "error";
  metrics::ObserveCommand(outcome, took.count());
}

class RealShellRunner final : public CommandRunner {
 public:
  Status Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string* out) override {
    CommandExecutorWithTimeout run{.cmd = cmd, .timeout = timeout};
    Status s = run.Execute();
    if (out != nullptr) *out = std::move(run.stdout_buf);
    return s;
  }
};

}  // namespace

Status CommandExecutorWithTimeout::Execute() {
  std::string_view line = TrimBlanks(cmd);
  if (line.empty()) return Status::Error("cmd should not be empty");
  if (timeout.count() == 0) timeout = kDefaultTimeout;
  // A deadline already in the past: the command is not started at all.
  if (timeout.count() < 0) return RunError("context deadline exceeded");

  const auto started = std::chrono::steady_clock::now();
  Status s = internal::RunProcess({.path = "/bin/sh",
                                   .argv = {"/bin/sh", "-c", std::string(line)},
                                   .out = &stdout_buf,
                                   .err = &stderr_buf,
                                   .timeout = timeout});
  RecordRun(s, started, timeout);
  if (!s.ok()) return RunError(s.message());
  return Status::Ok();
}

CommandRunner& ShellRunner() {
  static RealShellRunner runner;
  return runner;
}

}  // namespace ostrel::utils
