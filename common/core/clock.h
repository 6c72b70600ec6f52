// Where the agent learns the time, and how it waits.
//
// Everything that reads the time or sleeps takes a Clock (or a Sleeper) at
// construction, so tests can move time by hand: a 15-minute time-out is
// tested in microseconds.
//
//   const Clock& clock = SystemClock();
//   Time now = clock.NowLocal();
//
// Test doubles (ManualClock, RecordingSleeper) live in
// common/testing/fake_time.h.
//
// Thread safety: SystemClock() is safe to call from any thread.
#pragma once

#include <chrono>

#include "common/core/time.h"

namespace ostrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: what a log line, a record or a cron tick shows. It may
  // step (an operator, NTP).
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // The monotonic reading that deadlines are measured on: it never steps.
  // A test clock moves it together with the wall clock.
  virtual std::chrono::steady_clock::time_point Steady() const {
    return std::chrono::steady_clock::now();
  }

  // Now, in the local zone.
  Time NowLocal() const { return Time::LocalFromSystem(Now()); }
};

// The operating system's clock.
const Clock& SystemClock();

// How code waits between attempts.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `d`. False when the wait was cut short because the agent is
  // stopping: the caller then gives up what it was waiting to do.
  virtual bool Sleep(std::chrono::milliseconds d) = 0;
};

// Sleeps for real and is never cut short (StoppableSleeper, tasks.h, is).
Sleeper& RealSleeper();

}  // namespace ostrel
