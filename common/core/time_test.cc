/*
 * Checks parsing, formatting, zone lookup and clock conversions, comparing the texts byte for
 * byte. Two parameterised suites cover texts that must survive a round trip and texts that must be
 * refused with an exact message; the fixed log forms use tables inside their tests. The local zone
 * belongs to the whole process, so tests that set it run in a fixture that puts the old TZ value
 * back. The last tests check the manual and system clocks whose readings Time converts.
 */
#include "common/core/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "common/core/clock.h"
#include "common/testing/fake_time.h"

namespace ostrel {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// A whole number of days (19727 * 86400), so adding a time of day in seconds gives that UTC
// reading: + 37230 is 10:20:30.
constexpr int64_t kJan5th2024 = 1704412800;  // 2024-01-05T00:00:00Z

// `text` and `formatted` differ where the parser accepts more than the formatter writes, such as
// lower-case letters or padded fractions.
struct RoundTripCase {
  std::string_view text;
  int64_t seconds;
  int32_t nanos;
  int32_t offset;
  std::string_view formatted;  // the canonical text written back
};

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, ParsesAndWritesBack) {
  const RoundTripCase& c = GetParam();
  Result<Time> t = ParseRFC3339(c.text);
  // ASSERT rather than EXPECT, because the lines below read the value, which a failed result does
  // not have.
  ASSERT_TRUE(t.ok()) << t.status().message();
  EXPECT_EQ(t->seconds, c.seconds);
  EXPECT_EQ(t->nanos, c.nanos);
  EXPECT_EQ(t->offset, c.offset);
  EXPECT_EQ(FormatRFC3339(*t), c.formatted);

  Result<Time> again = ParseRFC3339(c.formatted);
  ASSERT_TRUE(again.ok()) << again.status().message();
  // Equality covers the offset as well as the instant, so this shows that the canonical text loses
  // nothing.
  EXPECT_EQ(*again, *t);
}

// The expected seconds are UTC: 23:59:59 at -01:00 on 29 February is 00:59:59 on 1 March. Before
// the epoch the fraction still counts forward, so 23:59:59.1 on the last day of 1969 is second -1
// plus 100'000'000 ns. Year 0 is accepted too; its 1 March lies 306 days before the zero time.
INSTANTIATE_TEST_SUITE_P(
    Rfc3339, RoundTripTest,
    testing::Values(
        RoundTripCase{"0001-01-01T00:00:00Z", Time::kZeroSeconds, 0, 0, "0001-01-01T00:00:00Z"},
        RoundTripCase{"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
        RoundTripCase{"2024-01-05T10:20:30.123456789+08:00", kJan5th2024 + 8430, 123456789, 28800,
                      "2024-01-05T10:20:30.123456789+08:00"},
        // Trailing zeros of the fraction are dropped, an all-zero fraction entirely.
        RoundTripCase{"2024-01-05T00:00:00.500000000Z", kJan5th2024, 500000000, 0,
                      "2024-01-05T00:00:00.5Z"},
        RoundTripCase{"2024-01-05T00:00:00.000000000Z", kJan5th2024, 0, 0, "2024-01-05T00:00:00Z"},
        RoundTripCase{"2024-01-05T00:00:00.000001Z", kJan5th2024, 1000, 0,
                      "2024-01-05T00:00:00.000001Z"},
        RoundTripCase{"2024-01-05T00:00:00.000000001Z", kJan5th2024, 1, 0,
                      "2024-01-05T00:00:00.000000001Z"},
        // Lower-case separators are read; upper case is written.
        RoundTripCase{"2024-01-05t00:00:00z", kJan5th2024, 0, 0, "2024-01-05T00:00:00Z"},
        // A zero numeric offset is written as Z.
        RoundTripCase{"2024-01-05T00:00:00+00:00", kJan5th2024, 0, 0, "2024-01-05T00:00:00Z"},
        RoundTripCase{"2024-01-05T00:00:00-00:00", kJan5th2024, 0, 0, "2024-01-05T00:00:00Z"},
        // Odd offsets are kept as read.
        RoundTripCase{"2024-01-05T05:45:00+05:45", kJan5th2024, 0, 20700,
                      "2024-01-05T05:45:00+05:45"},
        RoundTripCase{"2024-01-04T14:30:00-09:30", kJan5th2024, 0, -34200,
                      "2024-01-04T14:30:00-09:30"},
        RoundTripCase{"2024-01-05T23:59:00+23:59", kJan5th2024, 0, 86340,
                      "2024-01-05T23:59:00+23:59"},
        // The offset moves the instant across a leap day.
        RoundTripCase{"2024-02-29T23:59:59.999999999-01:00", 1709254799, 999999999, -3600,
                      "2024-02-29T23:59:59.999999999-01:00"},
        RoundTripCase{"1969-12-31T23:59:59.1Z", -1, 100000000, 0, "1969-12-31T23:59:59.1Z"},
        RoundTripCase{"0001-01-01T08:00:00+08:00", Time::kZeroSeconds, 0, 28800,
                      "0001-01-01T08:00:00+08:00"},
        RoundTripCase{"0000-03-01T00:00:00Z", Time::kZeroSeconds - 306 * 86400, 0, 0,
                      "0000-03-01T00:00:00Z"},
        RoundTripCase{"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"}));

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatHuman(zero), "0001-01-01 00:00:00 +0000 UTC");

  // The zero instant read with another offset is still the zero instant.
  Result<Time> shifted = ParseRFC3339("0001-01-01T08:00:00+08:00");
  ASSERT_TRUE(shifted.ok());
  EXPECT_TRUE(shifted->IsZero());
  EXPECT_TRUE(shifted->SameInstant(zero));
  // operator== compares all the fields, so the same instant with another offset is unequal;
  // SameInstant is the comparison that ignores offsets.
  EXPECT_NE(*shifted, zero);
}

