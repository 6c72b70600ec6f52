/*
 * Runs real /bin/sh children through a ChildLoop and compares the reported outcomes, child counts
 * and slot messages with what the loop promises. The loop's thread stores outcomes in numbered
 * places under a mutex; the test thread waits for a number of arrivals before it reads one.
 * Deadlines can follow a hand-moved clock, while the children still take real time to end.
 */
#include "common/utils/child_loop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/fake_time.h"

namespace ostrel::utils {
namespace {

using namespace std::chrono_literals;

// Collects outcomes delivered on the loop's thread.
class Outcomes {
 public:
  ChildDone Slot(size_t i) {
    return [this, i](ChildOutcome o) {
      std::lock_guard lock(mu_);
      // Outcomes arrive as children end, so the vector grows to whatever place is needed and never
      // shrinks: place 2 arriving first makes the size 3 and leaves 0 and 1 empty.
      got_.resize(std::max(got_.size(), i + 1));
      got_[i] = std::move(o);
      ++count_;
      cv_.notify_all();
    };
  }
  // Waits (for real: children end in their own time) until `n` arrived.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return count_ >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Place i must be filled already. WaitFor counts arrivals, not which places they fill, so the
  // caller must know that its child is among them.
  ChildOutcome Get(size_t i) {
    std::lock_guard lock(mu_);
    return *got_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<ChildOutcome>> got_;
  size_t count_ = 0;
};

ChildRequest Shell(const std::string& cmd, std::optional<std::chrono::milliseconds> timeout = {}) {
  return {.path = "/bin/sh",
          .argv = {"/bin/sh", "-c", cmd},
          .capture_out = true,
          .capture_err = true,
          .timeout = timeout};
}

// The count includes the descriptor that lists the directory, so only the difference between two
// calls means something.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Children of this process not yet reaped (zombies included).
bool HasUnreapedChild() {
  siginfo_t info{};
  // With WNOHANG the call returns 0 and leaves si_pid at 0 when no child has ended, hence the
  // zeroed struct and the second test; WNOWAIT leaves a found child unreaped.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

TEST(ChildLoopTest, ExitsTimeOutsAndStopsOnSimulatedTime) {
  ManualClock clock;
  StopSignal stop;
  const size_t fds_before = OpenDescriptors();
  Outcomes outcomes;
  {
    ChildLoop loop({.clock = &clock});
    // Output larger than a pipe's buffer, on both streams, read to its end.
    loop.Start(Shell("head -c 200000 /dev/zero | tr '\\0' a; echo done >&2; exit 3", 10s),
               outcomes.Slot(0));
    // Runs until the simulated deadline passes; a grandchild in its group
    // goes with it.
    loop.Start(Shell("sleep 1000 & sleep 1000", 5s), outcomes.Slot(1));
    // Without a time-out, this child can only be ended by the stop signal.
    ChildRequest stopped = Shell("sleep 1000");
    stopped.stop = &stop;
    loop.Start(stopped, outcomes.Slot(2));

    ASSERT_TRUE(outcomes.WaitFor(1));
    ChildOutcome first = outcomes.Get(0);
    EXPECT_EQ(first.status.message(), "exit status 3");
    EXPECT_EQ(first.out.size(), 200000u);
    EXPECT_EQ(first.err, "done\n");
    EXPECT_EQ(loop.running(), 2u);

    clock.Advance(4s);
    loop.Poke();
    std::this_thread::sleep_for(50ms);  // nothing is due: the child runs on
    EXPECT_EQ(outcomes.count(), 1u);

    // 4 s + 2 s = 6 s, which is past the 5 s deadline.
    clock.Advance(2s);
    loop.Poke();
    ASSERT_TRUE(outcomes.WaitFor(2));
    EXPECT_EQ(outcomes.Get(1).status.message(), "signal: killed");
    EXPECT_TRUE(outcomes.Get(1).status.IsKilled());

    // No Poke follows: raising the signal must be enough to make the loop act.
    stop.Stop();
    ASSERT_TRUE(outcomes.WaitFor(3));
    EXPECT_EQ(outcomes.Get(2).status.message(), "signal: killed");
    EXPECT_EQ(loop.running(), 0u);

    // Still running when the loop goes: killed and reaped.
    loop.Start(Shell("sleep 1000"), outcomes.Slot(3));
    while (loop.running() > 0 && outcomes.count() < 4) {
      std::this_thread::sleep_for(1ms);
      if (loop.running() == 1) break;
    }
  }
  ASSERT_TRUE(outcomes.WaitFor(4));
  EXPECT_EQ(outcomes.Get(3).status.message(), "signal: killed");
  EXPECT_EQ(OpenDescriptors(), fds_before);
  EXPECT_FALSE(HasUnreapedChild());
}

TEST(ChildLoopTest, StartsPastTheBoundWaitForASlotInOrder) {
  ChildLoop loop({.max_children = 2});
  Outcomes outcomes;
  std::mutex mu;
  std::vector<std::string> hooks;  // what each start heard about its slot
  auto hook = [&](int i) {
    return [&, i](bool waiting) {
      std::lock_guard lock(mu);
      hooks.push_back(std::to_string(i) + (waiting ? " waits" : " got a slot"));
    };
  };
  for (int i = 0; i < 4; ++i) {
    loop.Start(Shell("echo " + std::to_string(i) + "; sleep 0.2"), outcomes.Slot(i), hook(i));
  }
  // Children 0 and 1 hold both slots; their 0.2 s sleep keeps them there while this is read.
  EXPECT_EQ(loop.waiting(), 2u);
  ASSERT_TRUE(outcomes.WaitFor(4));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outcomes.Get(i).out, std::to_string(i) + "\n");
  std::lock_guard lock(mu);
  // Children 0 and 1 found free slots at once, so their hooks hear nothing.
  EXPECT_EQ(hooks,
            (std::vector<std::string>{"2 waits", "3 waits", "2 got a slot", "3 got a slot"}));
}

TEST(ChildLoopTest, StartErrorsAndRefusalsEndWithoutAChild) {
  ChildLoop loop;
  Outcomes outcomes;
  StopSignal stop;
  stop.Stop();
  loop.Start({.path = "/nonexistent/prog", .argv = {"/nonexistent/prog"}}, outcomes.Slot(0));
  ChildRequest refused = Shell("touch /tmp/never");
  refused.stop = &stop;
  loop.Start(refused, outcomes.Slot(1));
  ASSERT_TRUE(outcomes.WaitFor(2));
  EXPECT_EQ(outcomes.Get(0).status.message(),
            "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_EQ(outcomes.Get(1).status.message(), "signal: killed");
  EXPECT_EQ(loop.running(), 0u);
}

TEST(ChildLoopTest, WithoutProcessDescriptorTheExitIsStillSeen) {
  ChildLoop loop;
  Outcomes outcomes;
  ChildRequest r = Shell("echo hi; exit 4", 10s);
  // The exit must now be found by asking waitpid; the 10 s deadline is far enough off that a kill
  // does not decide the status.
  r.use_pidfd = false;
  r.merge_err = true;
  loop.Start(r, outcomes.Slot(0));
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_EQ(outcomes.Get(0).status.message(), "exit status 4");
  EXPECT_EQ(outcomes.Get(0).out, "hi\n");
}

TEST(ChildLoopTest, DescriptorBoundLeavesRoomForTheRest) {
  EXPECT_EQ(ChildrenWithinDescriptors(1024, 65536), 1024u);
  // (4096 - 1024) / 3 is exactly 1024. With 2048 it is 341.3, rounded down to 341; with 1024
  // nothing is left, yet the result stays at 1.
  EXPECT_EQ(ChildrenWithinDescriptors(1024, 4096), 1024u);
  EXPECT_EQ(ChildrenWithinDescriptors(1024, 2048), 341u);
  EXPECT_EQ(ChildrenWithinDescriptors(1024, 1024), 1u);
}

}  // namespace
}  // namespace ostrel::utils
