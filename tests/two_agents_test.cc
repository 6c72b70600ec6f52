// Two agents of one site on a three-member etcd cluster on loopback, beside
// the local broker: the leader killed in the middle of a burst, the leader
// paused past its lease, and an etcd member killed. Whichever agent is left
// carries on: it leads, takes up the runs, delivers every accepted outcome,
// and every acknowledged record is there; a deposed leader starts nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/agent_launch.h"
#include "tests/burst.h"
#include "tests/child_process.h"
#include "tests/etcd_cluster.h"
#include "tests/outcome_consumer.h"
#include "tests/temp_dir.h"
#include "tests/test_util.h"

namespace ostrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Waits up to `bound` for `done`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  // The condition is tested before the clock, and mostly it is an HTTP request to an agent, so the
  // 50 ms pause replaces the helper's 1 ms default. A slow request can carry the wait past its
  // bound.
  return testutil::Eventually(done, bound, 50ms);
}

// Every test gets a cluster, a broker and two agents of its own. The agents share the broker and
// the etcd prefix but have their own ports, folder and log, so what one knows of the other's work
// comes through etcd or the broker.
class TwoAgentsTest : public ::testing::Test {
 protected:
  // Goes into both agents' etcd settings. The 20 s bounds on a change of leader must leave room
  // for this lease to run out first.
  static constexpr int kLeaseTtl = 3;

  // Can be moved but not copied, because it owns its process. Tests keep pointers and references
  // to elements of agents_, so that vector must not grow after SetUp.
  struct Agent {
    std::string id;
    AgentSite site;
    std::string dir;
    std::string config;
    std::unique_ptr<ChildProcess> process;
  };

  // The order matters: the configurations written by Prepare hold the addresses of etcd and the
  // broker, so both must be up first. A failed ASSERT here ends SetUp, and gtest then skips the
  // test body.
  void SetUp() override {
    dir_ = std::make_unique<testutil::TempDir>("two_agents");
    etcd_ = std::make_unique<EtcdCluster>(dir_->Path("etcd"), 3);
    ASSERT_TRUE(etcd_->ready()) << "etcd did not come up (is etcd-server installed?)";
    broker_ = std::make_unique<LocalBroker>(OSTREL_BROKER_BIN, dir_->Path("broker-address"),
                                            "agent_result");
    ASSERT_FALSE(broker_->address().empty()) << "local broker did not start: " << broker_->err();
    for (const char* id : {"agent-a", "agent-b"}) agents_.push_back(Prepare(id));
    // Both are launched before either is waited for, so they come up side by side and compete for
    // the lead; which one wins is left open.
    for (Agent& a : agents_) Start(a);
    for (Agent& a : agents_) ASSERT_TRUE(Serving(a)) << a.id << ": " << a.process->err();
  }

  // Only writes the configuration; nothing runs until Start.
  Agent Prepare(const std::string& id) {
    Agent a{.id = id, .dir = dir_->Path(id)};
    std::filesystem::create_directories(a.dir);
    a.site = AgentSite{
        .grpc_port = testutil::UnusedLoopbackPort(),
        .http_port = testutil::UnusedLoopbackPort(),
        .store_path = a.dir + "/db",
        .log_path = a.dir + "/agent.log",
        .broker = broker_->address(),
        .cron_spec = "@every 1s",
        .queue_extra = "  message_timeout_ms: 1500\n",
        .database_extra = EtcdDatabase(etcd_->Endpoints(), "/ostrel/site-test", kLeaseTtl, id)};
    a.config = a.dir + "/configuration.yaml";
    // The temporary stream closes at the end of this statement, so the file is complete before an
    // agent is started on it.
    std::ofstream(a.config) << ConfigDocument(a.site);
    return a;
  }

  void Start(Agent& a) {
    ChildProcess::Options o;
    o.args = {"-c", a.config};
    // Keeps a RunningEnv set in the tester's own shell from reaching the agent.
    o.unset_env = {"RunningEnv"};
    o.cwd = a.dir;
    o.stdout_path = a.dir + "/stdout.log";
    o.stderr_path = a.dir + "/stderr.log";
    a.process = std::make_unique<ChildProcess>(OSTREL_AGENT_BIN, o);
  }

  // Serving means that the health call succeeds, not that a leader has been chosen; tests call
  // Leader() for that.
  static bool Serving(Agent& a) {
    return a.process->WaitUntil([&] { return RpcHealthz(a.site.grpc_port).ok(); }, 30s);
  }

