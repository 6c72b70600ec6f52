// Runs one program to its end with captured output; the single place where
// common/utils starts child processes (the shell runner and ping use it).
//
//   std::string out, err;
//   Status s = internal::RunProcess({.path = "/bin/sh", .argv = {"/bin/sh", "-c", "true"},
//                                    .out = &out, .err = &err,
//                                    .timeout = std::chrono::seconds(5)});
//   // s.message() == "exit status 3", "signal: killed", "fork/exec /bin/sh: ..."
//
// The child gets:
//   - standard input from /dev/null, standard output and error into pipes
//     (one shared pipe when `out == err`, so the two stay in write order);
//   - no other descriptor of ours (everything from 3 up is closed in the
//     child, whatever flags the rest of the process opened it with);
//   - default signal dispositions and an empty signal mask, so a daemon that
//     blocks or ignores signals does not pass that on to its commands;
//   - a process group of its own, whose id is the child's pid.
//
// The child runs on the shared ChildLoop (child_loop.h), which reads both
// pipes as output arrives, so a child filling one cannot stall on it. When `timeout` expires before
// the child exits, the whole group gets SIGKILL (an ssh started by the shell dies with it) and the
// child is reaped.
//
// After the child has exited, reading goes on until both pipes reach end of
// file, or the group has no member left, or kPipeGrace has passed. A job the
// command left running in the background may hold the pipes open for as long
// as it lives; it is neither waited for nor killed. Its later writes to the
// closed pipes fail (SIGPIPE), which is what an orphaned job writing to a
// closed terminal would see too.
//
// Only the started child is waited for (waitpid on its pid), so other
// children of the process are left alone. The process must not set SIGCHLD
// to SIG_IGN, or the kernel reaps the child before it can be waited for.
//
// Thread safety: any number of threads may run processes at once, within the
// shared loop's bound on children (a call past it waits for a slot).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/core/status.h"
#include "common/core/tasks.h"
#include "common/utils/child_loop.h"

namespace ostrel::utils::internal {

// How long the pipes are still read after the child has exited while
// something else (a background job) keeps them open. Output a foreground
// command wrote is in the pipe before the child exits, so this only bounds
// the wait for late output of background jobs.
inline constexpr std::chrono::milliseconds kPipeGrace{100};

struct RunRequest {
  std::string path;               // program to execute, no PATH search
  std::vector<std::string> argv;  // argv[0] included
  // Added to the process's environment for this child; an entry replaces an
  // inherited one of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  std::string* out = nullptr;  // receives standard output; null discards it
  std::string* err = nullptr;  // receives standard error; null discards it
  // Kill the process group when it expires; none means wait for the end.
  std::optional<std::chrono::milliseconds> timeout;
  // False makes the wait ask waitpid every few milliseconds instead of
  // polling a process descriptor, as it must on kernels before 5.3; lets
  // tests cover that path.
  bool use_pidfd = true;
  // Raising it kills the process group as the time-out does ("signal:
  // killed"); may be null.
  const StopSignal* stop = nullptr;
};

// Runs the program once and waits for it. OK exactly when it started and
// exited with status 0. Otherwise the error text is the run error as
// operators know it: "exit status N", "signal: <name>" (with " (core
// dumped)" when a core was written), or "fork/exec <path>: <reason>" /
// "pipe2: <reason>" when it could not start. Output read before an error is
// kept in the buffers. Appends to `out`/`err`; never clears them.
Status RunProcess(const RunRequest& req);

// The run error for a wait status that is not a clean exit 0
// ("exit status 3", "signal: terminated"); empty for a clean exit.
std::string WaitStatusText(int wait_status);

// The outcome of a wait status: OK for a clean exit, Killed for SIGKILL,
// otherwise an error with WaitStatusText.
Status OutcomeOf(int wait_status);

// A started child and our (non-blocking, close-on-exec) ends of its output
// pipes; -1 where the output is not captured. The caller owns all three.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the child as described above; the error is the start error
// ("fork/exec <path>: <reason>", "pipe2: <reason>").
Result<Spawned> SpawnChild(const ChildRequest& req);

// A process descriptor for `pid`; -1 on kernels before 5.3.
int PidfdOpen(pid_t pid);

// True when no process is left in group `pgid` (after its leader was reaped).
bool GroupGone(pid_t pgid);

}  // namespace ostrel::utils::internal
