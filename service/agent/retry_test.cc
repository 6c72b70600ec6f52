#include "service/agent/retry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/testing/fake_time.h"

namespace ostrel::agent {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const auto kStart = std::chrono::system_clock::time_point(seconds(1700000000));

// Fails until attempt `succeed_at` (never when negative), noting when each
// attempt was made.
struct Attempts {
  ManualClock& clock;
  int succeed_at = -1;
  std::vector<std::chrono::system_clock::duration> at;

  Status operator()(int attempt) {
    at.push_back(clock.Now() - kStart);
    return attempt == succeed_at ? Status::Ok()
                                 : Status::Error("attempt " + std::to_string(attempt));
  }
};

// Runs the loop as a background task on manual time.
class LoopTask : public Task {
 public:
  LoopTask(RetryPolicy policy, Attempts& attempts, Status* out)
      : loop_(policy, [&attempts](int n) { return attempts(n); }), out_(out) {}
  Pause Step() override {
    Pause p = loop_.Step();
    *out_ = loop_.status();
    return p;
  }

 private:
  AttemptLoop loop_;
  Status* out_;
};

struct PolicyCase {
  const char* name;
  RetryPolicy policy;
  int succeed_at;
  int want_attempts;
  std::chrono::system_clock::duration want_last_at;  // when the last attempt was made
  std::chrono::system_clock::duration want_end;      // the clock when the loop is over
  bool want_ok;
};

// The shapes the operations use: discovery's 21 rounds 120 s apart, the
// send loop's 16 attempts with a pause after each (the last included), the
// canonical 4 attempts without a pause.
const PolicyCase kCases[] = {
    {"discovery",
     {.attempts = 21, .pause = seconds(120)},
     -1,
     21,
     seconds(20 * 120),
     seconds(20 * 120),
     false},
    {"pause after each",
     {.attempts = 16, .pause = seconds(30), .pause_at = RetryPolicy::PauseAt::kAfterEach},
     -1,
     16,
     seconds(15 * 30),
     seconds(16 * 30),
     false},
    // The initialisation's send loop: the first retry at once, then a pause
    // after each failed retry, the last one included.
    {"pause after each retry",
     {.attempts = 16, .pause = seconds(60), .pause_at = RetryPolicy::PauseAt::kAfterEachRetry},
     -1,
     16,
     seconds(14 * 60),
     seconds(15 * 60),
     false},
    {"second attempt succeeds at once",
     {.attempts = 11, .pause = seconds(30), .pause_at = RetryPolicy::PauseAt::kAfterEachRetry},
     1,
     2,
     seconds(0),
     seconds(0),
     true},
    {"one attempt, nothing after it",
     {.attempts = 1, .pause = seconds(30), .pause_at = RetryPolicy::PauseAt::kAfterEachRetry},
     -1,
     1,
     seconds(0),
     seconds(0),
     false},
    {"no pause", {.attempts = 4}, -1, 4, seconds(0), seconds(0), false},
    {"third succeeds",
     {.attempts = 21, .pause = seconds(120)},
     2,
     3,
     seconds(240),
     seconds(240),
     true},
    {"none", {.attempts = 0}, -1, 0, seconds(0), seconds(0), true},
};

TEST(RetryTest, BlockingAndBackgroundLoopsFollowThePolicy) {
  for (const PolicyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Blocking, with a sleeper that moves the clock.
    ManualClock clock(kStart);
    RecordingSleeper sleeper(&clock);
    Attempts blocking{clock, c.succeed_at};
    Status s = RunAttempts(c.policy, sleeper, [&](int n) { return blocking(n); });
    EXPECT_EQ(s.ok(), c.want_ok);
    ASSERT_EQ(static_cast<int>(blocking.at.size()), c.want_attempts);
    if (c.want_attempts > 0) {
      EXPECT_EQ(blocking.at.back(), c.want_last_at);
    }
    EXPECT_EQ(clock.Now() - kStart, c.want_end);
    if (!c.want_ok) {
      EXPECT_EQ(s.message(), "attempt " + std::to_string(c.want_attempts - 1));
    }

    // In the background: the same attempts at the same simulated times.
    ManualClock bg_clock(kStart);
    ManualTaskRunner tasks(bg_clock);
    Attempts background{bg_clock, c.succeed_at};
    Status bg_status;
    tasks.Start(std::make_unique<LoopTask>(c.policy, background, &bg_status));
    tasks.RunUntilIdle();
    EXPECT_EQ(background.at, blocking.at);
    EXPECT_EQ(bg_clock.Now() - kStart, c.want_end);
    EXPECT_EQ(bg_status.ok(), c.want_ok);
  }
}

TEST(RetryTest, NumbersFurtherAttemptsFromTheFirstRetryNumber) {
  const RetryPolicy from_one{.attempts = 4};
  const RetryPolicy from_zero{.attempts = 4, .first_retry_number = 0};
  EXPECT_EQ(from_one.Number(1), 1);
  EXPECT_EQ(from_one.Number(3), 3);
  EXPECT_EQ(from_zero.Number(1), 0);
}

TEST(RetryTest, ALoopTakenUpAgainMakesOnlyTheAttemptsLeft) {
  std::vector<int> made;
  AttemptLoop loop(
      {.attempts = 21, .pause = seconds(120)},
      [&](int n) {
        made.push_back(n);
        return Status::Error("no");
      },
      18);
  while (loop.Step()) {
  }
  EXPECT_EQ(made, (std::vector<int>{18, 19, 20}));
  EXPECT_EQ(loop.made(), 21);
}

TEST(RetryTest, AStoppedSleeperEndsTheLoopAtTheNextPause) {
  ManualClock clock(kStart);
  StopSignal stop;
  RecordingSleeper sleeper(&clock, &stop);
  Attempts attempts{clock};
  bool cut_short = false;
  Status s = RunAttempts(
      {.attempts = 21, .pause = minutes(2)}, sleeper,
      [&](int n) {
        if (n == 1) stop.Stop();
        return attempts(n);
      },
      &cut_short);
  EXPECT_TRUE(cut_short);
  EXPECT_EQ(attempts.at.size(), 2u);
  EXPECT_EQ(s.message(), "attempt 1");
}

}  // namespace
}  // namespace ostrel::agent
