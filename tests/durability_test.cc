// No outcome lost: the built agent beside a local broker that goes down for
// longer than the message time-out, and an agent killed with SIGKILL in the
// middle of a burst. What the agent accepted must reach a real consumer at
// least once, and what it acknowledged must be in its store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <librdkafka/rdkafkacpp.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/core/time.h"
#include "tests/agent_harness.h"
#include "tests/burst.h"
#include "tests/outcome_consumer.h"

namespace ostrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string UtcMinutesAgo(int minutes) {
  const auto then = std::chrono::system_clock::now() - minutes * 1min;
  return FormatRFC3339(Time::FromSystem(std::chrono::floor<std::chrono::seconds>(then), 0));
}

class DurabilityTest : public AgentFixture {
 protected:
  // Messages time out after 1.5 s; the sweep runs every second.
  std::unique_ptr<ChildProcess> StartAgent() {
    const std::string config = WriteConfig({"development"}, BrokerAddress(), "",
                                           "  message_timeout_ms: 1500\n", "@every 1s");
    ChildProcess::Options o = Opts({"-c", config});
    o.stdout_path = (dir_ / "stdout.log").string();
    o.stderr_path = (dir_ / "stderr.log").string();
    auto agent = std::make_unique<ChildProcess>(Binary(), o);
    ExpectRunning(*agent, "development");
    return agent;
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", http_port_);
    c.set_connection_timeout(2s);
    c.set_read_timeout(10s);
    return c;
  }

  // True when the agent answered the request with code 200.
  bool Post(const std::string& path, const json& body) const {
    auto r = Client().Post(path.c_str(), body.dump(), "application/json");
    return r && r->status == 200 && r->body.find("\"code\":200") != std::string::npos;
  }

  static json Record(const std::string& ip, const std::string& status, const std::string& sub,
                     const std::string& task_type, int minutes_ago = 0) {
    return json{
        {"ip", ip},          {"sn", "SN-" + ip},       {"status", status},
        {"sub_status", sub}, {"task_type", task_type}, {"update_at", UtcMinutesAgo(minutes_ago)}};
  }

  // An initialisation script's progress report carrying `log`.
  bool ReportProgress(const std::string& ip, const std::string& log) const {
    return Post(
        "/agent/upload/init",
        json{{"ip", ip}, {"sn", "SN-" + ip}, {"status", "initing"}, {"result", log}, {"info", ""}});
  }

  json Stored(const std::string& ip) const {
    auto r = Client().Get(("/agent/db?ip=" + ip + "&sn=SN-" + ip).c_str());
    if (!r) return nullptr;
    const json doc = json::parse(r->body, nullptr, false);
    return doc.is_object() ? doc["data"] : json();
  }

  std::string AgentLog() const {
    std::ifstream in(dir_ / "logs" / "agent.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string Metrics() const {
    auto r = Client().Get("/metrics");
    return r ? r->body : "";
  }

  void SetBrokerDown(bool down) { broker_->Signal(down ? SIGUSR1 : SIGUSR2); }
};

TEST_F(DurabilityTest, ABrokerOutageLongerThanTheMessageTimeOutLosesNoOutcome) {
  auto agent = StartAgent();
  std::set<Outcome> accepted;
  std::vector<std::string> initing;
  for (int i = 1; i <= 10; ++i) {
    initing.push_back("10.20.0." + std::to_string(i));
    ASSERT_TRUE(
        Post("/agent/db", Record(initing.back(), "initing", "send_init_success", "install")));
  }

  SetBrokerDown(true);
  // Uploads while the broker is away.
  for (const std::string& ip : initing) {
    for (int k = 0; k < 3; ++k) {
      const std::string log = "step " + std::to_string(k) + " of " + ip;
      if (ReportProgress(ip, log)) accepted.insert({"ostrel_init", ip, "initing", log});
    }
  }
  EXPECT_EQ(accepted.size(), 30u);
  // Records the sweep times out while the broker is away.
  std::vector<std::string> due;
  for (int i = 1; i <= 10; ++i) {
    due.push_back("10.21.0." + std::to_string(i));
    ASSERT_TRUE(Post("/agent/db", Record(due.back(), "reinstalling", "send_reinstall_success",
                                         "reinstall", /*minutes_ago=*/60)));
  }
  ASSERT_TRUE(agent->WaitUntil([&] {
    for (const std::string& ip : due) {
      if (Stored(ip)["sub_status"] != "reinstall_fail") return false;
    }
    return true;
  })) << "the sweep did not time the records out";
  for (const std::string& ip : due) accepted.insert({"ostrel_reinstall", ip, "reinstall_fail", ""});
  // An operation asked over RPC: a clean whose ssh finds nobody on loopback
  // fails, and its outcome is published.
  {
    ASSERT_TRUE(Post("/agent/db", Record("127.0.0.1", "preConfiging", "get_lldp_success", "")));
    auto stub = protos::OstrelAxe::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    protos::CleanRequest request;
    request.set_ip("127.0.0.1");
    request.set_sn("SN-127.0.0.1");
    protos::AgentResponse reply;
    const grpc::Status call = stub->Clean(&ctx, request, &reply);
    ASSERT_EQ(Stored("127.0.0.1")["sub_status"], "osclean_send_fail") << call.error_message();
    accepted.insert({"agent_result", "127.0.0.1", "osclean_send_fail", ""});
  }
  // The outage outlasts the message time-out: attempts fail and are repeated.
  ASSERT_TRUE(agent->WaitUntil(
      [&] {
        const std::string log = AgentLog();
        size_t n = 0;
        for (size_t at = log.find("Message timed out"); at != std::string::npos;
             at = log.find("Message timed out", at + 1)) {
          ++n;
        }
        return n >= 2 * accepted.size();
      },
      30s));
  SetBrokerDown(false);

  Consumer consumer(BrokerAddress(), "durability_test");
  std::set<Outcome> delivered = consumer.ReadUntil(accepted, 60s);
  std::erase_if(delivered, [](const Outcome& o) {
    const std::string& ip = std::get<1>(o);
    return ip.rfind("10.20.", 0) != 0 && ip.rfind("10.21.", 0) != 0 && ip != "127.0.0.1";
  });
  EXPECT_EQ(delivered, accepted);
  EXPECT_GE(consumer.read, accepted.size());
  EXPECT_TRUE(agent->WaitUntil([&] {
    return Metrics().find("\nostrel_agent_queue_spooled_messages 0\n") != std::string::npos;
  }));
  EXPECT_THAT(
      Metrics(),
      ::testing::Not(::testing::HasSubstr("\nostrel_agent_queue_messages_resent_total 0\n")));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0);
}

