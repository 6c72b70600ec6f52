// Wall-clock instants as the agent's records carry them.
//
// A Time is an instant (seconds and nanoseconds since the Unix epoch, UTC)
// together with the zone offset it was read or created with. Records keep the
// offset as it was read so that a record written back shows the same text.
// The zero Time (0001-01-01T00:00:00Z) is the value of a time never set.
//
//   Result<Time> t = ParseRFC3339("2024-01-05T10:20:30.5+08:00");
//   FormatRFC3339(*t);  // "2024-01-05T10:20:30.5+08:00"
//
// Thread safety: plain values; the free functions are reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/status.h"

namespace ostrel {

struct Time {
  // Seconds of 0001-01-01T00:00:00Z since the Unix epoch.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // since the Unix epoch, UTC
  int32_t nanos = 0;               // 0..999'999'999
  int32_t offset = 0;              // zone offset east of UTC, in seconds

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }

  // Same instant, whatever the offsets.
  bool SameInstant(const Time& o) const { return seconds == o.seconds && nanos == o.nanos; }
  friend bool operator==(const Time& a, const Time& b) = default;

  // system_clock spans only the years 1678 to 2262 on Linux; instants outside
  // (the zero Time among them) saturate to its min() or max().
  std::chrono::system_clock::time_point ToSystem() const;
  static Time FromSystem(std::chrono::system_clock::time_point tp, int32_t offset);
  // The instant with the local zone's offset at that instant.
  static Time LocalFromSystem(std::chrono::system_clock::time_point tp);
};

// RFC 3339 with the fraction of a second (up to nine digits, trailing zeros
// dropped) and the offset ("Z" for a zero offset).
std::string FormatRFC3339(const Time& t);
// The same text appended to `out`.
void AppendRFC3339(const Time& t, std::string& out);

// Reads RFC 3339 ("T" or "t", fraction of one to nine digits optional, "Z",
// "z" or +hh:mm) and keeps the offset as read. The error names the text and
// what in it failed.
Result<Time> ParseRFC3339(std::string_view text);

// "2006-01-02 15:04:05.999999999 -0700 MST": the long human form used when a
// record is written field by field into a log. The zone name is "UTC" for a
// zero offset, the local abbreviation when the offset is the local one, and
// the numeric offset otherwise.
std::string FormatHuman(const Time& t);

// The fixed forms of the logs and answers. Each writes the wall-clock reading
// in the time's own offset: pass Time::LocalFromSystem(now) for local time.
// Fractions are cut, never rounded.
//
//   AppendISO8601Millis   2024-01-05T10:20:30.123+0800   Z for a zero offset
//   AppendSlashDateTime   2024/01/05 10:20:30
//   FormatFileNameTime    2024-01-05T10-20-30.123        no zone, no colons
//   FormatRFC1123         Fri, 05 Jan 2024 10:20:30 CST
//   FormatDateTimeMicros  2024-01-05 10:20:30.123456     no zone; trailing zeros
//                                                        of the fraction dropped
//
// FormatRFC1123's zone is the local abbreviation when the offset is the local
// one at that instant (what strftime's %Z gives for localtime_r), else "UTC"
// for a zero offset and the numeric offset otherwise. Years are written with
// at least four digits.
void AppendISO8601Millis(const Time& t, std::string& out);
void AppendSlashDateTime(const Time& t, std::string& out);
std::string FormatFileNameTime(const Time& t);
std::string FormatRFC1123(const Time& t);
std::string FormatDateTimeMicros(const Time& t);

// Minutes, with their fraction, from `from` to `to`.
double MinutesBetween(const Time& from, const Time& to);

// Local zone offset in seconds east of UTC at the given instant.
int32_t LocalOffsetAt(std::chrono::system_clock::time_point tp);

}  // namespace ostrel
