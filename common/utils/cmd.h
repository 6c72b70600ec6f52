// Runs one shell command line on the agent's host, bounded in time.
//
//   CommandExecutorWithTimeout run{.cmd = "ssh ... \"wget ... && bash x.sh &\"",
//                                  .timeout = std::chrono::seconds(60)};
//   if (Status s = run.Execute(); !s.ok()) log(s.message());
//   // "shell命令执行出错: exit status 255，请联系系统运维处理"
//
// The command runs as `/bin/sh -c <cmd>` with an empty standard input, in a
// process group of its own, with the agent's environment (plus any entries
// given for this one command) and working directory; standard output and
// standard error are captured separately.
// When the time-out expires the whole group is killed, so a grandchild (an
// ssh started by the shell) cannot keep the pipes open and hang the wait.
//
// The run is over when the shell has exited. A job the command left in the
// background is not waited for and not killed; its output is collected for
// at most a short grace (internal::kPipeGrace, 100 ms) after the shell ended.
//
// A fresh record is made for every attempt. Thread safety: a record is used
// by one thread; any number of records may run at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/core/status.h"
#include "common/core/tasks.h"
#include "common/utils/child_loop.h"

namespace ostrel::utils {

// Environment entries for one command, name and value, added to the agent's
// own; an entry replaces an inherited one of the same name. A secret passed
// this way (a management password) is seen by that one child only, never on
// a command line.
using CommandEnv = std::vector<std::pair<std::string, std::string>>;

struct CommandExecutorWithTimeout {
  std::string cmd;
  CommandEnv env;
  std::string stdout_buf;  // everything the command wrote to standard output
  std::string stderr_buf;  // everything it wrote to standard error
  // 0 means 60 seconds (Execute writes the 60 s back); a negative value is a
  // deadline already passed, so nothing is started.
  std::chrono::milliseconds timeout{0};
  // When raised (the agent is stopping) the command's process group is
  // killed as at the time-out; a command is not started once it is raised.
  const StopSignal* stop = nullptr;

  // Runs `cmd` once and waits for it. OK exactly when it ran and exited 0.
  // Errors: "cmd should not be empty" for a blank command (nothing runs);
  // otherwise "shell命令执行出错: <run error>，请联系系统运维处理", where the run
  // error reads "exit status N", "signal: killed" (the time-out), "signal:
  // terminated", "fork/exec /bin/sh: <reason>" or "context deadline
  // exceeded". Output captured before a failure stays in the buffers, which
  // are appended to and never cleared.
  Status Execute();

  // The captured standard output.
  const std::string& Stdout() const { return stdout_buf; }
};

// How a command started without waiting ends: its outcome as Run returns
// it, and its standard output.
using CommandDone = std::function<void(Status, std::string out)>;

// The seam through which operations run their commands, so tests can script
// the outcomes.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `cmd` like CommandExecutorWithTimeout::Execute, with `env` added to
  // its environment; `out` (may be null) receives the standard output.
  virtual Status Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string* out,
                     const CommandEnv& env) = 0;
  Status Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string* out) {
    return Run(cmd, timeout, out, {});
  }

  // Starts `cmd` as Run would and returns without waiting; `done` is called
  // once with what Run would have returned, on whatever thread saw the end
  // (it must not block), possibly before Start returns. `slot` hears when
  // the start waits for a child slot and when it got one. This default runs
  // the command here and now with Run.
  virtual void Start(const std::string& cmd, std::chrono::milliseconds timeout,
                     const CommandEnv& env, CommandDone done, SlotHook slot = {});
};

// Forwards every command to another runner; a wrapper derives from it and
// adds what it wants (metrics, a fault for a test).
class RunnerWrapper : public CommandRunner {
 public:
  explicit RunnerWrapper(CommandRunner& target) : target_(target) {}
  using CommandRunner::Run;
  Status Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string* out,
             const CommandEnv& env) override {
    return target_.Run(cmd, timeout, out, env);
  }
  void Start(const std::string& cmd, std::chrono::milliseconds timeout, const CommandEnv& env,
             CommandDone done, SlotHook slot = {}) override {
    target_.Start(cmd, timeout, env, std::move(done), std::move(slot));
  }

 protected:
  CommandRunner& target_;
};

// Runs commands for real through a fresh CommandExecutorWithTimeout each
// time (Start: the same child, on `loop` without waiting); with a stop
// signal, raising it kills every command under way.
class ShellRunner final : public CommandRunner {
 public:
  // `loop` null: the shared loop.
  explicit ShellRunner(const StopSignal* stop = nullptr, ChildLoop* loop = nullptr)
      : stop_(stop), loop_(loop) {}
  using CommandRunner::Run;
  Status Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string* out,
             const CommandEnv& env) override;
  void Start(const std::string& cmd, std::chrono::milliseconds timeout, const CommandEnv& env,
             CommandDone done, SlotHook slot = {}) override;

 private:
  const StopSignal* stop_;
  ChildLoop* loop_;
};

}  // namespace ostrel::utils
