// Cron expressions and the scheduler that runs the periodic status sweep.
//
//   Crontab tab("0 */5 * * * *", [&checker] { checker.IterateToCheck(); }, tasks);
//   if (Status s = tab.Start(); !s.ok()) fatal("Start check crontab error, " + s.message());
//   ...
//   tab.Stop();  // no further ticks; a sweep already running is not waited for
//
// An expression is either a descriptor or five or six fields separated by
// white space. The fields are, in this order: second, minute, hour, day of
// month, month, day of week. With five fields the day of week is left out and
// every day matches; the first field is still the second, so "*/5 * * * *"
// runs every five seconds while "0 */5 * * * *" runs every five minutes.
//
// Each field is a comma-separated list of:
//   *  or ?      any value
//   N            one value
//   A-B          a range, both ends included
//   */S A-B/S    every S-th value of the field or of the range
//   A/S          every S-th value from A to the field's maximum
// Ranges of values: second and minute 0-59, hour 0-23, day of month 1-31,
// month 1-12 or "jan".."dec", day of week 0-6 (Sunday is 0) or "sun".."sat";
// names are case-insensitive. Empty list items are ignored ("1,,2" is "1,2").
//
// Day of month and day of week: when both are restricted (neither is "*" or
// "?", nor "*/1"), a day matches when either matches, as in classic cron;
// when one is unrestricted, the other alone decides.
//
// Descriptors (exact, lower case):
//   @yearly @annually   0 0 0 1 1 *
//   @monthly            0 0 0 1 * *
//   @weekly             0 0 0 * * 0
//   @daily @midnight    0 0 0 * * *
//   @hourly             0 0 * * * *
//   @every <duration>   a fixed interval: "@every 90s", "@every 1h30m"
// A duration is a sequence of decimal numbers, each with an optional fraction
// and a unit (ns, us, µs, ms, s, m, h): "500ms", "1.5h", "2h45m". It is cut
// to whole seconds, and one under a second counts as one second. Zero or a
// negative duration is rejected.
//
// Field schedules work on the local wall clock of the process (the TZ
// variable, read by tzset()): a second is scheduled when its local reading
// matches. A wall time that the clock skips when summer time starts never
// happens, so a tick set at that time is skipped that day; a wall time that
// happens twice when summer time ends matches both times, so ticks go on
// through the repeated hour.
//
// Thread safety: a Schedule is a plain value; its const methods may be called
// concurrently. Crontab: see below.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/clock.h"
#include "common/core/status.h"
#include "common/core/tasks.h"

namespace ostrel::cron {

// A parsed expression: when a job is due.
class Schedule {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // True when the second given by `local` (a broken-down local time; its
  // tm_sec, tm_min, tm_hour, tm_mday, tm_mon and tm_wday are read) is a
  // scheduled one. Always false for an "@every" schedule, which is relative
  // to the previous run rather than tied to the calendar.
  bool Matches(const std::tm& local) const;

  // The first scheduled second strictly after `after`. For "@every d" this is
  // `after`, cut to its whole second, plus d. A field schedule looks at most
  // five years ahead and returns TimePoint::max() when nothing matches in
  // that span (for example "0 0 0 30 feb *"), as it does when the answer
  // lies beyond what a TimePoint holds.
  TimePoint Next(TimePoint after) const;

  // The interval of an "@every" schedule; zero for a field schedule.
  std::chrono::seconds every() const { return every_; }

 private:
  friend Result<Schedule> ParseSpec(std::string_view spec);

  bool DayMatches(int day_of_month, int day_of_week) const;
  // The search runs on wall-clock seconds: local readings counted as if the
  // zone were UTC.
  std::optional<int64_t> FirstWall(int64_t from, int64_t limit) const;
  std::optional<int64_t> FirstTimeOfDay(int64_t from) const;

