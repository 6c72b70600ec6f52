#include "pkg/crontab/cron.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::cron {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;
using TimePoint = Schedule::TimePoint;

constexpr uint64_t kStar = uint64_t{1} << 63;
constexpr int64_t kSecondsPerDay = 86400;

// Floor division, so that instants before 1970 land on the right day.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// ---------------------------------------------------------------------------
// Fields.

struct Bounds {
  int64_t min, max;
  const char* const* names = nullptr;  // names[i] stands for min + i
  int name_count = 0;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59};
constexpr Bounds kMinutes{0, 59};
constexpr Bounds kHours{0, 23};
constexpr Bounds kDaysOfMonth{1, 31};
constexpr Bounds kMonths{1, 12, kMonthNames, 12};
constexpr Bounds kDaysOfWeek{0, 6, kDayNames, 7};

uint64_t Bits(int64_t from, int64_t to, int64_t step) {
  uint64_t bits = 0;
  for (int64_t i = from; i <= to; i += step) bits |= uint64_t{1} << i;
  return bits;
}

uint64_t All(const Bounds& b) { return Bits(b.min, b.max, 1) | kStar; }

uint64_t Bit(int v) { return (v < 0 || v > 62) ? 0 : uint64_t{1} << v; }

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal integer with an optional sign, read as a 64-bit value would be
// by the usual string-to-int routines; the texts match theirs.
Result<int64_t> ParseInt(std::string_view s) {
  const auto fail = [&](const char* why) {
    return Status::Error("failed to parse int from " + std::string(s) +
                         ": strconv.Atoi: parsing \"" + std::string(s) + "\": " + why);
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (v > (uint64_t{1} << 63) / 10) overflow = true;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > (uint64_t{1} << 63)) overflow = true;
  }
  if (overflow || (!negative && v == (uint64_t{1} << 63))) return fail("value out of range");
  const int64_t n = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  if (n < 0) {
    return Status::Error("negative number (" + std::to_string(n) +
                         ") not allowed: " + std::string(s));
  }
  return n;
}

Result<int64_t> ParseIntOrName(std::string_view s, const Bounds& b) {
  if (b.names != nullptr) {
    const std::string lower = Lower(s);
    for (int i = 0; i < b.name_count; ++i) {
      if (lower == b.names[i]) return b.min + i;
    }
  }
  return ParseInt(s);
}

// One list item: "*", "?", "N", "A-B", each optionally followed by "/STEP".
Result<uint64_t> ParseRange(std::string_view item, const Bounds& b) {
  const auto error = [&](std::string text) {
    return Status::Error(std::move(text) + ": " + std::string(item));
  };
  const std::vector<std::string_view> range_and_step = Split(item, '/');
  const std::vector<std::string_view> low_and_high = Split(range_and_step[0], '-');
  const bool single = low_and_high.size() == 1;

  int64_t start = 0, end = 0;
  uint64_t extra = 0;
  if (single && (low_and_high[0] == "*" || low_and_high[0] == "?")) {
    start = b.min;
    end = b.max;
    extra = kStar;
  } else {
    Result<int64_t> low = ParseIntOrName(low_and_high[0], b);
    if (!low.ok()) return low.status();
    start = end = *low;
    if (low_and_high.size() == 2) {
      Result<int64_t> high = ParseIntOrName(low_and_high[1], b);
      if (!high.ok()) return high.status();
      end = *high;
    } else if (low_and_high.size() > 2) {
      return error("too many hyphens");
    }
  }

  int64_t step = 1;
  if (range_and_step.size() == 2) {
    Result<int64_t> n = ParseInt(range_and_step[1]);
    if (!n.ok()) return n.status();
    step = *n;
    if (single) end = b.max;  // "N/S" runs from N to the field's maximum
    if (step > 1) extra = 0;  // "*/2" restricts the field; "*/1" does not
  } else if (range_and_step.size() > 2) {
    return error("too many slashes");
  }

  if (start < b.min) {
    return error("beginning of range (" + std::to_string(start) + ") below minimum (" +
                 std::to_string(b.min) + ")");
  }
  if (end > b.max) {
    return error("end of range (" + std::to_string(end) + ") above maximum (" +
                 std::to_string(b.max) + ")");
  }
  if (start > end) {
    return error("beginning of range (" + std::to_string(start) + ") beyond end of range (" +
                 std::to_string(end) + ")");
  }
  if (step == 0) return error("step of range should be a positive number");
  return Bits(start, end, step) | extra;
}

Result<uint64_t> ParseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (std::string_view item : Split(field, ',')) {
    if (item.empty()) continue;
    Result<uint64_t> r = ParseRange(item, b);
    if (!r.ok()) return r.status();
    bits |= *r;
  }
  return bits;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

