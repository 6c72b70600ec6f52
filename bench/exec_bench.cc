// Cost of running one command through CommandExecutorWithTimeout, beside the
// bare minimum (posix_spawn + waitpid of the same shell), and the wall time
// of many commands run side by side.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "common/utils/cmd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void BM_BareSpawnTrue(benchmark::State& state) {
  char sh[] = "/bin/sh";
  char c[] = "-c";
  char cmd[] = "true";
  char* argv[] = {sh, c, cmd, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int ws;
    waitpid(pid, &ws, 0);
  }
}
BENCHMARK(BM_BareSpawnTrue)->UseRealTime();

void BM_ExecuteTrue(benchmark::State& state) {
  for (auto _ : state) {
    ostrel::utils::CommandExecutorWithTimeout run{.cmd = "true",
                                                  .timeout = std::chrono::seconds(10)};
    if (!run.Execute().ok()) {
      state.SkipWithError("Execute failed");
      break;
    }
  }
}
BENCHMARK(BM_ExecuteTrue)->UseRealTime();

// Runs `n` copies of `run_one` on threads of their own, each timing itself.
template <typename F>
void RunSideBySide(benchmark::State& state, F run_one) {
  const int n = static_cast<int>(state.range(0));
  double slowest_ms = 0;
  int failures = 0;
  for (auto _ : state) {
    std::vector<double> took(n);
    std::vector<char> ok(n);
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        const auto start = Clock::now();
        ok[i] = run_one();
        took[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      });
    }
    for (std::thread& t : threads) t.join();
    slowest_ms = std::max(slowest_ms, *std::max_element(took.begin(), took.end()));
    failures += static_cast<int>(std::count(ok.begin(), ok.end(), 0));
  }
  state.counters["slowest_run_ms"] = slowest_ms;
  state.counters["failures"] = failures;
}

// N commands of 0.2 s at once; the wall time should stay near the slowest
// single run, not grow like N times 0.2 s.
void BM_ConcurrentSleep(benchmark::State& state) {
  RunSideBySide(state, [] {
    ostrel::utils::CommandExecutorWithTimeout run{.cmd = "sleep 0.2",
                                                  .timeout = std::chrono::seconds(30)};
    return run.Execute().ok();
  });
}
BENCHMARK(BM_ConcurrentSleep)
    ->Arg(50)
    ->Arg(500)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same with bare posix_spawn + waitpid: what the machine itself allows.
void BM_ConcurrentBareSpawnSleep(benchmark::State& state) {
  RunSideBySide(state, [] {
    char sh[] = "/bin/sh";
    char c[] = "-c";
    char cmd[] = "sleep 0.2";
    char* argv[] = {sh, c, cmd, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
    int ws;
    return waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
  });
}
BENCHMARK(BM_ConcurrentBareSpawnSleep)
    ->Arg(50)
    ->Arg(500)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