  // One bit per allowed value; kStar marks a field written as "*" or "?",
  // which matters only for the two day fields.
  uint64_t second_ = 0, minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  std::chrono::seconds every_{0};
};

// Reads an expression. Errors (texts exact):
//   "Empty spec string"                          spec is ""
//   "Expected 5 to 6 fields, found N: <spec>"    wrong number of fields
//   "Unrecognized descriptor: <spec>"            "@" and no known descriptor
//   "Failed to parse duration <spec>: <reason>"  "@every" with a bad duration;
//       the reason reads like `time: invalid duration "abc"`, `time: missing
//       unit in duration "5"`, `time: unknown unit "d" in duration "1d"` or
//       "duration must be positive"
// and for a bad field, naming the list item at fault:
//   "failed to parse int from <x>: strconv.Atoi: parsing \"<x>\": invalid syntax"
//       (or "...: value out of range")
//   "beginning of range (A) below minimum (MIN): <item>"
//   "end of range (B) above maximum (MAX): <item>"
//   "beginning of range (A) beyond end of range (B): <item>"
//   "step of range should be a positive number: <item>"
//   "negative number (N) not allowed: <x>"        as in "*/-1"
//   "too many hyphens: <item>"
//   "too many slashes: <item>"
// Only the empty string is "Empty spec string": blank text has no fields.
Result<Schedule> ParseSpec(std::string_view spec);

// Runs a job at every tick of an expression, each run as a task of the
// agent's task runner.
//
// Start parses the expression and starts a ticker: a task of the same runner
// that reads the clock at the next scheduled time (at most a second apart,
// so a wall clock that is set forward, or a ManualClock moved by a test, is
// noticed within a second of its time), posts the job as a task of its own
// and pauses again. A job that runs long therefore never delays the next
// tick, and runs of one job may overlap when the runner has several workers
// (a job that must not overlap itself guards that itself). The first tick is
// the first scheduled time after Start. A tick the runner refuses (it is
// stopping) is dropped. Pauses are timers of the runner: on a
// ManualTaskRunner, simulated time drives the schedule with no sleep.
//
// Ticks missed while the clock jumped are not replayed: one tick runs, and
// the schedule goes on from the present. A clock set back leaves the next
// tick where it was.
//
// Jobs are never waited for here: Stop returns at once and never waits for a
// run in progress; the task runner's Stop does, within its bound. Each run
// holds its own copy of the job function; whatever the job refers to must
// stay alive until the runner has stopped. An exception escaping the job is
// caught and dropped so it cannot end the process; a job reports its own
// failures.
//
// Thread safety: Start, Stop and NextRun may be called from any thread, a
// job's thread included.
class Crontab {
 public:
  // `tasks` and `clock` must outlive the runner's stop.
  Crontab(std::string spec, std::function<void()> job, TaskRunner& tasks,
          const Clock& clock = SystemClock());
  ~Crontab();  // Stop()

  Crontab(const Crontab&) = delete;
  Crontab& operator=(const Crontab&) = delete;

  // Parses the expression and starts the ticker. An expression that cannot
  // be parsed returns ParseSpec's error and nothing is started. "crontab
  // already started" when it is running; after Stop it may be started again.
  Status Start();

  // No further ticks, at once. Does nothing when not running.
  void Stop();

  // The time of the next tick; TimePoint::max() when not running or when the
  // schedule has no further tick.
  Schedule::TimePoint NextRun() const;

  // Hears, as each run begins, how long after its tick it began (on the
  // clock's wall reading). Set before Start.
  void set_lateness_hook(std::function<void(std::chrono::duration<double>)> hook) {
    lateness_ = std::move(hook);
  }

 private:
  struct State;
  class Ticker;

  const std::string spec_;
  const std::function<void()> job_;
  TaskRunner& tasks_;
  const Clock& clock_;
  std::function<void(std::chrono::duration<double>)> lateness_;
  const std::shared_ptr<State> state_;
};

}  // namespace ostrel::cron
