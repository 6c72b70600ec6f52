// Memory and threads of the built agent under connection load: its resident
// memory (current and peak) and thread count at rest, holding idle
// connections beyond its cap, and serving many concurrent upload and RPC
// clients; then how long after a flood of raw connections to the RPC port
// ends a Healthz call over a new connection is answered again.
//
//   ./build/bench/agent_conns [--idle 2000] [--clients 500] [--rpc 100] [--rounds 20]
//                             [--rpc-flood 2100] [--open-files 0]
//
// --open-files N starts the agent with N as its descriptor limit (0: this
// process's), as in the flood that once closed the RPC port: 2100 and 2048.
// Starts the local broker and the agent (development configuration, a
// temporary store, access log to /dev/null) from the build folder, runs the
// phases and prints one line per phase. Raises its own descriptor limit.
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/agent_launch.h"
#include "tests/child_process.h"
#include "tests/temp_dir.h"
#include "tests/test_util.h"

using ostrel::testing::AgentSite;
using ostrel::testing::BuiltPrograms;
using ostrel::testing::ChildProcess;
using ostrel::testing::ConnectLoopback;
using ostrel::testing::Flag;
using ostrel::testing::LocalBroker;
using ostrel::testing::ProcStatus;
using ostrel::testutil::TempDir;
using ostrel::testutil::UnusedLoopbackPort;
using namespace std::chrono_literals;

namespace {

struct Figures {
  long rss_kb = 0;
  long peak_rss_kb = 0;
  int threads = 0;
};

Figures Read(pid_t pid) {
  return {ProcStatus(pid, "VmRSS"), ProcStatus(pid, "VmHWM"),
          static_cast<int>(ProcStatus(pid, "Threads"))};
}

void Print(const char* phase, const Figures& f, int peak_threads) {
  std::printf("%-34s rss %7.1f MB  peak rss %7.1f MB  threads %5d  peak threads %5d\n", phase,
              f.rss_kb / 1024.0, f.peak_rss_kb / 1024.0, f.threads, peak_threads);
}

// Samples the thread count while `work` runs; returns the highest seen.
template <typename Work>
int PeakThreadsDuring(pid_t pid, Work work) {
  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), static_cast<int>(ProcStatus(pid, "Threads"))));
      std::this_thread::sleep_for(5ms);
    }
  });
  work();
  done.store(true);
  sampler.join();
  return peak.load();
}

}  // namespace

int main(int argc, char** argv) {
  const int idle = Flag(argc, argv, "idle", 2000);
  const int clients = Flag(argc, argv, "clients", 500);
  const int rpc_clients = Flag(argc, argv, "rpc", 100);
  const int rounds = Flag(argc, argv, "rounds", 20);
  const int rpc_flood = Flag(argc, argv, "rpc-flood", 2100);
  const int open_files = Flag(argc, argv, "open-files", 0);

  ostrel::testing::RaiseOwnFileLimit();

  const BuiltPrograms built = BuiltPrograms::BesideSelf();
  TempDir dir("agent_conns");
  LocalBroker broker(built.broker, dir.Path("broker"));
  const AgentSite site{.grpc_port = UnusedLoopbackPort(),
                       .http_port = UnusedLoopbackPort(),
                       .store_path = dir.Path("db"),
                       .log_path = dir.Path("agent.log"),
                       .broker = broker.address(),
                       .topic = "bench",
                       .cron_spec = "@every 1h",
                       .buf_size = 100,
                       .pool_size = 2,
                       .http_extra = "    read_timeout: 3\n"};
  const int grpc_port = site.grpc_port;
  const int http_port = site.http_port;
  std::ofstream(dir.Path("configuration.yaml")) << ostrel::testing::ConfigDocument(site);
  ChildProcess agent(built.agent, {.args = {"-c", dir.Path("configuration.yaml")},
                                   .cwd = dir.dir().string(),
                                   .stdout_path = "/dev/null",
                                   .open_files = static_cast<rlim_t>(open_files)});
  auto stub = protos::OstrelAxe::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials()));
  if (!ostrel::testing::WaitUntilServing(agent, site)) {
    std::fprintf(stderr, "agent did not start:\n%s\n", agent.err().c_str());
    return 1;
  }
  const pid_t pid = agent.pid();
  Print("at rest", Read(pid), Read(pid).threads);

  int refused = 0;
  std::vector<int> fds;
  const int idle_peak = PeakThreadsDuring(pid, [&] {
    for (int i = 0; i < idle; ++i) {
      if (const int fd = ConnectLoopback(http_port); fd >= 0) fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
  });
  const Figures holding = Read(pid);
  for (const int fd : fds) {
    char buf[16];
    if (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++refused;
    ::close(fd);
  }
  Print(("holding " + std::to_string(idle) + " idle (" + std::to_string(refused) + " got 503)")
            .c_str(),
        holding, idle_peak);
  agent.WaitUntil([&] { return Read(pid).threads <= 64; }, 10s);

  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  const int load_peak = PeakThreadsDuring(pid, [&] {
    std::latch ready(clients + rpc_clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", http_port);
        c.set_keep_alive(true);  // one connection per client, held throughout
        const std::string body = R"({"ip":"10.9.)" + std::to_string(i / 250) + "." +
                                 std::to_string(i % 250) + R"(","sn":"S","port_info":[]})";
        ready.arrive_and_wait();
        for (int r = 0; r < rounds; ++r) {
          auto res = c.Post("/agent/upload/lldp", body, "application/json");
          if (!res || res->status != 200) ++failed;
        }
      });
    }
    for (int i = 0; i < rpc_clients; ++i) {
      threads.emplace_back([&] {
        ready.arrive_and_wait();
        for (int r = 0; r < rounds; ++r) {
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + 60s);
          protos::AgentResponse reply;
          if (!stub->Healthz(&ctx, protos::HealthzRequest(), &reply).ok()) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
  });
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Print(("serving " + std::to_string(clients) + "+" + std::to_string(rpc_clients) + " clients")
            .c_str(),
        Read(pid), load_peak);
  std::printf("%d requests in %.1f s, %d failed\n", (clients + rpc_clients) * rounds, secs,
              failed.load());

  std::vector<int> flood;
  for (int i = 0; i < rpc_flood; ++i) {
    if (const int fd = ConnectLoopback(grpc_port); fd >= 0) flood.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  for (const int fd : flood) ::close(fd);
  const auto closed = std::chrono::steady_clock::now();
  grpc::ChannelArguments own;
  own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a new connection, not the stub's
  auto fresh = protos::OstrelAxe::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials(), own));
  const bool back = agent.WaitUntil(
      [&] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 1s);
        protos::AgentResponse reply;
        return fresh->Healthz(&ctx, protos::HealthzRequest(), &reply).ok();
      },
      120s);
  const double back_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed).count();
  if (back) {
    std::printf("rpc flood of %zu connections: Healthz answered %.0f ms after they closed\n",
                flood.size(), back_ms);
  } else {
    std::printf("rpc flood of %zu connections: no Healthz answer within 120 s\n", flood.size());
    failed += 1;
  }

  agent.Signal(SIGTERM);
  agent.Wait();
  broker.Signal(SIGTERM);
  broker.Wait();
  return failed.load() == 0 ? 0 : 1;
}
