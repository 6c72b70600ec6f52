#include "service/agent/retry.h"

#include <utility>

namespace ostrel::agent {

AttemptLoop::AttemptLoop(RetryPolicy policy, std::function<Status(int attempt)> attempt)
    : policy_(policy), attempt_(std::move(attempt)) {}

Pause AttemptLoop::Step() {
  if (over_ || next_ >= policy_.attempts) {
    over_ = true;
    return kDone;
  }
  status_ = attempt_(next_++);
  const bool last = next_ >= policy_.attempts;
  if (status_.ok()) {
    over_ = true;
    return kDone;
  }
  if (last) {
    over_ = true;
    // The pause after the last attempt is still waited, then nothing follows.
    if (policy_.pause_at == RetryPolicy::PauseAt::kAfterEach && policy_.pause.count() > 0) {
      return policy_.pause;
    }
    return kDone;
  }
  return policy_.pause;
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
