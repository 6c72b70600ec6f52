#include "pkg/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "pkg/logger/rotating_file.h"

namespace ostrel::logger {
namespace {

std::atomic<Logger*> g_logger{nullptr};

// A per-thread buffer grown by a huge record is given back afterwards, so
// that one odd record does not pin memory in every thread for good.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void Put(char*& p, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  p += width;
}

// Length of the UTF-8 sequence at the start of `s`, or 0 when it is not a
// well-formed one (overlong forms, surrogates and values past U+10FFFF are
// refused as the standard demands).
size_t Utf8Length(std::string_view s) {
  const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char c = byte(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

bool IsOpener(char c) { return c == '(' || c == '<' || c == '[' || c == '{'; }
bool IsCloser(char c) { return c == ')' || c == '>' || c == ']' || c == '}'; }

// Index just past the bracket that closes the one at `open`, or the end.
size_t SkipGroup(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (IsOpener(s[i])) ++depth;
    if (IsCloser(s[i]) && --depth == 0) return i + 1;
  }
  return s.size();
}

bool StartsOperator(std::string_view s, size_t i) {
  constexpr std::string_view kOperator = "operator";
  if (s.substr(i, kOperator.size()) != kOperator) return false;
  if (i > 0 && IsIdentChar(s[i - 1])) return false;
  const size_t next = i + kOperator.size();
  return next >= s.size() || !IsIdentChar(s[next]);
}

// Copies an operator's name ("operator<<", "operator()", "operator new[]",
// "operator bool") whose brackets must not be read as nesting; returns the
// index after it.
size_t CopyOperator(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 8;  // past "operator"
  if (s.substr(j, 2) == "()" || s.substr(j, 2) == "[]") {
    j += 2;
  } else if (j < s.size() && (s[j] == ' ' || s[j] == '"')) {
    // A conversion, new/delete or literal operator runs up to its parameters.
    int angle = 0;
    while (j < s.size() && !(s[j] == '(' && angle == 0)) {
      if (s[j] == '<') ++angle;
      if (s[j] == '>' && angle > 0) --angle;
      ++j;
    }
  } else {
    constexpr std::string_view kSymbols = "<>=!+-*/%^&|~,";
    while (j < s.size() && kSymbols.find(s[j]) != std::string_view::npos) ++j;
  }
  out.append(s.substr(i, j - i));
  return j;
}

}  // namespace

namespace internal {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Logger* Current() { return g_logger.load(std::memory_order_acquire); }

void AppendTime(std::chrono::system_clock::time_point t, std::string& out) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const int ms = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
  const time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  char* p = buf;
  Put(p, tm.tm_year + 1900, 4);
  *p++ = '-';
  Put(p, tm.tm_mon + 1, 2);
  *p++ = '-';
  Put(p, tm.tm_mday, 2);
  *p++ = 'T';
  Put(p, tm.tm_hour, 2);
  *p++ = ':';
  Put(p, tm.tm_min, 2);
  *p++ = ':';
  Put(p, tm.tm_sec, 2);
  *p++ = '.';
  Put(p, ms, 3);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    Put(p, static_cast<int>(offset / 3600), 2);
    Put(p, static_cast<int>(offset / 60 % 60), 2);
  }
  out.append(buf, p);
}

void AppendJsonString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const size_t n = Utf8Length(s.substr(i)); n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        }
    }
    run = ++i;
  }
  out.append(s.substr(run));
  out += '"';
}

std::string_view CutText(std::string_view text, std::string& scratch) {
  if (text.size() <= kMaxTextBytes) return text;
  size_t keep = kMaxTextBytes;
  // Back to the first byte of a well-formed character that the cut would
  // split; stray bytes are kept as they are (they become U+FFFD anyway).
  for (size_t back = 1; back <= 3; ++back) {
    const size_t lead = keep - back;
    if ((static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) continue;  // inside a character
    if (lead + Utf8Length(text.substr(lead)) > keep) keep = lead;
    break;
  }
  scratch.assign(text.substr(0, keep));
  scratch.append("\u2026[cut: ").append(std::to_string(text.size())).append(" bytes in all]");
  return scratch;
}

std::string_view CallerName(std::string_view function_name, std::string& scratch) {
  std::string& out = scratch;
  out.clear();
  std::string_view s = function_name;
  // Template arguments GCC spells out after the signature are not the name.
  if (const size_t with = s.find(" [with "); with != std::string_view::npos) {
    s = s.substr(0, with);
  }
  size_t i = 0;
  int depth = 0;  // brackets open inside the part being copied
  while (i < s.size()) {
    const char c = s[i];
    if (depth == 0) {
      if (StartsOperator(s, i)) {
        i = CopyOperator(s, i, out);
        continue;
      }
      if (c == ' ') {
        // Everything so far was a return type or "static"/"virtual".
        out.clear();
        ++i;
        continue;
      }
      if (c == '(' && i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '&')) {
        // "void (* ns::f())(int)": a function returning a function pointer;
        // the name sits inside the declarator.
        i += 2;
        continue;
      }
      if (c == '(') {
        i = SkipGroup(s, i);
        // "ns::f()::<lambda()>" and local classes continue after "::".
        if (s.substr(i, 2) == "::") {
          out += "::";
          i += 2;
          continue;
        }
        break;
      }
      if (s.substr(i).starts_with("<lambda")) {
        out += "<lambda>";
        i = SkipGroup(s, i);
        continue;
      }
    }
    if (IsOpener(c)) ++depth;
    if (IsCloser(c) && depth > 0) --depth;
    out += c;
    ++i;
  }
  if (out.empty()) return "???";
  return out;
}

}  // namespace internal