// ---------------------------------------------------------------------------
// Durations, written as "1h30m", "1.5h", "500ms": the texts of the errors are
// those operators know from other schedulers.

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const auto& [name, nanos] : kUnits) {
    if (u == name) return nanos;
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds, signed.
Result<int64_t> ParseDuration(std::string_view orig) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const Status invalid = Status::Error("time: invalid duration " + Quote(orig));
  std::string_view s = orig;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return invalid;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid;

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kLimit / 10) return invalid;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction stops gaining precision where it would overflow.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (full) continue;
        if (frac > (kLimit - 1) / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid;

    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return Status::Error("time: missing unit in duration " + Quote(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const std::optional<uint64_t> unit = UnitNanos(unit_text);
    if (!unit) {
      return Status::Error("time: unknown unit " + Quote(unit_text) + " in duration " +
                           Quote(orig));
    }
    if (whole > kLimit / *unit) return invalid;
    whole *= *unit;
    if (frac > 0) {
      whole +=
          static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (whole > kLimit) return invalid;
    }
    total += whole;
    if (total > kLimit) return invalid;
  }
  if (negative) return static_cast<int64_t>(0 - total);
  if (total > kLimit - 1) return invalid;
  return static_cast<int64_t>(total);
}

// What a spec says, before it becomes a Schedule.
struct Parsed {
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  int64_t every = 0;  // seconds; 0 for a field schedule
};

Parsed FromFields(uint64_t second, uint64_t minute, uint64_t hour, uint64_t dom, uint64_t month,
                  uint64_t dow) {
  return Parsed{second, minute, hour, dom, month, dow, 0};
}

}  // namespace

// ---------------------------------------------------------------------------
// Matching.

bool Schedule::DayMatches(int day_of_month, int day_of_week) const {
  const bool dom = (dom_ & Bit(day_of_month)) != 0;
  const bool dow = (dow_ & Bit(day_of_week)) != 0;
  if ((dom_ & kStar) || (dow_ & kStar)) return dom && dow;
  return dom || dow;
}

bool Schedule::Matches(const std::tm& local) const {
  if (every_.count() > 0) return false;
  return (second_ & Bit(local.tm_sec)) && (minute_ & Bit(local.tm_min)) &&
         (hour_ & Bit(local.tm_hour)) && (month_ & Bit(local.tm_mon + 1)) &&
         DayMatches(local.tm_mday, local.tm_wday);
}

namespace {

// The lowest set bit at or above `from`, or 64.
int NextBit(uint64_t bits, int from) {
  if (from > 63) return 64;
  return std::countr_zero((bits & ~kStar) >> from << from);
}

int32_t OffsetAt(int64_t instant) {
  const time_t when = static_cast<time_t>(instant);
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

// The first instant in (from, to] whose offset differs from `offset`, found
// by looking once a day and then narrowing down to the second: zones change
// their offset at most a few times a year.
std::optional<int64_t> FirstOffsetChange(int64_t from, int64_t to, int32_t offset) {
  for (int64_t lo = from; lo < to;) {
    int64_t hi = std::min(lo + kSecondsPerDay, to);
    if (OffsetAt(hi) != offset) {
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (OffsetAt(mid) == offset ? lo : hi) = mid;
      }
      return hi;
    }
    lo = hi;
  }
  return std::nullopt;
}

}  // namespace

// Wall times are counted in seconds as if the local zone were UTC, so the
// calendar arithmetic of <chrono> applies to them.
std::optional<int64_t> Schedule::FirstWall(int64_t from, int64_t limit) const {
  int64_t day = FloorDiv(from, kSecondsPerDay);
  int64_t time_of_day = from - day * kSecondsPerDay;
  for (; day * kSecondsPerDay < limit; ++day, time_of_day = 0) {
    const sys_days date{days{day}};
    const year_month_day ymd{date};
    if (!(month_ & Bit(static_cast<int>(static_cast<unsigned>(ymd.month()))))) {
      // Jump to the last day of this month; the loop moves on to the next.
      const year_month_day next_month{ymd.year() / ymd.month() / 1 + std::chrono::months{1}};
      day = sys_days{next_month}.time_since_epoch().count() - 1;
      continue;
    }
    const int dom = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const int dow = static_cast<int>(std::chrono::weekday{date}.c_encoding());
    if (!DayMatches(dom, dow)) continue;
    if (std::optional<int64_t> t = FirstTimeOfDay(time_of_day)) {
      return day * kSecondsPerDay + *t;
    }
  }
  return std::nullopt;
}

