/*
 * Exercises the metrics registry from the outside: tests record through the public functions,
 * render the text, parse it back into a table and compare series by the exact text of their names
 * and labels. Two scrapes around some work give differences where a total may already hold earlier
 * counts. The source tests instead register a callback and change what it reports between scrapes.
 * The process tests do real work, or read the kernel's own figures, and compare the process series
 * with that. Tests that expect exact totals for fixed labels hold for one run per process, because
 * the registry outlives a test.
 */
#include "base/utils/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::metrics {
namespace {

// Render's text as a table: "name{labels}" -> value, and name -> type. Also
// checks the shape every line must have.
struct Scrape {
  // The key is the series text exactly as rendered, so a lookup must spell the labels in rendered
  // order: code before route, method before outcome, and le last.
  std::map<std::string, double> values;
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> helps;

  // A missing series gives -1, which tells it apart from one rendered as 0.
  double at(const std::string& series) const {
    auto it = values.find(series);
    return it == values.end() ? -1 : it->second;
  }
  bool has(const std::string& series) const { return values.count(series) > 0; }
  // Matches only at the start of the key. Ending the prefix with "{" limits the count to labelled
  // series of that one family.
  int count_prefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& [k, v] : values) n += k.rfind(prefix, 0) == 0;
    return n;
  }
};

// Failed shape checks are non-fatal, but a value that is no number makes std::stod throw, which
// ends the test. A series rendered twice keeps its last value.
Scrape Take() {
  const std::string text = Render();
  Scrape s;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // Both "# TYPE " and "# HELP " are 7 characters long, so the family name starts at index 7
      // and runs to the next blank.
      const size_t blank = line.find(' ', 7);
      s.types[line.substr(7, blank - 7)] = line.substr(blank + 1);
    } else if (line.rfind("# HELP ", 0) == 0) {
      const size_t blank = line.find(' ', 7);
      s.helps[line.substr(7, blank - 7)] = line.substr(blank + 1);
    } else {
      // Splits at the last blank, since a label value may hold blanks itself: x{a="b c"} 3 gives
      // the key x{a="b c"} and the value 3.
      const size_t blank = line.rfind(' ');
      EXPECT_NE(blank, std::string::npos) << line;
      s.values[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
  }
  return s;
}

// The registry is process-wide, so each test uses label values of its own
// and compares plain counters before and after.

TEST(Metrics, LabelledFamiliesAfterRecording) {
  CountRequest("/agent/db", 200);
  CountRequest("/agent/db", 200);
  CountRequest("/agent/db", 500);
  CountRequest("/agent/proxy/kelvo/:table_name", 200);
  CountRpc("CommandExec", "ok");
  CountRpc("CommandExec", "error");
  CountRpc("CommandExec", "error");
  Scrape s = Take();

  // Indexing types yields an empty string for a family that was not rendered, so the comparison
  // fails rather than crashes.
  EXPECT_EQ(s.types["ostrel_agent_http_requests_total"], "counter");
  EXPECT_EQ(s.at(R"(ostrel_agent_http_requests_total{code="200",route="/agent/db"})"), 2);
  EXPECT_EQ(s.at(R"(ostrel_agent_http_requests_total{code="500",route="/agent/db"})"), 1);
  EXPECT_EQ(
      s.at(
          R"(ostrel_agent_http_requests_total{code="200",route="/agent/proxy/kelvo/:table_name"})"),
      1);
  EXPECT_EQ(s.types["ostrel_agent_rpc_calls_total"], "counter");
  EXPECT_EQ(s.at(R"(ostrel_agent_rpc_calls_total{method="CommandExec",outcome="ok"})"), 1);
  EXPECT_EQ(s.at(R"(ostrel_agent_rpc_calls_total{method="CommandExec",outcome="error"})"), 2);
}

