// Isolation, pre-configuration and recall end to end: the real agent, real
// ssh into simulated servers, stand-ins for the site's scripts posting their
// reports, the sweep on its schedule and the messages on the broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/lab/agent_lab.h"

namespace ostrel::lab {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class IsolationLabTest : public AgentLabTest {
 protected:
  void SetUp() override {
    AgentLabTest::SetUp();
    // A skip or failure in the base set-up does not stop this function by itself, and there would
    // be no started lab to add a server to.
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = AddServer();
    ASSERT_NE(server_, nullptr);
    // The marker before_clean.ran tells the tests whether isolation really began on the server. It
    // has to be served before the agent fetches it.
    SetScript("before_clean.sh", "echo \"$1\" > before_clean.ran\n");
  }

  void SetScript(const std::string& name, const std::string& body) {
    lab_.SetScript("pre", name, "#!/bin/bash\n" + body);
  }

  // lldp.sh posting `ports` (JSON) for the server, as the site's script does
  // once it has heard the switches.
  void SetLldpReport(const std::string& sn, const std::string& ports) {
    const std::string body = R"({"ip":"'"$1"'","sn":")" + sn + R"(","port_info":)" + ports + "}";
    SetScript("lldp.sh",
              "sleep 0.5\nwget -q -O - --header='Content-Type: application/json' "
              "--post-data='" +
                  body + "' http://" + lab_.AgentAddress(http_port_) +
                  "/agent/upload/lldp > lldp.answer\n");
  }

  // An empty task type takes the path that waits for the switch report; "reinstall" isolates at
  // once. Without a status pointer a failed call fails the test; with one, the caller judges the
  // outcome.
  protos::AgentResponse Isolate(const std::string& sn, const std::string& task_type = "",
                                const std::string& ks_ip = "10.213.250.1",
                                grpc::Status* status = nullptr) {
    protos::IsolateRequest req;
    req.set_ip(server_->ip);
    req.set_sn(sn);
    req.set_ks_ip(ks_ip);
    req.set_task_type(task_type);
    protos::AgentResponse reply;
    grpc::Status s = Call([&](auto* ctx) { return stub_->Isolate(ctx, req, &reply); });
    if (status != nullptr) {
      *status = s;
    } else {
      EXPECT_TRUE(s.ok()) << s.error_message();
    }
    return reply;
  }

  // These two shorter forms hide the base versions of the same name, so the base has to be named
  // explicitly to be called.
  json Record(const std::string& sn) { return AgentLabTest::Record(server_->ip, sn); }
  void Age(const std::string& sn, int minutes) { AgentLabTest::Age(server_->ip, sn, minutes); }

  // Tells only that a marker exists. Markers are not removed between steps, so a second run of the
  // same script cannot be seen this way.
  bool Ran(const std::string& marker) { return std::filesystem::exists(server_->root / marker); }

  Server* server_ = nullptr;
};

TEST_F(IsolationLabTest, WholeIsolationThenPreConfiguration) {
  SetLldpReport("SN1", R"([{"switch_ip":"10.9.0.1","port_name":"25GE1/0/1","nic":"eth0"}])");
  StartAgent();
  protos::AgentResponse reply = Isolate("SN1");
  EXPECT_EQ(reply.meta().code(), 200u) << reply.meta().error();
  EXPECT_EQ(reply.data(), "正在执行隔离前检查");

  // The report arrives, the isolation script is started and announced.
  json started = NextMessage(kResultTopic, "send_isolate_success");
  ASSERT_TRUE(started.is_object()) << agent_->err();
  EXPECT_EQ(started["status"], "isolating");
  EXPECT_EQ(started["code"], 0);
  EXPECT_EQ(started["data"][0]["switch_ip"], "10.9.0.1");
  // The announcement may arrive before the script on the server has written its marker, so this
  // polls instead of checking once.
  ASSERT_TRUE(agent_->WaitUntil([&] { return Ran("before_clean.ran"); }));
  EXPECT_EQ(Record("SN1")["ports_info"][0]["port_name"], "25GE1/0/1");

  // Each sweep tells the time left, then completes the period.
  json progress = NextMessage("ostrel_clean", "send_isolate_success");
  ASSERT_TRUE(progress.is_object());
  EXPECT_THAT(progress["info"].get<std::string>(), StartsWith("距离隔离结束还有"));
  // The isolation period is not sat out. Once the record is aged by 3 minutes, the next sweep has
  // to find the period over instead of telling the time left.
  Age("SN1", 3);
  json complete = NextMessage("ostrel_clean", "isolate_complete");
  ASSERT_TRUE(complete.is_object());
  EXPECT_EQ(complete["code"], 0);
  EXPECT_EQ(Record("SN1")["sub_status"], "isolate_complete");

  // Pre-configuration: a report that passes the check, then one that fails it.
  protos::PreConfRequest pre;
  pre.set_ip(server_->ip);
  pre.set_sn("SN1");
  protos::AgentResponse pre_reply;
  ASSERT_TRUE(Call([&](auto* ctx) { return stub_->PreConf(ctx, pre, &pre_reply); }).ok());
  EXPECT_EQ(pre_reply.data(), "正在执行预配置");
  json lldp = NextMessage(kResultTopic, "get_lldp_success");
  ASSERT_TRUE(lldp.is_object());
  EXPECT_EQ(lldp["data"][0]["nic"], "eth0");
  EXPECT_EQ(Record("SN1")["sub_status"], "get_lldp_success");

  // Replaces the script that both isolation and pre-configuration fetch, so only the second
  // PreConf call sees the bad report. The text "None" as switch address has to be refused as if it
  // were empty.
  SetLldpReport("SN1", R"([{"switch_ip":"None","port_name":"25GE1/0/1"}])");
  ASSERT_TRUE(Call([&](auto* ctx) { return stub_->PreConf(ctx, pre, &pre_reply); }).ok());
  json refused = NextMessage(kResultTopic, "get_lldp_fail");
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused["info"], "交换机IP不能为空");
  EXPECT_EQ(Record("SN1")["sub_status"], "get_lldp_fail");
}