  static httplib::Client Http(const Agent& a) {
    httplib::Client c("127.0.0.1", a.site.http_port);
    c.set_connection_timeout(2s);
    // The system can accept a connection for a stopped process that will never reply, so the read
    // needs a bound as well as the connect.
    c.set_read_timeout(10s);
    return c;
  }

  // The agent's /agent/manage/role data; null when it does not answer.
  static json Role(const Agent& a) {
    auto r = Http(a).Get("/agent/manage/role");
    if (!r || r->status != 200) return nullptr;
    // With exceptions off, a body that is not JSON gives a discarded value, which is no object, so
    // the caller gets null.
    const json doc = json::parse(r->body, nullptr, false);
    return doc.is_object() ? doc["data"] : json();
  }
  static bool Leads(const Agent& a) {
    const json role = Role(a);
    return role.is_object() && role["role"] == "leader";
  }

  // The agent both agree leads, within a generous bound; null when none.
  Agent* Leader() {
    Agent* found = nullptr;
    Eventually(
        [&] {
          for (Agent& a : agents_) {
            if (Leads(a)) found = &a;
          }
          if (found == nullptr) return false;
          // An agent calling itself leader is not enough: the other may not have learned of it
          // yet, so each must name the same id.
          for (Agent& a : agents_) {
            const json role = Role(a);
            if (!role.is_object() || role["leader"] != found->id) return false;
          }
          return true;
        },
        20s);
    return found;
  }
  // Compares addresses, so `a` must be an element of agents_ itself and not a copy.
  Agent& Other(const Agent& a) { return &a == &agents_[0] ? agents_[1] : agents_[0]; }

