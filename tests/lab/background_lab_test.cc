// The agent binary's background runs with their real development waits:
// an initialisation from the call to the script's success, and a run that
// survives kill -9 of the agent. Each takes over a minute of waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/lab/agent_lab.h"

namespace ostrel::lab {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr const char* kTopic = "ostrel_init";

class BackgroundLabTest : public AgentLabTest {
 protected:
  void SetUp() override {
    AgentLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = AddServer();
    ASSERT_NE(server_, nullptr);
    // Its management controller's address answers ping.
    Status bmc = lab_.StartBmc(*server_, "SN-B1", "secret");
    ASSERT_TRUE(bmc.ok()) << bmc.message();
    lab_.ServeFile(kBasicInitPath, BasicInitStandIn(lab_.AgentAddress(http_port_), server_->ip,
                                                    "SN-B1", "init_success", "deliver_success"));
  }

  // Hides the base method of the same name, hence the qualified call. The added line starts with
  // two blanks to land under agent_config.
  void StartAgent() {
    AgentLabTest::StartAgent("  software_server: " + lab_.ScriptServer() + "\n");
  }

  // The state from which these tests call Init: installed, with the controller's address in ipmi.
  // The install_type reappears at the end of the script's arguments.
  void PutInstalled() {
    PutRecord({{"ip", server_->ip},
               {"sn", "SN-B1"},
               {"ipmi", server_->bmc_ip},
               {"status", "installing"},
               {"sub_status", "install_success"},
               {"install_type", "centos7 uefi"},
               {"task_type", "install"}});
  }

  // The 200 only shows that the call was accepted; the run goes on in the background, and its
  // outcome has to be read from the topic and the record.
  grpc::Status Init() {
    protos::InitRequest req;
    req.set_ip(server_->ip);
    req.set_sn("SN-B1");
    protos::AgentResponse reply;
    grpc::Status s = Call([&](auto* ctx) { return stub_->Init(ctx, req, &reply); });
    EXPECT_EQ(reply.meta().code(), 200u);
    return s;
  }