TEST(TimeTest, AppendAddsToWhatIsThere) {
  std::string out = "at ";
  // Five hours west turns midnight UTC into 19:00 on the day before, so the date must change along
  // with the hour.
  AppendRFC3339(Time{kJan5th2024, 250000000, -18000}, out);
  EXPECT_EQ(out, "at 2024-01-04T19:00:00.25-05:00");
}

// `error` is the complete message, so any change to the parser's wording shows up here.
struct BadCase {
  std::string_view text;
  std::string_view error;
};

class BadInputTest : public testing::TestWithParam<BadCase> {};

TEST_P(BadInputTest, IsRefusedWithTheText) {
  Result<Time> t = ParseRFC3339(GetParam().text);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().message(), GetParam().error);
}

// A macro because neighbouring string literals are joined by the compiler, which a constant could
// not take part in.
#define LAYOUT "as \"2006-01-02T15:04:05Z07:00\": "
// In the syntax cases the quoted remainder shows where reading stopped: "+0800" gives up its sign
// and "08", then fails on the missing colon with "00" left. Range errors come from well-formed
// text and name the field instead.
INSTANTIATE_TEST_SUITE_P(
    Rfc3339, BadInputTest,
    testing::Values(
        BadCase{"", "parsing time \"\" " LAYOUT "cannot parse \"\" as \"2006\""},
        BadCase{"null", "parsing time \"null\" " LAYOUT "cannot parse \"null\" as \"2006\""},
        BadCase{"2024-1-05T00:00:00Z", "parsing time \"2024-1-05T00:00:00Z\" " LAYOUT
                                       "cannot parse \"1-05T00:00:00Z\" as \"01\""},
        BadCase{"2024-01-05 00:00:00Z", "parsing time \"2024-01-05 00:00:00Z\" " LAYOUT
                                        "cannot parse \" 00:00:00Z\" as \"T\""},
        BadCase{"2024-01-05T0:00:00Z", "parsing time \"2024-01-05T0:00:00Z\" " LAYOUT
                                       "cannot parse \"0:00:00Z\" as \"15\""},
        BadCase{"2024-01-05T00:00:00",
                "parsing time \"2024-01-05T00:00:00\" " LAYOUT "cannot parse \"\" as \"Z07:00\""},
        BadCase{"2024-01-05T00:00:00+0800", "parsing time \"2024-01-05T00:00:00+0800\" " LAYOUT
                                            "cannot parse \"00\" as \"Z07:00\""},
        BadCase{"2024-01-05T00:00:00.Z", "parsing time \"2024-01-05T00:00:00.Z\" " LAYOUT
                                         "cannot parse \".Z\" as \".999999999\""},
        BadCase{"2024-01-05T00:00:00.1234567891Z",
                "parsing time \"2024-01-05T00:00:00.1234567891Z\" " LAYOUT
                "cannot parse \".1234567891Z\" as \".999999999\""},
        BadCase{"2024-01-05T00:00:00Z ",
                "parsing time \"2024-01-05T00:00:00Z \": extra text: \" \""},
        BadCase{"2024-01-05T00:00:00+08:00:00",
                "parsing time \"2024-01-05T00:00:00+08:00:00\": extra text: \":00\""},
        BadCase{"2024-13-05T00:00:00Z",
                "parsing time \"2024-13-05T00:00:00Z\": month out of range"},
        BadCase{"2024-00-05T00:00:00Z",
                "parsing time \"2024-00-05T00:00:00Z\": month out of range"},
        BadCase{"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
        BadCase{"2024-04-31T00:00:00Z", "parsing time \"2024-04-31T00:00:00Z\": day out of range"},
        BadCase{"2024-01-00T00:00:00Z", "parsing time \"2024-01-00T00:00:00Z\": day out of range"},
        BadCase{"2024-01-05T24:00:00Z", "parsing time \"2024-01-05T24:00:00Z\": hour out of range"},
        BadCase{"2024-01-05T00:60:00Z",
                "parsing time \"2024-01-05T00:60:00Z\": minute out of range"},
        // No leap seconds.
        BadCase{"2024-01-05T00:00:60Z",
                "parsing time \"2024-01-05T00:00:60Z\": second out of range"},
        BadCase{"2024-01-05T00:00:00+24:00",
                "parsing time \"2024-01-05T00:00:00+24:00\": time zone offset out of range"},
        BadCase{"2024-01-05T00:00:00-08:60",
                "parsing time \"2024-01-05T00:00:00-08:60\": time zone offset out of range"}));
#undef LAYOUT

// Runs a test body in a fixed local zone given as a POSIX TZ rule, so no zone
// database is needed.
class LocalZoneTest : public testing::Test {
 protected:
  // localtime_r is not required to look at TZ again by itself, so tzset must follow each change.
  // POSIX rules count the offset westward: "EST5" is -05:00 and "CST-8" is +08:00.
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    if (const char* old = getenv("TZ")) saved_ = old;
  }
  // Runs after a failed assertion as well, so one failing test does not leave its zone to the
  // next.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds no value when TZ was unset. TearDown then removes the variable, since an empty TZ is not
  // the same as none.
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, FormatHumanNamesTheZone) {
  // Daylight saving runs from the second Sunday in March to the first Sunday in November, so
  // January has EST (-5 h) and July has EDT (-4 h).
  UseZone("EST5EDT,M3.2.0,M11.1.0");
  constexpr int64_t kJuly1st2024 = 1719792000;  // 2024-07-01T00:00:00Z
  // Where the offset is not the local one at that instant there is no name to show, so the numeric
  // offset appears twice.
  struct {
    Time t;
    std::string_view want;
  } cases[] = {
      {Time{kJan5th2024, 0, 0}, "2024-01-05 00:00:00 +0000 UTC"},
      {Time{kJan5th2024, 120000000, -5 * 3600}, "2024-01-04 19:00:00.12 -0500 EST"},
      {Time{kJuly1st2024, 0, -4 * 3600}, "2024-06-30 20:00:00 -0400 EDT"},
      // Standard time's offset in summer is not the local zone at that instant.
      {Time{kJuly1st2024, 0, -5 * 3600}, "2024-06-30 19:00:00 -0500 -0500"},
      {Time{kJan5th2024, 999999999, 8 * 3600 + 30 * 60},
       "2024-01-05 08:30:00.999999999 +0830 +0830"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHuman(c.t), c.want) << FormatRFC3339(c.t);
  }
}

