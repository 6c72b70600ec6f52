/*
 * Checks cron expressions in three steps and then the scheduler built on them: which local seconds
 * match, how long an interval is or which error text comes back, and which instant follows a given
 * one. The expression tests are tables of rows, each parsed afresh, so a new case is one more row.
 * Zone-dependent tests set TZ for the whole process through a fixture and restore it afterwards,
 * so they must not share a process with other threads that read the local zone. Most scheduler
 * tests drive a manual clock and a manual task runner on the test's own thread; those about
 * blocking and prompt stopping use real worker threads. Jobs report through a shared,
 * mutex-guarded record.
 */
#include "pkg/crontab/cron.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/core/time.h"
#include "common/testing/fake_time.h"

namespace ostrel::cron {
namespace {

using std::chrono::seconds;
using TimePoint = Schedule::TimePoint;

// A broken-down local time from "YYYY-MM-DD hh:mm:ss", weekday included.
std::tm Tm(const char* text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << text;
  // The weekday is computed from the calendar date alone, with no zone involved, so the result
  // does not depend on TZ.
  const std::chrono::sys_days date{std::chrono::year{y} / mo / d};
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // c_encoding() gives Sunday as 0 and Saturday as 6, the numbering that tm_wday and the day of
  // week field both use.
  tm.tm_wday = static_cast<int>(std::chrono::weekday{date}.c_encoding());
  return tm;
}

// The text carries its own offset, so the instant is the same whatever zone the test has set. Text
// that cannot be read fails the test without ending it, and the epoch stands in for the result.
TimePoint At(const char* rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339 << ": " << t.status().message();
  return t.ok() ? t->ToSystem() : TimePoint{};
}

// The text is in the zone current at the call, so an expectation ending in "Z" holds only while
// the fixture's UTC is in force. TimePoint::max() is the result for "no such time" and gets a word
// of its own instead of a date.
std::string Show(TimePoint tp) {
  return tp == TimePoint::max() ? "never" : FormatRFC3339(Time::LocalFromSystem(tp));
}

// A spec that does not parse fails the test but still yields a value, a Schedule with no allowed
// values and no interval, so the remaining rows of a table are still checked.
Schedule MustParse(std::string_view spec) {
  Result<Schedule> s = ParseSpec(spec);
  EXPECT_TRUE(s.ok()) << spec << ": " << s.status().message();
  return s.ok() ? *s : Schedule{};
}

// Runs the test body in a fixed local zone given as a POSIX TZ rule, so no
// zone database is needed, and puts the old zone back afterwards.
class ZoneTest : public testing::Test {
 protected:
  void UseZone(const char* tz) {
    // The last argument makes setenv replace a value that is already there; without it a TZ from
    // the environment would win.
    setenv("TZ", tz, 1);
    // The C library keeps its own reading of TZ, and tzset() makes it take up the new value.
    tzset();
  }
  void SetUp() override {
    // The old value is copied into a string because the pointer from getenv may no longer be good
    // once setenv has run. It has to be saved before UseZone; a later UseZone in a test body
    // leaves the saved value alone.
    if (const char* old = getenv("TZ")) saved_ = old;
    UseZone("UTC0");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A TZ that is not set means the system's default zone, which an empty value does not, so
      // the variable is removed rather than set to "".
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds nothing when TZ was not set before the test.
  std::optional<std::string> saved_;
};

// Central European time: summer time from the last Sunday of March, 02:00,
// to the last Sunday of October, 03:00.
constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(ScheduleTest, MatchesLocalTimes) {
  struct Case {
    const char* spec;
    const char* local;  // 2024-01-05 is a Friday
    bool due;
  };
  const Case cases[] = {
      // Six fields start with the second; five fields too, without the weekday.
      {"0 */5 * * * *", "2024-01-05 10:20:00", true},
      {"0 */5 * * * *", "2024-01-05 10:21:00", false},
      {"0 */5 * * * *", "2024-01-05 10:20:01", false},
      {"*/5 * * * *", "2024-01-05 10:21:05", true},
      {"*/5 * * * *", "2024-01-05 10:21:06", false},
      {"0 0 12 * *", "2024-01-06 12:00:00", true},
      // Ranges, steps, a start with a step, lists.
      {"10-20/5 * * * * *", "2024-01-05 10:00:15", true},
      {"10-20/5 * * * * *", "2024-01-05 10:00:16", false},
      {"10-20/5 * * * * *", "2024-01-05 10:00:25", false},
      {"50/3 * * * * *", "2024-01-05 10:00:59", true},
      {"50/3 * * * * *", "2024-01-05 10:00:57", false},
      {"50/3 * * * * *", "2024-01-05 10:00:47", false},
      {"1,2,5-7 * * * * *", "2024-01-05 10:00:06", true},
      {"1,2,5-7 * * * * *", "2024-01-05 10:00:03", false},
      {"1,,2 * * * * *", "2024-01-05 10:00:02", true},
      {"0 0 9-17 * * *", "2024-01-05 17:00:00", true},
      {"0 0 9-17 * * *", "2024-01-05 18:00:00", false},
      // Names, in any case; in ranges too.
      {"0 0 12 * * mon-FRI", "2024-01-05 12:00:00", true},
      {"0 0 12 * * mon-fri", "2024-01-06 12:00:00", false},
      {"0 0 0 1 JAN,Jul *", "2024-07-01 00:00:00", true},
      {"0 0 0 1 jan,jul *", "2024-02-01 00:00:00", false},
      {"0 0 0 * Nov-Dec sun", "2024-12-01 00:00:00", true},
      {"0 0 0 * 11-12 0", "2024-12-02 00:00:00", false},
      // "?" is any value.
      {"0 0 0 ? * sun", "2024-01-07 00:00:00", true},
      {"0 0 0 ? * sun", "2024-01-08 00:00:00", false},
      {"? ? ? ? ? ?", "2024-02-29 23:59:59", true},
      // Both day fields restricted: either one will do.
      {"0 0 0 13 * fri", "2024-01-05 00:00:00", true},
      {"0 0 0 13 * fri", "2024-01-13 00:00:00", true},
      {"0 0 0 13 * fri", "2024-01-11 00:00:00", false},
      {"0 0 0 1-31 * sun", "2024-01-09 00:00:00", true},
      // One of them unrestricted: the other decides alone.
      {"0 0 0 13 * *", "2024-01-05 00:00:00", false},
      {"0 0 0 13 * ?", "2024-01-13 00:00:00", true},
      {"0 0 0 * * fri", "2024-01-13 00:00:00", false},
      {"0 0 0 13 * */1", "2024-01-05 00:00:00", false},
      {"0 0 0 13 * */2", "2024-01-06 00:00:00", true},  // Saturday is day 6
      // Descriptors.
      {"@yearly", "2024-01-01 00:00:00", true},
      {"@annually", "2024-01-02 00:00:00", false},
      {"@monthly", "2024-02-01 00:00:00", true},
      {"@monthly", "2024-02-01 00:00:01", false},
      {"@weekly", "2024-01-07 00:00:00", true},
      {"@weekly", "2024-01-08 00:00:00", false},
      {"@daily", "2024-01-08 00:00:00", true},
      {"@midnight", "2024-01-08 00:01:00", false},
      {"@hourly", "2024-01-08 13:00:00", true},
      {"@hourly", "2024-01-08 13:00:01", false},
      // Relative to the last run, not tied to the calendar.
      {"@every 1s", "2024-01-08 13:00:00", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParse(c.spec).Matches(Tm(c.local)), c.due) << c.spec << " at " << c.local;
  }
}

TEST(ScheduleTest, ReadsDurations) {
  struct Case {
    const char* spec;
    int64_t every;  // seconds
  };
  // The two microsecond rows use different characters that look alike, the micro sign and the
  // Greek letter mu. The last row is the largest whole number of hours whose nanoseconds fit in 64
  // signed bits; one hour more is among the rejected specs below. Its product, 9223369200, does
  // not fit in 32 bits, hence the int64_t.
  const Case cases[] = {
      {"@every 90s", 90},
      {"@every 5m", 300},
      {"@every 1h30m", 5400},
      {"@every 1.5h", 5400},
      {"@every .5m", 30},
      {"@every 1h1m1s", 3661},
      {"@every +2m", 120},
      {"@every 2.9s", 2},  // cut to whole seconds
      {"@every 500ms", 1},
      {"@every 1ns", 1},  // at least one second
      {"@every 1500ms", 1},
      {"@every 3us", 1},
      {"@every 1\u00b5s", 1},
      {"@every 1\u03bcs", 1},
      {"@every 2562047h", int64_t{2562047} * 3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParse(c.spec).every(), seconds(c.every)) << c.spec;
  }
  // Zero is what tells a field schedule from an interval, which is at least one second.
  EXPECT_EQ(MustParse("0 * * * * *").every(), seconds(0));
}

TEST(ScheduleTest, RejectsBadSpecsWithTheirTexts) {
  struct Case {
    const char* spec;
    const char* error;
  };
  // A single value is checked as a range of one, so "60" is reported as an end above the maximum
  // and "0" in a month as a beginning below the minimum. In a list the message names the item and
  // not the whole field: "1,5-1" reports "5-1". A duration's unit runs up to the next digit, which
  // is why "1h 30m" complains about "h " with its blank. A leading blank makes " @daily" an
  // ordinary field, not a descriptor.
  const Case cases[] = {
      {"", "Empty spec string"},
      {"* * * *", "Expected 5 to 6 fields, found 4: * * * *"},
      {"* * * * * * *", "Expected 5 to 6 fields, found 7: * * * * * * *"},
      {"   ", "Expected 5 to 6 fields, found 0:    "},
      {" @daily", "Expected 5 to 6 fields, found 1:  @daily"},
      {"@foo", "Unrecognized descriptor: @foo"},
      {"@Daily", "Unrecognized descriptor: @Daily"},
      {"@every", "Unrecognized descriptor: @every"},
      {"@every abc", "Failed to parse duration @every abc: time: invalid duration \"abc\""},
      {"@every ", "Failed to parse duration @every : time: invalid duration \"\""},
      {"@every 5", "Failed to parse duration @every 5: time: missing unit in duration \"5\""},
      {"@every 1d",
       "Failed to parse duration @every 1d: time: unknown unit \"d\" in duration \"1d\""},
      {"@every 1h 30m",
       "Failed to parse duration @every 1h 30m: time: unknown unit \"h \" in duration \"1h 30m\""},
      {"@every .s", "Failed to parse duration @every .s: time: invalid duration \".s\""},
      {"@every 2562048h",
       "Failed to parse duration @every 2562048h: time: invalid duration \"2562048h\""},
      {"@every 0", "Failed to parse duration @every 0: duration must be positive"},
      {"@every 0s", "Failed to parse duration @every 0s: duration must be positive"},
      {"@every -5s", "Failed to parse duration @every -5s: duration must be positive"},
      {"x * * * * *", "failed to parse int from x: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"* * * * foo *",
       "failed to parse int from foo: strconv.Atoi: parsing \"foo\": invalid syntax"},
      {"* * mon * * *",  // names only for months and weekdays
       "failed to parse int from mon: strconv.Atoi: parsing \"mon\": invalid syntax"},
      {"*-5 * * * * *", "failed to parse int from *: strconv.Atoi: parsing \"*\": invalid syntax"},
      {"/5 * * * * *", "failed to parse int from : strconv.Atoi: parsing \"\": invalid syntax"},
      {"99999999999999999999 * * * * *",
       "failed to parse int from 99999999999999999999: strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"*/-1 * * * * *", "negative number (-1) not allowed: -1"},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"0 0 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * 1-32 * *", "end of range (32) above maximum (31): 1-32"},
      {"* * * * 0 *", "beginning of range (0) below minimum (1): 0"},
      {"* * * * * 7", "end of range (7) above maximum (6): 7"},
      {"1,5-1 * * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"* * * * * sat-mon", "beginning of range (6) beyond end of range (1): sat-mon"},
      {"*/0 * * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * * *", "too many slashes: */2/3"},
  };
  for (const Case& c : cases) {
    Result<Schedule> s = ParseSpec(c.spec);
    // This one ends the test, because an accepted spec has no error message to compare on the next
    // line.
    ASSERT_FALSE(s.ok()) << "'" << c.spec << "'";
    EXPECT_EQ(s.status().message(), c.error) << "'" << c.spec << "'";
  }
}

class NextTest : public ZoneTest {};

TEST_F(NextTest, FindsTheFirstScheduledSecondAfter) {
  // Replaces the UTC set by SetUp. The offsets in the table fix the instants, but the fields are
  // matched against this zone's wall clock, so it must be in force before the first Next.
  UseZone(kBerlin);
  struct Case {
    const char* spec;
    const char* after;
    const char* want;  // nullptr: never
  };
  const Case cases[] = {
      // Strictly after, from the next whole second.
      {"* * * * * *", "2024-01-05T10:20:30+01:00", "2024-01-05T10:20:31+01:00"},
      {"* * * * * *", "2024-01-05T10:20:30.999+01:00", "2024-01-05T10:20:31+01:00"},
      {"0 */5 * * * *", "2024-01-05T10:20:00+01:00", "2024-01-05T10:25:00+01:00"},
      {"*/5 * * * *", "2024-01-05T10:20:00+01:00", "2024-01-05T10:20:05+01:00"},
      {"30 59 23 31 12 *", "2024-06-01T00:00:00+02:00", "2024-12-31T23:59:30+01:00"},
      // Month ends and the leap day.
      {"0 0 0 31 * *", "2024-01-31T00:00:00+01:00", "2024-03-31T00:00:00+01:00"},
      {"0 0 0 31 * *", "2024-04-01T00:00:00+02:00", "2024-05-31T00:00:00+02:00"},
      {"0 0 12 29 feb *", "2024-03-01T00:00:00+01:00", "2028-02-29T12:00:00+01:00"},
      {"0 0 12 29 feb *", "2024-02-28T13:00:00+01:00", "2024-02-29T12:00:00+01:00"},
      {"0 0 0 30 feb *", "2024-01-01T00:00:00+01:00", nullptr},
      {"0 0 0 29 feb *", "2097-03-01T00:00:00+01:00", nullptr},  // 2104 is too far
      {"0 0 0 13 * fri", "2024-09-01T00:00:00+02:00", "2024-09-06T00:00:00+02:00"},
      {"0 0 0 13 * fri", "2024-09-07T00:00:00+02:00", "2024-09-13T00:00:00+02:00"},
      {"0 0 0 13 * ?", "2024-09-14T00:00:00+02:00", "2024-10-13T00:00:00+02:00"},
      // Descriptors.
      {"@hourly", "2024-01-05T10:00:00+01:00", "2024-01-05T11:00:00+01:00"},
      {"@hourly", "2024-01-05T10:59:59.999+01:00", "2024-01-05T11:00:00+01:00"},
      {"@daily", "2024-12-31T23:59:59+01:00", "2025-01-01T00:00:00+01:00"},
      {"@weekly", "2024-01-05T10:00:00+01:00", "2024-01-07T00:00:00+01:00"},
      {"@monthly", "2024-01-31T12:00:00+01:00", "2024-02-01T00:00:00+01:00"},
      {"@yearly", "2024-06-01T00:00:00+02:00", "2025-01-01T00:00:00+01:00"},
      {"@every 90s", "2024-01-05T10:20:30.7+01:00", "2024-01-05T10:22:00+01:00"},
      {"@every 500ms", "2024-01-05T10:20:30.7+01:00", "2024-01-05T10:20:31+01:00"},
      {"@every 24h", "2024-03-30T12:00:00+01:00", "2024-03-31T13:00:00+02:00"},
      // Summer time starts on 2024-03-31: 02:00 CET becomes 03:00 CEST.
      {"* * * * * *", "2024-03-31T01:59:59+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 0 * * * *", "2024-03-31T01:00:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 30 2 * * *", "2024-03-30T03:00:00+01:00", "2024-04-01T02:30:00+02:00"},
      {"0 0 0 * * *", "2024-03-30T12:00:00+01:00", "2024-03-31T00:00:00+01:00"},
      {"0 0 0 * * *", "2024-03-31T00:00:00+01:00", "2024-04-01T00:00:00+02:00"},
      // It ends on 2024-10-27: 03:00 CEST becomes 02:00 CET, and 02:xx comes twice.
      {"0 30 2 * * *", "2024-10-27T02:00:00+02:00", "2024-10-27T02:30:00+02:00"},
      {"0 30 2 * * *", "2024-10-27T02:30:00+02:00", "2024-10-27T02:30:00+01:00"},
      {"0 30 2 * * *", "2024-10-27T02:30:00+01:00", "2024-10-28T02:30:00+01:00"},
      {"0 */15 * * * *", "2024-10-27T02:45:00+02:00", "2024-10-27T02:00:00+01:00"},
      {"0 0 3 * * *", "2024-10-27T02:00:00+02:00", "2024-10-27T03:00:00+01:00"},
  };
  for (const Case& c : cases) {
    const TimePoint got = MustParse(c.spec).Next(At(c.after));
    const std::string want = c.want ? Show(At(c.want)) : "never";
    // Comparing text makes a failure readable, and the offset in it keeps the two passes through
    // 02:30 on the autumn night apart.
    EXPECT_EQ(Show(got), want) << c.spec << " after " << c.after;
  }
}

TEST_F(NextTest, StaysWithinTheTimePointRange) {
  const TimePoint last = TimePoint::max();
  // Adding the interval here would overflow, so the result has to stay at the maximum instead of
  // wrapping round to the past.
  EXPECT_EQ(MustParse("@every 1h").Next(last), last);
  EXPECT_EQ(MustParse("@every 1h").Next(last - std::chrono::minutes(30)), last);
  EXPECT_EQ(MustParse("* * * * * *").Next(last), last);
  // With nanosecond ticks the last instant lies about 0.85 s into its second. Half a second
  // earlier is still in that same second, so the next whole second is already out of range.
  EXPECT_EQ(MustParse("* * * * * *").Next(last - std::chrono::milliseconds(500)), last);
  // The year 2262 is the end; its first months still work.
  EXPECT_EQ(Show(MustParse("@yearly").Next(At("2261-06-01T00:00:00Z"))), "2262-01-01T00:00:00Z");
  // The next New Year would be in 2263, past the end of the range.
  EXPECT_EQ(MustParse("@yearly").Next(At("2262-01-02T00:00:00Z")), last);
}

// ---------------------------------------------------------------------------
// The scheduler.

// What the jobs saw; shared with the job threads, which may outlive a test's
// scope by a little.
struct Runs {
  // Guards every other field; the test thread and the job threads both use them.
  std::mutex mu;
  // Signalled on every change. Waiters with different conditions share it, so notify_all is used
  // and each waiter checks its own condition again.
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  // One entry for each run, in order of starting; a thread that runs two jobs appears twice.
  std::vector<std::thread::id> threads;
  bool open = false;  // blocked jobs go on once it opens

  void Enter() {
    std::unique_lock lock(mu);
    ++started;
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  void Leave() {
    std::lock_guard lock(mu);
    ++finished;
    changed.notify_all();
  }
  void WaitOpen() {
    std::unique_lock lock(mu);
    // There is no time limit, so a test that uses this must call Open or its job never ends. Once
    // open, the gate stays open and later runs pass straight through.
    changed.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  bool AwaitStarted(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu);
    // Returns the condition's value, so false means the limit passed first. The test is "at least
    // n" because further ticks may arrive while the caller is waiting.
    return changed.wait_for(lock, limit, [&] { return started >= n; });
  }
  bool AwaitFinished(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return finished >= n; });
  }
  int Started() {
    std::lock_guard lock(mu);
    return started;
  }
};

class CrontabTest : public ZoneTest {
 protected:
  // A job that records its run and returns.
  std::function<void()> Counting() {
    // Captures a copy of the shared pointer and not the fixture, so a run that outlives the test
    // still has a record to write to.
    return [runs = runs_] {
      runs->Enter();
      runs->Leave();
    };
  }

  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  // Starts half a second into a second, so the cut to whole seconds shows in the results: "@every
  // 10s" first ticks at 10:20:40, not 10:20:40.5.
  ManualClock clock_{At("2024-01-05T10:20:30.5Z")};
  // Simulated time: the ticker's pauses and the jobs run on the test's
  // thread, with no sleep.
  ManualTaskRunner tasks_{clock_};
};

TEST_F(CrontabTest, TicksAtTheScheduledTimes) {
  Crontab tab("*/10 * * * *", Counting(), tasks_, clock_);
  EXPECT_EQ(tab.NextRun(), TimePoint::max());
  ASSERT_TRUE(tab.Start().ok());
  EXPECT_EQ(Show(tab.NextRun()), "2024-01-05T10:20:40Z");

  // One millisecond before the tick nothing may run yet.
  tasks_.RunUntil(At("2024-01-05T10:20:39.999Z"));
  EXPECT_EQ(runs_->Started(), 0);

  tasks_.RunUntil(At("2024-01-05T10:20:40Z"));
  EXPECT_EQ(runs_->Started(), 1);
  EXPECT_EQ(Show(tab.NextRun()), "2024-01-05T10:20:50Z");

  tasks_.RunUntil(At("2024-01-05T10:21:29Z"));
  // The ticks so far are at :40, :50, :00, :10 and :20.
  EXPECT_EQ(runs_->Started(), 5);
  EXPECT_EQ(Show(tab.NextRun()), "2024-01-05T10:21:30Z");
  tab.Stop();
  EXPECT_EQ(tab.NextRun(), TimePoint::max());
  // The ticker has a pause outstanding when Stop is called; moving time on lets it wake, see that
  // it was stopped and end, which the active count then confirms.
  tasks_.RunUntil(At("2024-01-05T10:25:00Z"));
  EXPECT_EQ(runs_->Started(), 5);
  EXPECT_EQ(tasks_.active(), 0u);  // the ticker ended at its next step
}

TEST_F(CrontabTest, DoesNotReplayMissedTicksAndHoldsItsTickWhenTheClockGoesBack) {
  Crontab tab("@every 10s", Counting(), tasks_, clock_);
  ASSERT_TRUE(tab.Start().ok());
  EXPECT_EQ(Show(tab.NextRun()), "2024-01-05T10:20:40Z");

  // The ticks at 10:20:40, 10:20:50, 10:21:00 and 10:21:10 have all gone by, yet one run is
  // expected.
  clock_.Set(At("2024-01-05T10:21:15.2Z"));  // four ticks late
  tasks_.RunUntil(clock_.Now());
  EXPECT_EQ(runs_->Started(), 1);
  // Counted from the present: 10:21:15.2 is cut to 10:21:15 and ten seconds are added. Counting
  // from the missed tick would have given a time ending in 0.
  EXPECT_EQ(Show(tab.NextRun()), "2024-01-05T10:21:25Z");

  clock_.Set(At("2024-01-05T10:00:00Z"));  // set back twenty minutes
  tasks_.RunUntil(At("2024-01-05T10:10:00Z"));
  // Ten minutes of simulated time pass below the held tick, so the count does not move.
  EXPECT_EQ(runs_->Started(), 1);
  EXPECT_EQ(Show(tab.NextRun()), "2024-01-05T10:21:25Z");
}

TEST_F(CrontabTest, NoticesAWallClockSetForwardWithinASecond) {
  Crontab tab("@every 1h", Counting(), tasks_, clock_);
  ASSERT_TRUE(tab.Start().ok());
  tasks_.RunUntil(At("2024-01-05T10:20:40Z"));
  // The tick is due at 11:20:30, so this lands just after it while the ticker is in the middle of
  // a pause. The extra second that follows is the longest such a pause may last.
  clock_.Set(At("2024-01-05T11:20:31Z"));  // an hour on, in one step
  tasks_.RunUntil(At("2024-01-05T11:20:32Z"));
  EXPECT_EQ(runs_->Started(), 1);
}

TEST_F(CrontabTest, RunsEachTickAsATaskOfItsOwnAndNeverWaitsForIt) {
  // Two blocked jobs each hold a worker, so there must be more than two for the ticker to go on.
  // The runner is declared before the Crontab and is therefore destroyed after it, as the Crontab
  // requires.
  ThreadTaskRunner tasks({.workers = 4});
  std::shared_ptr<Runs> runs = runs_;
  Crontab tab(
      "@every 1s",
      [runs] {
        runs->Enter();
        runs->WaitOpen();
        runs->Leave();
      },
      tasks);
  ASSERT_TRUE(tab.Start().ok());
  // On the system clock: a tick a second, the first within two.
  ASSERT_TRUE(runs->AwaitStarted(2, seconds(5)));
  // Both runs are still blocked: the second tick did not wait for the first.
  tab.Stop();
  {
    // The inner block releases the lock before Open below takes the same mutex.
    std::lock_guard lock(runs->mu);
    EXPECT_EQ(runs->finished, 0);
    const std::set<std::thread::id> ids(runs->threads.begin(), runs->threads.end());
    // At least two, not exactly two, since another tick may have started a run before Stop.
    EXPECT_GE(ids.size(), 2u);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  }
  runs->Open();
  EXPECT_TRUE(runs->AwaitFinished(2));
}

TEST_F(CrontabTest, StopsFromAJobAndStartsAgain) {
  std::shared_ptr<Runs> runs = runs_;
  // The job needs the Crontab that is still being constructed, so it captures this pointer by
  // reference and finds it filled in by the time of the first tick.
  Crontab* self = nullptr;
  Crontab tab(
      "@every 1s",
      [runs, &self] {
        runs->Enter();
        // Runs inside the job itself; a Stop that waited for running jobs would wait for its own
        // caller here.
        self->Stop();
        runs->Leave();
      },
      tasks_, clock_);
  self = &tab;
  ASSERT_TRUE(tab.Start().ok());
  // The refused second Start leaves the first one running, as the tick below shows.
  EXPECT_EQ(tab.Start().message(), "crontab already started");

  // Takes the clock from 30.5 to 31.5, past the tick at 31.
  tasks_.RunUntil(clock_.Now() + seconds(1));
  EXPECT_EQ(runs->Started(), 1);
  EXPECT_EQ(tab.NextRun(), TimePoint::max());
  tasks_.RunUntil(clock_.Now() + seconds(5));
  EXPECT_EQ(runs->Started(), 1);

  ASSERT_TRUE(tab.Start().ok());
  // The clock now stands at 10:20:36.5, so the restarted schedule counts from 36 and not from the
  // old tick.
  EXPECT_EQ(Show(tab.NextRun()), "2024-01-05T10:20:37Z");
  tasks_.RunUntil(clock_.Now() + seconds(1));
  EXPECT_EQ(runs->Started(), 2);
}

TEST_F(CrontabTest, StopIsSafeBeforeStartAndTwice) {
  Crontab tab("@every 1s", Counting(), tasks_, clock_);
  tab.Stop();
  ASSERT_TRUE(tab.Start().ok());
  tab.Stop();
  tab.Stop();
  // Five ticks would have fallen in this span had the ticker still been running.
  tasks_.RunUntil(clock_.Now() + seconds(5));
  EXPECT_EQ(runs_->Started(), 0);
}

TEST_F(CrontabTest, BadSpecOrAStoppedRunnerStartsNothing) {
  Crontab tab("0 0 25 * * *", Counting(), tasks_, clock_);
  EXPECT_EQ(tab.Start().message(), "end of range (25) above maximum (23): 25");
  EXPECT_EQ(tab.NextRun(), TimePoint::max());
  // Two full days cover every hour of the day, so a schedule started by mistake would have run.
  tasks_.RunUntil(clock_.Now() + std::chrono::hours(48));
  EXPECT_EQ(runs_->Started(), 0);

  Crontab empty("", Counting(), tasks_, clock_);
  EXPECT_EQ(empty.Start().message(), "Empty spec string");

  tasks_.Stop();
  Crontab late("@every 1s", Counting(), tasks_, clock_);
  EXPECT_EQ(late.Start().message(), "crontab: the task runner is stopping");
  // A Start that the runner refuses must not leave the Crontab marked as running with a next tick.
  EXPECT_EQ(late.NextRun(), TimePoint::max());
}

TEST_F(CrontabTest, LatenessIsMeasuredFromTheTick) {
  Crontab tab("@every 10s", Counting(), tasks_, clock_);
  std::vector<double> late;
  // The hook writes to a local vector without a lock, which works because the manual runner runs
  // everything on this thread.
  tab.set_lateness_hook([&](std::chrono::duration<double> d) { late.push_back(d.count()); });
  ASSERT_TRUE(tab.Start().ok());
  tasks_.RunUntil(At("2024-01-05T10:20:40Z"));
  clock_.Set(At("2024-01-05T10:20:52.5Z"));  // the next tick is 2.5 s overdue
  tasks_.RunUntil(clock_.Now());
  // The first run begins exactly at its tick, and the second, due at 10:20:50, begins at
  // 10:20:52.5. Both values are exact in binary, so comparing doubles for equality is sound.
  EXPECT_EQ(late, (std::vector<double>{0.0, 2.5}));
}

TEST_F(CrontabTest, StopReturnsAtOnceOnTheSystemClock) {
  ThreadTaskRunner tasks({.workers = 2});
  Crontab hourly("@every 1h", Counting(), tasks);
  ASSERT_TRUE(hourly.Start().ok());
  // Read from the steady clock so that a change of the system time cannot disturb the measurement.
  // The next tick is an hour away, so a Stop that waited for the ticker's schedule would go far
  // over the limit.
  const auto before = std::chrono::steady_clock::now();
  hourly.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_EQ(hourly.NextRun(), TimePoint::max());
}

}  // namespace
}  // namespace ostrel::cron
