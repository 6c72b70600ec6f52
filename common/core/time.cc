/*
 * Turns instants into text and back with calendar arithmetic on chrono's day types; the C library
 * is asked only for the local zone's offset and abbreviation. To format, ToCivil shifts the
 * instant by its own offset and splits it into calendar fields, which are written into a Text
 * buffer and then handed over in one piece. To parse, Rfc3339Reader consumes the text from the
 * left and checks the date and clock ranges only once all of it has been read. Nothing is kept
 * between calls here, but the local forms depend on the process's time zone setting.
 */
#include "common/core/time.h"

#include <time.h>

#include <limits>

#include "common/core/text.h"

namespace ostrel {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Unix time gives every day this length, so the day and the time of day come out of one division.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kNanosPerSecond = 1'000'000'000;

// Floor division, so that instants before 1970 land on the right day.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division rounds toward zero: -1 / 86400 is 0 with remainder -1. The signs differ, so the
  // result becomes -1, the day before the epoch. `b` must not be zero.
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// `month` and `day` count from 1 while `weekday` counts from 0, which matters where FormatRFC1123
// uses them as table indexes.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  unsigned weekday;  // 0 for Sunday
};

// The wall-clock reading of `t` in its own offset.
Civil ToCivil(const Time& t) {
  // Adding the offset first lets plain UTC calendar arithmetic produce the local reading.
  const int64_t local = t.seconds + t.offset;
  const int64_t day = FloorDiv(local, kSecondsPerDay);
  // Because the day was floored, this lies in 0..86399 even before 1970: local second -1 is day
  // -1, second 86399, or 23:59:59. The casts to unsigned below rely on that.
  const int64_t sec_of_day = local - day * kSecondsPerDay;
  const sys_days date{days{day}};
  // std::chrono::year runs from -32767 to 32767, hence the six-character year counted for Text's
  // buffer.
  const year_month_day ymd{date};
  // For example, second 37230 of the day gives hour 10, minute 620 % 60 = 20 and second 30.
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(sec_of_day / 3600),
               static_cast<unsigned>(sec_of_day / 60 % 60),
               static_cast<unsigned>(sec_of_day % 60),
               std::chrono::weekday(date).c_encoding()};
}

// A small fixed buffer the formatters write into, appended to the output in
// one piece: character-by-character appends to a std::string cost a call each.
class Text {
 public:
  // There is no bounds check, so whatever a formatter puts must fit the buffer. FormatHuman, the
  // longest form, takes 21 characters of date and time, 10 of fraction, 7 for the offset and two
  // spaces and up to 16 for the zone name, 54 in all.
  void Put(char c) { buf_[n_++] = c; }
  void Put(std::string_view s) {
    for (char c : s) Put(c);
  }

  // `v` in decimal, zero-padded to `width` digits.
  void Digits(int64_t v, int width) {
    uint64_t u = static_cast<uint64_t>(v);
    if (v < 0) {
      Put('-');
      // Negating the unsigned copy gives the right magnitude even for the lowest int64_t, where -v
      // would overflow. The sign is not part of `width`: -5 at width 4 is "-0005".
      u = 0 - u;
    }
    // WriteDigits returns the new end, from which the length follows. It asks for 20 free bytes
    // however few it writes, so the buffer needs slack beyond the longest text.
    n_ = static_cast<size_t>(WriteDigits(buf_ + n_, u, width) - buf_);
  }

  // `v` / 10^digits as ".5", ".0123"; nothing when it is zero.
  void Fraction(uint64_t v, int digits) {
    n_ = static_cast<size_t>(WriteFraction(buf_ + n_, v, digits) - buf_);
  }

  // The view points into this object, so callers must copy or append it before the Text goes away.
  std::string_view view() const { return std::string_view(buf_, n_); }

 private:
  // The longest text: a six-character year, nine fraction digits, an offset
  // and a zone abbreviation.
  char buf_[96];
  size_t n_ = 0;
};

// The separators of a date and time: between the date's parts, between date
// and time, and between the time's parts.
struct Separators {
  char date, date_time, time;
};
constexpr Separators kRfc3339Seps{'-', 'T', ':'};  // 2006-01-02T15:04:05
constexpr Separators kSpacedSeps{'-', ' ', ':'};   // 2006-01-02 15:04:05