TEST_F(DurabilityTest, KillDuringABurstLosesNoAcknowledgedRecordOrMessage) {
  auto agent = StartAgent();
  std::vector<std::string> initing;
  for (int i = 1; i <= 5; ++i) {
    initing.push_back("10.30.0." + std::to_string(i));
    ASSERT_TRUE(
        Post("/agent/db", Record(initing.back(), "initing", "send_init_success", "install")));
  }

  Burst burst(
      [&](int i) -> std::optional<std::string> {
        const std::string ip =
            "10.31." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        if (!Post("/agent/db", Record(ip, "installing", "send_install_success", "install"))) {
          return std::nullopt;
        }
        return ip;
      },
      [&](int i, const std::string& log) -> std::optional<std::string> {
        const std::string& ip = initing[i % initing.size()];
        if (!ReportProgress(ip, log)) return std::nullopt;
        return ip;
      });
  std::this_thread::sleep_for(700ms);
  // The last part of the burst stays unconfirmed, in the agent's hands.
  SetBrokerDown(true);
  std::this_thread::sleep_for(700ms);
  agent->Signal(SIGKILL);
  EXPECT_EQ(agent->Wait(10s), 128 + SIGKILL);
  burst.Stop();
  SetBrokerDown(false);
  const std::vector<std::string>& added = burst.added();
  const std::set<Outcome>& accepted = burst.accepted();
  ASSERT_FALSE(added.empty());
  ASSERT_FALSE(accepted.empty());

  agent = StartAgent();
  for (const std::string& ip : added) {
    const json rec = Stored(ip);
    ASSERT_TRUE(rec.is_object()) << ip;
    EXPECT_EQ(rec["sub_status"], "send_install_success") << ip;
  }
  for (const std::string& ip : initing) EXPECT_EQ(Stored(ip)["sub_status"], "initing") << ip;
  // Every record decodes: the whole list reads back (with perhaps one more,
  // written by the agent but not answered before it died).
  auto all = Client().Get("/agent/db");
  ASSERT_TRUE(all);
  const json listed = json::parse(all->body, nullptr, false);
  ASSERT_TRUE(listed.is_object()) << all->body.substr(0, 200);
  EXPECT_GE(listed["data"].size(), added.size() + initing.size());
  EXPECT_THAT(AgentLog(), ::testing::Not(::testing::HasSubstr("get all server error")));

  // What the killed agent held unconfirmed went out again from the spool.
  EXPECT_THAT(AgentLog(), ::testing::HasSubstr("Input queue resend"));
  Consumer consumer(BrokerAddress(), "durability_test");
  std::set<Outcome> delivered = consumer.ReadUntil(accepted, 60s);
  EXPECT_TRUE(std::includes(delivered.begin(), delivered.end(), accepted.begin(), accepted.end()))
      << accepted.size() << " accepted, " << delivered.size() << " delivered";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0);
}

}  // namespace
}  // namespace ostrel::testing