  std::string ServerFile(const std::string& name) {
    std::ifstream in(server_->root / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Server* server_ = nullptr;
};

TEST_F(BackgroundLabTest, InitWaitsPingsAndTheScriptReportsSuccess) {
  StartAgent();
  PutInstalled();
  // Taken before the call, so the measured span cannot be shorter than the run's own waits: 60 +
  // 10 = 70 s, of which 69 s are demanded.
  const auto called = std::chrono::steady_clock::now();
  grpc::Status s = Init();
  ASSERT_TRUE(s.ok()) << s.error_message();

  // The default 30 s would run out during those waits.
  json sent = NextMessage(kTopic, "send_init_success", seconds(150));
  ASSERT_TRUE(sent.is_object()) << AgentLog();
  // 60 s for the reboot and 10 s before the first ping attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - called, seconds(69));
  EXPECT_EQ(sent["task_type"], "install");
  // These waits follow the publishing order; asking for init_success first would discard this
  // message.
  EXPECT_TRUE(NextMessage(kTopic, "initing").is_object()) << AgentLog();
  json done = NextMessage(kTopic, "init_success");
  ASSERT_TRUE(done.is_object()) << AgentLog();
  EXPECT_EQ(done["data"], json({{"log", "init log"}}));
  EXPECT_EQ(done["code"], 0);
  EXPECT_EQ(Record(server_->ip, "SN-B1")["sub_status"], "init_success");
  EXPECT_EQ(ServerFile("basic-init.args"), "install pre yzltyiwyx centos7 uefi\n");
}

TEST_F(BackgroundLabTest, ARunStoppedOrKilledDuringItsWaitResumesAtTheNextStart) {
  StartAgent();
  PutInstalled();
  grpc::Status s = Init();
  ASSERT_TRUE(s.ok()) << s.error_message();
  // Counts the wait's log line over the whole log file, which spans restarts. The first run logs
  // it once, so waiting(2) holds only when the resumed run has entered its wait as well.
  auto waiting = [&](size_t n) {
    return agent_->WaitUntil([&] {
      const std::string log = AgentLog();
      size_t found = 0;
      for (size_t at = log.find("等待发送初始化"); at != std::string::npos;
           at = log.find("等待发送初始化", at + 1)) {
        ++found;
      }
      return found >= n;
    });
  };
  ASSERT_TRUE(waiting(1)) << AgentLog();

  // SIGTERM ends the wait at once; the run publishes and writes nothing.
  Exit exit = StopAgent();
  EXPECT_EQ(exit.code, 0);
  EXPECT_LT(exit.took, seconds(5));
  EXPECT_EQ(Record(server_->ip, "SN-B1"), nullptr);  // the agent is down
  // Opens the same database, where the record must still show install_success because the stopped
  // run changed nothing.
  StartAgent();
  EXPECT_EQ(Record(server_->ip, "SN-B1")["sub_status"], "install_success");
  ASSERT_TRUE(waiting(2)) << AgentLog();

  // kill -9 during the resumed run's wait.
  agent_->Signal(SIGKILL);
  // SIGKILL is 9, so 137 is expected. The signal cannot be caught, so the agent gets no chance to
  // save anything on its way out; the next start must work from what was already stored.
  ASSERT_EQ(agent_->Wait(seconds(10)), 128 + SIGKILL);
  StartAgent();
  json sent = NextMessage(kTopic, "send_init_success", seconds(150));
  ASSERT_TRUE(sent.is_object()) << AgentLog();
  EXPECT_TRUE(NextMessage(kTopic, "init_success").is_object()) << AgentLog();
  // The script's report moved the record on, although the run that sent the script had been
  // interrupted twice.
  EXPECT_EQ(Record(server_->ip, "SN-B1")["sub_status"], "init_success");
  EXPECT_EQ(ServerFile("basic-init.args"), "install pre yzltyiwyx centos7 uefi\n");

  // Concluded: a further restart has nothing to take up.
  exit = StopAgent();
  EXPECT_EQ(exit.code, 0);
  StartAgent();
  const std::string log = AgentLog();
  size_t resumed = 0;
  for (size_t at = log.find("background run resumed"); at != std::string::npos;
       at = log.find("background run resumed", at + 1)) {
    ++resumed;
  }
  // One resume after the SIGTERM and one after the SIGKILL; the last start must not add a third.
  EXPECT_EQ(resumed, 2u);
}

TEST_F(BackgroundLabTest, ADeliveryCheckInAWrongStateIsRefusedAtOnce) {
  StartAgent();
  // init_fail is the wrong state here: a delivery check is refused from it.
  PutRecord({{"ip", server_->ip},
             {"sn", "SN-B1"},
             {"status", "initing"},
             {"sub_status", "init_fail"},
             {"task_type", "install"}});
  protos::DeliveryRequest req;
  req.set_ip(server_->ip);
  req.set_sn("SN-B1");
  protos::AgentResponse reply;
  grpc::Status s = Call([&](auto* ctx) { return stub_->Delivery(ctx, req, &reply); });
  ASSERT_TRUE(s.ok()) << s.error_message();
  // The refusal does not show in the reply, which is still 200; it arrives as a message on the
  // topic.
  EXPECT_EQ(reply.meta().code(), 200u);
  json refused = NextMessage(kTopic, "send_deliver_fail");
  ASSERT_TRUE(refused.is_object()) << AgentLog();
  EXPECT_EQ(refused["info"], "服务器[SN-B1]在[init_fail]状态下不能执行交付检测");
  EXPECT_EQ(refused["code"], 1);
  // The refusal is stored as well: the record leaves initing/init_fail for
  // delivering/send_deliver_fail, which is the state the report below meets.
  json rec = Record(server_->ip, "SN-B1");
  EXPECT_EQ(rec["status"], "delivering");
  EXPECT_EQ(rec["sub_status"], "send_deliver_fail");

  // A report for a check that never started is refused.
  httplib::Client client(lab_.HostIp(), http_port_);
  auto answer = client.Post("/agent/upload/deliver",
                            R"({"ip":")" + server_->ip + R"(","sn":"SN-B1","status":"delivering"})",
                            "application/json");
  ASSERT_TRUE(answer);
  // The refusal is carried by the code in the JSON body; the assertion before it shows only that
  // an answer came.
  EXPECT_EQ(json::parse(answer->body)["meta"]["code"], 500) << answer->body;
  EXPECT_EQ(json::parse(answer->body)["data"], "子状态异常");

  // An unknown server: the call fails and nothing starts.
  req.set_sn("SN-OTHER");
  s = Call([&](auto* ctx) { return stub_->Delivery(ctx, req, &reply); });
  EXPECT_EQ(s.error_message(), "not found, sn is not match");
}

}  // namespace
}  // namespace ostrel::lab