void PutDateTime(Text& out, const Civil& c, Separators sep) {
  out.Digits(c.year, 4);
  out.Put(sep.date);
  out.Digits(c.month, 2);
  out.Put(sep.date);
  out.Digits(c.day, 2);
  out.Put(sep.date_time);
  out.Digits(c.hour, 2);
  out.Put(sep.time);
  out.Digits(c.minute, 2);
  out.Put(sep.time);
  out.Digits(c.second, 2);
}

// Offsets are shown to the minute; a seconds part (old local mean times) is
// dropped, as RFC 3339 has no room for it.
void PutOffset(Text& out, int32_t offset, bool colon) {
  // The sign is written first and the rest works on the magnitude, so that the remainder carries
  // no sign of its own: -12600 is 210 minutes, then 3 and 30, giving "-0330".
  out.Put(offset < 0 ? '-' : '+');
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  out.Digits(minutes / 60, 2);
  if (colon) out.Put(':');
  out.Digits(minutes % 60, 2);
}

// The local zone's abbreviation ("CST") when `t` carries the offset the local
// zone has at that instant; false, with nothing written, otherwise.
bool PutLocalZoneName(Text& out, const Time& t) {
  // localtime_r applies the zone's rules for this very instant, daylight saving included. Only
  // offsets are compared, so a time read from elsewhere with the same offset also gets the local
  // name.
  const time_t when = static_cast<time_t>(t.seconds);
  struct tm local;
  if (localtime_r(&when, &local) == nullptr || local.tm_gmtoff != t.offset ||
      local.tm_zone == nullptr || local.tm_zone[0] == '\0') {
    return false;
  }
  // Abbreviations are short ("CST", "+0545"); a longer one is cut rather
  // than overrun the buffer.
  out.Put(std::string_view(local.tm_zone).substr(0, 16));
  return true;
}

constexpr int32_t kNanosPerMilli = 1'000'000;
constexpr int32_t kNanosPerMicro = 1'000;

// A strict reader of "2006-01-02T15:04:05.999999999Z07:00". Syntax errors
// name the element that failed, the way operators know from the controller's
// logs.
class Rfc3339Reader {
 public:
  // Both views refer to the caller's text, which must outlive the reader. `text_` stays whole for
  // error messages while `rest_` shrinks.
  explicit Rfc3339Reader(std::string_view text) : text_(text), rest_(text) {}