// The first scheduled second of a matching day at or after `from` seconds
// past midnight.
std::optional<int64_t> Schedule::FirstTimeOfDay(int64_t from) const {
  const int h0 = static_cast<int>(from / 3600);
  const int m0 = static_cast<int>(from / 60 % 60);
  const int s0 = static_cast<int>(from % 60);
  for (int h = NextBit(hour_, h0); h < 24; h = NextBit(hour_, h + 1)) {
    const bool first_hour = h == h0;
    for (int m = NextBit(minute_, first_hour ? m0 : 0); m < 60; m = NextBit(minute_, m + 1)) {
      const int s = NextBit(second_, first_hour && m == m0 ? s0 : 0);
      if (s < 60) return h * 3600 + m * 60 + s;
    }
  }
  return std::nullopt;
}

TimePoint Schedule::Next(TimePoint after) const {
  const int64_t max_seconds =
      std::chrono::floor<seconds>(TimePoint::max()).time_since_epoch().count();
  const int64_t base = std::chrono::floor<seconds>(after).time_since_epoch().count();
  const auto at = [&](int64_t instant) {
    return instant > max_seconds ? TimePoint::max() : TimePoint(seconds(instant));
  };
  if (every_.count() > 0) {
    return base > max_seconds - every_.count() ? TimePoint::max() : at(base + every_.count());
  }
  if (base >= max_seconds) return TimePoint::max();

  // Within a stretch of constant offset the wall clock runs with the
  // instants, so the first matching wall time is the answer unless the
  // offset changes before it; then the search starts again from the change.
  // Each pass moves `t` forward to an offset change, of which a zone has a
  // few a year; the cap only guards against a broken zone file.
  int64_t t = base + 1;
  const year_month_day start{sys_days{days{FloorDiv(t + OffsetAt(t), kSecondsPerDay)}}};
  // The rest of the starting year and five more.
  const int64_t limit =
      sys_days{(start.year() + std::chrono::years{6}) / 1 / 1}.time_since_epoch().count() *
      kSecondsPerDay;
  for (int pass = 0; pass < 1000; ++pass) {
    const int32_t offset = OffsetAt(t);
    const std::optional<int64_t> wall = FirstWall(t + offset, limit);
    if (!wall) break;
    const int64_t candidate = *wall - offset;
    const std::optional<int64_t> change = FirstOffsetChange(t, candidate, offset);
    if (!change) return at(candidate);
    t = *change;
  }
  return TimePoint::max();
}

// ---------------------------------------------------------------------------
// Parsing.

namespace {

Result<Parsed> Descriptor(std::string_view spec) {
  const uint64_t first = 1;  // second, minute and hour 0
  const uint64_t day_one = uint64_t{1} << 1;
  if (spec == "@yearly" || spec == "@annually") {
    return FromFields(first, first, first, day_one, day_one, All(kDaysOfWeek));
  }
  if (spec == "@monthly") {
    return FromFields(first, first, first, day_one, All(kMonths), All(kDaysOfWeek));
  }
  if (spec == "@weekly") {
    return FromFields(first, first, first, All(kDaysOfMonth), All(kMonths), first);
  }
  if (spec == "@daily" || spec == "@midnight") {
    return FromFields(first, first, first, All(kDaysOfMonth), All(kMonths), All(kDaysOfWeek));
  }
  if (spec == "@hourly") {
    return FromFields(first, first, All(kHours), All(kDaysOfMonth), All(kMonths), All(kDaysOfWeek));
  }
  constexpr std::string_view kEvery = "@every ";
  if (spec.substr(0, kEvery.size()) == kEvery) {
    const auto fail = [&](const std::string& why) {
      return Status::Error("Failed to parse duration " + std::string(spec) + ": " + why);
    };
    Result<int64_t> nanos = ParseDuration(spec.substr(kEvery.size()));
    if (!nanos.ok()) return fail(nanos.status().message());
    if (*nanos <= 0) return fail("duration must be positive");
    Parsed every;
    every.every = std::max<int64_t>(*nanos / 1'000'000'000, 1);
    return every;
  }
  return Status::Error("Unrecognized descriptor: " + std::string(spec));
}

Result<Parsed> ParseFields(std::string_view spec) {
  std::vector<std::string_view> fields = Fields(spec);
  if (fields.size() != 5 && fields.size() != 6) {
    return Status::Error("Expected 5 to 6 fields, found " + std::to_string(fields.size()) + ": " +
                         std::string(spec));
  }
  if (fields.size() == 5) fields.push_back("*");  // the day of week left out

  const Bounds* const bounds[] = {&kSeconds,     &kMinutes, &kHours,
                                  &kDaysOfMonth, &kMonths,  &kDaysOfWeek};
  uint64_t bits[6];
  for (size_t i = 0; i < 6; ++i) {
    Result<uint64_t> r = ParseField(fields[i], *bounds[i]);
    if (!r.ok()) return r.status();
    bits[i] = *r;
  }
  return FromFields(bits[0], bits[1], bits[2], bits[3], bits[4], bits[5]);
}

}  // namespace

Result<Schedule> ParseSpec(std::string_view spec) {
  if (spec.empty()) return Status::Error("Empty spec string");
  Result<Parsed> parsed = spec[0] == '@' ? Descriptor(spec) : ParseFields(spec);
  if (!parsed.ok()) return parsed.status();
  Schedule s;
  s.second_ = parsed->second;
  s.minute_ = parsed->minute;
  s.hour_ = parsed->hour;
  s.dom_ = parsed->dom;
  s.month_ = parsed->month;
  s.dow_ = parsed->dow;
  s.every_ = seconds(parsed->every);
  return s;
}

// ---------------------------------------------------------------------------
// The scheduler.

namespace {

// The longest pause of the ticker: how soon a wall clock that was set
// forward is noticed.
constexpr std::chrono::milliseconds kMaxPause{1000};

}  // namespace

// What the crontab and its ticker share: the ticker may outlive a Stop (it
// ends at its next step) and even the crontab.
struct Crontab::State {
  std::mutex mu;
  bool running = false;     // guarded by mu
  uint64_t generation = 0;  // guarded by mu: which ticker is the live one
  Schedule schedule;        // guarded by mu
  Schedule::TimePoint next = Schedule::TimePoint::max();  // guarded by mu
};

// Reads the wall clock at most a second apart; at a tick that is due, posts
// the job as a task of its own and reckons the next tick from the present.
class Crontab::Ticker final : public Task {
 public:
  Ticker(std::shared_ptr<State> state, uint64_t generation, Crontab& tab)
      : state_(std::move(state)),
        generation_(generation),
        job_(tab.job_),
        lateness_(tab.lateness_),
        tasks_(tab.tasks_),
        clock_(tab.clock_) {}

