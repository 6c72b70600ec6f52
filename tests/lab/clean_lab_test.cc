// OS clean end to end: the real agent starts the site's clean script on a
// simulated server over ssh, the script fetched from the script server
// reports its outcome over HTTP, and the outcome reaches the broker and the
// record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "tests/lab/agent_lab.h"

namespace ostrel::lab {
namespace {

using std::chrono::seconds;

class CleanLabTest : public AgentLabTest {
 protected:
  void SetUp() override {
    AgentLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = AddServer();
    ASSERT_NE(server_, nullptr);
  }

  // clean_os.sh as the site's: called with the server's address twice, it
  // posts its outcome with curl's default content type (a form).
  void SetCleanScript(const std::string& sn, const std::string& result, const std::string& info) {
    lab_.SetScript("pre", "clean_os.sh",
                   "#!/bin/bash\n"
                   "echo \"$@\" > clean_os.args\n"
                   "printf '{\"ip\":\"%s\",\"sn\":\"" +
                       sn + "\",\"result\":\"" + result + "\",\"info\":\"" + info +
                       "\"}' \"$1\" > clean_report.json\n"
                       "curl -s -d @clean_report.json http://" +
                       lab_.AgentAddress(http_port_) + "/agent/upload/result > clean.answer\n");
  }

  grpc::Status Clean(const std::string& sn) {
    protos::CleanRequest req;
    req.set_ip(server_->ip);
    req.set_sn(sn);
    protos::AgentResponse reply;
    return Call([&](auto* ctx) { return stub_->Clean(ctx, req, &reply); });
  }

  std::string ServerFile(const std::string& name) {
    std::ifstream in(server_->root / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Server* server_ = nullptr;
};

TEST_F(CleanLabTest, FailedCleanKeepsTheRecordAndASecondOneDeletesIt) {
  StartAgent();
  PutRecord({{"ip", server_->ip},
             {"sn", "SN-C1"},
             {"status", "preConfiging"},
             {"sub_status", "get_lldp_success"}});

  SetCleanScript("SN-C1", "osclean_fail", "disk busy");
  grpc::Status s = Clean("SN-C1");
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_TRUE(NextMessage(kResultTopic, "osclean_send_success").is_object()) << AgentLog();
  json failed = NextMessage(kResultTopic, "osclean_fail");
  ASSERT_TRUE(failed.is_object()) << AgentLog();
  EXPECT_EQ(failed["status"], "osCleaning");
  EXPECT_EQ(failed["info"], "脚本执行错误，disk busy请点击详情，查看初始化日志确定具体错误");
  EXPECT_EQ(ServerFile("clean_os.args"), server_->ip + " " + server_->ip + "\n");
  json rec = Record(server_->ip, "SN-C1");
  EXPECT_EQ(rec["sub_status"], "osclean_fail");
  EXPECT_EQ(rec["info"], "disk busy");

  SetCleanScript("SN-C1", "osclean_success", "");
  s = Clean("SN-C1");
  ASSERT_TRUE(s.ok()) << s.error_message();
  json done = NextMessage(kResultTopic, "osclean_success");
  ASSERT_TRUE(done.is_object()) << AgentLog();
  EXPECT_EQ(done["code"], 0);
  EXPECT_EQ(done["info"], "");
  EXPECT_TRUE(Record(server_->ip, "SN-C1").is_string());  // deleted
}

TEST_F(CleanLabTest, DhcpAddressReportStartsTheClean) {
  StartAgent();
  PutRecord({{"ip", server_->ip},
             {"sn", "SN-C2"},
             {"status", "osCleaning"},
             {"sub_status", "send_pxe_reboot_success"}});
  SetCleanScript("SN-C2", "osclean_success", "");

  // As the PXE environment reports the address it got.
  httplib::Client client(lab_.HostIp(), http_port_);
  auto answer = client.Post(
      "/agent/upload/dhcpip",
      R"({"ip":")" + server_->ip + R"(","sn":"SN-C2","dhcp_ip":")" + server_->ip + R"("})",
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->body)["meta"]["code"], 200) << answer->body;
  json sent = NextMessage(kResultTopic, "osclean_send_success");
  ASSERT_TRUE(sent.is_object()) << AgentLog();
  EXPECT_TRUE(NextMessage(kResultTopic, "osclean_success").is_object()) << AgentLog();
  EXPECT_TRUE(Record(server_->ip, "SN-C2").is_string());
}

// The server's sshd frozen: the kernel still accepts the connection, no
// banner ever comes, so the clean's ssh (no connect time-out of its own)
// hangs. A stop while that Clean is in flight: the RPC server stops taking
// calls, the call gets the handlers' grace, then its command is killed, the
// call is answered with what its attempts gave and the agent exits.
TEST_F(CleanLabTest, AStopWithACleanInFlightAnswersItOnceItsCommandIsKilled) {
  StartAgent();
  PutRecord({{"ip", server_->ip},
             {"sn", "SN-C3"},
             {"status", "preConfiging"},
             {"sub_status", "get_lldp_success"}});
  server_->sshd->Signal(SIGSTOP);
  auto stub = protos::OstrelAxe::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
  auto call = std::async(std::launch::async, [&] {
    protos::CleanRequest req;
    req.set_ip(server_->ip);
    req.set_sn("SN-C3");
    protos::AgentResponse reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(120));
    grpc::Status status = stub->Clean(&ctx, req, &reply);
    return std::make_pair(status, reply);
  });
  for (int i = 0; i < 300 && AgentLog().find("正在执行系统清洗命令下发") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(AgentLog().find("正在执行系统清洗命令下发"), std::string::npos) << AgentLog();
  ASSERT_EQ(call.wait_for(seconds(1)), std::future_status::timeout);  // the ssh hangs

  const Exit exit = StopAgent();
  server_->sshd->Signal(SIGCONT);
  EXPECT_EQ(exit.code, 0) << agent_->err();
  EXPECT_GE(exit.took, seconds(9));  // the call had its grace
  ASSERT_EQ(call.wait_for(seconds(5)), std::future_status::ready);
  auto [status, reply] = call.get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.meta().code(), 400u);
  EXPECT_EQ(reply.meta().error(), "agent stopping");
  // The agent's standard log lines.
  const std::string& err = agent_->err();
  const size_t stopping = err.find("Stopping grpc server...");
  const size_t stopped = err.find("Grpc server stopped!");
  const size_t bye = err.find("Agent EXITED!");
  ASSERT_NE(bye, std::string::npos) << err;
  EXPECT_LT(stopping, stopped);
  EXPECT_LT(stopped, bye);
  // The killed attempt is on record; none started after it.
  EXPECT_NE(AgentLog().find("command execute error"), std::string::npos) << AgentLog();
  EXPECT_EQ(AgentLog().find("正在执行系统清洗命令下发"),
            AgentLog().rfind("正在执行系统清洗命令下发"));
}

}  // namespace
}  // namespace ostrel::lab
