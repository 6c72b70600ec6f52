// Install and reinstall end to end: the real agent starts the site's
// installer and reinstall script on a simulated server over ssh, the
// stand-ins record exactly what reached them and report over HTTP, and the
// outcome reaches the broker and the record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/lab/agent_lab.h"

namespace ostrel::lab {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

// Values no shell may act on, at every position.
constexpr const char* kHostileParams = R"(a=1\nquote=' dq=" $HOME `id` $(id);touch /root/pwned)";
// Both the spaces and the semicolon matter here. The type reaches run.sh split into words at its
// spaces, which the test expects, while the semicolon has to arrive as plain text rather than end
// a command.
constexpr const char* kHostileType = "centos 7;touch /root/pwned";

class InstallLabTest : public AgentLabTest {
 protected:
  void SetUp() override {
    AgentLabTest::SetUp();
    // A skip or a fatal failure inside the base set-up only returns from that function, so it has
    // to be looked for here. Without this line AddServer would run on a lab that never started.
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = AddServer();
    // A fatal failure in set-up keeps gtest from running the test body, which is why the tests and
    // helpers use server_ without checking it.
    ASSERT_NE(server_, nullptr);
  }

  // A shell line posting `body` (JSON, single quotes not allowed) to `route`
  // with curl's default content type.
  std::string Report(const std::string& route, const std::string& body) {
    // The body stands between single quotes in the generated script, hence the ban on them. The
    // agent's answer is appended to /root/answers, which a failing test can print through
    // ServerFile.
    return "curl -s -d '" + body + "' http://" + lab_.AgentAddress(http_port_) + route +
           " >> /root/answers\n";
  }

  // /scripts/run.sh as an installer: keeps its arguments and the parameters
  // file, reports progress, then its end. Like a real one it takes a moment
  // before its first report, by which time the agent has recorded the start.
  void SetInstaller(const std::string& sn) {
    // The head is an unfinished JSON object ending in a comma. Each report below adds its own
    // fields and the closing brace, so the address and serial number are the same in both.
    const std::string head = R"({"ip":")" + server_->ip + R"(","sn":")" + sn + R"(",)";
    // The file goes straight into the folder the server sees as /scripts, and the temporary stream
    // closes it at the end of this statement. Writing one argument per line makes the word
    // splitting visible to the test.
    std::ofstream(server_->scripts / "run.sh")
        << "printf '%s\\n' \"$@\" > /root/run.args\n"
        << "cp /tmp/conf.ini /root/conf.copy\n"
        << "sleep 2\n"
        << Report("/agent/upload/install", head + R"("status":"installing","Result":"step 1"})")
        << "sleep 0.3\n"
        << Report("/agent/upload/install",
                  head + R"("task_id":7,"status":"install_success","Result":"all done"})");
  }

