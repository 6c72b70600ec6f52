// Failover of a site's two agents on three etcd members on loopback: the
// time from SIGKILL of the leader to the other agent's first resumed run,
// and to all of them.
//
//   ./build/bench/failover [--ttl 10] [--runs 20] [--rounds 3]
//
// Each round starts both agents (database.etcd.lease_ttl `ttl`), starts
// `runs` initialisations through the follower (the leader runs them, waiting
// for their servers' reboot), kills the leader with SIGKILL and reads the
// follower's /metrics every 10 ms until it runs them. The goal is under
// TTL + 2 s: the dead leader's lease ends at most `ttl` after its last
// renewal, then the follower's campaign returns and it takes up the notes.
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/agent_launch.h"
#include "tests/etcd_cluster.h"
#include "tests/temp_dir.h"
#include "tests/test_util.h"

using namespace ostrel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

struct Agent {
  std::string id;
  testing::AgentSite site;
  std::unique_ptr<testing::ChildProcess> process;
};

json Get(const Agent& a, const char* path) {
  httplib::Client c("127.0.0.1", a.site.http_port);
  c.set_connection_timeout(1s);
  c.set_read_timeout(5s);
  auto r = c.Get(path);
  if (!r) return nullptr;
  return json::parse(r->body, nullptr, false);
}

bool Leads(const Agent& a) {
  const json doc = Get(a, "/agent/manage/role");
  return doc.is_object() && doc["data"]["role"] == "leader";
}

int WaitingInits(const Agent& a) {
  httplib::Client c("127.0.0.1", a.site.http_port);
  c.set_read_timeout(5s);
  auto r = c.Get("/metrics");
  if (!r) return -1;
  static const std::regex line(
      R"re(ostrel_agent_background_runs\{kind="init",phase="waiting"\} ([0-9]+))re");
  std::smatch m;
  return std::regex_search(r->body, m, line) ? std::stoi(m[1]) : 0;
}

bool StartInit(const Agent& via, int n) {
  const std::string ip = "127.0.1." + std::to_string(n);
  httplib::Client c("127.0.0.1", via.site.http_port);
  const json rec = {{"ip", ip},
                    {"sn", "SN-" + ip},
                    {"ipmi", "127.0.2." + std::to_string(n)},
                    {"status", "installing"},
                    {"sub_status", "install_success"},
                    {"task_type", "install"}};
  auto added = c.Post("/agent/db", rec.dump(), "application/json");
  if (!added || added->status != 200) return false;
  return testing::RpcInit(via.site.grpc_port, ip, "SN-" + ip).ok();
}

template <class Done>
bool Until(Done done, std::chrono::milliseconds bound) {
  const auto end = Steady::now() + bound;
  while (Steady::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// One round; false when the site did not come up or fail over.
bool Round(const testing::BuiltPrograms& built, int ttl, int runs, double* first, double* all) {
  testutil::TempDir dir("failover");
  testing::EtcdCluster etcd(dir.Path("etcd"), 3);
  if (!etcd.ready()) return false;
  testing::LocalBroker broker(built.broker, dir.Path("broker"));
  std::vector<Agent> agents;
  for (const char* id : {"agent-a", "agent-b"}) {
    Agent a{.id = id};
    const std::string home = dir.Path(id);
    std::filesystem::create_directories(home);
    a.site = testing::AgentSite{
        .grpc_port = testutil::UnusedLoopbackPort(),
        .http_port = testutil::UnusedLoopbackPort(),
        .store_path = home + "/db",
        .log_path = home + "/agent.log",
        .broker = broker.address(),
        .database_extra = testing::EtcdDatabase(etcd.Endpoints(), "/bench/failover", ttl, id)};
    std::ofstream(home + "/configuration.yaml") << testing::ConfigDocument(a.site);
    a.process = std::make_unique<testing::ChildProcess>(
        built.agent, testing::ChildProcess::Options{.args = {"-c", home + "/configuration.yaml"},
                                                    .unset_env = {"RunningEnv"},
                                                    .cwd = home,
                                                    .stdout_path = home + "/stdout.log",
                                                    .stderr_path = home + "/stderr.log"});
    agents.push_back(std::move(a));
  }
  for (Agent& a : agents) {
    if (!a.process->WaitUntil([&] { return testing::RpcHealthz(a.site.grpc_port).ok(); }, 30s)) {
      return false;
    }
  }
  Agent* leader = nullptr;
  if (!Until(
          [&] {
            for (Agent& a : agents) {
              if (Leads(a)) leader = &a;
            }
            return leader != nullptr;
          },
          30s)) {
    return false;
  }
  Agent& follower = leader == &agents[0] ? agents[1] : agents[0];
  for (int n = 1; n <= runs; ++n) {
    if (!StartInit(follower, n)) return false;
  }
  if (!Until([&] { return WaitingInits(*leader) == runs; }, 20s)) return false;

  const auto killed = Steady::now();
  leader->process->Signal(SIGKILL);
  const auto bound = std::chrono::seconds(ttl + 30);
  if (!Until([&] { return WaitingInits(follower) >= 1; }, bound)) return false;
  *first = std::chrono::duration<double>(Steady::now() - killed).count();
  if (!Until([&] { return WaitingInits(follower) == runs; }, bound)) return false;
  *all = std::chrono::duration<double>(Steady::now() - killed).count();
  follower.process->Signal(SIGTERM);
  follower.process->Wait(30s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int ttl = testing::Flag(argc, argv, "ttl", 10);
  const int runs = testing::Flag(argc, argv, "runs", 20);
  const int rounds = testing::Flag(argc, argv, "rounds", 3);
  const testing::BuiltPrograms built = testing::BuiltPrograms::BesideSelf();
  std::printf("failover: lease_ttl %d s, %d waiting initialisations, goal under %d s\n", ttl, runs,
              ttl + 2);
  std::printf(" round   first resumed run   all runs\n");
  for (int r = 1; r <= rounds; ++r) {
    double first = 0, all = 0;
    if (!Round(built, ttl, runs, &first, &all)) {
      std::printf("%6d   did not fail over\n", r);
      return 1;
    }
    std::printf("%6d   %15.2f s   %6.2f s\n", r, first, all);
  }
  return 0;
}
