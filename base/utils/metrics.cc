#include "base/utils/metrics.h"

#include <dirent.h>
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace ostrel::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Shell commands run up to 60 s (the operations' time-out) and a little
// beyond for IPMI discovery; most ssh starts take well under a second.
const prometheus::Histogram::BucketBoundaries kCommandBuckets = {0.05, 0.1, 0.25, 0.5, 1,   2.5,
                                                                 5,    10,  30,   60,  120, 300};
// A sweep walks the local store: milliseconds for a few records, seconds
// when Kafka is slow and publishing waits.
const prometheus::Histogram::BucketBoundaries kSweepBuckets = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5,
                                                               1,     5,     10,   30,   60};
// Upper bounds in seconds, in ascending order. A step 3 s late is counted under 5, and one later
// than 600 s falls in the library's implicit last bucket.
const prometheus::Histogram::BucketBoundaries kLatenessBuckets = {0.01, 0.05, 0.1, 0.5, 1,   5,
                                                                  10,   30,   60,  120, 300, 600};

// The series of one labelled family, found by their label values. Keeps the
// family's size bounded whatever the callers pass.
template <typename T>
class Series {
 public:
  using Make = std::function<T&(const prometheus::Labels&)>;

  // The order of `names` fixes the order in which Get expects its values. `make` must return a
  // metric that outlives this object, because its address is kept.
  Series(std::vector<std::string> names, Make make)
      : names_(std::move(names)), make_(std::move(make)) {}

  // Finds the metric for these label values or creates it at first use. Pass as many values as
  // there are names, in the same order; the label loop walks both together without checking.
  // Entries are not removed, so the reference stays usable after the lock is released.
  T& Get(std::initializer_list<std::string_view> values) {
    std::string key;
    for (std::string_view v : values) {
      // Each value is closed with a NUL so that neighbours cannot run together: {"ab", "c"} and
      // {"a", "bc"} give different keys.
      key.append(v);
      key.push_back('\0');
    }
    std::lock_guard lock(mu_);
    if (auto it = series_.find(key); it != series_.end()) return *it->second;
    // Reached only for a combination not seen before, so existing series go on being found when
    // the family is full. New ones then share a single overflow series, which makes the upper
    // bound kMaxSeriesPerFamily + 1 entries.
    const bool full = series_.size() >= static_cast<size_t>(kMaxSeriesPerFamily);
    if (full) key = overflow_key();
    // Needed once the key has been replaced: the overflow series may already exist from an earlier
    // newcomer.
    if (auto it = series_.find(key); it != series_.end()) return *it->second;

    prometheus::Labels labels;
    auto value = values.begin();
    for (const std::string& name : names_) {
      // In the overflow series every label becomes "other", not just the one that varies too much,
      // to match overflow_key.
      labels.emplace(name, full ? "other" : std::string(*value));
      ++value;
    }
    // Runs with mu_ held, so two threads asking for the same new combination cannot both create
    // it.
    T& metric = make_(labels);
    series_.emplace(std::move(key), &metric);
    return metric;
  }

  // Calls `visit` with each series' label values and metric.
  template <typename Visit>
  void ForEach(Visit visit) {
    // Held during the visits too. `visit` must not call Get or ForEach on the same Series, as the
    // mutex is not recursive.
    std::lock_guard lock(mu_);
    for (const auto& [key, metric] : series_) {
      std::vector<std::string_view> values;
      std::string_view rest = key;
      // Undoes the key layout of Get: "a", NUL, "b", NUL gives {"a", "b"}, and an empty value
      // comes back as an empty view. Every key ends in NUL, so `end` is found each time. The views
      // point into the key, so a visitor copies what it wants to keep.
      while (!rest.empty()) {
        const size_t end = rest.find('\0');
        values.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
      }
      visit(values, *metric);
    }
  }

 private:
  std::string overflow_key() const {
    std::string key;
    // The length is given because a plain literal would be cut at its NUL. With two labels the key
    // is "other" and NUL, twice, just as Get would build it from those values.
    for (size_t i = 0; i < names_.size(); ++i) key += std::string_view("other\0", 6);
    return key;
  }

  const std::vector<std::string> names_;
  const Make make_;
  std::mutex mu_;
  // The pointers do not own the metrics; the Prometheus family that made them does.
  std::map<std::string, T*, std::less<>> series_;  // guarded by mu_
};

// ---- process figures -------------------------------------------------------

