// Where the agent learns the time, and how it waits.
//
// Everything that reads the time or sleeps takes a Clock (or a Sleeper) at
// construction, so tests can move time by hand: a 15-minute time-out is
// tested in microseconds.
//
//   const Clock& clock = SystemClock();
//   Time now = clock.NowLocal();
//
// Thread safety: SystemClock() and ManualClock are safe to call from any
// thread.
#pragma once

#include <atomic>
#include <chrono>

#include "common/core/time.h"

namespace ostrel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;

  // Now, in the local zone.
  Time NowLocal() const { return Time::LocalFromSystem(Now()); }
};

// The operating system's clock.
const Clock& SystemClock();

// How code waits between attempts.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

// Sleeps for real.
Sleeper& RealSleeper();

// Returns at once and remembers what was asked (tests).
class RecordingSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::milliseconds d) override {
    total_ += d;
    ++calls_;
  }
  std::chrono::milliseconds total() const { return total_; }
  int calls() const { return calls_; }

 private:
  std::chrono::milliseconds total_{0};
  int calls_ = 0;
};

// A clock that stands still until a test moves it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {})
      : now_(start.time_since_epoch().count()) {}

  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(now_.load(std::memory_order_relaxed)));
  }
  void Set(std::chrono::system_clock::time_point tp) {
    now_.store(tp.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void Advance(std::chrono::system_clock::duration d) {
    now_.fetch_add(d.count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::chrono::system_clock::duration::rep> now_;
};

}  // namespace ostrel
