// The one retry loop of the operations: a policy says how many attempts, how
// long to pause and where, and how the log numbers them; an AttemptLoop walks
// it one attempt per step, so the same loop runs on an RPC thread (blocking,
// RunAttempts) and as a background task (each pause a timer).
//
//   RetryPolicy send{.attempts = 4};  // no pause: no timer, no sleep
//   Status s = RunAttempts(send, sleeper, [&](int attempt) { return Send(attempt); });
//
//   RetryPolicy probe{.attempts = 21, .pause = std::chrono::seconds(120)};
//   AttemptLoop loop(probe, [&](int attempt) { return ProbeAll(); });
//   Pause next = loop.Step();  // in a Task::Step
//
// An attempt is numbered from 0; the log's number of a further attempt is
// policy.Number(attempt). The loop ends at the first attempt that succeeds
// or when the attempts are spent, with the last attempt's status.
//
// Thread safety: a loop is used by one thread at a time (a task's steps never
// overlap).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "common/core/clock.h"
#include "common/core/status.h"
#include "common/core/tasks.h"

namespace ostrel::agent {

struct RetryPolicy {
  enum class PauseAt {
    kBeforeRetry,  // between attempts: nothing after the last
    kAfterEach,    // after every failed attempt, the last one included
    // After every failed further attempt, the last one included: the first
    // further attempt follows the first attempt at once.
    kAfterEachRetry,
  };

  int attempts = 1;  // the first attempt included
  std::chrono::milliseconds pause{0};
  PauseAt pause_at = PauseAt::kBeforeRetry;
  int first_retry_number = 1;  // log number of the first further attempt

  // The log number of further attempt `attempt` (1 for the first retry
  // unless first_retry_number says otherwise).
  int Number(int attempt) const { return first_retry_number + attempt - 1; }
};

class AttemptLoop {
 public:
  // `attempt` makes attempt number n and returns its outcome (null for a
  // loop walked with Begin and Finish only). A loop taken up again after a
  // restart starts at `first`, the attempts made before.
  AttemptLoop(RetryPolicy policy, std::function<Status(int attempt)> attempt, int first = 0);

  // Makes the next attempt. Returns the pause before the next step, or kDone
  // when an attempt succeeded or none is left (a pause after the last attempt
  // comes first, then kDone).
  Pause Step();

  // The same in two halves, for an attempt that ends later (a command
  // started without waiting): Begin gives the number of the attempt to make
  // now, or none when the loop is over; Finish takes that attempt's outcome
  // and returns what Step would have.
  std::optional<int> Begin();
  Pause Finish(Status outcome);

  // The last attempt's outcome; OK before any attempt.
  const Status& status() const { return status_; }
  // Attempts made so far.
  int made() const { return next_; }

 private:
  const RetryPolicy policy_;
  std::function<Status(int)> attempt_;
  int next_ = 0;
  bool over_ = false;
  Status status_;
};

// Runs the attempts on the calling thread, sleeping through the pauses.
// When the sleeper is stopped (the agent is stopping) the loop ends there
// with the last attempt's status and `*cut_short` (if given) is set.
Status RunAttempts(const RetryPolicy& policy, Sleeper& sleeper,
                   std::function<Status(int attempt)> attempt, bool* cut_short = nullptr);

}  // namespace ostrel::agent