TEST(Metrics, CommandsCountAndHistogram) {
  ObserveCommand("timeout", 61.0);
  ObserveCommand("timeout", 60.5);
  ObserveCommand("error", 0.2);
  Scrape s = Take();

  EXPECT_EQ(s.types["ostrel_agent_commands_total"], "counter");
  EXPECT_EQ(s.at(R"(ostrel_agent_commands_total{outcome="timeout"})"), 2);
  EXPECT_EQ(s.at(R"(ostrel_agent_commands_total{outcome="error"})"), 1);
  EXPECT_EQ(s.types["ostrel_agent_command_duration_seconds"], "histogram");
  const std::string h = "ostrel_agent_command_duration_seconds";
  EXPECT_EQ(s.at(h + R"(_count{outcome="timeout"})"), 2);
  // 61.0 + 60.5 = 121.5.
  EXPECT_DOUBLE_EQ(s.at(h + R"(_sum{outcome="timeout"})"), 121.5);
  // Buckets are cumulative: each counts the runs that took at most le seconds. Both timeouts are
  // over 60, so this one stays 0, while le="120" and le="+Inf" hold both.
  EXPECT_EQ(s.at(h + R"(_bucket{outcome="timeout",le="60"})"), 0);
  EXPECT_EQ(s.at(h + R"(_bucket{outcome="timeout",le="120"})"), 2);
  EXPECT_EQ(s.at(h + R"(_bucket{outcome="timeout",le="+Inf"})"), 2);
  EXPECT_EQ(s.at(h + R"(_bucket{outcome="error",le="0.25"})"), 1);
}

TEST(Metrics, QueueAndSweep) {
  Scrape before = Take();
  CountQueuePublished();
  CountQueuePublished();
  CountQueuePublished();
  CountQueueFailed();
  CountQueueFailed(4);
  SetQueueWaiting(7);
  ObserveSweep(0.02, 5);
  ObserveSweep(2.0, 0);
  Scrape s = Take();

  // Clamps a missing earlier series from -1 to 0. A counter first seen at 3 then gives 3 - 0 = 3,
  // not 4.
  auto delta = [&](const std::string& k) { return s.at(k) - std::max(before.at(k), 0.0); };
  EXPECT_EQ(s.types["ostrel_agent_queue_messages_published_total"], "counter");
  EXPECT_EQ(delta("ostrel_agent_queue_messages_published_total"), 3);
  EXPECT_EQ(s.types["ostrel_agent_queue_messages_failed_total"], "counter");
  // One from the default argument plus the 4 passed.
  EXPECT_EQ(delta("ostrel_agent_queue_messages_failed_total"), 5);
  EXPECT_EQ(s.types["ostrel_agent_queue_messages_waiting"], "gauge");
  EXPECT_EQ(s.at("ostrel_agent_queue_messages_waiting"), 7);
  SetQueueWaiting(0);
  EXPECT_EQ(Take().at("ostrel_agent_queue_messages_waiting"), 0);

  EXPECT_EQ(s.types["ostrel_agent_sweep_duration_seconds"], "histogram");
  EXPECT_EQ(delta("ostrel_agent_sweep_duration_seconds_count"), 2);
  // Only the 0.02 s sweep fits under 0.05; the 2.0 s one joins it in the le="5" bucket.
  EXPECT_EQ(delta(R"(ostrel_agent_sweep_duration_seconds_bucket{le="0.05"})"), 1);
  EXPECT_EQ(delta(R"(ostrel_agent_sweep_duration_seconds_bucket{le="5"})"), 2);
  EXPECT_EQ(s.types["ostrel_agent_sweep_records_seen_total"], "counter");
  EXPECT_EQ(delta("ostrel_agent_sweep_records_seen_total"), 5);
}

TEST(Metrics, BackgroundTasksAreReadAtEachScrape) {
  size_t running = 3;
  // The callback holds a reference to a local, so it must be unset before this test returns, or a
  // later render would read a dead variable.
  SetBackgroundTaskSource([&running] { return running; });
  Scrape s = Take();
  EXPECT_EQ(s.types["ostrel_agent_background_tasks"], "gauge");
  EXPECT_EQ(s.at("ostrel_agent_background_tasks"), 3);
  running = 1000;
  EXPECT_EQ(Take().at("ostrel_agent_background_tasks"), 1000);
  SetBackgroundTaskSource(nullptr);
  EXPECT_EQ(Take().at("ostrel_agent_background_tasks"), 0);
}

