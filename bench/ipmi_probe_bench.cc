// One attempt of the management-address discovery over 250 candidate
// addresses: the lease file read, every candidate probed by a stand-in
// `ipmitool` found first on PATH (at most 64 at once), the message and the
// record written.
//
//   Probe/Immediate   each probe answers at once: the floor that starting
//                     500 processes (the shell and the stand-in per probe)
//                     puts under any attempt on this machine.
//   Probe/Answering   each probe answers after 50 ms. The counter `ideal_ms`
//                     is ceil(250 / 64) x 50 ms, what the bound on probes in
//                     flight allows once starting processes costs nothing.
//   Probe/Silent      no probe answers; each is killed at a 1 s time-out (the
//                     agent's is 15 s). The counter `timeouts` is the
//                     attempt's time in probe time-outs: about four, plus
//                     the starting of the processes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/core/clock.h"
#include "common/utils/cmd.h"
#include "internal/entity/server_store.h"
#include "internal/storage/agent_db.h"
#include "pkg/logger/logger.h"
#include "service/agent/exec_get_ipmi.h"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCandidates = 250;
constexpr auto kAnswerAfter = 50ms;
constexpr auto kSilentTimeout = 1000ms;

class NullPublisher : public queue::Publisher {
 public:
  Status Publish(std::string_view, std::string) override { return Status::Ok(); }
};

// A folder with the lease file, the stand-in ipmitool (first on PATH), the
// store and the log.
struct Site {
  explicit Site(const std::string& ipmitool_body) {
    std::string tmpl = (fs::temp_directory_path() / "ipmi_probe_bench.XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "ipmitool") << "#!/bin/sh\n" << ipmitool_body << "\n";
    fs::permissions(dir / "bin" / "ipmitool", fs::perms::owner_all);
    setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);

    std::ofstream leases(dir / "dhcpd.leases");
    for (int i = 1; i <= kCandidates; ++i) {
      leases << "lease 10.250.0." << i << " {\n  ends 3 2099/01/07 10:00:00;\n}\n";
    }
    logger::LoggerConfig log;
    log.file_path = (dir / "agent.log").string();
    logger::SetLogger(std::make_unique<logger::Logger>(log));
    db = std::move(storage::AgentDb::Open((dir / "db").string()).value());
    store = std::make_unique<entity::ServerStore>(*db);

    env.store = store.get();
    env.publisher = &publisher;
    env.runner = &runner;
    env.clock = &SystemClock();
    env.settings.dhcp_lease_file = (dir / "dhcpd.leases").string();
    env.settings.default_ipmi_pass = "factory";
    record.ip = "10.9.0.1";
    record.sn = "SN-BENCH";
    record.ipmi_segment = "10.250.0.0/24";
  }
  ~Site() {
    store.reset();
    db.reset();
    fs::remove_all(dir);
  }

  // One whole attempt.
  void Attempt(std::chrono::milliseconds probe_timeout) {
    GetIpmi discovery(record, env, RetryPolicy{.attempts = 1}, probe_timeout);
    (void)discovery.Step();
  }

  fs::path dir;
  std::unique_ptr<storage::AgentDb> db;
  std::unique_ptr<entity::ServerStore> store;
  NullPublisher publisher;
  utils::ShellRunner runner;
  Env env;
  entity::ServerInfo record;
};

void BM_Probe_Immediate(benchmark::State& state) {
  Site site("echo 'Product Serial        : SN-OTHER'");
  for (auto _ : state) site.Attempt(ipmi::kProbeTimeout);
}
BENCHMARK(BM_Probe_Immediate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Probe_Answering(benchmark::State& state) {
  Site site("sleep 0.05\necho 'Product Serial        : SN-OTHER'");
  for (auto _ : state) site.Attempt(ipmi::kProbeTimeout);
  const double rounds = std::ceil(double(kCandidates) / double(ipmi::kMaxProbes));
  state.counters["ideal_ms"] = rounds * double(kAnswerAfter.count());
}
BENCHMARK(BM_Probe_Answering)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Probe_Silent(benchmark::State& state) {
  Site site("exec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) site.Attempt(kSilentTimeout);
  const std::chrono::duration<double, std::milli> each =
      (std::chrono::steady_clock::now() - start) / state.iterations();
  state.counters["timeouts"] = each.count() / double(kSilentTimeout.count());
}
BENCHMARK(BM_Probe_Silent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace ostrel::agent
