/*
 * Turns each log call into one line of JSON and hands it to a rotating file. Info, Warn and Error
 * fetch the process-wide logger through an atomic pointer and drop the record while that pointer
 * is null. Otherwise Logger::Write checks the level, builds the whole line in per-thread buffers
 * and passes it to the file in a single call. When that fails, a plain line with the time and
 * reason goes to the error descriptor instead.
 */
#include "pkg/logger/logger.h"

#include <atomic>
#include <cctype>
#include <charconv>

#include "pkg/logger/log_format.h"
#include "pkg/logger/rotating_file.h"

namespace ostrel::logger {
namespace {

// Owns the logger through a raw pointer, so no static destructor frees it at exit; SetLogger alone
// deletes what it replaces.
std::atomic<Logger*> g_logger{nullptr};

// A per-thread buffer grown by a huge record is given back afterwards, so
// that one odd record does not pin memory in every thread for good.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace internal {

// The acquire load pairs with the exchange in SetLogger, so a thread that sees the pointer also
// sees a fully built Logger. It does not keep that logger alive.
Logger* Current() { return g_logger.load(std::memory_order_acquire); }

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
    // "fatal" means nothing at all: the agent writes no fatal records.
    if (level == "info") {
      info = warn = error = true;
    } else if (level == "warn") {
      info = false;
      warn = error = true;
    } else if (level == "error") {
      info = warn = false;
      error = true;
    } else if (level == "fatal") {
      info = warn = error = false;
    } else {
      // An empty or unknown level, such as "debug", enables everything rather than silencing the
      // log.
      info = warn = error = true;
    }
  }

  // Writes straight to the descriptor, not through the logger, so a failing file cannot cause
  // recursion.
  void ReportError(const Status& status) {
    std::string line;
    AppendTime(clock.Now(), line);
    line.append(" write error: ").append(status.message()).append("\n");
    WriteAll(error_fd, line);
  }

  const Clock& clock;
  RotatingFile file;
  const int error_fd;
  bool info = true;
  bool warn = true;
  bool error = true;
};

Logger::Logger(const LoggerConfig& config, const Clock& clock, int error_fd)
    : impl_(std::make_unique<Impl>(config, clock, error_fd)) {}

Logger::~Logger() = default;

bool Logger::Enabled(Level level) const {
  switch (level) {
    case Level::kInfo:
      return impl_->info;
    case Level::kWarn:
      return impl_->warn;
    case Level::kError:
      break;
  }
  return impl_->error;
}

void Logger::WaitForCleanup() { impl_->file.WaitForCleanup(); }

void Logger::Write(Level level, const Brief& brief, std::string_view detail,
                   std::span<const Field> fields) {
  if (!Enabled(level)) return;
  thread_local std::string buf;
  thread_local std::string caller;
  thread_local std::string cut;
  buf.clear();
  // One `cut` buffer serves every text because AppendJsonString copies the result into `buf`
  // before the next CutText overwrites it.
  const auto append_text = [](std::string_view text) { AppendJsonString(CutText(text, cut), buf); };

  // Each literal ends with the quote that opens the time value, since AppendTime adds none; the
  // next literal closes it.
  buf += level == Level::kInfo   ? R"({"level":"INFO","time":")"
         : level == Level::kWarn ? R"({"level":"WARN","time":")"
                                 : R"({"level":"ERROR","time":")";
  AppendTime(impl_->clock.Now(), buf);
  buf += R"(","message":)";
  append_text(brief.text);
  buf += R"(,"detail":)";
  append_text(detail);

  const std::source_location& where = brief.where;
  const bool known = where.line() != 0;
  buf += R"(,"file":)";
  AppendJsonString(known ? BaseName(where.file_name()) : "", buf);
  buf += R"(,"caller":)";
  AppendJsonString(known ? CallerName(where.function_name(), caller) : "???", buf);
  buf += R"(,"line":)";
  char digits[16];
  // A 32-bit line number needs at most 10 digits, so 16 bytes suffice and `ec` needs no check.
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
  // clear() would keep the capacity; swapping with an empty string releases it.
  if (buf.capacity() > kKeptBufferCapacity) std::string().swap(buf);
}

void InitLogger(const LoggerConfig& config) { SetLogger(std::make_unique<Logger>(config)); }

void SetLogger(std::unique_ptr<Logger> logger) {
  // The first call gets null back, and deleting null does nothing. Passing null turns logging off.
  delete g_logger.exchange(logger.release(), std::memory_order_acq_rel);
}

void Info(const Brief& brief, std::string_view detail, std::initializer_list<Field> fields) {
  // The list's backing array lives until the caller's full expression ends, so the span stays
  // valid throughout the write.
  Info(brief, detail, std::span<const Field>(fields.begin(), fields.size()));
}

void Info(const Brief& brief, std::string_view detail, std::span<const Field> fields) {
  if (Logger* logger = internal::Current()) logger->Write(Level::kInfo, brief, detail, fields);
}

void Warn(const Brief& brief, std::string_view detail, std::initializer_list<Field> fields) {
  Warn(brief, detail, std::span<const Field>(fields.begin(), fields.size()));
}

void Warn(const Brief& brief, std::string_view detail, std::span<const Field> fields) {
  if (Logger* logger = internal::Current()) logger->Write(Level::kWarn, brief, detail, fields);
}

void Error(const Brief& brief, std::string_view detail, std::initializer_list<Field> fields) {
  Error(brief, detail, std::span<const Field>(fields.begin(), fields.size()));
}

void Error(const Brief& brief, std::string_view detail, std::span<const Field> fields) {
  if (Logger* logger = internal::Current()) logger->Write(Level::kError, brief, detail, fields);
}

}  // namespace ostrel::logger