TEST(Metrics, BackgroundRunsAreListedByKindAndPhaseWhileUnderWay) {
  // Filters by kind, because runs of other kinds may be listed by the same call.
  auto of = [](std::string_view kind) {
    std::map<std::string, int64_t> phases;
    for (const RunCount& r : BackgroundRuns()) {
      if (r.kind == kind) phases[r.phase] = r.count;
    }
    return phases;
  };
  MoveBackgroundRun("listed", "", "waiting");
  MoveBackgroundRun("listed", "", "waiting");
  // Moves one of the two waiting runs, leaving one in each phase. The two moves to an empty phase
  // below then end both.
  MoveBackgroundRun("listed", "waiting", "pinging");
  EXPECT_EQ(of("listed"), (std::map<std::string, int64_t>{{"pinging", 1}, {"waiting", 1}}));
  MoveBackgroundRun("listed", "pinging", "");
  MoveBackgroundRun("listed", "waiting", "");
  EXPECT_TRUE(of("listed").empty());
}

TEST(Metrics, RpcFiguresAreReadAtEachScrape) {
  RpcFigures rpc{.ready = true, .connections = 7, .refused = 0};
  SetRpcSource([&rpc] { return rpc; });
  Scrape s = Take();
  EXPECT_EQ(s.types["ostrel_agent_rpc_ready"], "gauge");
  EXPECT_EQ(s.types["ostrel_agent_rpc_connections"], "gauge");
  EXPECT_EQ(s.types["ostrel_agent_rpc_connections_refused_total"], "counter");
  EXPECT_EQ(s.at("ostrel_agent_rpc_ready"), 1);
  EXPECT_EQ(s.at("ostrel_agent_rpc_connections"), 7);
  const double refused_before = s.at("ostrel_agent_rpc_connections_refused_total");
  rpc = {.ready = false, .connections = 1024, .refused = 1076};
  s = Take();
  EXPECT_EQ(s.at("ostrel_agent_rpc_ready"), 0);
  EXPECT_EQ(s.at("ostrel_agent_rpc_connections"), 1024);
  // Accepts a counter that keeps its highest total: starting from 0 it must show 1076, but
  // starting from 2000 it must stay at 2000.
  EXPECT_EQ(s.at("ostrel_agent_rpc_connections_refused_total"), std::max(refused_before, 1076.0));
  SetRpcSource(nullptr);
  EXPECT_EQ(Take().at("ostrel_agent_rpc_ready"), 0);
}

TEST(Metrics, SeriesPerFamilyAreBounded) {
  // Raw paths by mistake: the family stops growing and folds the rest.
  for (int i = 0; i < kMaxSeriesPerFamily + 50; ++i) {
    CountRpc("Method" + std::to_string(i), "flood");
  }
  Scrape s = Take();
  // The extra one is the series labelled "other", which comes on top of the bound.
  EXPECT_LE(s.count_prefix("ostrel_agent_rpc_calls_total{"), kMaxSeriesPerFamily + 1);
  // 550 distinct methods against a bound of 500 leave at least 50 to fold, and more if earlier
  // tests already hold places in this family. The family stays full afterwards, so a test that
  // needs new RPC labels of its own has to run before this one.
  EXPECT_GE(s.at(R"(ostrel_agent_rpc_calls_total{method="other",outcome="other"})"), 50);
  // Series made before the bound keep counting under their own labels.
  CountRpc("Method0", "flood");
  EXPECT_EQ(Take().at(R"(ostrel_agent_rpc_calls_total{method="Method0",outcome="flood"})"), 2);
}

