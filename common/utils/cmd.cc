#include "common/utils/cmd.h"

#include <string_view>

#include "common/utils/spawn.h"

namespace ostrel::utils {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(60);

// The run's failure in the words operators know, of the run's own kind (a
// kill stays a kill).
Status RunError(const Status& run) {
  return run.WithText("shell命令执行出错: " + run.message() + "，请联系系统运维处理");
}

// Only the blank character: tabs and newlines are part of the multi-line
// command templates and reach the shell unchanged.
std::string_view TrimBlanks(std::string_view s) {
  size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// The child that runs `cmd`, or the error that stops it before it starts;
// `timeout` of 0 becomes the default.
Result<ChildRequest> ShellChild(const std::string& cmd, const CommandEnv& env,
                                std::chrono::milliseconds* timeout, const StopSignal* stop) {
  std::string_view line = TrimBlanks(cmd);
  if (line.empty()) return Status::Error("cmd should not be empty");
  if (timeout->count() == 0) *timeout = kDefaultTimeout;
  // A deadline already in the past: the command is not started at all.
  if (timeout->count() < 0) return RunError(Status::Error("context deadline exceeded"));
  if (stop != nullptr && stop->stopped()) return RunError(Status::Killed("signal: killed"));
  return ChildRequest{.path = "/bin/sh",
                      .argv = {"/bin/sh", "-c", std::string(line)},
                      .env = env,
                      .capture_out = true,
                      .capture_err = true,
                      .timeout = *timeout,
                      .stop = stop};
}

}  // namespace

Status CommandExecutorWithTimeout::Execute() {
  Result<ChildRequest> child = ShellChild(cmd, env, &timeout, stop);
  if (!child.ok()) return child.status();
  Status s = internal::RunProcess({.path = child->path,
                                   .argv = std::move(child->argv),
                                   .env = env,
                                   .out = &stdout_buf,
                                   .err = &stderr_buf,
                                   .timeout = timeout,
                                   .stop = stop});
  if (!s.ok()) return RunError(s);
  return Status::Ok();
}

void CommandRunner::Start(const std::string& cmd, std::chrono::milliseconds timeout,
                          const CommandEnv& env, CommandDone done, SlotHook slot) {
  (void)slot;
  std::string out;
  Status s = Run(cmd, timeout, &out, env);
  done(std::move(s), std::move(out));
}

Status ShellRunner::Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string* out,
                        const CommandEnv& env) {
  CommandExecutorWithTimeout run{.cmd = cmd, .env = env, .timeout = timeout, .stop = stop_};
  Status s = run.Execute();
  if (out != nullptr) *out = std::move(run.stdout_buf);
  return s;
}

void ShellRunner::Start(const std::string& cmd, std::chrono::milliseconds timeout,
                        const CommandEnv& env, CommandDone done, SlotHook slot) {
  Result<ChildRequest> child = ShellChild(cmd, env, &timeout, stop_);
  if (!child.ok()) {
    done(child.status(), "");
    return;
  }
  ChildLoop& loop = loop_ != nullptr ? *loop_ : SharedChildLoop();
  loop.Start(
      std::move(*child),
      [done = std::move(done)](ChildOutcome o) {
        done(o.status.ok() ? Status::Ok() : RunError(o.status), std::move(o.out));
      },
      std::move(slot));
}

}  // namespace ostrel::utils
