// Test doubles for time: a clock moved by hand, a sleeper that records (and
// moves that clock), and a task runner that runs background steps on the
// test's thread, moving the clock through every pause instead of waiting.
//
//   ManualClock clock(start);
//   ManualTaskRunner tasks(clock);
//   tasks.Start(std::make_unique<Delivery>(...));
//   tasks.RunUntilIdle();  // 40 simulated minutes pass in microseconds
//   EXPECT_EQ(clock.Now(), start + std::chrono::minutes(40));
//
// Thread safety: ManualClock and RecordingSleeper may be used from any
// thread. A ManualTaskRunner accepts tasks from any thread; RunUntilIdle runs
// them on the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "common/core/clock.h"
#include "common/core/tasks.h"

namespace ostrel {

// A clock that stands still until a test moves it. Advance moves the wall
// and the monotonic reading together; Set steps the wall clock alone, as an
// operator setting the time would (a forward Set moves the monotonic reading
// too, so that deadlines measured on it pass as the wall time does).
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {})
      : now_(start.time_since_epoch().count()) {}

  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(now_.load(std::memory_order_relaxed)));
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(steady_.load(std::memory_order_relaxed)));
  }
  void Set(std::chrono::system_clock::time_point tp) {
    const auto old = now_.exchange(tp.time_since_epoch().count(), std::memory_order_relaxed);
    const auto forward = tp.time_since_epoch().count() - old;
    if (forward > 0) {
      steady_.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::system_clock::duration(forward))
                            .count(),
                        std::memory_order_relaxed);
    }
  }
  void Advance(std::chrono::system_clock::duration d) {
    now_.fetch_add(d.count(), std::memory_order_relaxed);
    steady_.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count(),
                      std::memory_order_relaxed);
  }

 private:
  std::atomic<std::chrono::system_clock::duration::rep> now_;
  // Starts far from zero so that a deadline before the start is still a
  // valid time point.
  std::atomic<std::chrono::steady_clock::duration::rep> steady_{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(24 * 365))
          .count()};
};

// Returns at once and remembers what was asked. With a clock, moves it by
// each sleep; with a stop signal, a sleep after the stop returns false.
class RecordingSleeper : public Sleeper {
 public:
  explicit RecordingSleeper(ManualClock* clock = nullptr, const StopSignal* stop = nullptr)
      : clock_(clock), stop_(stop) {}

  bool Sleep(std::chrono::milliseconds d) override {
    if (stop_ != nullptr && stop_->stopped()) return false;
    total_ms_.fetch_add(d.count(), std::memory_order_relaxed);
    calls_.fetch_add(1, std::memory_order_relaxed);
    if (clock_ != nullptr) clock_->Advance(d);
    return true;
  }
  std::chrono::milliseconds total() const {
    return std::chrono::milliseconds(total_ms_.load(std::memory_order_relaxed));
  }
  int calls() const { return calls_.load(std::memory_order_relaxed); }

 private:
  ManualClock* clock_;
  const StopSignal* stop_;
  std::atomic<int64_t> total_ms_{0};
  std::atomic<int> calls_{0};
};

// A task whose step returned kAwait waits for its Waker for real (a child
// process ends in its own time); RunUntilIdle runs it once woken, before it
// moves the clock to any pause's end.
class ManualTaskRunner final : public TaskRunner, private WakeTarget {
 public:
  explicit ManualTaskRunner(ManualClock& clock) : clock_(clock), sleeper_(&clock, &stop_) {}

  bool Start(std::unique_ptr<Task> task) override {
    std::unique_lock lock(mu_);
    if (stop_.stopped()) {
      lock.unlock();
      return false;
    }
    task->set_waker(wakes_.Make(next_id_++));
    ready_.push_back(std::move(task));
    return true;
  }
  const StopSignal& stop() const override { return stop_; }
  Sleeper& sleeper() override { return sleeper_; }
  size_t active() const override {
    std::lock_guard lock(mu_);
    return ready_.size() + timers_.size() + parked_.size() + running_;
  }

  // Runs steps on this thread: ready ones first, then the one whose pause
  // ends first, with the clock moved to that end. Returns the number of
  // steps run; gives up after `max_steps` (a task that never ends).
  size_t RunUntilIdle(size_t max_steps = 1000000) {
    return Run(std::chrono::system_clock::time_point::max(), max_steps);
  }

  // The same for the pauses that end by `until` (a task that never ends, a
  // ticker, runs that long); then the clock stands at `until`.
  size_t RunUntil(std::chrono::system_clock::time_point until, size_t max_steps = 1000000) {
    const size_t steps = Run(until, max_steps);
    if (clock_.Now() < until) clock_.Set(until);
    return steps;
  }

  // Raises the stop signal and destroys every waiting task.
  void Stop() {
    stop_.Stop();
    std::deque<std::unique_ptr<Task>> ready;
    std::multimap<std::chrono::system_clock::time_point, std::unique_ptr<Task>> timers;
    std::map<uint64_t, std::unique_ptr<Task>> parked;
    std::lock_guard lock(mu_);
    ready.swap(ready_);
    timers.swap(timers_);
    parked.swap(parked_);
  }

  const RecordingSleeper& recording_sleeper() const { return sleeper_; }

 private:
  size_t Run(std::chrono::system_clock::time_point until, size_t max_steps) {
    size_t steps = 0;
    for (; steps < max_steps; ++steps) {
      std::unique_ptr<Task> task = Next(until);
      if (!task) break;
      const Pause pause = task->Step();
      std::lock_guard lock(mu_);
      --running_;
      if (!pause || stop_.stopped()) continue;  // destroyed here
      if (IsAwait(pause)) {
        const uint64_t id = task->waker().id();
        if (woken_early_.erase(id) == 0) {
          parked_.emplace(id, std::move(task));
        } else {
          ready_.push_back(std::move(task));
        }
        continue;
      }
      timers_.emplace(clock_.Now() + *pause, std::move(task));
    }
    return steps;
  }

  void Wake(uint64_t task_id) override {
    {
      std::lock_guard lock(mu_);
      auto it = parked_.find(task_id);
      if (it == parked_.end()) {
        woken_early_.insert(task_id);
        return;
      }
      ready_.push_back(std::move(it->second));
      parked_.erase(it);
    }
    woken_.notify_all();
  }

  std::unique_ptr<Task> Next(std::chrono::system_clock::time_point until) {
    std::unique_lock lock(mu_);
    std::unique_ptr<Task> task;
    // Awaited work ends in real time; a bound keeps a test that awaits
    // something that never ends from hanging.
    if (ready_.empty() && !parked_.empty()) {
      woken_.wait_for(lock, std::chrono::seconds(30), [this] { return !ready_.empty(); });
    }
    if (!ready_.empty()) {
      task = std::move(ready_.front());
      ready_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first <= until) {
      auto first = timers_.begin();
      if (first->first > clock_.Now()) clock_.Set(first->first);
      task = std::move(first->second);
      timers_.erase(first);
    }
    if (task) ++running_;
    return task;
  }

  ManualClock& clock_;
  StopSignal stop_;
  RecordingSleeper sleeper_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Task>> ready_;
  std::multimap<std::chrono::system_clock::time_point, std::unique_ptr<Task>> timers_;
  std::map<uint64_t, std::unique_ptr<Task>> parked_;
  std::set<uint64_t> woken_early_;
  std::condition_variable woken_;
  uint64_t next_id_ = 1;
  size_t running_ = 0;
  WakeHub wakes_{*this};
};

}  // namespace ostrel