  // Good for one call per reader, since reading uses up `rest_`.
  Result<Time> Read() {
    int64_t year, month, day, hour, minute, second;
    // The chain stops at the first failure, with `element_` naming the failed element and `rest_`
    // starting where it was expected. SyntaxError builds its message from these two, so the order
    // of the calls is the layout itself.
    if (!Number(4, "2006", year) || !Char('-', "-") || !Number(2, "01", month) || !Char('-', "-") ||
        !Number(2, "02", day) || !OneOf("Tt", "T") || !Number(2, "15", hour) || !Char(':', ":") ||
        !Number(2, "04", minute) || !Char(':', ":") || !Number(2, "05", second)) {
      return SyntaxError();
    }
    int32_t nanos = 0;
    if (!rest_.empty() && rest_.front() == '.') {
      // The digits are scanned by index while the dot stays in `rest_`, so that an error quotes
      // the whole fraction.
      size_t n = 1;
      while (n < rest_.size() && IsDigit(rest_[n])) ++n;
      const size_t digits = n - 1;
      if (digits == 0 || digits > 9) {
        // Set by hand, because none of the element readers handled this part and `element_` still
        // names the seconds.
        element_ = ".999999999";
        return SyntaxError();
      }
      // Nine digits at most, so the value never exceeds 999'999'999 and fits an int32_t.
      for (size_t i = 1; i < n; ++i) nanos = nanos * 10 + (rest_[i] - '0');
      // Scales up by the digits left out: ".5" reads as 5 and is multiplied by ten eight times,
      // giving 500'000'000.
      for (size_t i = digits; i < 9; ++i) nanos *= 10;
      rest_.remove_prefix(n);
    }
    int32_t offset = 0;
    if (!rest_.empty() && (rest_.front() == 'Z' || rest_.front() == 'z')) {
      rest_.remove_prefix(1);
    } else {
      // The sign must be noted before OneOf consumes it.
      const bool negative = !rest_.empty() && rest_.front() == '-';
      int64_t off_hour, off_minute;
      if (!OneOf("+-", "Z07:00") || !Number(2, "Z07:00", off_hour) || !Char(':', "Z07:00") ||
          !Number(2, "Z07:00", off_minute)) {
        return SyntaxError();
      }
      // This comes before the check for extra text, so a bad offset is reported even when more
      // text follows it.
      if (off_hour > 23 || off_minute > 59) return RangeError("time zone offset");
      offset = static_cast<int32_t>((off_hour * 60 + off_minute) * 60);
      if (negative) offset = -offset;
    }
    if (!rest_.empty()) {
      return Status::Error(Prefix() + ": extra text: \"" + std::string(rest_) + "\"");
    }

    // The month goes first because ymd.ok() below also fails for a bad month, which would then be
    // reported as a bad day.
    if (month < 1 || month > 12) return RangeError("month");
    const year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                             std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    // ok() knows month lengths and leap years: 29 February passes in 2024 and fails in 2023.
    if (day < 1 || !ymd.ok()) return RangeError("day");
    if (hour > 23) return RangeError("hour");
    if (minute > 59) return RangeError("minute");
    if (second > 59) return RangeError("second");

    Time t;
    const int64_t day_number = sys_days{ymd}.time_since_epoch().count();
    // The fields are a local reading, so subtracting the offset gives UTC: 10:20:30 at +08:00 is
    // 37230 - 28800 = 8430 seconds into the UTC day.
    t.seconds = day_number * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    t.nanos = nanos;
    t.offset = offset;
    return t;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Takes exactly `width` digits. On failure `rest_` is left alone, so the error quotes the
  // element from its start, but `value` may hold a partial number and must not be used.
  bool Number(size_t width, std::string_view element, int64_t& value) {
    element_ = element;
    if (rest_.size() < width) return false;
    value = 0;
    for (size_t i = 0; i < width; ++i) {
      if (!IsDigit(rest_[i])) return false;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    return true;
  }

  bool Char(char c, std::string_view element) {
    element_ = element;
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  bool OneOf(std::string_view chars, std::string_view element) {
    element_ = element;
    if (rest_.empty() || chars.find(rest_.front()) == std::string_view::npos) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::string Prefix() const { return "parsing time \"" + std::string(text_) + "\""; }

  Status SyntaxError() const {
    return Status::Error(Prefix() + " as \"2006-01-02T15:04:05Z07:00\": cannot parse \"" +
                         std::string(rest_) + "\" as \"" + std::string(element_) + "\"");
  }

  Status RangeError(std::string_view what) const {
    return Status::Error(Prefix() + ": " + std::string(what) + " out of range");
  }

  std::string_view text_;
  std::string_view rest_;     // what is left to read
  std::string_view element_;  // the layout element being read
};

}  // namespace

std::chrono::system_clock::time_point Time::ToSystem() const {
  using std::chrono::system_clock;
  using Duration = system_clock::duration;
  // system_clock counts in nanoseconds on Linux and spans only about 1678 to
  // 2262; instants outside saturate instead of wrapping around.
  constexpr int64_t kPerSecond = Duration::period::den / Duration::period::num;
  // One whole second is held back so that adding `nanos` to the largest accepted second cannot
  // overflow the tick count.
  constexpr int64_t kMax = std::numeric_limits<Duration::rep>::max() / kPerSecond - 1;
  if (seconds > kMax) return system_clock::time_point::max();
  if (seconds < -kMax) return system_clock::time_point::min();
  // The divisor is the number of nanoseconds in one clock tick: 1 for a nanosecond clock, 1000 for
  // a microsecond one, where the remainder is cut.
  return system_clock::time_point(
      Duration(seconds * kPerSecond + nanos / (kNanosPerSecond / kPerSecond)));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp, int32_t offset) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  Time t;
  // Flooring keeps `nanos` in 0..999'999'999: one nanosecond before the epoch becomes second -1
  // plus 999'999'999. The offset is only recorded and does not move the instant.
  t.seconds = FloorDiv(ns.count(), kNanosPerSecond);
  t.nanos = static_cast<int32_t>(ns.count() - t.seconds * kNanosPerSecond);
  t.offset = offset;
  return t;
}

Time Time::LocalFromSystem(std::chrono::system_clock::time_point tp) {
  return FromSystem(tp, LocalOffsetAt(tp));
}

void AppendRFC3339(const Time& t, std::string& out) {
  Text text;
  PutDateTime(text, ToCivil(t), kRfc3339Seps);
  // Relies on `nanos` being in its documented range; a negative value would turn into a huge
  // unsigned one here.
  text.Fraction(static_cast<uint64_t>(t.nanos), 9);
  if (t.offset == 0) {
    text.Put('Z');
  } else {
    PutOffset(text, t.offset, /*colon=*/true);
  }
  out.append(text.view());
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendRFC3339(t, out);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) { return Rfc3339Reader(text).Read(); }

std::string FormatHuman(const Time& t) {
  Text text;
  PutDateTime(text, ToCivil(t), kSpacedSeps);
  text.Fraction(static_cast<uint64_t>(t.nanos), 9);
  text.Put(' ');
  PutOffset(text, t.offset, /*colon=*/false);
  text.Put(' ');
  if (t.offset == 0) {
    text.Put("UTC");
  } else if (!PutLocalZoneName(text, t)) {
    PutOffset(text, t.offset, /*colon=*/false);
  }
  return std::string(text.view());
}

void AppendISO8601Millis(const Time& t, std::string& out) {
  Text text;
  PutDateTime(text, ToCivil(t), kRfc3339Seps);
  // Fraction would drop trailing zeros, so the dot and three padded digits are written separately:
  // 5 milliseconds give ".005".
  text.Put('.');
  text.Digits(t.nanos / kNanosPerMilli, 3);
  if (t.offset == 0) {
    text.Put('Z');
  } else {
    PutOffset(text, t.offset, /*colon=*/false);
  }
  out.append(text.view());
}

void AppendSlashDateTime(const Time& t, std::string& out) {
  Text text;
  PutDateTime(text, ToCivil(t), Separators{'/', ' ', ':'});
  out.append(text.view());
}

std::string FormatFileNameTime(const Time& t) {
  Text text;
  PutDateTime(text, ToCivil(t), Separators{'-', 'T', '-'});
  text.Put('.');
  text.Digits(t.nanos / kNanosPerMilli, 3);
  return std::string(text.view());
}

std::string FormatRFC1123(const Time& t) {
  // Fixed English names keep the text the same in any process locale, unlike strftime's.
  static constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = ToCivil(t);
  Text text;
  text.Put(kWeekdays[c.weekday]);
  text.Put(", ");
  text.Digits(c.day, 2);
  text.Put(' ');
  text.Put(kMonths[c.month - 1]);
  text.Put(' ');
  text.Digits(c.year, 4);
  text.Put(' ');
  text.Digits(c.hour, 2);
  text.Put(':');
  text.Digits(c.minute, 2);
  text.Put(':');
  text.Digits(c.second, 2);
  text.Put(' ');
  // The local name is tried before "UTC", the reverse of FormatHuman: with a zero offset in a
  // local zone called GMT this writes "GMT".
  if (!PutLocalZoneName(text, t)) {
    if (t.offset == 0) {
      text.Put("UTC");
    } else {
      PutOffset(text, t.offset, /*colon=*/false);
    }
  }
  return std::string(text.view());
}

std::string FormatDateTimeMicros(const Time& t) {
  Text text;
  PutDateTime(text, ToCivil(t), kSpacedSeps);
  // Cutting to microseconds first means that 10'000 ns becomes 10 and prints ".00001", while
  // anything under 1000 ns prints no fraction.
  text.Fraction(static_cast<uint64_t>(t.nanos / kNanosPerMicro), 6);
  return std::string(text.view());
}

double MinutesBetween(const Time& from, const Time& to) {
  // The seconds are subtracted as integers, so large epoch values lose no precision before the
  // conversion. The nanosecond part may be negative: from 0.5 s to 1.0 s is 1 + (-0.5).
  const double seconds = static_cast<double>(to.seconds - from.seconds) +
                         static_cast<double>(to.nanos - from.nanos) / kNanosPerSecond;
  return seconds / 60;
}

int32_t LocalOffsetAt(std::chrono::system_clock::time_point tp) {
  const time_t when = std::chrono::system_clock::to_time_t(tp);
  struct tm local;
  // An instant the C library cannot convert is treated as UTC.
  if (localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace ostrel
