// The management-address discovery: leases, probes, messages and records,
// on simulated time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "service/agent/background.h"
#include "service/agent/exec_get_ipmi.h"
#include "service/agent/test_env.h"

namespace ostrel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Answers each probe with the FRU text of the controller at its address;
// an address without one times out.
class FruRunner : public utils::CommandRunner {
 public:
  using CommandRunner::Run;
  Status Run(const std::string& cmd, std::chrono::milliseconds, std::string* out,
             const utils::CommandEnv& env) override {
    // The lock covers the whole body, so probes that run side by side can share the map and the
    // two lists.
    std::lock_guard lock(mu);
    commands.push_back(cmd);
    envs.push_back(env);
    for (const auto& [address, fru] : frus) {
      if (cmd.find("-H " + address + " ") == std::string::npos) continue;
      if (out != nullptr) *out = fru;
      return Status::Ok();
    }
    return Status::Error("shell命令执行出错: signal: killed，请联系系统运维处理");
  }
  std::mutex mu;
  std::map<std::string, std::string> frus;
  std::vector<std::string> commands;
  std::vector<utils::CommandEnv> envs;
};

class GetIpmiTest : public AgentTestBase {
 protected:
  // The base fixture goes first: the lines below replace parts of env_ and need its dir_.
  void SetUp() override {
    AgentTestBase::SetUp();
    env_.runner = &runner_;
    env_.tasks = &tasks_;
    // The quote in the password would bring out a quoting mistake. The tests search for "fact",
    // the part before the quote, so that a password escaped in some way is found as well.
    env_.settings.default_ipmi_pass = "fact'ory";
    env_.settings.dhcp_lease_file = (dir_ / "dhcpd.leases").string();
    // Now is 2023-11-14 22:13:20 UTC.
    std::ofstream(env_.settings.dhcp_lease_file) << R"(
lease 10.9.0.5 {
  ends 2 2023/11/14 22:00:00;
}
lease 10.9.0.6 {
  ends never;
}
lease 10.9.0.7 {
  ends 3 2023/11/15 08:00:00;
}
lease 10.9.0.8 {
  ends 3 2023/11/15 08:00:00;
}
lease 10.8.0.9 {
  ends 3 2023/11/15 08:00:00;
}
)";
    requested_ = {.ip = "10.0.0.1", .sn = "SN1", .ipmi_segment = "10.9.0.0/16"};
    message_topic_ = "ostrel_install";
  }

  FruRunner runner_;
  ManualTaskRunner tasks_{clock_};
  entity::ServerInfo requested_;
};

TEST_F(GetIpmiTest, FindsTheControllerHoldingTheSerialNumber) {
  runner_.frus = {{"10.9.0.7", "Product Serial : SN2\n"}, {"10.9.0.8", "Product Serial : SN1\n"}};
  Reply r = GetIpmiEntry(requested_, env_);
  EXPECT_TRUE(r.call.ok());
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(publisher_.sent.empty());  // the reply does not wait
  // The entry itself stores this state before it answers; the probes wait in tasks_ until the test
  // runs them.
  EXPECT_EQ(store_->Get("10.0.0.1", "SN1")->sub_status, "get_ipmi");
  tasks_.RunUntilIdle();

  // Only the live leases inside the segment are probed.
  EXPECT_EQ(runner_.commands.size(), 2u);
  for (const std::string& cmd : runner_.commands) {
    EXPECT_THAT(cmd, HasSubstr("-U root -E fru print 0"));
    EXPECT_THAT(cmd, Not(HasSubstr("fact")));
  }
  for (const auto& env : runner_.envs) {
    EXPECT_EQ(env, (utils::CommandEnv{{"IPMI_PASSWORD", "fact'ory"}}));
  }
  const std::vector<nlohmann::json> m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["sub_status"], "get_ipmi_success");
  EXPECT_EQ(m[0]["task_type"], "install");
  EXPECT_EQ(m[0]["data"], nlohmann::json({{"dhcp_ipmi", "10.9.0.8"}}));
  EXPECT_EQ(m[0]["code"], 0);
  const entity::ServerInfo rec = *store_->Get("10.0.0.1", "SN1");
  EXPECT_EQ(rec.status, "preConfiging");
  EXPECT_EQ(rec.sub_status, "get_ipmi_success");
  EXPECT_EQ(rec.dhcp_ipmi, "10.9.0.8");
  EXPECT_EQ(rec.ipmi_segment, "10.9.0.0/16");
  std::vector<std::string> queued;
  for (const auto& line : LogRecords()) {
    EXPECT_THAT(line.dump(), Not(HasSubstr("fact")));
    if (line["message"] == "record queue message") queued.push_back(line["detail"]);
  }
  // The logged detail is the message's fields in order, separated by blanks. The info comes last
  // and is empty here, which leaves the blank before the closing brace.
  EXPECT_THAT(queued, testing::ElementsAre(R"({10.0.0.1 SN1 preConfiging get_ipmi_success )"
                                           R"(install {"dhcp_ipmi":"10.9.0.8"} 0 })"));
}

