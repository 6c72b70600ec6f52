// OS clean end to end: the real agent starts the site's clean script on a
// simulated server over ssh, the script fetched from the script server
// reports its outcome over HTTP, and the outcome reaches the broker and the
// record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace ostrel::lab