  // reinstallos.sh on the script server: keeps its arguments, reports `result`.
  void SetReinstallScript(const std::string& sn, const std::string& result,
                          const std::string& info) {
    // The script is fetched from the script server, so calling this again changes what the next
    // reinstall runs. Info and result are pasted into JSON inside a quoted shell word and must
    // hold no quotes of either kind.
    lab_.SetScript("pre", "reinstallos.sh",
                   "printf '%s\\n' \"$@\" > /root/reinstall.args\n" +
                       Report("/agent/upload/reinstall",
                              R"({"ip":")" + server_->ip + R"(","sn":")" + sn + R"(","result":")" +
                                  result + R"(","info":")" + info + R"("})"));
  }

  // Reads the server's /root from the host side, without ssh. A file that does not exist gives an
  // empty string, so this can also be used in failure messages.
  std::string ServerFile(const std::string& name) {
    std::ifstream in(server_->root / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Returns the call's status instead of checking it, because one test expects success and another
  // the ssh error. Type and parameters are the hostile ones in both.
  grpc::Status Install(const std::string& sn) {
    protos::InstallRequest req;
    req.set_ip(server_->ip);
    req.set_sn(sn);
    req.set_install_type(kHostileType);
    req.set_params(kHostileParams);
    protos::AgentResponse reply;
    return Call([&](auto* ctx) { return stub_->Install(ctx, req, &reply); });
  }

  // The parameters are left to the caller, since the failing run checks how they are split while
  // the later one needs just a plain word.
  grpc::Status Reinstall(const std::string& sn, const std::string& params) {
    protos::ReinstallRequest req;
    req.set_ip(server_->ip);
    req.set_sn(sn);
    req.set_params(params);
    protos::AgentResponse reply;
    return Call([&](auto* ctx) { return stub_->Reinstall(ctx, req, &reply); });
  }

  Server* server_ = nullptr;
};

// The record is put in by hand in the state that waits for the hardware report, so no isolation
// has to run first. The installer must be in place before the Install call starts it.
TEST_F(InstallLabTest, InstallFromTheHardwareReportToSuccess) {
  StartAgent();
  SetInstaller("SN-I1");
  PutRecord({{"ip", server_->ip},
             {"sn", "SN-I1"},
             {"status", "preConfiging"},
             {"sub_status", "waiting_upload"},
             {"task_type", "install"}});

  // The body is JSON under a form content type, the same mismatch that curl's default causes in
  // the scripts' own reports. The route has to accept it by its content.
  httplib::Client client(lab_.HostIp(), http_port_);
  auto answer = client.Post(
      "/agent/upload/installinfo",
      R"({"SN":"SN-I1","IP":")" + server_->ip +
          R"(","MEM":"64G","DISKNUM":"2","EthInfo":[{"SwitchManIP":"10.9.0.1","HostNic":"eth0"}],)"
          R"("NicOrder":[{"NicSlot":"1","HostNic":"eth0"}]})",
      "application/x-www-form-urlencoded");
  // The result is empty when no HTTP answer came, and the next line dereferences it, so this check
  // has to be fatal.
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->body)["meta"]["code"], 200) << answer->body;
  json received = NextMessage("ostrel_install", "received_upload");
  ASSERT_TRUE(received.is_object()) << AgentLog();
  // The address the report sent as IP comes back as dhcp_ip in the message.
  EXPECT_EQ(received["data"]["dhcp_ip"], server_->ip);
  EXPECT_EQ(received["data"]["eth_info"][0]["SwitchManIP"], "10.9.0.1");

  grpc::Status s = Install("SN-I1");
  ASSERT_TRUE(s.ok()) << s.error_message() << AgentLog();
  EXPECT_TRUE(NextMessage("ostrel_install", "send_install_success").is_object());
  json progress = NextMessage("ostrel_install", "installing");
  ASSERT_TRUE(progress.is_object()) << AgentLog() << ServerFile("answers");
  EXPECT_EQ(progress["data"]["log"], "step 1");
  json done = NextMessage("ostrel_install", "install_success");
  ASSERT_TRUE(done.is_object()) << AgentLog() << ServerFile("answers");
  EXPECT_EQ(done["data"]["log"], "all done");
  EXPECT_EQ(done["code"], 0);
  // No wait is needed: the upload stores the record before it publishes, so the message just
  // received shows that the write is done.
  EXPECT_EQ(Record(server_->ip, "SN-I1")["sub_status"], "install_success");

  // echo -e expanded the backslash-n; nothing else changed or ran.
  EXPECT_EQ(ServerFile("conf.copy"), "a=1\nquote=' dq=\" $HOME `id` $(id);touch /root/pwned\n");
  // The type has two spaces, so it becomes three arguments: "centos", "7;touch" and "/root/pwned".
  // Had a shell acted on the semicolon, the first line would end the list and the file checked
  // next would exist.
  EXPECT_EQ(ServerFile("run.args"), "centos\n7;touch\n/root/pwned\n");
  EXPECT_FALSE(std::filesystem::exists(server_->root / "pwned"));
}