// One first attempt and 20 retries give 21 messages; the 20 pauses between them, 2 minutes each,
// give the 40 minutes, so no pause follows the last attempt. Code 0 goes with a failure that will
// be retried, up to the 20th message, and code 1 with the final one.
TEST_F(GetIpmiTest, TwentyOneAttemptsOverFortyMinutesThenGivesUp) {
  const auto start = clock_.Now();
  ASSERT_TRUE(GetIpmiEntry(requested_, env_).call.ok());
  tasks_.RunUntilIdle();
  const std::vector<nlohmann::json> m = Messages();
  ASSERT_EQ(m.size(), 21u);
  EXPECT_EQ(clock_.Now() - start, std::chrono::minutes(40));
  EXPECT_EQ(m[0]["sub_status"], "get_ipmi_fail");
  EXPECT_EQ(m[0]["code"], 0);
  EXPECT_EQ(m[0]["info"],
            "获取动态IPMI失败，请确保DHCP开启并且IPMI为初始状态，稍后将进行第[1]次重试");
  EXPECT_EQ(m[19]["code"], 0);
  EXPECT_EQ(m[20]["code"], 1);
  EXPECT_EQ(m[20]["info"],
            "获取动态IPMI失败，请确保DHCP开启并且IPMI为初始状态, 重试[20]次后仍未获取, "
            "请联系系统运维处理");
  const entity::ServerInfo rec = *store_->Get("10.0.0.1", "SN1");
  EXPECT_EQ(rec.sub_status, "get_ipmi_fail");
  // The last failure also renews update_at, which therefore equals the time at which the run
  // ended.
  EXPECT_TRUE(rec.update_at.SameInstant(clock_.NowLocal()));
}

