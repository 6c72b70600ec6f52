/*
 * Runs real shell commands and checks their status text, captured output, elapsed time and the
 * processes they leave behind. The first group calls Execute on a record directly; the second goes
 * through ShellRunner, which makes a fresh record for each Run and hands back only standard
 * output. Tests about killing have the shell print the process id of its background job, then look
 * that id up in /proc. Time limits are set well below the length of the sleeps, so a call that
 * waited for a sleep fails.
 */
#include "common/utils/cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Spells the wrapping out again instead of sharing it with the runner, so a changed wording fails
// here. The error for a blank command is not wrapped.
std::string Wrapped(const std::string& run_error) {
  return "shell命令执行出错: " + run_error + "，请联系系统运维处理";
}

// True while `pid` is a live process (a zombie counts as gone).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the parenthesised program name, which may itself contain spaces or
  // parentheses, so the last ')' is the one to find. In "42 (sleep) S 1" it is at index 9 and the
  // state at 11.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits a little for the kernel to finish killing `pid`.
bool GoneSoon(pid_t pid) {
  // Polls for at most 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && Alive(pid); ++i) std::this_thread::sleep_for(milliseconds(10));
  return !Alive(pid);
}

TEST(ExecuteTest, Outcomes) {
  struct Case {
    const char* name;
    std::string cmd;
    milliseconds timeout;
    std::string want_error;  // empty: success
    std::string want_out;
    std::string want_err;
  };
  // Only blanks are trimmed, so " \t " becomes a lone tab, which is not empty: the shell runs,
  // does nothing and exits 0. Output written before a failure is still expected in the buffers.
  const Case cases[] = {
      {"empty", "", seconds(5), "cmd should not be empty", "", ""},
      {"blanks only", "    ", seconds(5), "cmd should not be empty", "", ""},
      {"blanks trimmed", "  echo a  ", seconds(5), "", "a\n", ""},
      // Tabs and newlines are not blanks: multi-line templates run unchanged.
      {"leading tab and newline", "\n\techo hi\n\techo there\n", seconds(5), "", "hi\nthere\n", ""},
      {"only a tab still runs", " \t ", seconds(5), "", "", ""},
      {"stderr with exit 0 is success", "echo out; echo warn >&2", seconds(5), "", "out\n",
       "warn\n"},
      {"exit status", "echo partial; exit 3", seconds(5), Wrapped("exit status 3"), "partial\n",
       ""},
      {"death by signal", "kill -TERM $$", seconds(5), Wrapped("signal: terminated"), "", ""},
      {"stdin is empty", "cat; read x || echo eof", seconds(5), "", "eof\n", ""},
      {"deadline already passed", "echo never", milliseconds(-1),
       Wrapped("context deadline exceeded"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandExecutorWithTimeout run{.cmd = c.cmd, .timeout = c.timeout};
    Status s = run.Execute();
    EXPECT_EQ(s.message(), c.want_error);
    EXPECT_EQ(s.ok(), c.want_error.empty());
    EXPECT_EQ(run.Stdout(), c.want_out);
    EXPECT_EQ(run.stderr_buf, c.want_err);
  }
}

TEST(ExecuteTest, ZeroTimeoutMeansSixtySeconds) {
  CommandExecutorWithTimeout run{.cmd = "true"};
  ASSERT_TRUE(run.Execute().ok());
  // Execute writes the default back into the record, so the field no longer reads 0.
  EXPECT_EQ(run.timeout, seconds(60));
}

TEST(ExecuteTest, TimeoutKillsTheWholeGroup) {
  // The background sleep is a grandchild holding both pipes; were only the
  // shell killed, the call would wait for it.
  CommandExecutorWithTimeout run{.cmd = "sleep 30 & echo $!; sleep 30",
                                 .timeout = milliseconds(300)};
  const Clock::time_point start = Clock::now();
  Status s = run.Execute();
  const auto took = Clock::now() - start;

  EXPECT_EQ(s.message(), Wrapped("signal: killed"));
  EXPECT_TRUE(s.IsKilled());
  // Far above the 300 ms deadline but far below the 30 s sleeps, so a slow machine passes and a
  // call that waited for a sleep does not.
  EXPECT_LT(took, seconds(5));
  const pid_t grandchild = std::stoi(run.Stdout());
  EXPECT_TRUE(GoneSoon(grandchild)) << "grandchild " << grandchild << " survived the time-out";
}

TEST(ExecuteTest, TimeoutReturnsEvenWhenAProcessOutsideTheGroupHoldsThePipes) {
  // setsid moves the sleep out of the command's group, so the kill cannot
  // reach it and the pipes stay open until it ends.
  CommandExecutorWithTimeout run{.cmd = "setsid sleep 30 & echo $!; sleep 30",
                                 .timeout = milliseconds(300)};
  const Clock::time_point start = Clock::now();
  Status s = run.Execute();
  const auto took = Clock::now() - start;

  EXPECT_EQ(s.message(), Wrapped("signal: killed"));
  EXPECT_LT(took, seconds(5));
  // The sleep escaped the group kill by design, so the test ends it itself. Output may be empty if
  // the deadline came before the echo, and stoi would throw on that.
  if (!run.Stdout().empty()) ::kill(std::stoi(run.Stdout()), SIGKILL);
}

TEST(ExecuteTest, BackgroundJobNeitherHoldsTheCallNorIsKilled) {
  // Like an ssh line whose remote part ends in "&": done once the shell ends.
  CommandExecutorWithTimeout run{.cmd = "sleep 30 & echo $!", .timeout = seconds(20)};
  const Clock::time_point start = Clock::now();
  Status s = run.Execute();
  const auto took = Clock::now() - start;

  EXPECT_TRUE(s.ok()) << s.message();
  // Below both the job's 30 s and the 20 s time-out: the call ended because the shell did,
  // although the job still holds the pipes.
  EXPECT_LT(took, seconds(5));
  const pid_t job = std::stoi(run.Stdout());
  EXPECT_TRUE(Alive(job));
  ::kill(job, SIGKILL);
}

TEST(ExecuteTest, LargeOutputOnBothStreams) {
  // Far beyond a pipe's buffer on both streams at once: reading one stream to
  // its end before the other would deadlock.
  CommandExecutorWithTimeout run{.cmd =
                                     "head -c 3000000 /dev/zero | tr '\\0' o & head -c 3000000 "
                                     "/dev/zero | tr '\\0' e >&2; wait",
                                 .timeout = seconds(20)};
  // The final wait keeps the shell alive until the background pipeline has written everything;
  // otherwise its remaining output would have only the short grace after the shell's exit.
  Status s = run.Execute();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(run.Stdout(), std::string(3000000, 'o'));
  EXPECT_EQ(run.stderr_buf, std::string(3000000, 'e'));
}

TEST(ExecuteTest, ChildGetsOnlyTheStandardDescriptors) {
  // Opened without close-on-exec, as a careless library might.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  CommandExecutorWithTimeout run{.cmd = "ls /proc/$$/fd", .timeout = seconds(5)};
  Status s = run.Execute();
  ::close(stray);
  ASSERT_TRUE(s.ok()) << s.message();
  // A descriptor leaked into the child would add a line to this listing.
  EXPECT_EQ(run.Stdout(), "0\n1\n2\n");
}

TEST(ExecuteTest, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kRuns = 32;
  // Both vectors get their full size before any thread starts and never grow, so each thread can
  // use its own element without a lock. The results are read only after every join.
  std::vector<CommandExecutorWithTimeout> runs(kRuns);
  std::vector<Status> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    runs[i].cmd = "echo " + std::to_string(i) + "; sleep 0.1; echo e" + std::to_string(i) + " >&2";
    runs[i].timeout = seconds(20);
    threads.emplace_back([&, i] { results[i] = runs[i].Execute(); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].message();
    EXPECT_EQ(runs[i].Stdout(), std::to_string(i) + "\n");
    EXPECT_EQ(runs[i].stderr_buf, "e" + std::to_string(i) + "\n");
  }
}

TEST(ShellRunnerTest, RunsAndHandsBackStandardOutput) {
  // Run replaces what the string held; it does not append to it.
  std::string out = "stale";
  Status s = ShellRunner().Run("echo hi; echo noise >&2", seconds(5), &out);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(out, "hi\n");

  s = ShellRunner().Run("echo partial; exit 4", seconds(5), &out);
  EXPECT_EQ(s.message(), Wrapped("exit status 4"));
  EXPECT_EQ(out, "partial\n");

  // A null output pointer is allowed.
  EXPECT_EQ(ShellRunner().Run("  ", seconds(5), nullptr).message(), "cmd should not be empty");
}

TEST(ShellRunnerTest, AddsEnvironmentForOneCommandOnly) {
  ASSERT_EQ(::setenv("OSTREL_TEST_INHERITED", "old", 1), 0);
  std::string out;
  // Passing the value through the environment keeps the shell from interpreting its quote, $(id)
  // and semicolon. The grep counts entries of the inherited name: 1 means it was replaced, where 2
  // would mean it was added beside the old one.
  Status s = ShellRunner().Run(
      "printf '%s|%s|' \"$OSTREL_TEST_SECRET\" \"$OSTREL_TEST_INHERITED\"; "
      "env | grep -c '^OSTREL_TEST_INHERITED='",
      seconds(5), &out,
      {{"OSTREL_TEST_SECRET", "pa'ss $(id) ;x"}, {"OSTREL_TEST_INHERITED", "new"}});
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(out, "pa'ss $(id) ;x|new|1\n");  // the value as given; the inherited one replaced

  // "${NAME-unset}" falls back only when the variable is not defined at all, so an empty leftover
  // would be noticed too.
  s = ShellRunner().Run("printf '%s' \"${OSTREL_TEST_SECRET-unset}\"", seconds(5), &out);
  EXPECT_EQ(out, "unset");
  EXPECT_EQ(::getenv("OSTREL_TEST_SECRET"), nullptr);
  ::unsetenv("OSTREL_TEST_INHERITED");
}

TEST(ShellRunnerTest, TheStopSignalKillsTheGroupAndStartsNothingAfter) {
  StopSignal stop;
  ShellRunner runner(&stop);
  std::string out;
  char dir_template[] = "/tmp/cmd_stop.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string marker = std::string(dir_template) + "/started";
  // The marker is created after the echo, so the signal is raised only once the child is running
  // and its first output is written.
  std::thread stopper([&] {
    while (::access(marker.c_str(), F_OK) != 0) std::this_thread::sleep_for(milliseconds(5));
    stop.Stop();
  });
  // The grandchild would hold the pipe open if only the shell were killed.
  Status s = runner.Run("echo started; touch " + marker + "; sleep 30 & sleep 30; echo never",
                        seconds(60), &out);
  ::unlink(marker.c_str());
  ::rmdir(dir_template);
  stopper.join();
  // Without the stop the 30 s sleep would end before the 60 s time-out, and the command would go
  // on to print "never" and succeed.
  EXPECT_EQ(s.message(), Wrapped("signal: killed"));
  EXPECT_EQ(out, "started\n");

  // The signal stays raised, so this command is refused before a child exists and the output
  // string is overwritten with an empty one.
  s = runner.Run("echo late", seconds(5), &out);
  EXPECT_EQ(s.message(), Wrapped("signal: killed"));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace ostrel::utils
