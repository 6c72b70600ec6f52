#include "common/utils/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "common/core/text.h"

extern char** environ;

namespace ostrel::utils::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Without a process descriptor (kernels before 5.3) the child's exit cannot
// be polled for, so the loop wakes up this often to ask waitpid.
constexpr std::chrono::milliseconds kReapInterval{10};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Keeps `fd` clear of 0..2 so that wiring the child's standard descriptors
// can never overwrite one pipe end with another (possible only when the
// process runs with some of its own standard descriptors closed).
int AboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

Status MakePipe(Pipe* p) {
  int fds[2];
  // Close-on-exec from the start: a concurrent spawn on another thread must
  // not inherit our ends, or it would keep our pipe open after our child ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Status::Error("pipe2: " + ErrnoText(errno));
  p->read = Fd(AboveStdio(fds[0]));
  p->write = Fd(AboveStdio(fds[1]));
  if (!p->read.valid() || !p->write.valid()) return Status::Error("pipe2: " + ErrnoText(errno));
  // Only our end is non-blocking; the flag lives on the open file description
  // and the child's end must stay blocking.
  int flags = ::fcntl(p->read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p->read.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Status::Error("pipe2: " + ErrnoText(errno));
  }
  return Status::Ok();
}

// One of the child's output pipes as seen from our side.
struct Stream {
  Fd fd;
  std::string* sink;
};

// Reads what is there without blocking; closes the stream at end of file.
void ReadAvailable(Stream& s) {
  char buf[64 * 1024];
  while (s.fd.valid()) {
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      s.sink->append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      s.fd.Close();  // end of file, or an error that will not go away
    }
  }
}

// True when no process is left in group `pgid`. Only used after the group
// leader has been reaped, and only with signal 0, so a recycled id can do no
// harm.
// Through syscall(2): the glibc 2.36 header declares the wrapper without C
// linkage, so C++ cannot link against it.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool GroupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

int WaitFor(pid_t pid, int* wait_status) {
  for (;;) {
    pid_t r = ::waitpid(pid, wait_status, 0);
    if (r == pid) return 0;
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? errno : ECHILD;
  }
}

