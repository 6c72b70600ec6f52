/*
 * Runs real programs, mostly small /bin/sh scripts, through RunProcess and checks the returned
 * status text, the collected output and the signal state a child starts with. Shell builds the
 * usual request with a ten-second limit; tests that need another limit, or none, change that
 * request or build their own. The output strings are local to each test, so tests share only the
 * process's signal settings, which the last one changes and puts back.
 */
#include "common/utils/spawn.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <sstream>

namespace ostrel::utils::internal {
namespace {

RunRequest Shell(const std::string& cmd, std::string* out, std::string* err) {
  return {.path = "/bin/sh",
          .argv = {"/bin/sh", "-c", cmd},
          .out = out,
          .err = err,
          .timeout = std::chrono::seconds(10)};
}

// `$$` is the pid of the shell itself, so the started process dies by the signal. A shell that
// merely saw a child die would exit normally instead, giving "exit status 143" for SIGTERM.
TEST(RunProcessTest, RunErrorTexts) {
  struct Case {
    const char* cmd;
    const char* want;  // empty: success
  };
  // `ulimit -c 0` keeps the SIGSEGV case from leaving a core file.
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
      {"kill -PIPE $$", "signal: broken pipe"},
      {"kill -40 $$", "signal: signal 40"},  // a real-time signal has no name
  };
  for (const Case& c : cases) {
    std::string out, err;
    Status s = RunProcess(Shell(c.cmd, &out, &err));
    EXPECT_EQ(s.message(), c.want) << c.cmd;
    EXPECT_EQ(s.ok(), std::string(c.want).empty()) << c.cmd;
    // Only a kill by SIGKILL is of the kind callers take for a time-out.
    EXPECT_EQ(s.IsKilled(), std::string_view(c.want) == "signal: killed") << c.cmd;
  }
}

TEST(RunProcessTest, StartErrorNamesProgramAndReason) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/nonexistent/prog", "fork/exec /nonexistent/prog: no such file or directory"},
      {"/etc", "fork/exec /etc: permission denied"},  // a directory
  };
  for (const Case& c : cases) {
    std::string out;
    Status s = RunProcess({.path = c.path, .argv = {c.path}, .out = &out, .err = &out});
    EXPECT_EQ(s.message(), c.want);
    // One string serves as both sinks, so this shows that the reason travels in the status alone.
    EXPECT_EQ(out, "");
  }
}

TEST(RunProcessTest, SharedSinkKeepsWriteOrder) {
  std::string both;
  // The writes alternate between the two streams. Through two pipes read separately, b could land
  // before a or after c.
  Status s = RunProcess(Shell("echo a; echo b >&2; echo c", &both, &both));
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(both, "a\nb\nc\n");
}

TEST(RunProcessTest, NullSinksDiscardOutputWithoutBreakingTheChild) {
  // Were the output a closed pipe, `head` would be killed by SIGPIPE.
  Status s = RunProcess(
      Shell("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2", nullptr, nullptr));
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST(RunProcessTest, NoTimeoutWaitsForTheEnd) {
  std::string out;
  Status s = RunProcess(
      {.path = "/bin/sh", .argv = {"/bin/sh", "-c", "sleep 0.3; echo done"}, .out = &out});
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(out, "done\n");
}

TEST(RunProcessTest, HugeTimeoutMeansNoDeadline) {
  std::string out;
  RunRequest req = Shell("echo ok", &out, nullptr);
  // Adding this to a clock's current time would overflow a 64-bit nanosecond count and could give
  // a deadline in the past.
  req.timeout = std::chrono::milliseconds::max();
  Status s = RunProcess(req);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(out, "ok\n");
}

TEST(RunProcessTest, AppendsToTheBuffers) {
  std::string out = "before\n";
  std::string err = "e0\n";
  Status s = RunProcess(Shell("echo after; echo e1 >&2", &out, &err));
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(out, "before\nafter\n");
  EXPECT_EQ(err, "e0\ne1\n");
}

// The wait without a process descriptor, as older kernels get it.
TEST(RunProcessTest, ReapingByPollingBehavesTheSame) {
  struct Case {
    const char* cmd;
    std::chrono::milliseconds timeout;
    const char* want;
    // Null when the output can't be known beforehand.
    const char* want_out;
  };
  // In the last two cases a background sleep inherits the output and can hold it open for 30
  // seconds after the shell has gone.
  const Case cases[] = {
      {"echo a; exit 3", std::chrono::seconds(10), "exit status 3", "a\n"},
      {"echo b; sleep 0.2", std::chrono::seconds(10), "", "b\n"},
      {"echo c; sleep 30 & exec sleep 30", std::chrono::milliseconds(300), "signal: killed", "c\n"},
      {"sleep 30 & echo $!", std::chrono::seconds(10), "", nullptr},  // prints the job's pid
  };
  for (const Case& c : cases) {
    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    RunRequest req = Shell(c.cmd, &out, &err);
    req.timeout = c.timeout;
    req.use_pidfd = false;
    Status s = RunProcess(req);
    // Five seconds is less than both the ten-second limit and the 30-second sleeps, so waiting for
    // either fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.cmd;
    EXPECT_EQ(s.message(), c.want) << c.cmd;
    if (c.want_out != nullptr) {
      EXPECT_EQ(out, c.want_out) << c.cmd;
    } else if (!out.empty()) {
      ::kill(std::stoi(out), SIGKILL);  // the background job need not outlive the test
    }
  }
}

TEST(RunProcessTest, ChildGetsDefaultSignalHandling) {
  // A daemon blocks its stop signals for sigwait and may ignore SIGPIPE; the
  // programs it runs must inherit neither. grep runs directly, since a shell
  // would clear its mask itself and hide a fault.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  std::string out;
  // grep reads its own status. `\K` drops each label, leaving two bare hex masks, SigBlk first and
  // SigIgn second.
  Status s = RunProcess({.path = "/bin/grep",
                         .argv = {"grep", "-oP", "^Sig(Blk|Ign):\\s*\\K.*", "/proc/self/status"},
                         .out = &out,
                         .err = &out});

  // Restored before the ASSERT, which leaves the test on failure and would otherwise pass these
  // settings on to later tests.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(s.ok()) << s.message() << ": " << out;
  std::istringstream masks(out);
  // If a line is missing, its read stops at the end of input and leaves all bits set, so the check
  // fails.
  uint64_t blocked = ~0ull, ignored = ~0ull;
  masks >> std::hex >> blocked >> ignored;
  EXPECT_EQ(blocked, 0u) << out;
  // Signal n is bit n-1: SIGPIPE, 13, is 0x1000. Only this bit is tested, as the test's own parent
  // may have left other signals ignored.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored: " << out;
}

}  // namespace
}  // namespace ostrel::utils::internal
