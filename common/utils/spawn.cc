#include "common/utils/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "common/core/text.h"

extern char** environ;

namespace ostrel::utils::internal {
namespace {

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
  int release() { return std::exchange(fd_, -1); }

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

Result<Spawned> SpawnChild(const ChildRequest& req) {
  SpawnSetup setup;
  posix_spawn_file_actions_t* actions = setup.actions();

  Pipe out_pipe;
  Pipe err_pipe;
  if (req.capture_out) {
    if (Status s = MakePipe(&out_pipe); !s.ok()) return s;
    ::posix_spawn_file_actions_adddup2(actions, out_pipe.write.get(), STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (req.capture_out && req.merge_err) {
    ::posix_spawn_file_actions_adddup2(actions, out_pipe.write.get(), STDERR_FILENO);
  } else if (req.capture_err) {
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
  return Spawned{.pid = pid, .out = out_pipe.read.release(), .err = err_pipe.read.release()};
}

// Through syscall(2): the glibc 2.36 header declares the wrapper without C
// linkage, so C++ cannot link against it.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Only used after the group leader has been reaped, and only with signal 0,
// so a recycled id can do no harm.
bool GroupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

Status OutcomeOf(int wait_status) {
  std::string text = WaitStatusText(wait_status);
  if (text.empty()) return Status::Ok();
  const bool by_sigkill = WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
  return by_sigkill ? Status::Killed(std::move(text)) : Status::Error(std::move(text));
}

Status RunProcess(const RunRequest& req) {
  ChildRequest child{.path = req.path,
                     .argv = req.argv,
                     .env = req.env,
                     .capture_out = req.out != nullptr,
                     .capture_err = req.err != nullptr,
                     .merge_err = req.err != nullptr && req.err == req.out,
                     .timeout = req.timeout,
                     .use_pidfd = req.use_pidfd,
                     .stop = req.stop};
  // The blocking form: the loop's child, with the caller waiting for its end.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ChildOutcome> outcome;
  SharedChildLoop().Start(std::move(child), [&](ChildOutcome o) {
    std::lock_guard lock(mu);
    outcome = std::move(o);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outcome.has_value(); });
  if (req.out != nullptr) req.out->append(outcome->out);
  if (req.err != nullptr && req.err != req.out) req.err->append(outcome->err);
  return std::move(outcome->status);
}

}  // namespace ostrel::utils::internal