struct Logger::Impl {
  Impl(const LoggerConfig& config, const Clock& clock, int error_fd)
      : clock(clock),
        file(
            RotatingFileOptions{
                .path = config.file_path,
                .max_size_mb = config.max_size,
                .max_backups = config.max_backups,
                .max_age_days = config.max_age,
                .local_time = config.local_time,
            },
            clock),
        error_fd(error_fd) {
    std::string level = config.level;
    for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The agent writes only info and error records, so "warn" and "error"
    // both mean error only, and "fatal" means nothing at all.
    if (level == "info") {
      info = error = true;
    } else if (level == "warn" || level == "error") {
      info = false;
      error = true;
    } else if (level == "fatal") {
      info = error = false;
    } else {
      info = error = true;
    }
  }

  void ReportError(const Status& status) {
    std::string line;
    internal::AppendTime(clock.Now(), line);
    line.append(" write error: ").append(status.message()).append("\n");
    internal::WriteAll(error_fd, line);
  }

  const Clock& clock;
  RotatingFile file;
  const int error_fd;
  bool info = true;
  bool error = true;
};

Logger::Logger(const LoggerConfig& config, const Clock& clock, int error_fd)
    : impl_(std::make_unique<Impl>(config, clock, error_fd)) {}

Logger::~Logger() = default;

bool Logger::Enabled(Level level) const {
  return level == Level::kInfo ? impl_->info : impl_->error;
}

void Logger::WaitForCleanup() { impl_->file.WaitForCleanup(); }

void Logger::Write(Level level, const Brief& brief, std::string_view detail,
                   std::span<const Field> fields) {
  if (!Enabled(level)) return;
  thread_local std::string buf;
  thread_local std::string caller;
  thread_local std::string cut;
  buf.clear();
  const auto append_text = [](std::string_view text) {
    internal::AppendJsonString(internal::CutText(text, cut), buf);
  };

  buf += level == Level::kInfo ? R"({"level":"INFO","time":")" : R"({"level":"ERROR","time":")";
  internal::AppendTime(impl_->clock.Now(), buf);
  buf += R"(","message":)";
  append_text(brief.text);
  buf += R"(,"detail":)";
  append_text(detail);

  const std::source_location& where = brief.where;
  const bool known = where.line() != 0;
  buf += R"(,"file":)";
  internal::AppendJsonString(known ? BaseName(where.file_name()) : "", buf);
  buf += R"(,"caller":)";
  internal::AppendJsonString(known ? internal::CallerName(where.function_name(), caller) : "???",
                             buf);
  buf += R"(,"line":)";
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), known ? where.line() : 0);
  buf.append(digits, end);

  for (const auto& [key, value] : fields) {
    buf += ',';
    append_text(key);
    buf += ':';
    append_text(value);
  }
  buf += "}\n";

  if (Status s = impl_->file.Write(buf); !s.ok()) impl_->ReportError(s);
  if (buf.capacity() > kKeptBufferCapacity) std::string().swap(buf);
}

void InitLogger(const LoggerConfig& config) { SetLogger(std::make_unique<Logger>(config)); }

void SetLogger(std::unique_ptr<Logger> logger) {
  delete g_logger.exchange(logger.release(), std::memory_order_acq_rel);
}

void Info(const Brief& brief, std::string_view detail, std::initializer_list<Field> fields) {
  Info(brief, detail, std::span<const Field>(fields.begin(), fields.size()));
}

void Info(const Brief& brief, std::string_view detail, std::span<const Field> fields) {
  if (Logger* logger = internal::Current()) logger->Write(Level::kInfo, brief, detail, fields);
}

void Error(const Brief& brief, std::string_view detail, std::initializer_list<Field> fields) {
  Error(brief, detail, std::span<const Field>(fields.begin(), fields.size()));
}

void Error(const Brief& brief, std::string_view detail, std::span<const Field> fields) {
  if (Logger* logger = internal::Current()) logger->Write(Level::kError, brief, detail, fields);
}

}  // namespace ostrel::logger