// An address without a prefix length is not a CIDR block. The attempt fails in its first step,
// before a probe is started, so a single step is enough to get the message.
TEST_F(GetIpmiTest, ASegmentThatDoesNotReadFailsEachAttempt) {
  requested_.ipmi_segment = "10.9.0.0";
  ASSERT_TRUE(GetIpmiEntry(requested_, env_).call.ok());
  EXPECT_EQ(tasks_.RunUntilIdle(1), 1u);
  ASSERT_EQ(publisher_.sent.size(), 1u);
  EXPECT_THAT(Messages()[0]["info"].get<std::string>(),
              ::testing::StartsWith("invalid CIDR address: 10.9.0.0"));
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(GetIpmiTest, TheStopEndsAWaitingDiscovery) {
  ASSERT_TRUE(GetIpmiEntry(requested_, env_).call.ok());
  // Two attempts: each starts its probes, then takes their answers.
  EXPECT_EQ(tasks_.RunUntilIdle(4), 4u);
  // The run is in the pause before its third attempt. Stopping drops it there, so the count of
  // messages stays at two.
  tasks_.Stop();
  EXPECT_EQ(tasks_.RunUntilIdle(), 0u);
  EXPECT_EQ(publisher_.sent.size(), 2u);
  EXPECT_FALSE(GetIpmiEntry(requested_, env_).call.ok());  // no new discovery either
}

TEST_F(GetIpmiTest, TheEntryKeepsAStoredRecordAndRefusesAMismatch) {
  entity::ServerInfo stored{
      .ip = "10.0.0.1", .sn = "SN1", .status = "installing", .sub_status = "installing"};
  stored.ipmi_segment = "10.9.0.0/24";
  ASSERT_TRUE(store_->Put(stored).ok());
  requested_.ipmi_segment = "10.7.0.0/16";
  ASSERT_TRUE(GetIpmiEntry(requested_, env_).call.ok());
  EXPECT_EQ(store_->Get("10.0.0.1", "SN1")->status, "installing");
  EXPECT_EQ(tasks_.RunUntilIdle(2), 2u);  // the first attempt's probes, then their answers
  const entity::ServerInfo rec = *store_->Get("10.0.0.1", "SN1");
  EXPECT_EQ(rec.status, "preConfiging");
  EXPECT_EQ(rec.ipmi_segment, "10.9.0.0/24");
  EXPECT_EQ(runner_.commands.size(), 2u);

  // The ip has a record, but under another serial number: the request is refused and no second
  // record is made for the ip.
  requested_.sn = "OTHER";
  Reply wrong = GetIpmiEntry(requested_, env_);
  EXPECT_EQ(wrong.error, "not found, sn is not match, Agent未查找到该任务，联系系统运维清理缓存");
  EXPECT_EQ(wrong.call.message(), "Agent未查找到该任务");
}

TEST_F(GetIpmiTest, ALeaseRenewedManyTimesIsProbedOncePerAttempt) {
  std::ofstream leases(env_.settings.dhcp_lease_file, std::ios::app);
  for (int i = 0; i < 30; ++i) leases << "lease 10.9.0.8 {\n  ends 3 2023/11/15 08:00:00;\n}\n";
  leases.close();
  runner_.frus = {{"10.9.0.8", "Product Serial : SN1\n"}};
  ASSERT_TRUE(GetIpmiEntry(requested_, env_).call.ok());
  tasks_.RunUntilIdle();
  EXPECT_EQ(runner_.commands.size(), 2u);  // 10.9.0.7 and 10.9.0.8
  EXPECT_EQ(store_->Get("10.0.0.1", "SN1")->dhcp_ipmi, "10.9.0.8");
}

// A start refused for lack of room, or for a note that cannot be written,
// answers with the reason and leaves no record, no note and no run behind.
TEST_F(GetIpmiTest, ARefusedStartChangesNothing) {
  Result<std::unique_ptr<RunNotes>> notes = RunNotes::Open((dir_ / "runs").string());
  ASSERT_TRUE(notes.ok()) << notes.status().message();
  env_.notes = notes->get();
  env_.settings.max_background_runs = 2;
  auto request = [&](const std::string& ip) {
    entity::ServerInfo r = requested_;
    r.ip = ip;
    r.sn = "SN-" + ip;
    return GetIpmiEntry(r, env_);
  };
  ASSERT_TRUE(request("10.0.0.1").call.ok());
  ASSERT_TRUE(request("10.0.0.2").call.ok());

  Reply refused = request("10.0.0.3");
  EXPECT_EQ(refused.call.message(), "too many background runs: 2 in flight, limit 2");
  EXPECT_EQ(refused.error, "too many background runs: 2 in flight, limit 2");
  EXPECT_FALSE(store_->Get("10.0.0.3", "SN-10.0.0.3").ok());
  EXPECT_EQ((*notes)->List().size(), 2u);

  tasks_.RunUntilIdle();  // both discoveries give up after their attempts
  // A run that ends crosses out its note and gives back its place in runs_in_flight, which lets
  // the next request in.
  EXPECT_EQ((*notes)->List().size(), 0u);
  ASSERT_TRUE(request("10.0.0.3").call.ok());  // their places are free again
  EXPECT_EQ(store_->Get("10.0.0.3", "SN-10.0.0.3")->sub_status, "get_ipmi");

  ASSERT_TRUE((*notes)->Close().ok());
  Reply unnoted = request("10.0.0.4");
  EXPECT_EQ(unnoted.call.message(), "leveldb: closed");
  EXPECT_FALSE(store_->Get("10.0.0.4", "SN-10.0.0.4").ok());
  tasks_.Stop();
  tasks_.RunUntilIdle();
  EXPECT_EQ(env_.runs_in_flight->load(), 0u);
}

}  // namespace
}  // namespace ostrel::agent