  Pause Step() override {
    std::unique_lock lock(state_->mu);
    if (!state_->running || state_->generation != generation_) return kDone;
    const Schedule::TimePoint now = clock_.Now();
    if (now >= state_->next) {
      // From the present, not from the tick that was due: ticks missed while
      // the clock jumped are not replayed one after another.
      const Schedule::TimePoint due = state_->next;
      state_->next = state_->schedule.Next(now);
      lock.unlock();
      Launch(due);
      lock.lock();
      if (!state_->running || state_->generation != generation_) return kDone;
    }
    if (state_->next == Schedule::TimePoint::max()) return kDone;  // no further tick
    // A clock set back leaves the next tick where it was.
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(state_->next - now);
    return std::clamp(until, std::chrono::milliseconds(1), kMaxPause);
  }

 private:
  void Launch(Schedule::TimePoint due) {
    try {
      // Refused only while the runner stops: that tick is dropped.
      (void)tasks_.Post([job = job_, late = lateness_, due, &clock = clock_] {
        if (late) late(clock.Now() - due);
        try {
          job();
        } catch (...) {
          // The job reports its own failures; nothing may end the process here.
        }
      });
    } catch (...) {
      // No memory for the copy: this tick is lost and the next one tries again.
    }
  }

  const std::shared_ptr<State> state_;
  const uint64_t generation_;
  const std::function<void()> job_;
  const std::function<void(std::chrono::duration<double>)> lateness_;
  TaskRunner& tasks_;
  const Clock& clock_;
};

Crontab::Crontab(std::string spec, std::function<void()> job, TaskRunner& tasks, const Clock& clock)
    : spec_(std::move(spec)),
      job_(std::move(job)),
      tasks_(tasks),
      clock_(clock),
      state_(std::make_shared<State>()) {}

Crontab::~Crontab() { Stop(); }

Status Crontab::Start() {
  Result<Schedule> schedule = ParseSpec(spec_);
  uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->running) return Status::Error("crontab already started");
    if (!schedule.ok()) return schedule.status();
    state_->schedule = *schedule;
    state_->running = true;
    generation = ++state_->generation;
    state_->next = state_->schedule.Next(clock_.Now());
  }
  if (!tasks_.Start(std::make_unique<Ticker>(state_, generation, *this))) {
    std::lock_guard lock(state_->mu);
    state_->running = false;
    state_->next = Schedule::TimePoint::max();
    return Status::Error("crontab: the task runner is stopping");
  }
  return Status::Ok();
}

void Crontab::Stop() {
  std::lock_guard lock(state_->mu);
  state_->running = false;
  state_->next = Schedule::TimePoint::max();
}

Schedule::TimePoint Crontab::NextRun() const {
  std::lock_guard lock(state_->mu);
  return state_->next;
}

}  // namespace ostrel::cron
