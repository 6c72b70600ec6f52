#include "base/utils/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/core/text.h"
#include "pkg/logger/log_format.h"

namespace ostrel::console {
namespace {

enum class Level { kInfo, kWarn, kError };

constexpr std::string_view kLevelNames[] = {"info", "warn", "error"};

// Of identical messages at one level, the first kFirst in each window of
// kTick pass, then every kThereafter-th. A window opens with the first
// message after the previous one ran out.
constexpr int64_t kFirst = 100;
constexpr int64_t kThereafter = 100;
constexpr std::chrono::seconds kTick{1};
// Past this many distinct messages, counters whose window has run out are
// dropped, so messages with changing text cannot grow the table for ever.
constexpr size_t kPruneAbove = 1024;

struct Counter {
  std::chrono::system_clock::time_point reset_at;
  int64_t count = 0;
};

class Sampler {
 public:
  // True when this occurrence of (level, message) at `now` is written.
  bool Admit(Level level, std::string_view message, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu_);
    key_.assign(kLevelNames[static_cast<int>(level)]).append(1, '\0').append(message);
    auto it = counters_.find(key_);
    if (it == counters_.end()) {
      if (counters_.size() >= kPruneAbove) Prune(now);
      it = counters_.emplace(key_, Counter{}).first;
    }
    Counter& c = it->second;
    if (now >= c.reset_at) {
      c.reset_at = now + kTick;
      c.count = 0;
    }
    const int64_t n = ++c.count;
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

  void Reset() {
    std::lock_guard lock(mu_);
    counters_.clear();
  }

 private:
  void Prune(std::chrono::system_clock::time_point now) {
    std::erase_if(counters_, [now](const auto& kv) { return now >= kv.second.reset_at; });
  }

  std::mutex mu_;
  std::string key_;                                    // guarded by mu_
  std::unordered_map<std::string, Counter> counters_;  // guarded by mu_
};

std::atomic<int> g_fd{STDERR_FILENO};
std::atomic<const Clock*> g_clock{nullptr};

Sampler& TheSampler() {
  static auto* sampler = new Sampler();  // never destroyed: late writers stay safe
  return *sampler;
}

const Clock& CurrentClock() {
  const Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : SystemClock();
}

// "utils/httputil.cc:88": the last directory and the file name.
void AppendCaller(const std::source_location& where, std::string& out) {
  if (where.line() == 0) {
    out += "undefined";
    return;
  }
  std::string_view file = where.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    const size_t prev = file.rfind('/', slash - 1);
    file.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  out.append(file).append(":");
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), where.line()).ptr);
}

void Write(Level level, const Brief& message, std::initializer_list<Field> fields) {
  const auto now = CurrentClock().Now();
  if (!TheSampler().Admit(level, message.text, now)) return;

  std::string line;
  logger::AppendTime(now, line);
  line.append("\t").append(kLevelNames[static_cast<int>(level)]).append("\t");
  AppendCaller(message.where, line);
  // Messages can carry a relayed URL or a transport error about it.
  line.append("\t").append(EscapeControlBytes(message.text));
  if (fields.size() > 0) {
    line += "\t{";
    bool first = true;
    for (const auto& [key, value] : fields) {
      if (!first) line += ',';
      first = false;
      logger::AppendJsonString(key, line);
      line += ':';
      logger::AppendJsonString(value, line);
    }
    line += '}';
  }
  line += '\n';

  // One call per line so that lines from several threads never mix.
  logger::WriteAll(g_fd.load(std::memory_order_relaxed), line);
}

}  // namespace

void Info(const Brief& message, std::initializer_list<Field> fields) {
  Write(Level::kInfo, message, fields);
}

void Warn(const Brief& message, std::initializer_list<Field> fields) {
  Write(Level::kWarn, message, fields);
}

void Error(const Brief& message, std::initializer_list<Field> fields) {
  Write(Level::kError, message, fields);
}

void SetOutputForTest(int fd, const Clock* clock) {
  g_fd.store(fd, std::memory_order_relaxed);
  g_clock.store(clock, std::memory_order_release);
  TheSampler().Reset();
}

}  // namespace ostrel::console
