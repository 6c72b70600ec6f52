/*
 * Keeps the loop's state in next_, over_ and status_: Begin hands out next_ without moving it,
 * Finish stores the outcome, counts the attempt and picks the pause or kDone, and Step runs the
 * callback between the two. A number taken from Begin needs one Finish, or the next Begin gives it
 * again. RunAttempts drives a local loop through RunBlocking and then reads its status.
 */
#include "service/agent/retry.h"

#include <utility>

namespace ostrel::agent {

AttemptLoop::AttemptLoop(RetryPolicy policy, std::function<Status(int attempt)> attempt, int first)
    : policy_(policy), attempt_(std::move(attempt)), next_(first) {}

Pause AttemptLoop::Step() {
  std::optional<int> attempt = Begin();
  if (!attempt) return kDone;
  return Finish(attempt_(*attempt));
}

std::optional<int> AttemptLoop::Begin() {
  if (over_ || next_ >= policy_.attempts) {
    over_ = true;
    return std::nullopt;
  }
  return next_;
}

Pause AttemptLoop::Finish(Status outcome) {
  status_ = std::move(outcome);
  ++next_;
  const bool last = next_ >= policy_.attempts;
  if (status_.ok()) {
    over_ = true;
    return kDone;
  }
  using enum RetryPolicy::PauseAt;
  // next_ is already counted up, so 1 means attempt 0 has just failed. With 16 attempts and a 60 s
  // pause, attempt 0 yields 0 ms and attempts 1 to 15 yield 60 s each.
  const bool retry_at_once = policy_.pause_at == kAfterEachRetry && next_ == 1;
  if (last) {
    over_ = true;
    // The pause after the last attempt is still waited, then nothing follows.
    if (policy_.pause_at != kBeforeRetry && !retry_at_once && policy_.pause.count() > 0) {
      return policy_.pause;
    }
    return kDone;
  }
  return retry_at_once ? std::chrono::milliseconds(0) : policy_.pause;
}

namespace {

// Lets RunBlocking drive a loop it does not own.
class LoopTask final : public Task {
 public:
  explicit LoopTask(AttemptLoop& loop) : loop_(loop) {}
  Pause Step() override { return loop_.Step(); }

 private:
  AttemptLoop& loop_;
};

}  // namespace

Status RunAttempts(const RetryPolicy& policy, Sleeper& sleeper,
                   std::function<Status(int attempt)> attempt, bool* cut_short) {
  AttemptLoop loop(policy, std::move(attempt));
  LoopTask task(loop);
  const bool whole = RunBlocking(task, sleeper);
  if (cut_short != nullptr) *cut_short = !whole;
  return loop.status();
}

}  // namespace ostrel::agent
