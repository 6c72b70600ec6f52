// The structured log: one JSON record per line in a size-rotated file.
//
// Operations, uploads, the record store, the sweep and the result queue write
// their events about servers here; it is the log operators search by server.
//
//   logger::Info("---> Check timeout", "Execute checkout SUCCESSFULLY");
//   logger::Error("Update data error", "has ip:[10.0.0.1], bu sn is not match",
//                 {{"SN_DB", stored.sn}, {"SN_Param", rec.sn}});
//   std::map<std::string, std::string> m = {{"Ip", ip}, {"Sn", sn}};
//   logger::Info("命令下发", cmd, m, other_map);  // any number of maps
//
// A record is a line with the keys level, time, message, detail, file, caller,
// line and then the extra pairs, in that order:
//
//   {"level":"INFO","time":"2024-01-05T10:20:30.123+0800","message":"...",
//    "detail":"...","file":"exec_clean.cc","caller":"ostrel::agent::ExecClean::execute",
//    "line":88,"Ip":"10.0.0.1"}
//
// The calling position comes from std::source_location, taken where the title
// argument is built. A pair whose key repeats a base key is written again
// under that key. Records below the configured level are not written.
//
// Details and pair values often carry what a client sent, so every text of a
// record (title, detail, keys and values) longer than kMaxTextBytes is cut to
// at most that many bytes, at the start of a character, and marked
// "…[cut: 2949120 bytes in all]" with its whole length.
//
// Thread safety: Info and Error may be called from any thread; each record is
// encoded into a per-thread buffer and written with one write(2) under the
// file writer's lock, so records never interleave. InitLogger is called once
// at start before other threads write; until then records are dropped. The
// process-wide logger is never destroyed at exit, so late writers are safe.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ranges>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/clock.h"
#include "common/core/status.h"
#include "pkg/logger/log_format.h"

namespace ostrel::logger {

// The `logger` block of the configuration.
struct LoggerConfig {
  std::string file_path;    // full path and name of the log file
  std::string info_log;     // accepted; no effect
  int64_t max_size = 0;     // megabytes at which the file is rotated; 0 means 100
  int64_t max_backups = 0;  // rotated files kept; 0 keeps all
  int64_t max_age = 0;      // days a rotated file is retained; 0 means no limit
  std::string level;        // lowest level written
  bool local_time = false;  // rotated file names in local time instead of UTC
};

// The log file used when `file_path` is empty.
inline constexpr std::string_view kDefaultLogFile = "./logs/ostrel_agent.log";

enum class Level { kInfo, kWarn, kError };

template <typename S>
concept StringLike = std::convertible_to<const S&, std::string_view>;

// A record's title together with the position of the code that wrote it.
struct Brief {
  template <StringLike S>
  Brief(const S& text,  // NOLINT: implicit so that call sites read naturally
        std::source_location where = std::source_location::current())
      : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
};

using Field = std::pair<std::string_view, std::string_view>;

// Anything iterable whose elements have string-like `first` and `second`,
// such as std::map<std::string, std::string>.
template <typename M>
concept FieldMap = std::ranges::input_range<const M> &&
    std::convertible_to<decltype(std::ranges::begin(std::declval<const M&>())->first),
                        std::string_view> &&
    std::convertible_to<decltype(std::ranges::begin(std::declval<const M&>())->second),
                        std::string_view>;

// A structured logger writing to one rotated file. Usually reached through
// the process-wide Info and Error below; tests build their own.
//
// Write failures never reach the caller: the record is lost and one line
// "<time> write error: <why>" goes to `error_fd` (standard error).
class Logger {
 public:
  // `clock` must outlive the logger; it stamps records and names rotated
  // files. No file is touched before the first record.
  explicit Logger(const LoggerConfig& config, const Clock& clock = SystemClock(), int error_fd = 2);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const;
  void Write(Level level, const Brief& brief, std::string_view detail,
             std::span<const Field> fields);
  void Write(Level level, const Brief& brief, std::string_view detail,
             std::initializer_list<Field> fields = {}) {
    Write(level, brief, detail, std::span<const Field>(fields.begin(), fields.size()));
  }

  // Blocks until the background removal of old rotated files has caught up
  // (tests, and callers that want a quiet process before measuring it).
  void WaitForCleanup();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the process-wide logger from the settings. Called once at start,
// before any other thread writes.
void InitLogger(const LoggerConfig& config);

// Replaces the process-wide logger and destroys the previous one (tests).
// Not safe while other threads log.
void SetLogger(std::unique_ptr<Logger> logger);

void Info(const Brief& brief, std::string_view detail, std::initializer_list<Field> fields = {});
void Info(const Brief& brief, std::string_view detail, std::span<const Field> fields);
// Something went unexpectedly but was handled: nothing was lost.
void Warn(const Brief& brief, std::string_view detail, std::initializer_list<Field> fields = {});
void Warn(const Brief& brief, std::string_view detail, std::span<const Field> fields);
void Error(const Brief& brief, std::string_view detail, std::initializer_list<Field> fields = {});
void Error(const Brief& brief, std::string_view detail, std::span<const Field> fields);

namespace internal {

// The process-wide logger, or null before InitLogger.
Logger* Current();

template <FieldMap... Maps>
void WriteMaps(Level level, const Brief& brief, std::string_view detail, const Maps&... maps) {
  Logger* logger = Current();
  if (logger == nullptr || !logger->Enabled(level)) return;
  std::vector<Field> fields;
  auto add = [&fields](const auto& map) {
    for (const auto& kv : map) {
      fields.emplace_back(std::string_view(kv.first), std::string_view(kv.second));
    }
  };
  (add(maps), ...);
  logger->Write(level, brief, detail, fields);
}

}  // namespace internal

// Info and Error with one or more maps; their pairs follow in argument order.
template <FieldMap Map, FieldMap... More>
void Info(const Brief& brief, std::string_view detail, const Map& map, const More&... more) {
  internal::WriteMaps(Level::kInfo, brief, detail, map, more...);
}
template <FieldMap Map, FieldMap... More>
void Error(const Brief& brief, std::string_view detail, const Map& map, const More&... more) {
  internal::WriteMaps(Level::kError, brief, detail, map, more...);
}

}  // namespace ostrel::logger