// One server and one record go through the whole sequence. The failed reinstall must leave the
// record in place, because the second attempt starts from it; success then removes it.
TEST_F(InstallLabTest, IsolationThenReinstallThatFailsThenSucceeds) {
  StartAgent();
  lab_.SetScript("pre", "before_clean.sh", "true\n");
  protos::IsolateRequest isolate;
  isolate.set_ip(server_->ip);
  isolate.set_sn("SN-R1");
  isolate.set_ks_ip("10.213.250.1");
  // With this task type the isolation starts without a switch report, so the test serves no
  // lldp.sh.
  isolate.set_task_type("reinstall");
  protos::AgentResponse isolated;
  ASSERT_TRUE(Call([&](auto* ctx) { return stub_->Isolate(ctx, isolate, &isolated); }).ok());
  ASSERT_TRUE(NextMessage(kResultTopic, "send_isolate_success").is_object()) << AgentLog();
  EXPECT_EQ(Record(server_->ip, "SN-R1")["status"], "isolating");

  SetReinstallScript("SN-R1", "failed", "disk sda missing");
  const std::string params = "centos7 --disk 'sda;touch /root/pwned' $HOME";
  grpc::Status s = Reinstall("SN-R1", params);
  ASSERT_TRUE(s.ok()) << s.error_message() << AgentLog();
  json sent = NextMessage(kResultTopic, "send_reinstall_success");
  ASSERT_TRUE(sent.is_object()) << AgentLog();
  EXPECT_EQ(sent["task_type"], "");
  json failed = NextMessage("ostrel_reinstall", "reinstall_fail");
  ASSERT_TRUE(failed.is_object()) << AgentLog() << ServerFile("answers");
  // The message wraps the script's own info in a fixed text, while the record checked below keeps
  // the bare info.
  EXPECT_EQ(failed["info"], "脚本执行错误，disk sda missing请点击详情，查看初始化日志确定具体错误");
  EXPECT_EQ(failed["code"], 1);
  EXPECT_EQ(Record(server_->ip, "SN-R1")["info"], "disk sda missing");
  // The single quotes are ordinary characters by the time the words are split, so "'sda;touch" and
  // "/root/pwned'" arrive as two arguments with their quotes, and $HOME arrives unexpanded.
  EXPECT_EQ(ServerFile("reinstall.args"), "centos7\n--disk\n'sda;touch\n/root/pwned'\n$HOME\n");
  EXPECT_FALSE(std::filesystem::exists(server_->root / "pwned"));

  SetReinstallScript("SN-R1", "reinstall_success", "");
  ASSERT_TRUE(Reinstall("SN-R1", "centos7").ok());
  json done = NextMessage("ostrel_reinstall", "reinstall_success");
  ASSERT_TRUE(done.is_object()) << AgentLog();
  EXPECT_EQ(done["code"], 0);
  // Record gives a string, the store's error text, instead of an object when the record is not
  // there.
  EXPECT_TRUE(Record(server_->ip, "SN-R1").is_string());  // deleted
}

// A Result log that makes the message larger than the producer accepts: the
// record is written (the upload stores before it publishes), the upload is
// answered with the publishing failure, and nothing waits.
TEST_F(InstallLabTest, AResultTooLargeToPublishIsAnsweredAsAPublishingFailure) {
  StartAgent();
  PutRecord({{"ip", server_->ip},
             {"sn", "SN-L"},
             {"status", "installing"},
             {"sub_status", "send_install_success"}});
  httplib::Client client(lab_.HostIp(), http_port_);
  // The log alone is 1 << 20 = 1048576 bytes, above librdkafka's default message limit of 1000000,
  // before the other fields are added.
  auto answer =
      client.Post("/agent/upload/install",
                  R"({"ip":")" + server_->ip + R"(","sn":"SN-L","status":"installing","Result":")" +
                      std::string(1 << 20, 'a') + R"("})",
                  "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  const json body = json::parse(answer->body);
  EXPECT_EQ(body["meta"]["code"], 500);
  EXPECT_THAT(body["data"].get<std::string>(), HasSubstr("larger than the producer accepts"));
  EXPECT_EQ(Record(server_->ip, "SN-L")["sub_status"], "installing");
  EXPECT_THAT(AgentLog(), HasSubstr("收到上报结果，发送消息队列失败"));
}

// With sshd gone the server's address still answers but refuses the connection, and ssh ends with
// 255, its status for errors of its own. Install is tried on the record that the failed reinstall
// left behind, so a failed send must not block the next call.
TEST_F(InstallLabTest, AServerThatRefusesSshFailsBothCalls) {
  lab_.StopSshd(*server_);
  StartAgent();
  PutRecord({{"ip", server_->ip},
             {"sn", "SN-X"},
             {"status", "isolating"},
             {"sub_status", "isolate_complete"},
             {"dhcp_ip", server_->ip}});

  grpc::Status reinstall = Reinstall("SN-X", "p");
  EXPECT_THAT(reinstall.error_message(), HasSubstr("exit status 255"));
  json failed = NextMessage(kResultTopic, "send_reinstall_fail");
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["code"], 1);
  EXPECT_EQ(Record(server_->ip, "SN-X")["sub_status"], "send_reinstall_fail");

  grpc::Status install = Install("SN-X");
  EXPECT_THAT(install.error_message(), HasSubstr("exit status 255"));
  json install_failed = NextMessage("ostrel_install", "send_install_fail");
  ASSERT_TRUE(install_failed.is_object());
  // The broker's message has to carry the same text as the gRPC error, so that both readers see
  // one cause.
  EXPECT_EQ(install_failed["info"], install.error_message());
  EXPECT_EQ(Record(server_->ip, "SN-X")["sub_status"], "send_install_fail");
}

}  // namespace
}  // namespace ostrel::lab