  static bool Post(const Agent& a, const std::string& path, const json& body) {
    auto r = Http(a).Post(path.c_str(), body.dump(), "application/json");
    // An HTTP 200 alone does not count: the body must also hold "code":200, written without a
    // space.
    return r && r->status == 200 && r->body.find("\"code\":200") != std::string::npos;
  }
  static json Stored(const Agent& a, const std::string& ip) {
    // Relies on each record being posted with the serial number "SN-" plus its ip.
    auto r = Http(a).Get(("/agent/db?ip=" + ip + "&sn=SN-" + ip).c_str());
    if (!r) return nullptr;
    const json doc = json::parse(r->body, nullptr, false);
    return doc.is_object() ? doc["data"] : json();
  }
  static std::string Metrics(const Agent& a) {
    auto r = Http(a).Get("/metrics");
    return r ? r->body : "";
  }
  // The initialisations the agent runs that wait for their server's reboot.
  static int WaitingInits(const Agent& a) {
    std::smatch m;
    // The matches in `m` point into this string, so it needs a name that outlives the search.
    const std::string text = Metrics(a);
    static const std::regex line(
        R"re(ostrel_agent_background_runs\{kind="init",phase="waiting"\} ([0-9]+))re");
    // Also 0 when the agent does not answer, so a zero says something only of an agent known to be
    // serving.
    return std::regex_search(text, m, line) ? std::stoi(m[1]) : 0;
  }
  // Reads the file and not the agent, so it works for a paused or killed one too.
  static std::string Log(const Agent& a) {
    std::ifstream in(a.site.log_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A server ready for its initialisation, on loopback addresses: the run
  // pings them after its first wait.
  static json InstalledServer(int n) {
    const std::string ip = "127.0.1." + std::to_string(n);
    return json{{"ip", ip},
                {"sn", "SN-" + ip},
                {"ipmi", "127.0.2." + std::to_string(n)},
                {"status", "installing"},
                {"sub_status", "install_success"},
                {"task_type", "install"},
                {"install_type", "centos7 uefi"}};
  }

  // Starts `count` initialisations through `via`; their ips.
  std::vector<std::string> StartInits(const Agent& via, int count) {
    std::vector<std::string> ips;
    for (int n = 1; n <= count; ++n) {
      const json server = InstalledServer(n);
      // EXPECT and not ASSERT, as ASSERT needs a function that returns void. The record is posted
      // before the call that names its ip and serial number.
      EXPECT_TRUE(Post(via, "/agent/db", server));
      const grpc::Status s = RpcInit(via.site.grpc_port, server["ip"], server["sn"]);
      EXPECT_TRUE(s.ok()) << s.error_message();
      ips.push_back(server["ip"]);
    }
    return ips;
  }

  void SetBrokerDown(bool down) { broker_->Signal(down ? SIGUSR1 : SIGUSR2); }

  // Members are destroyed from the last to the first: agents, broker, etcd, and then the folder
  // that holds their files.
  std::unique_ptr<testutil::TempDir> dir_;
  std::unique_ptr<EtcdCluster> etcd_;
  std::unique_ptr<LocalBroker> broker_;
  std::vector<Agent> agents_;
};

TEST_F(TwoAgentsTest, TheOtherAgentCarriesOnWhenTheLeaderIsKilledInABurst) {
  Agent* leader = Leader();
  ASSERT_NE(leader, nullptr) << "no agent leads";
  Agent& follower = Other(*leader);
  // Started through the follower, run by the leader.
  const std::vector<std::string> inits = StartInits(follower, 3);
  // All three must be waiting on the leader, and none on the follower, before the kill; otherwise
  // the follower's later count of 3 would not show a takeover.
  ASSERT_TRUE(Eventually([&] { return WaitingInits(*leader) == 3; }, 10s));
  EXPECT_EQ(WaitingInits(follower), 0);

  std::vector<std::string> initing;
  for (int i = 1; i <= 4; ++i) {
    initing.push_back("127.0.3." + std::to_string(i));
    ASSERT_TRUE(Post(follower, "/agent/db",
                     {{"ip", initing.back()},
                      {"sn", "SN-" + initing.back()},
                      {"status", "initing"},
                      {"sub_status", "send_init_success"},
                      {"task_type", "install"}}));
  }
  Burst burst(
      [&](int i) -> std::optional<std::string> {
        json rec = {{"ip", "127.4." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
                    {"status", "installing"},
                    {"sub_status", "send_install_success"},
                    {"task_type", "install"}};
        rec["sn"] = "SN-" + rec["ip"].get<std::string>();
        // Posts alternate between the agents, so those sent to the leader fail once it is killed.
        // No address is returned for them, as nothing was promised about those records.
        if (!Post(agents_[i % 2], "/agent/db", rec)) return std::nullopt;
        return rec["ip"];
      },
      [&](int i, const std::string& log) -> std::optional<std::string> {
        // Four servers take all the uploads, so i = 1 and i = 5 report on the same one; the log
        // text, part of an Outcome, tells them apart.
        const std::string& ip = initing[i % initing.size()];
        if (!Post(agents_[i % 2], "/agent/upload/init",
                  {{"ip", ip}, {"sn", "SN-" + ip}, {"status", "initing"}, {"result", log}})) {
          return std::nullopt;
        }
        return ip;
      });
  std::this_thread::sleep_for(700ms);
  // The last part of the burst stays unconfirmed, in both agents' hands.
  SetBrokerDown(true);
  std::this_thread::sleep_for(700ms);
  // SIGKILL leaves the leader no chance to hand anything over.
  leader->process->Signal(SIGKILL);
  // A death by signal is reported as 128 plus its number, here 137.
  EXPECT_EQ(leader->process->Wait(10s), 128 + SIGKILL);
  // The burst goes on for a while with only the follower alive, and the broker returns only after
  // it has stopped.
  std::this_thread::sleep_for(300ms);
  burst.Stop();
  SetBrokerDown(false);
  const std::vector<std::string>& added = burst.added();
  const std::set<Outcome>& accepted = burst.accepted();
  // With empty sets the checks below would pass without testing anything.
  ASSERT_FALSE(added.empty());
  ASSERT_FALSE(accepted.empty());

  // The follower leads once the dead leader's lease has ended, and takes up
  // the runs it was running.
  ASSERT_TRUE(Eventually([&] { return Leads(follower); }, 20s));
  EXPECT_TRUE(Eventually([&] { return WaitingInits(follower) == 3; }, 10s))
      << WaitingInits(follower);
  for (const std::string& ip : added) {
    // About half of these were posted to the agent now dead, yet the follower must return them
    // all.
    const json rec = Stored(follower, ip);
    ASSERT_TRUE(rec.is_object()) << ip;
    EXPECT_EQ(rec["sub_status"], "send_install_success") << ip;
  }
  for (const std::string& ip : inits)
    EXPECT_EQ(Stored(follower, ip)["sub_status"], "install_success");

  // What either agent accepted reaches the broker: the dead one's spool is
  // delivered by the one left.
  Consumer consumer(broker_->address(), "two_agents_test");
  // The consumer starts at the beginning of the topics, so outcomes delivered before the kill
  // count too. A set holds repeats once: the check is that none is lost, not that none comes
  // twice.
  std::set<Outcome> delivered = consumer.ReadUntil(accepted, 60s);
  EXPECT_TRUE(std::includes(delivered.begin(), delivered.end(), accepted.begin(), accepted.end()))
      << accepted.size() << " accepted, " << delivered.size() << " delivered";
  EXPECT_THAT(Log(follower), ::testing::HasSubstr("spool of a departed agent taken over"));
  follower.process->Signal(SIGTERM);
  EXPECT_EQ(follower.process->Wait(30s), 0);
}

TEST_F(TwoAgentsTest, ALeaderPausedPastItsLeaseStartsNothingOnceTheOtherLeads) {
  Agent* paused = Leader();
  ASSERT_NE(paused, nullptr) << "no agent leads";
  Agent& other = Other(*paused);
  // Taken before the runs start, so that 65 s from here covers their one-minute wait with 5 s left
  // for starting them.
  const auto started = std::chrono::steady_clock::now();
  StartInits(other, 2);
  ASSERT_TRUE(Eventually([&] { return WaitingInits(*paused) == 2; }, 10s));

  // A stopped process cannot renew its lease but keeps its memory, so on waking it still holds its
  // runs, which a killed one would not.
  paused->process->Signal(SIGSTOP);
  ASSERT_TRUE(Eventually([&] { return Leads(other); }, 20s));
  EXPECT_TRUE(Eventually([&] { return WaitingInits(other) == 2; }, 10s));
  // Woken only after the other has taken up both runs, so that two agents now hold copies of the
  // same work.
  paused->process->Signal(SIGCONT);
  ASSERT_TRUE(Eventually(
      [&] {
        const json role = Role(*paused);
        return role.is_object() && role["role"] == "follower" && role["leader"] == other.id;
      },
      20s));

  // The runs' first wait (a minute in development) ends: the new leader
  // sends their commands; the deposed one leaves its copies at their next
  // step, having sent nothing.
  const auto after_wait = started + 65s;
  ASSERT_TRUE(Eventually(
      [&] {
        // The time check keeps this polling past the end of the wait even if the command is logged
        // early, so the deposed agent's copies have had time to reach their next step too.
        const std::string log = Log(other);
        return log.find("127.0.1.1") != std::string::npos &&
               log.find("命令下发") != std::string::npos &&
               std::chrono::steady_clock::now() > after_wait;
      },
      120s));
  // Each deposed run leaves at its next step, which on a loaded machine may
  // come after the new leader's command.
  auto left = [&] {
    const std::string log = Log(*paused);
    int n = 0;
    for (auto at = log.find("background run left to the site's leader"); at != std::string::npos;
         at = log.find("background run left to the site's leader", at + 1)) {
      ++n;
    }
    return n;
  };
  // The result is dropped on purpose: the exact check below reports the count, and also fails if
  // more than the two runs were left.
  Eventually([&] { return left() >= 2; }, 30s);
  EXPECT_EQ(left(), 2);
  // Read only after the runs have left, since a missing command would prove little while they were
  // still waiting.
  const std::string log = Log(*paused);
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("命令下发")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("ostrel_init")));
}

TEST_F(TwoAgentsTest, AnEtcdMemberKilledChangesNothingForTheAgents) {
  Agent* leader = Leader();
  ASSERT_NE(leader, nullptr) << "no agent leads";
  // Two members of three are still a majority, so etcd can go on accepting writes.
  etcd_->member(0).Signal(SIGKILL);
  int failed = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const std::string ip = "127.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    if (!Post(agents_[i % 2], "/agent/db",
              {{"ip", ip},
               {"sn", "SN-" + ip},
               {"status", "installing"},
               {"sub_status", "send_install_success"},
               {"task_type", "install"},
               {"info", std::to_string(i)}})) {
      // Counted and not asserted, so the posts go on for the full 3 s and the total is reported.
      ++failed;
    }
  }
  EXPECT_EQ(failed, 0);
  for (Agent& a : agents_) {
    const json role = Role(a);
    ASSERT_TRUE(role.is_object()) << a.id;
    // Compared with the leader from before the kill: losing a member must not move the lead.
    EXPECT_EQ(role["leader"], leader->id) << a.id;
    EXPECT_EQ(role["role"], &a == leader ? "leader" : "follower") << a.id;
  }
}

}  // namespace
}  // namespace ostrel::testing
