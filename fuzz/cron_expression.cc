// Fuzz target: schedule expressions.
//
// An expression that parses is asked for its next tick from a few starting
// points (around the summer-time changes of a zone that has them, before
// 1970, near the end of what a time point holds). Each answer must come, lie
// after its start, and for a calendar schedule be a matching second with no
// matching second just before it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/crontab/cron.h"

namespace ostrel::cron {
namespace {

using std::chrono::seconds;
using TimePoint = Schedule::TimePoint;

// Starting points, in seconds since the epoch.
constexpr int64_t kStarts[] = {
    0,
    -1'000'000'000,  // 1938
    1'711'845'000,   // 2024-03-31 00:30 UTC: half an hour before summer time starts
    1'729'989'000,   // 2024-10-27 00:30 UTC: half an hour before it ends
    1'735'689'599,   // 2024-12-31 23:59:59 UTC
    2'147'483'647,   // the end of 32-bit time_t
};

std::tm Local(TimePoint tp) {
  const time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

void CheckNext(const Schedule& schedule, TimePoint after) {
  const TimePoint next = schedule.Next(after);
  if (next == TimePoint::max()) return;
  fuzz::Check(next > after, "the next tick is not after its start");
  if (schedule.every().count() > 0) {
    fuzz::Check(next - after == schedule.every(), "an interval schedule ticks off its interval");
    return;
  }
  fuzz::Check(schedule.Matches(Local(next)), "the next tick is not a matching second");
  const TimePoint before = next - seconds(1);
  if (before > after) {
    fuzz::Check(!schedule.Matches(Local(before)), "the next tick skips a matching second");
  }
}

}  // namespace
}  // namespace ostrel::cron

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Central European time as a POSIX rule (no zone database needed), so that
  // searches cross a skipped and a repeated hour.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::cron;
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  const ostrel::Result<Schedule> schedule = ParseSpec(spec);
  if (!schedule.ok()) return 0;
  for (const int64_t start : kStarts) CheckNext(*schedule, TimePoint(seconds(start)));
  const TimePoint last = std::chrono::floor<seconds>(TimePoint::max());
  CheckNext(*schedule, last - std::chrono::hours(24 * 400));
  CheckNext(*schedule, last);
  return 0;
}