// Milliseconds from now until `t`, rounded up so that poll does not wake a
// moment early and spin.
int MillisUntil(Clock::time_point now, Clock::time_point t) {
  if (t <= now) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
  auto ms = (us + 999) / 1000;
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

// Signal names as operators know them from the run errors ("signal: killed").
const char* SignalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  return sig > 0 && sig < static_cast<int>(kNames.size()) ? kNames[sig] : nullptr;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// The inherited environment without the names `extra` sets, then `extra`'s
// entries; `storage` keeps their text alive.
std::vector<char*> ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& extra,
                                    std::vector<std::string>* storage) {
  std::vector<char*> envp;
  if (extra.empty()) return envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [name](const auto& kv) { return kv.first == name; });
    if (!replaced) envp.push_back(*e);
  }
  storage->reserve(extra.size());
  for (const auto& [name, value] : extra) storage->push_back(name + "=" + value);
  for (std::string& entry : *storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

std::string WaitStatusText(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    const char* name = SignalName(sig);
    std::string text =
        name ? std::string("signal: ") + name : "signal: signal " + std::to_string(sig);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(wait_status);
}

Status RunProcess(const RunRequest& req) {
  SpawnSetup setup;
  posix_spawn_file_actions_t* actions = setup.actions();

  Pipe out_pipe;
  Pipe err_pipe;
  if (req.out != nullptr) {
    if (Status s = MakePipe(&out_pipe); !s.ok()) return s;
    ::posix_spawn_file_actions_adddup2(actions, out_pipe.write.get(), STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (req.err != nullptr && req.err == req.out) {
    ::posix_spawn_file_actions_adddup2(actions, out_pipe.write.get(), STDERR_FILENO);
  } else if (req.err != nullptr) {
    if (Status s = MakePipe(&err_pipe); !s.ok()) return s;
    ::posix_spawn_file_actions_adddup2(actions, err_pipe.write.get(), STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Whatever the rest of the process opened without close-on-exec stays out
  // of the child too.
  ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);

  posix_spawnattr_t* attr = setup.attr();
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setflags(
      attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(attr, 0);
  ::posix_spawnattr_setsigmask(attr, &none);
  ::posix_spawnattr_setsigdefault(attr, &all);

  std::vector<char*> argv;
  argv.reserve(req.argv.size() + 1);
  for (const std::string& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> extra_env;
  std::vector<char*> envp = ChildEnvironment(req.env, &extra_env);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, req.path.c_str(), actions, attr, argv.data(),
                         req.env.empty() ? environ : envp.data());
  // Our copies of the write ends must go, or end of file never comes.
  out_pipe.write.Close();
  err_pipe.write.Close();
  if (rc != 0) return Status::Error("fork/exec " + req.path + ": " + ErrnoText(rc));

  std::array<Stream, 2> streams{Stream{std::move(out_pipe.read), req.out},
                                Stream{std::move(err_pipe.read), req.err}};
  auto all_closed = [&] {
    return std::none_of(streams.begin(), streams.end(),
                        [](const Stream& s) { return s.fd.valid(); });
  };
  auto drain = [&] {
    for (Stream& s : streams) ReadAvailable(s);
  };

  // Lets the loop sleep in poll until the child exits instead of waking up to
  // ask. Fails only on old kernels; then kReapInterval applies.
  Fd pidfd(req.use_pidfd ? PidfdOpen(pid) : -1);

  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> deadline;
  // A time-out too long for the clock is as good as none.
  // Compared in milliseconds: converting a huge time-out to the clock's
  // nanoseconds would overflow.
  if (req.timeout && *req.timeout < std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::time_point::max() - start)) {
    deadline = start + *req.timeout;
  }
  std::optional<int> wait_status;
  int wait_error = 0;
  bool killed = false;
  std::optional<Clock::time_point> grace_end;

  auto try_reap = [&] {
    int ws = 0;
    pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      wait_status = ws;
    } else if (r < 0 && errno != EINTR) {
      wait_error = errno;
      wait_status = 0;
    }
  };

  for (;;) {
    if (!wait_status && !pidfd.valid()) try_reap();
    const Clock::time_point now = Clock::now();
    if (wait_status) {
      if (all_closed()) break;
      if (!grace_end) {
        // Nobody of the group is left to write, so whatever is still to come
        // is already in the pipes (or comes from a process that left the
        // group, which is not waited for).
        if (GroupGone(pid)) {
          drain();
          break;
        }
        grace_end = now + kPipeGrace;
      }
      if (now >= *grace_end) {
        drain();
        break;
      }
    } else if (!killed && ((deadline && now >= *deadline) || (req.stop && req.stop->stopped()))) {
      // A child that ended just now has finished in time; killing its group
      // would take its background jobs along.
      try_reap();
      if (wait_status) continue;
      // The group, not just the child: a grandchild would otherwise live on
      // and hold the pipes. The child is not reaped yet, so its pid still
      // names this group.
      ::kill(-pid, SIGKILL);
      killed = true;
    }

    int poll_ms = -1;
    auto wake_at = [&](Clock::time_point t) {
      int ms = MillisUntil(now, t);
      poll_ms = poll_ms < 0 ? ms : std::min(poll_ms, ms);
    };
    // The stop signal's descriptor wakes the poll; without one, the flag is
    // looked at every so often.
    const bool watch_stop = req.stop != nullptr && !wait_status && !killed;
    if (wait_status) {
      wake_at(*grace_end);
    } else {
      if (deadline && !killed) wake_at(*deadline);
      if (!pidfd.valid()) wake_at(now + kReapInterval);
      if (watch_stop && req.stop->fd() < 0) wake_at(now + kReapInterval);
    }

    std::array<pollfd, 4> fds{};
    std::array<Stream*, 4> owner{};
    nfds_t n = 0;
    for (Stream& s : streams) {
      if (!s.fd.valid()) continue;
      fds[n] = pollfd{s.fd.get(), POLLIN, 0};
      owner[n++] = &s;
    }
    const bool poll_exit = !wait_status && pidfd.valid();
    if (poll_exit) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    const nfds_t stop_slot = n;
    if (watch_stop && req.stop->fd() >= 0) fds[n++] = pollfd{req.stop->fd(), POLLIN, 0};

    int r = ::poll(fds.data(), n, poll_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (!wait_status) {
        ::kill(-pid, SIGKILL);
        int ws = 0;
        WaitFor(pid, &ws);
      }
      return Status::Error("poll: " + ErrnoText(err));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0 || (i == stop_slot && watch_stop)) continue;  // seen at the top
      if (owner[i] != nullptr) {
        ReadAvailable(*owner[i]);
      } else {
        int ws = 0;
        wait_error = WaitFor(pid, &ws);
        wait_status = ws;
      }
    }
  }

  if (wait_error != 0) return Status::Error("wait: " + ErrnoText(wait_error));
  std::string text = WaitStatusText(*wait_status);
  if (text.empty()) return Status::Ok();
  const bool by_sigkill = WIFSIGNALED(*wait_status) && WTERMSIG(*wait_status) == SIGKILL;
  return by_sigkill ? Status::Killed(std::move(text)) : Status::Error(std::move(text));
}

}  // namespace ostrel::utils::internal