TEST(Metrics, ConcurrentRecordingLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Takes t by value, as the loop changes it while the threads run. All threads share "/race",
    // and each also has its own route, so finding a series competes with creating one.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        CountRequest("/race", 200);
        CountRequest("/race/" + std::to_string(t), 204);
        ObserveCommand("race", 0.001);
      }
    });
  }
  // Joining first makes the totals final: 4 * 20000 = 80000 on the shared series.
  for (std::thread& t : threads) t.join();
  Scrape s = Take();
  EXPECT_EQ(s.at(R"(ostrel_agent_http_requests_total{code="200",route="/race"})"),
            kThreads * kEach);
  EXPECT_EQ(s.at(R"(ostrel_agent_http_requests_total{code="204",route="/race/3"})"), kEach);
  EXPECT_EQ(s.at(R"(ostrel_agent_commands_total{outcome="race"})"), kThreads * kEach);
  EXPECT_EQ(s.at(R"(ostrel_agent_command_duration_seconds_count{outcome="race"})"),
            kThreads * kEach);
}

// ---- process figures -------------------------------------------------------

TEST(MetricsProcess, FiguresPresentWithTheirTypes) {
  Scrape s = Take();
  const std::map<std::string, std::string> want = {
      {"process_cpu_seconds_total", "counter"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"process_threads", "gauge"},
  };
  for (const auto& [name, type] : want) {
    EXPECT_EQ(s.types[name], type) << name;
    EXPECT_FALSE(s.helps[name].empty()) << name;
    EXPECT_TRUE(s.has(name)) << name;
  }
  EXPECT_EQ(s.helps["process_cpu_seconds_total"],
            "Total user and system CPU time spent in seconds.");
}

TEST(MetricsProcess, FiguresFollowTheProcess) {
  Scrape before = Take();

  // Five more descriptors, three more threads, some CPU time.
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // These threads only need to exist while the scrape runs. They use locals by reference, so
    // they must be joined before the test returns.
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  // CPU time, not wall time: the machine may be busy with others.
  auto cpu_seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double spin_until = cpu_seconds() + 0.3;
  while (cpu_seconds() < spin_until) {
  }

  // Must come before the release below, while the descriptors are open and the threads still wait.
  Scrape s = Take();
  {
    // Setting the flag under the lock keeps a thread from missing the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  for (int fd : fds) ::close(fd);

  EXPECT_EQ(s.at("process_open_fds") - before.at("process_open_fds"), 5);
  EXPECT_EQ(s.at("process_threads") - before.at("process_threads"), 3);
  // Asks for less than the 0.3 s spun, leaving 0.05 s for coarse clock figures.
  EXPECT_GE(s.at("process_cpu_seconds_total") - before.at("process_cpu_seconds_total"), 0.25);

  rlimit lim{};
  // A fatal check may return early here only because the threads are already joined; destroying a
  // joinable std::thread ends the process.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(s.at("process_max_fds"), static_cast<double>(lim.rlim_cur));
  EXPECT_GT(s.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_LE(s.at("process_resident_memory_bytes"), s.at("process_virtual_memory_bytes"));

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = s.at("process_start_time_seconds");
  // One second of slack for rounding in the computed start time.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // started by this test run
}

TEST(MetricsProcess, MemoryMatchesTheKernelSummary) {
  // /proc/self/status gives the same figures in kB; read right after the
  // scrape, with no other thread running, they agree closely.
  Scrape s = Take();
  // std::stod skips the blanks after the colon and stops before "kB". A missing key gives -1, far
  // outside the tolerance used below.
  auto status_bytes = [](const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024;
    }
    return -1.0;
  };
  const double vm = s.at("process_virtual_memory_bytes");
  const double rss = s.at("process_resident_memory_bytes");
  // Allows 5 percent, since memory use can change between the scrape and this read.
  EXPECT_NEAR(vm, status_bytes("VmSize"), 0.05 * vm);
  EXPECT_NEAR(rss, status_bytes("VmRSS"), 0.05 * rss);
}

TEST(Metrics, ContentTypeIsTheTextFormat) {
  EXPECT_STREQ(kContentType, "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace
}  // namespace ostrel::metrics
