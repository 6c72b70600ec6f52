// Child processes without a thread per wait: one loop thread watches every
// child's exit (a process descriptor), its output pipes and its deadline with
// epoll, and reports each child's end through a callback.
//
//   ChildLoop loop({.max_children = 1024});
//   loop.Start({.path = "/bin/ping", .argv = {...}, .capture_out = true, .merge_err = true,
//               .timeout = std::chrono::seconds(3)},
//              [slot, waker](ChildOutcome outcome) { *slot = std::move(outcome); waker.Wake(); });
//
// A child is started exactly as internal::RunProcess describes (spawn.h):
// standard input from /dev/null, output into pipes, no other descriptor of
// ours, default signals, a process group of its own; at its deadline, or when
// its stop signal is raised, its whole group gets SIGKILL. Its outcome's
// status is RunProcess's ("exit status 3", "signal: killed", "fork/exec
// ...: ..."). Output after the child's exit is read as RunProcess reads it.
//
// At most max_children children run at once. A start past that waits, in
// order of arrival, for a running child to end; its `slot` hook hears that it
// waits (true) and when it got its slot (false). Without a process
// descriptor (kernels before 5.3, or use_pidfd false) the loop asks waitpid
// every kReapInterval instead.
//
// Deadlines are measured on the clock's monotonic reading. A test that moves
// a ManualClock calls Poke so that the loop looks at the time again.
//
// `done` and a granted slot's hook run on the loop thread, one at a time; the
// hook of a start that must wait runs inside Start, under the loop's lock.
// None may block; only `done` may call the loop. Whatever they touch must outlive the child
// (capture shared state, not a task that a stop may destroy).
//
// Destroying the loop kills every running child's group, reaps it, and ends
// every child (running or waiting) with "signal: killed".
//
// Thread safety: Start and Poke may be called from any thread; a `done` may
// start further children (Start only queues them).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/core/clock.h"
#include "common/core/status.h"
#include "common/core/tasks.h"

namespace ostrel::utils {

inline constexpr size_t kDefaultMaxChildren = 1024;

struct ChildRequest {
  std::string path;               // program to execute, no PATH search
  std::vector<std::string> argv;  // argv[0] included
  // Added to the process's environment for this child; an entry replaces an
  // inherited one of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  bool capture_out = false;  // standard output into ChildOutcome::out; else /dev/null
  bool capture_err = false;  // standard error into ChildOutcome::err; else /dev/null
  // Standard error into the same pipe as standard output (ChildOutcome::out),
  // so the two stay in write order; needs capture_out.
  bool merge_err = false;
  // Kill the process group when it expires; none means wait for the end.
  std::optional<std::chrono::milliseconds> timeout;
  bool use_pidfd = true;
  // Raising it kills the process group as the time-out does; a child whose
  // signal is raised before it started is not started ("signal: killed").
  // May be null; must outlive the child.
  const StopSignal* stop = nullptr;
};

struct ChildOutcome {
  Status status;    // OK exactly when the child exited with status 0
  std::string out;  // what it wrote, as captured
  std::string err;
};

using ChildDone = std::function<void(ChildOutcome)>;
// Hears that a start waits for a slot (true) and that it got one (false).
using SlotHook = std::function<void(bool waiting)>;

struct ChildLoopOptions {
  size_t max_children = kDefaultMaxChildren;  // 0: kDefaultMaxChildren
  const Clock* clock = nullptr;               // null: the system clock
};

class ChildLoop {
 public:
  explicit ChildLoop(ChildLoopOptions options = {});
  ~ChildLoop();
  ChildLoop(const ChildLoop&) = delete;
  ChildLoop& operator=(const ChildLoop&) = delete;

  // Starts the child (now, or once a slot is free) and calls `done` once with
  // its outcome.
  void Start(ChildRequest request, ChildDone done, SlotHook slot = {});

  // Makes the loop read the clock again (after a test moved it).
  void Poke();

  // Children running, and starts waiting for a slot.
  size_t running() const;
  size_t waiting() const;

  size_t max_children() const { return max_children_; }

 private:
  class Impl;
  const size_t max_children_;
  std::unique_ptr<Impl> impl_;
};

// The loop that the agent's commands and pings run on. Its options are set
// once at start, before the first child (later calls change nothing); until
// then it uses the defaults.
void ConfigureSharedChildLoop(ChildLoopOptions options);
ChildLoop& SharedChildLoop();

// The most children that `nofile` open descriptors leave room for: each
// running child holds three of ours (two pipes and its process descriptor),
// and `reserve` stay for everything else (connections, the stores, logs).
size_t ChildrenWithinDescriptors(size_t wanted, size_t nofile, size_t reserve = 1024);

}  // namespace ostrel::utils