// No lldp.sh is served, so isolation can only succeed here if it does not wait for a report. The
// end of the period has to be announced on the reinstall topic, not on ostrel_clean as in the test
// above.
TEST_F(IsolationLabTest, ReinstallIsolatesAtOnceAndCompletesOnItsTopic) {
  StartAgent();
  protos::AgentResponse reply = Isolate("SN2", "reinstall", "10.213.250.7");
  EXPECT_EQ(reply.meta().code(), 200u) << reply.meta().error();
  ASSERT_TRUE(agent_->WaitUntil([&] { return Ran("before_clean.ran"); }));
  EXPECT_TRUE(NextMessage(kResultTopic, "send_isolate_success").is_object());
  Age("SN2", 3);
  json complete = NextMessage("ostrel_reinstall", "isolate_complete");
  ASSERT_TRUE(complete.is_object());
  EXPECT_EQ(complete["task_type"], "reinstall");
}

// A refused connection must be reported with ssh's own status, 255, and stored as a failed send.
TEST_F(IsolationLabTest, ServerWithoutSshd) {
  lab_.StopSshd(*server_);
  StartAgent();
  Isolate("SN3", "reinstall");
  json failed = NextMessage(kResultTopic, "send_isolate_fail");
  ASSERT_TRUE(failed.is_object());
  EXPECT_THAT(failed["info"].get<std::string>(), HasSubstr("exit status 255"));
  EXPECT_EQ(Record("SN3")["sub_status"], "send_isolate_fail");
  EXPECT_FALSE(Ran("before_clean.ran"));
}

// The first recall runs a script that exits with 3 and must leave the record, since the second
// recall needs it. Swapping the script on the server is enough to let that one succeed, after
// which the record is gone.
TEST_F(IsolationLabTest, RecallSucceedsOrKeepsTheRecord) {
  SetScript("cancel_isolation.sh", "exit 3\n");
  StartAgent();
  Isolate("SN4", "reinstall");
  ASSERT_TRUE(NextMessage(kResultTopic, "send_isolate_success").is_object());

  protos::RecallIsolateRequest recall;
  recall.set_ip(server_->ip);
  recall.set_sn("SN4");
  protos::AgentResponse reply;
  grpc::Status failed = Call([&](auto* ctx) { return stub_->RecallIsolate(ctx, recall, &reply); });
  EXPECT_EQ(failed.error_message(), "执行撤回网络隔离失败");
  EXPECT_EQ(Record("SN4")["sub_status"], "isolate_recall_failed");

  SetScript("cancel_isolation.sh", "touch cancel.ran\nexit 0\n");
  EXPECT_TRUE(Call([&](auto* ctx) { return stub_->RecallIsolate(ctx, recall, &reply); }).ok());
  // Checked without waiting, because the call answers with the script's outcome and so returns
  // after the script has ended.
  EXPECT_TRUE(Ran("cancel.ran"));
  EXPECT_TRUE(Record("SN4").is_string());  // "leveldb: not found"
}

TEST_F(IsolationLabTest, HostileKsIpRunsNothing) {
  StartAgent();
  Isolate("SN5", "reinstall", "10.1.1.1;touch /root/pwned");
  json failed = NextMessage(kResultTopic, "send_isolate_fail");
  ASSERT_TRUE(failed.is_object());
  EXPECT_THAT(failed["info"].get<std::string>(), HasSubstr("unsafe value for ks_ip"));
  EXPECT_FALSE(Ran("pwned"));
  EXPECT_FALSE(Ran("before_clean.ran"));
  // Not running the script is not enough: the bad address must be refused before any command goes
  // to the server, so not even a request for the script may show up.
  for (const std::string& path : lab_.ScriptRequests())
    EXPECT_THAT(path, ::testing::Not(HasSubstr("before_clean")));
}

}  // namespace
}  // namespace ostrel::lab
