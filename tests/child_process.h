// Runs the built agent (or any program) as a child process for whole-system
// tests: arguments, environment, working directory, captured output, signals
// and a bounded wait.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;           // without argv[0]
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::vector<std::string> unset_env;      // removed from the environment
    std::string cwd;                         // empty: the test's working directory
    std::string stdout_path;  // non-empty: standard output goes to this file, not to out()
    std::string stderr_path;  // non-empty: standard error goes to this file, not to err()
    rlim_t open_files = 0;    // non-zero: the child's soft and hard limit on descriptors
  };

  ChildProcess(const std::string& program, const Options& opt) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      if (opt.stdout_path.empty()) {
        dup2(out[1], 1);
      } else {
        const int file = open(opt.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0) _exit(127);
        dup2(file, 1);
      }
      if (opt.open_files != 0) {
        const rlimit lim{opt.open_files, opt.open_files};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
      }
      if (opt.stderr_path.empty()) {
        dup2(err[1], 2);
      } else {
        const int file = open(opt.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0) _exit(127);
        dup2(file, 2);
      }
      const int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(127);
      for (const auto& name : opt.unset_env) unsetenv(name.c_str());
      for (const auto& [k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : opt.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  }

  ~ChildProcess() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    close(out_fd_);
    close(err_fd_);
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Waits for the exit and returns the exit status, 128+signal for a death by
  // signal, or -1 when the bound passed first.
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!exited_) {
      Drain();
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Drain();
    return code_;
  }

  // Polls until `pred()` holds or the bound passes.
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      Drain();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  const std::string& out() {
    Drain();
    return out_;
  }
  const std::string& err() {
    Drain();
    return err_;
  }

 private:
  void Drain() {
    DrainFd(out_fd_, out_);
    DrainFd(err_fd_, err_);
  }
  static void DrainFd(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace ostrel::testing