std::optional<std::string> ReadFile(const char* path) {
  // Reads to the end of the stream instead of asking for a size first, since files under /proc
  // commonly report a size of 0. A file that cannot be opened gives no value.
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The fields of /proc/self/stat after the command name, which may itself
// hold blanks and parentheses: field N of proc(5) is fields[N - 3].
std::vector<std::string_view> StatFields(std::string_view stat) {
  // The views point into the text behind `stat`, which must outlive them. Text without a closing
  // parenthesis gives an empty list.
  std::vector<std::string_view> fields;
  // Searches from the back because the name may contain ")". In "12 (a) b) S 1" the last one ends
  // the name, leaving "S" as fields[0], which is field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return fields;
}

// Accepts only a whole unsigned decimal number. Empty text, "-1", "12x" or a value too large for
// 64 bits gives no value, so the figure is left out.
std::optional<double> Number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(value);
}

std::optional<double> BootTime() {
  std::optional<std::string> stat = ReadFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream in(*stat);
  for (std::string line; std::getline(in, line);) {
    // The line holds the boot time in seconds since the epoch. getline has already removed the
    // newline, which Number would reject.
    if (line.rfind("btime ", 0) == 0) return Number(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

// Counts the entries of the directory, one for each open descriptor, leaving out "." and "..".
// With 0, 1 and 2 open, opendir adds a fourth, and 4 - 1 gives 3.
std::optional<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') count += 1;
  }
  closedir(dir);
  return count - 1;  // the descriptor that read the directory
}

// Builds a family with one unlabelled sample. The value must go into the member that matches
// `type`, because the serializer reads that one. Anything but a counter is treated as a gauge.
MetricFamily Figure(const char* name, const char* help, MetricType type, double value) {
  ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return MetricFamily{name, help, type, {m}};
}

// The standard process figures, read from /proc/self at every scrape. A
// figure that cannot be read is left out rather than reported as 0.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    // sysconf returns -1 on failure, hence the ticks > 0 tests before the divisions below.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Read once, so the figures taken from it belong to the same moment. It must stay alive as
    // long as `f`, whose views point into it.
    const std::optional<std::string> stat = ReadFile("/proc/self/stat");
    const std::vector<std::string_view> f =
        stat ? StatFields(*stat) : std::vector<std::string_view>{};
    // Takes the field number as proc(5) counts it, from 3 up. A number beyond the list, as for any
    // field when the file could not be read, gives no value.
    auto field = [&](size_t n) { return f.size() > n - 3 ? Number(f[n - 3]) : std::nullopt; };

    // User and system time in clock ticks: 250 + 50 ticks at 100 per second are 3 seconds.
    if (auto utime = field(14), stime = field(15); utime && stime && ticks > 0) {
      out.push_back(Figure("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", MetricType::Counter,
                           (*utime + *stime) / ticks));
    }
    if (auto fds = OpenFds()) {
      out.push_back(
          Figure("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
    }
    // Reports the soft limit, the one that opening a descriptor runs into, not the hard limit it
    // may be raised to.
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      out.push_back(Figure("process_max_fds", "Maximum number of open file descriptors.",
                           MetricType::Gauge, static_cast<double>(lim.rlim_cur)));
    }
    if (auto vsize = field(23)) {
      out.push_back(Figure("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::Gauge, *vsize));
    }
    // This field counts pages, while the virtual size above is already in bytes: 1000 pages of
    // 4096 bytes are 4096000.
    if (auto rss = field(24)) {
      out.push_back(Figure("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, *rss * page));
    }
    // The start is given in ticks after boot, so the boot time is added: boot at 1704412800 and
    // 500 ticks at 100 per second give 1704412805.
    if (auto start = field(22), boot = BootTime(); start && boot && ticks > 0) {
      out.push_back(Figure("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.",
                           MetricType::Gauge, *boot + *start / ticks));
    }
    if (auto threads = field(20)) {
      out.push_back(Figure("process_threads", "Number of OS threads in the process.",
                           MetricType::Gauge, *threads));
    }
    return out;
  }
};

// ---- the registry ----------------------------------------------------------

template <typename T>
typename Series<T>::Make AddTo(prometheus::Family<T>& family) {
  // Captures the family by reference. That holds because the registry owns the family and lives in
  // the Metrics object, which is not destroyed.
  return [&family](const prometheus::Labels& labels) -> T& { return family.Add(labels); };
}

// Takes no buckets, since the library wants them with each Add and not with the family.
prometheus::Family<prometheus::Histogram>& HistogramFamily(prometheus::Registry& r,
                                                           const char* name, const char* help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(r);
}

typename Series<prometheus::Histogram>::Make AddHistogram(
    prometheus::Family<prometheus::Histogram>& family,
    const prometheus::Histogram::BucketBoundaries& buckets) {
  // The buckets are captured by reference as well, so pass one of the constants at namespace
  // scope, not a temporary.
  return [&family, &buckets](const prometheus::Labels& labels) -> prometheus::Histogram& {
    return family.Add(labels, buckets);
  };
}

// Adds the one unlabelled series at once, so the counter shows up as 0 from the first scrape. A
// labelled family has no series until Get asks for one.
prometheus::Counter& PlainCounter(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r).Add({});
}

struct Metrics {
  // Must stay the first member: members are initialised in the order of declaration, and the ones
  // below register themselves here.
  prometheus::Registry registry;
  // Not registered with the registry; Render collects it separately and puts its families last.
  ProcessCollector process;

  Series<prometheus::Counter> requests{
      {"route", "code"},
      AddTo(prometheus::BuildCounter()
                .Name("ostrel_agent_http_requests_total")
                .Help("HTTP requests answered, by route pattern and status code.")
                .Register(registry))};
  Series<prometheus::Counter> rpcs{{"method", "outcome"},
                                   AddTo(prometheus::BuildCounter()
                                             .Name("ostrel_agent_rpc_calls_total")
                                             .Help("RPC calls handled, by method and outcome.")
                                             .Register(registry))};
  Series<prometheus::Counter> commands{
      {"outcome"},
      AddTo(prometheus::BuildCounter()
                .Name("ostrel_agent_commands_total")
                .Help("Shell commands run, by outcome (ok, error, timeout).")
                .Register(registry))};
  Series<prometheus::Histogram> command_seconds{
      {"outcome"},
      AddHistogram(HistogramFamily(registry, "ostrel_agent_command_duration_seconds",
                                   "Run time of shell commands in seconds, by outcome."),
                   kCommandBuckets)};
  prometheus::Counter& published =
      PlainCounter(registry, "ostrel_agent_queue_messages_published_total",
                   "Result-queue messages delivered to Kafka.");
  prometheus::Counter& failed =
      PlainCounter(registry, "ostrel_agent_queue_messages_failed_total",
                   "Result-queue messages given up on: refused, out of retries, or lost at stop.");
  prometheus::Gauge& waiting = prometheus::BuildGauge()
                                   .Name("ostrel_agent_queue_messages_waiting")
                                   .Help("Result-queue messages waiting in the input buffer.")
                                   .Register(registry)
                                   .Add({});
  prometheus::Counter& dropped = PlainCounter(
      registry, "ostrel_agent_queue_messages_dropped_total",
      "Result-queue messages refused for good (too large, topic that cannot be created) "
      "and dropped from the spool.");
  prometheus::Counter& resent = PlainCounter(
      registry, "ostrel_agent_queue_messages_resent_total",
      "Result-queue messages sent again from the spool (after a failure or at start).");
  prometheus::Gauge& spooled = prometheus::BuildGauge()
                                   .Name("ostrel_agent_queue_spooled_messages")
                                   .Help("Result-queue messages in the spool, not yet confirmed.")
                                   .Register(registry)
                                   .Add({});
  prometheus::Gauge& spool_oldest =
      prometheus::BuildGauge()
          .Name("ostrel_agent_queue_spool_oldest_age_seconds")
          .Help("Age in seconds of the oldest message in the spool; 0 when it is empty.")
          .Register(registry)
          .Add({});
  prometheus::Histogram& sweep_seconds =
      HistogramFamily(registry, "ostrel_agent_sweep_duration_seconds",
                      "Duration of status sweeps in seconds.")
          .Add({}, kSweepBuckets);
  prometheus::Counter& sweep_records = PlainCounter(
      registry, "ostrel_agent_sweep_records_seen_total", "Records walked by status sweeps.");
  prometheus::Counter& sweep_skipped =
      PlainCounter(registry, "ostrel_agent_sweep_skipped_total",
                   "Schedule ticks skipped because the previous sweep still ran.");
  prometheus::Gauge& background_tasks =
      prometheus::BuildGauge()
          .Name("ostrel_agent_background_tasks")
          .Help("Background tasks started and not ended (waiting ones included).")
          .Register(registry)
          .Add({});
  Series<prometheus::Gauge> background_runs{
      {"kind", "phase"},
      AddTo(prometheus::BuildGauge()
                .Name("ostrel_agent_background_runs")
                .Help("Background runs (discovery, init, delivery) by kind and phase.")
                .Register(registry))};
  Series<prometheus::Histogram> step_lateness{
      {"kind"},
      AddHistogram(HistogramFamily(registry, "ostrel_agent_step_lateness_seconds",
                                   "How late background steps and sweeps started against their "
                                   "scheduled time, by kind."),
                   kLatenessBuckets)};
  Series<prometheus::Counter> background_resumed{
      {"kind"},
      AddTo(prometheus::BuildCounter()
                .Name("ostrel_agent_background_runs_resumed_total")
                .Help("Background runs taken up again from their notes at a start, by kind.")
                .Register(registry))};
  Series<prometheus::Counter> store_dropped{
      {"store"},
      AddTo(prometheus::BuildCounter()
                .Name("ostrel_agent_store_recovery_dropped_bytes_total")
                .Help("Bytes a database's recovery or repair could not read back, by store.")
                .Register(registry))};
  prometheus::Gauge& leader =
      prometheus::BuildGauge()
          .Name("ostrel_agent_leader")
          .Help("1 while this agent leads the site's sweep, background runs and delivery, else 0.")
          .Register(registry)
          .Add({});
  Series<prometheus::Counter> store_backend_errors{
      {"kind"},
      AddTo(prometheus::BuildCounter()
                .Name("ostrel_agent_store_backend_errors_total")
                .Help("Failed calls to the shared store, by kind (no_space: out of its quota).")
                .Register(registry))};
  prometheus::Gauge& rpc_ready =
      prometheus::BuildGauge()
          .Name("ostrel_agent_rpc_ready")
          .Help("1 when the RPC port takes a call (a probe over a new connection), else 0.")
          .Register(registry)
          .Add({});
  prometheus::Gauge& rpc_connections = prometheus::BuildGauge()
                                           .Name("ostrel_agent_rpc_connections")
                                           .Help("RPC connections open.")
                                           .Register(registry)
                                           .Add({});
  prometheus::Counter& rpc_refused =
      PlainCounter(registry, "ostrel_agent_rpc_connections_refused_total",
                   "RPC connections closed at once: at the cap, or out of descriptors.");
  std::mutex source_mu;
  std::function<RpcFigures()> rpc_source;      // guarded by source_mu
  std::function<size_t()> background_source;   // guarded by source_mu
  std::function<SpoolFigures()> spool_source;  // guarded by source_mu
};

Metrics& Get() {
  // Never destroyed: threads still running at exit may record.
  static Metrics* metrics = new Metrics;
  return *metrics;
}

}  // namespace

void CountRequest(std::string_view route, int status) {
  // Sixteen characters hold any 32-bit int, sign included, so the conversion cannot run out of
  // room and `ec` needs no check.
  std::array<char, 16> code{};
  auto [end, ec] = std::to_chars(code.data(), code.data() + code.size(), status);
  Get().requests.Get({route, std::string_view(code.data(), end - code.data())}).Increment();
}

void CountRpc(std::string_view method, std::string_view outcome) {
  Get().rpcs.Get({method, outcome}).Increment();
}

// Updates the count and the run time under the same outcome. These are two separate steps, so a
// scrape in between can see the first without the second.
void ObserveCommand(std::string_view outcome, double seconds) {
  Metrics& m = Get();
  m.commands.Get({outcome}).Increment();
  m.command_seconds.Get({outcome}).Observe(seconds);
}

void CountQueuePublished() { Get().published.Increment(); }

void CountQueueFailed(uint64_t n) { Get().failed.Increment(static_cast<double>(n)); }

void SetQueueWaiting(int64_t n) { Get().waiting.Set(static_cast<double>(n)); }

void CountQueueDropped() { Get().dropped.Increment(); }

void CountQueueResent(uint64_t n) { Get().resent.Increment(static_cast<double>(n)); }

// The function is called in each Render with source_mu held. It must not call Render or one of the
// source setters, which would wait for the same mutex. An empty function removes the source, and
// Render then uses a default SpoolFigures.
void SetSpoolSource(std::function<SpoolFigures()> figures) {
  Metrics& m = Get();
  std::lock_guard lock(m.source_mu);
  m.spool_source = std::move(figures);
}

void ObserveSweep(double seconds, int64_t records) {
  Metrics& m = Get();
  m.sweep_seconds.Observe(seconds);
  // A sweep that saw no records still counts in the duration histogram above.
  if (records > 0) m.sweep_records.Increment(static_cast<double>(records));
}

void CountSweepSkipped() { Get().sweep_skipped.Increment(); }

// An empty `from` starts a run and an empty `to` ends it. The calls ("", "a"), ("a", "b"), ("b",
// "") for one kind leave both gauges where they were. `from` must be the phase last passed as
// `to`, or the gauges drift apart from the real runs. A reader between the two steps briefly
// misses the run.
void MoveBackgroundRun(std::string_view kind, std::string_view from, std::string_view to) {
  Metrics& m = Get();
  if (!from.empty()) m.background_runs.Get({kind, from}).Decrement();
  if (!to.empty()) m.background_runs.Get({kind, to}).Increment();
}

std::vector<RunCount> BackgroundRuns() {
  std::vector<RunCount> out;
  Get().background_runs.ForEach(
      [&out](const std::vector<std::string_view>& values, prometheus::Gauge& gauge) {
        const auto count = static_cast<int64_t>(gauge.Value());
        // Phases that have been left stay in the Series with a gauge of 0 and are skipped here.
        if (count > 0 && values.size() == 2) {
          // The strings are copied because the values are views into the Series' keys, handed out
          // under its lock.
          out.push_back({std::string(values[0]), std::string(values[1]), count});
        }
      });
  return out;
}

void ObserveStepLateness(std::string_view kind, double seconds) {
  // A step that starts early would give a negative lateness; it counts as 0 and lands in the first
  // bucket.
  Get().step_lateness.Get({kind}).Observe(std::max(0.0, seconds));
}

void CountBackgroundRunResumed(std::string_view kind) {
  Get().background_resumed.Get({kind}).Increment();
}

void CountStoreRecoveryDropped(std::string_view store, uint64_t bytes) {
  Get().store_dropped.Get({store}).Increment(static_cast<double>(bytes));
}

void SetLeader(bool leading) { Get().leader.Set(leading ? 1 : 0); }

void CountStoreBackendError(std::string_view kind) {
  Get().store_backend_errors.Get({kind}).Increment();
}

// Called under source_mu at every Render, with the same ban on calling back as for the spool
// source. Without a source the gauge shows 0.
void SetBackgroundTaskSource(std::function<size_t()> count) {
  Metrics& m = Get();
  std::lock_guard lock(m.source_mu);
  m.background_source = std::move(count);
}

void SetRpcSource(std::function<RpcFigures()> figures) {
  Metrics& m = Get();
  std::lock_guard lock(m.source_mu);
  m.rpc_source = std::move(figures);
}

std::string Render() {
  Metrics& m = Get();
  {
    // Covers reading the sources and storing their figures, so two scrapes at once cannot mix
    // their updates. It is released before the slower collecting and serializing.
    std::lock_guard lock(m.source_mu);
    const RpcFigures rpc = m.rpc_source ? m.rpc_source() : RpcFigures{};
    m.rpc_ready.Set(rpc.ready ? 1 : 0);
    m.rpc_connections.Set(static_cast<double>(rpc.connections));
    // The source counts since start; the counter only moves forward.
    if (const double seen = static_cast<double>(rpc.refused); seen > m.rpc_refused.Value()) {
      // Adds only the difference: with 7 seen and the counter at 5, it grows by 2. If a new source
      // starts again from 0, the counter stands still until that source passes it. Without the
      // lock, two scrapes could both add the same difference.
      m.rpc_refused.Increment(seen - m.rpc_refused.Value());
    }
    m.background_tasks.Set(m.background_source ? static_cast<double>(m.background_source()) : 0);
    const SpoolFigures spool = m.spool_source ? m.spool_source() : SpoolFigures{};
    m.spooled.Set(static_cast<double>(spool.messages));
    m.spool_oldest.Set(spool.oldest_age_seconds);
  }
  // Must come after the block above, or the scrape would show the pulled figures of the previous
  // one.
  std::vector<MetricFamily> families = m.registry.Collect();
  std::vector<MetricFamily> process = m.process.Collect();
  // The families are moved, not copied, so `process` must not be read after this.
  families.insert(families.end(), std::make_move_iterator(process.begin()),
                  std::make_move_iterator(process.end()));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace ostrel::metrics