// 2024-01-05T10:20:30.123456789Z, a Friday.
constexpr int64_t kT0Seconds = kJan5th2024 + 37230;
// The digits make cutting and rounding differ: to microseconds this is .123456 when cut and would
// be .123457 when rounded.
constexpr int32_t kT0Nanos = 123'456'789;

TEST(TimeTest, FixedForms) {
  using Format = std::string (*)(const Time&);
  // Wraps an appending function in the signature the table needs. The lambda captures nothing,
  // which is what lets it convert to a plain function pointer.
  const Format iso_millis = [](const Time& t) {
    std::string out;
    AppendISO8601Millis(t, out);
    return out;
  };
  const Format slash = [](const Time& t) {
    std::string out;
    AppendSlashDateTime(t, out);
    return out;
  };
  // Rows sit on either side of a unit: 999'999 ns is one short of a millisecond and shows ".000",
  // and one second before midnight must fall on the previous day. Second 1704421230 is 02:20:30
  // UTC, which reads 10:20:30 at +08:00.
  struct {
    Format format;
    Time t;
    std::string_view want;
  } cases[] = {
      {iso_millis, Time{kT0Seconds, kT0Nanos, 0}, "2024-01-05T10:20:30.123Z"},
      {iso_millis, Time{kT0Seconds, kT0Nanos, 8 * 3600}, "2024-01-05T18:20:30.123+0800"},
      {iso_millis, Time{kT0Seconds, kT0Nanos, -(3 * 3600 + 30 * 60)},
       "2024-01-05T06:50:30.123-0330"},
      {iso_millis, Time{kT0Seconds, kT0Nanos, 5 * 3600 + 45 * 60}, "2024-01-05T16:05:30.123+0545"},
      {iso_millis, Time{kT0Seconds, 999'999, 0}, "2024-01-05T10:20:30.000Z"},
      {iso_millis, Time{-1, 999'000'000, 0}, "1969-12-31T23:59:59.999Z"},
      {slash, Time{kT0Seconds, kT0Nanos, 0}, "2024/01/05 10:20:30"},
      {slash, Time{kT0Seconds, kT0Nanos, 8 * 3600}, "2024/01/05 18:20:30"},
      {slash, Time{kJan5th2024 - 1, 0, 0}, "2024/01/04 23:59:59"},
      {FormatFileNameTime, Time{kT0Seconds, kT0Nanos, 0}, "2024-01-05T10-20-30.123"},
      {FormatFileNameTime, Time{kT0Seconds, kT0Nanos, 8 * 3600}, "2024-01-05T18-20-30.123"},
      {FormatFileNameTime, Time{kT0Seconds, 0, 0}, "2024-01-05T10-20-30.000"},
      // The health report's time.
      {FormatDateTimeMicros, Time{.seconds = 1704421230, .nanos = 0, .offset = 8 * 3600},
       "2024-01-05 10:20:30"},
      {FormatDateTimeMicros, Time{.seconds = 1704421230, .nanos = 500'000'000, .offset = 0},
       "2024-01-05 02:20:30.5"},
      {FormatDateTimeMicros, Time{.seconds = 1704421230, .nanos = 123'456'789, .offset = 0},
       "2024-01-05 02:20:30.123456"},
      {FormatDateTimeMicros, Time{kT0Seconds, 999, 0}, "2024-01-05 10:20:30"},
      {FormatDateTimeMicros, Time{kT0Seconds, 10'000, -3600}, "2024-01-05 09:20:30.00001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.format(c.t), c.want) << FormatRFC3339(c.t);
  }
}

TEST_F(LocalZoneTest, FormatRFC1123NamesTheZone) {
  UseZone("EST5EDT,M3.2.0,M11.1.0");
  constexpr int64_t kJuly1st2024 = 1719792000;  // 2024-07-01T00:00:00Z
  // The weekday has to come from the shifted date: the July instant is a Monday in UTC but still
  // Sunday, 30 June, at -04:00 and -05:00.
  struct {
    Time t;
    std::string_view want;
  } cases[] = {
      {Time{kT0Seconds, kT0Nanos, -5 * 3600}, "Fri, 05 Jan 2024 05:20:30 EST"},
      {Time{kJuly1st2024, 0, -4 * 3600}, "Sun, 30 Jun 2024 20:00:00 EDT"},
      // Not the local offset at that instant.
      {Time{kT0Seconds, 0, 0}, "Fri, 05 Jan 2024 10:20:30 UTC"},
      {Time{kJuly1st2024, 0, -5 * 3600}, "Sun, 30 Jun 2024 19:00:00 -0500"},
      {Time{kJan5th2024, 0, 8 * 3600 + 30 * 60}, "Fri, 05 Jan 2024 08:30:00 +0830"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC1123(c.t), c.want) << FormatRFC3339(c.t);
  }
}

// The access log wrote strftime's "%a, %d %b %Y %H:%M:%S %Z" of localtime_r;
// the local form is that text, in every zone.
TEST_F(LocalZoneTest, FormatRFC1123OfLocalTimeIsStrftimes) {
  // Among these are the epoch, leap days in 2000 and 2024, the two seconds around a midnight UTC,
  // the first second past a signed 32-bit time_t, and the start of 2100.
  const int64_t instants[] = {0,          951782400,  1709208000, 1704412799,
                              1704412800, 1719792000, 2147483648, 4102444800};
  // The angle brackets allow digits and signs in a zone name. "GMT0" matters because its zero
  // offset must be written "GMT", not "UTC".
  for (const char* zone :
       {"UTC0", "GMT0", "EST5EDT,M3.2.0,M11.1.0", "CST-8", "<+0545>-5:45", "<-0330>3:30"}) {
    UseZone(zone);
    for (const int64_t s : instants) {
      const time_t when = static_cast<time_t>(s);
      struct tm tm {};
      localtime_r(&when, &tm);
      char want[64];
      // strftime returns the length it wrote, or 0 if the buffer is too small, in which case the
      // comparison below fails. Its day and month names are English in the "C" locale that a
      // program starts in.
      const size_t n = strftime(want, sizeof(want), "%a, %d %b %Y %H:%M:%S %Z", &tm);
      // The five extra nanoseconds must leave no trace, as this form has no fraction.
      const Time t = Time::LocalFromSystem(system_clock::from_time_t(when) + nanoseconds(5));
      EXPECT_EQ(FormatRFC1123(t), std::string_view(want, n)) << zone << " " << s;
    }
  }
}

TEST_F(LocalZoneTest, LocalOffsetFollowsTheRules) {
  UseZone("EST5EDT,M3.2.0,M11.1.0");
  const auto winter = system_clock::time_point(seconds(kJan5th2024));
  const auto summer = system_clock::time_point(seconds(1719792000));
  // One zone gives two offsets, so the lookup has to use the instant asked about and not the
  // present moment.
  EXPECT_EQ(LocalOffsetAt(winter), -5 * 3600);
  EXPECT_EQ(LocalOffsetAt(summer), -4 * 3600);

  const Time t = Time::LocalFromSystem(summer + nanoseconds(7));
  EXPECT_EQ(t.offset, -4 * 3600);
  EXPECT_EQ(t.nanos, 7);
  EXPECT_EQ(FormatRFC3339(t), "2024-06-30T20:00:00.000000007-04:00");

  // Changing the zone within the test would expose an offset remembered from the earlier lookups.
  UseZone("CST-8");
  EXPECT_EQ(FormatRFC3339(Time::LocalFromSystem(winter)), "2024-01-05T08:00:00+08:00");
}

TEST(TimeTest, SystemConversions) {
  // Before 1970 the fraction still counts forward from the whole second.
  const auto just_before_epoch = system_clock::time_point(nanoseconds(-1));
  const Time t = Time::FromSystem(just_before_epoch, 3600);
  EXPECT_EQ(t.seconds, -1);
  EXPECT_EQ(t.nanos, 999999999);
  EXPECT_EQ(t.offset, 3600);
  // Converting back adds the parts again: -1 s plus 999'999'999 ns is -1 ns.
  EXPECT_EQ(t.ToSystem(), just_before_epoch);

  const auto now = system_clock::now();
  // Exact equality holds because Time keeps whole nanoseconds and the clock's ticks are no finer.
  EXPECT_EQ(Time::FromSystem(now, 0).ToSystem(), now);

  // Outside system_clock's range the conversion saturates.
  EXPECT_EQ(Time().ToSystem(), system_clock::time_point::min());
  // The last second of year 9999 is far above the roughly 9.2 billion seconds that a 64-bit
  // nanosecond count can hold.
  EXPECT_EQ((Time{253402300799, 0, 0}).ToSystem(), system_clock::time_point::max());
}

TEST(TimeTest, MinutesBetween) {
  const Time from{kJan5th2024, 500000000, 28800};
  // The result is signed: a `to` ten minutes before `from` gives -10.
  struct {
    Time to;
    double minutes;
  } cases[] = {
      {Time{kJan5th2024 + 90, 500000000, 28800}, 1.5},
      {Time{kJan5th2024 + 90, 500000000, -3600}, 1.5},  // offsets do not count
      {Time{kJan5th2024 + 29, 500000000, 0}, 29.0 / 60},
      {Time{kJan5th2024 + 1, 0, 0}, 0.5 / 60},
      {Time{kJan5th2024 - 600, 500000000, 0}, -10},
      {from, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(MinutesBetween(from, c.to), c.minutes) << FormatRFC3339(c.to);
  }
  // Starts from the zero time, whose second count is far below zero, to show that only the
  // difference of 6000 seconds counts.
  EXPECT_DOUBLE_EQ(MinutesBetween(Time(), Time{Time::kZeroSeconds + 6000, 0, 0}), 100);
}

TEST(ClockTest, ManualClockMovesOnlyByHand) {
  ManualClock clock{system_clock::time_point(seconds(kJan5th2024))};
  EXPECT_EQ(clock.Now(), system_clock::time_point(seconds(kJan5th2024)));
  // Fifteen minutes are the 900 seconds expected below; the clock adds nothing of its own between
  // the calls.
  clock.Advance(std::chrono::minutes(15));
  EXPECT_EQ(clock.Now(), system_clock::time_point(seconds(kJan5th2024 + 900)));
  // Set may also move the clock backwards, here from 2024 to five seconds after the epoch.
  clock.Set(system_clock::time_point(seconds(5)));
  EXPECT_EQ(Time::FromSystem(clock.Now(), 0), (Time{5, 0, 0}));
}

// The reading is bracketed by two direct ones, which holds as long as the system's clock is not
// set back during the test.
TEST(ClockTest, SystemClockReadsTheOperatingSystem) {
  const auto before = system_clock::now();
  const auto now = SystemClock().Now();
  const auto after = system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // Both calls must return a reference to one shared object, not a new clock each time.
  EXPECT_EQ(&SystemClock(), &SystemClock());
}

}  // namespace
}  // namespace ostrel
