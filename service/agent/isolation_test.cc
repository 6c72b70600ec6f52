// Isolation, recall, pre-configuration and the port report, with a scripted
// command runner over a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "pkg/logger/std_log.h"
#include "service/agent/exec_isolate.h"
#include "service/agent/exec_preconf.h"
#include "service/agent/lldp.h"
#include "service/agent/receiver.h"
#include "service/agent/test_env.h"
#include "service/agent/test_remote.h"
#include "tests/test_util.h"

namespace ostrel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Used as a scripted outcome for every failing command; its message is what the tests expect back
// in replies and in a record's info. 255 is also what ssh itself returns when it cannot connect.
const Status kSshError = Status::Error("exit status 255");

// A runner that calls a hook with each command (a report arriving while the
// command runs, say) and answers from a script.
class HookRunner : public ScriptedRunner {
 public:
  using ScriptedRunner::Run;
  using ScriptedRunner::ScriptedRunner;
  // Runs the hook first and takes the scripted answer afterwards, so whatever the hook changes in
  // the store is in place before the caller sees the outcome. The call can nest: a hook may start
  // an action that runs its own command through this same runner, which calls the hook again.
  Status Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string* out,
             const utils::CommandEnv& env) override {
    // Most tests set no hook, and calling an empty std::function would throw.
    if (hook) hook(cmd);
    return ScriptedRunner::Run(cmd, timeout, out, env);
  }
  // Called once per attempt, so retries call it again. Script() replaces the whole runner, so a
  // test that needs both must call Script() first and set the hook after it.
  std::function<void(const std::string&)> hook;
};

class IsolationTest : public AgentTestBase {
 protected:
  // The base fixture goes first, because the lines after it replace parts of env_. The script
  // server set here is the host that appears in the expected download URL.
  void SetUp() override {
    AgentTestBase::SetUp();
    AgentConfig config;
    config.script_server = "10.213.0.1:8000";
    ::testing::internal::CaptureStdout();
    // Built between the capture and its release, so that anything printed to standard output while
    // making the settings stays out of the test's own output.
    env_.settings = MakeExecSettings(config);
    ::testing::internal::GetCapturedStdout();
    // env_ keeps a pointer to the member. Script() assigns into that member and does not create
    // another object, so the pointer stays valid throughout a test.
    env_.runner = &runner_;
  }
  // Starts over with a fresh runner: the recorded commands are gone as well, which lets a test
  // count commands from this point on. Outcomes are used up in order, one per attempt.
  void Script(std::deque<Status> outcomes) { runner_ = HookRunner(std::move(outcomes)); }

  // Puts a record straight into the store, so a test can begin in the middle of a workflow without
  // running the steps that lead there.
  void Store(std::string status, std::string sub, std::string ks_ip = "") {
    entity::ServerInfo rec{.ip = std::string(kIp),
                           .sn = std::string(kSn),
                           .status = std::move(status),
                           .sub_status = std::move(sub),
                           .ks_ip = std::move(ks_ip)};
    Put(rec);
  }

  // The argument is pasted into the JSON unquoted, so "[]" gives an empty list and "null" a JSON
  // null, two cases that the receiver answers differently.
  static LLDPInfo Report(std::string ports_json) {
    Result<LLDPInfo> r =
        DecodeLLDPInfo(R"({"ip":"10.0.0.1","sn":"SN1","port_info":)" + ports_json + "}");
    // EXPECT and not ASSERT, since a gtest ASSERT can only be used in a function returning void. A
    // report that fails to decode marks the test as failed and comes back empty.
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : LLDPInfo{};
  }

  // Starts with an empty script, under which a command succeeds at its first attempt.
  HookRunner runner_{{}};
};

// With no record stored, the request creates one. Its task type is left out of the request and
// becomes "clean", and the isolation itself waits for the port report.
TEST_F(IsolationTest, IsolateCreatesTheRecordAndAsksForTheReport) {
  Reply r = Isolate({.ip = "10.0.0.1", .sn = "SN1", .ipmi_pass = "pw", .ks_ip = "10.1.1.1"}, env_);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.data, "正在执行隔离前检查");
  EXPECT_TRUE(r.call.ok());
  const entity::ServerInfo rec = Stored();
  EXPECT_EQ(rec.status, "isolating");
  EXPECT_EQ(rec.sub_status, "check_before_isolate");
  EXPECT_EQ(rec.task_type, "clean");
  EXPECT_EQ(rec.ks_ip, "10.1.1.1");
  ASSERT_EQ(runner_.commands.size(), 1u);
  // The whole command is compared because its shell structure matters: a failed download exits
  // with 1 and so can be retried, while the trailing & leaves the script running in the
  // background. Success therefore means only that the script was started; its findings come later
  // as a report.
  EXPECT_EQ(runner_.commands[0],
            "/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -o ConnectTimeout=5 -l root 10.0.0.1 "
            "\"wget -t1 --timeout=2s http://10.213.0.1:8000/reinstallos_pre/lldp.sh -O lldp.sh &> "
            "lldp.log || exit 1;\n    /bin/bash lldp.sh 10.0.0.1 10.1.1.1 &> lldp.log &\"");
  ExpectDownloadIsACondition(runner_.commands[0]);
  // Nothing has been isolated yet, so there is no result to announce.
  EXPECT_TRUE(publisher_.sent.empty());
}

// A second request on a finished isolation moves it back to the check, but the stored ks_ip,
// emergency flag and ports win over those of the request.
TEST_F(IsolationTest, IsolateRenewsAnIsolationKeepingWhatItLearnt) {
  entity::ServerInfo old{.ip = "10.0.0.1",
                         .sn = "SN1",
                         .status = "isolating",
                         .sub_status = "isolate_complete",
                         .ks_ip = "10.7.7.7",
                         .is_emergency = true};
  old.ports_info = std::vector<entity::PortInfo>{{.switch_ip = "1.1.1.1", .port_name = "Eth1"}};
  ASSERT_TRUE(store_->Put(old).ok());
  Reply r =
      Isolate({.ip = "10.0.0.1", .is_emergency = false, .sn = "SN1", .ks_ip = "10.2.2.2"}, env_);
  EXPECT_EQ(r.code, 200);
  const entity::ServerInfo rec = Stored();
  EXPECT_EQ(rec.sub_status, "check_before_isolate");
  EXPECT_EQ(rec.ks_ip, "10.7.7.7");
  EXPECT_TRUE(rec.is_emergency);
  EXPECT_EQ(rec.ports_info, old.ports_info);
  EXPECT_THAT(runner_.commands.at(0), HasSubstr("lldp.sh 10.0.0.1 10.2.2.2 &>"));
}

// Two kinds of refusal: a wrong state makes the call itself fail, whereas a command that cannot be
// sent gives code 400 inside a call that succeeds.
TEST_F(IsolationTest, IsolateRefusesOtherStatesAndReportsCommandFailuresInBand) {
  Store("preConfiging", "get_lldp_success");
  Reply refused = Isolate({.ip = "10.0.0.1", .sn = "SN1"}, env_);
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.error, "当前状态不能执行隔离");
  EXPECT_EQ(refused.call.message(), "当前状态不能执行网络隔离");
  EXPECT_EQ(Stored().status, "preConfiging");
  // The refused record must go, or the next request would be refused for the same state.
  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());

  // Four errors use up the first attempt and its three retries; with one fewer, the last retry
  // would succeed.
  Script({kSshError, kSshError, kSshError, kSshError});
  Reply failed = Isolate({.ip = "10.0.0.1", .sn = "SN1"}, env_);
  EXPECT_EQ(failed.code, 400);
  EXPECT_EQ(failed.error, "命令下发失败, exit status 255");
  EXPECT_TRUE(failed.call.ok());
  EXPECT_EQ(runner_.commands.size(), 4u);
  EXPECT_EQ(sleeper_.calls(), 3);
  // Three waits of 10 seconds, one before each retry and none after the last failure.
  EXPECT_EQ(sleeper_.total(), std::chrono::seconds(30));
  // The record is written before the command is sent and is left waiting when sending fails.
  EXPECT_EQ(Stored().sub_status, "check_before_isolate");
  std::vector<std::string> details;
  for (const auto& r : LogRecords()) {
    if (r["message"] == "命令下发") details.push_back(r["detail"]);
  }
  // One line for the start and one for each retry announced. The fourth failure adds no line of
  // this kind, because no retry follows it.
  EXPECT_EQ(details, (std::vector<std::string>{"正在执行lldp命令下发",
                                               "执行lldp命令下发失败, 将在10秒内进行第1次重试",
                                               "执行lldp命令下发失败, 将在10秒内进行第2次重试",
                                               "执行lldp命令下发失败, 将在10秒内进行第3次重试"}));
}

// The "reinstall" task type skips the wait for a port report: the one command sent is already the
// isolation script, and its result is published straight away.
TEST_F(IsolationTest, ReinstallIsolatesAtOnce) {
  Reply r =
      Isolate({.ip = "10.0.0.1", .sn = "SN1", .ks_ip = "10.1.1.1", .task_type = "reinstall"}, env_);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.data, "正在执行隔离前检查");
  EXPECT_EQ(Stored().sub_status, "send_isolate_success");
  ASSERT_EQ(runner_.commands.size(), 1u);
  EXPECT_THAT(runner_.commands[0],
              HasSubstr("/bin/bash before_clean.sh 10.1.1.1 &> before_clean.log &"));
  ExpectDownloadIsACondition(runner_.commands[0]);
  ASSERT_EQ(publisher_.sent.size(), 1u);
  EXPECT_EQ(publisher_.sent[0].first, "agent_topic");
  const nlohmann::json m = Message(0);
  EXPECT_EQ(m["sub_status"], "send_isolate_success");
  EXPECT_EQ(m["code"], 0);
  // No report has come in, so there are no ports to send, and the field is null instead of an
  // empty list.
  EXPECT_TRUE(m["data"].is_null());
}

// The second half of the normal flow: a report for a record waiting in the check stores the ports,
// sends the isolation command and publishes the outcome.
TEST_F(IsolationTest, PortReportStartsTheIsolation) {
  Store("isolating", "check_before_isolate", "10.1.1.1");
  const LLDPInfo report = Report(R"([{"switch_ip":"1.1.1.1","port_name":"Eth1","mac":"m"}])");
  UploadReply reply = ReceiveLLDP(report, env_);
  EXPECT_TRUE(reply.err.ok()) << reply.err.message();
  const entity::ServerInfo rec = Stored();
  EXPECT_EQ(rec.sub_status, "send_isolate_success");
  ASSERT_TRUE(rec.ports_info.has_value());
  EXPECT_EQ((*rec.ports_info)[0].switch_ip, "1.1.1.1");
  ASSERT_EQ(publisher_.sent.size(), 1u);
  // Compared as raw text because nlohmann::json sorts object keys, so a parsed message could not
  // show the field order. Fields missing from the report are sent as empty strings.
  EXPECT_THAT(publisher_.sent[0].second,
              HasSubstr(R"("data":[{"switch_ip":"1.1.1.1","switch_name":"","switch_type":"",)"
                        R"("port_name":"Eth1","port_state":"","mac":"m","nic":"",)"));
}

TEST_F(IsolationTest, IsolationCommandFailureAndUnsafeValues) {
  // A check that has already been marked as failed still accepts a late report and goes on to
  // isolate.
  Store("isolating", "check_before_isolate_fail", "10.1.1.1");
  Script({kSshError, kSshError, kSshError, kSshError});
  UploadReply reply = ReceiveLLDP(Report("[]"), env_);
  EXPECT_EQ(reply.code, 500);
  EXPECT_EQ(reply.err, kSshError);
  EXPECT_EQ(runner_.commands.size(), 4u);
  EXPECT_EQ(Stored().sub_status, "send_isolate_fail");
  EXPECT_EQ(Stored().info, "exit status 255");
  EXPECT_EQ(Message(0)["sub_status"], "send_isolate_fail");
  // The code stays 0 even for a failed isolation; the failure shows in sub_status and info.
  EXPECT_EQ(Message(0)["code"], 0);
  EXPECT_EQ(Message(0)["info"], "exit status 255");

  // A ks_ip that is not an address never reaches a shell.
  Script({});
  publisher_.sent.clear();
  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());
  // A failed isolation also accepts a new report. The semicolon in this ks_ip would end the
  // command and begin another if it were pasted into a shell line.
  Store("isolating", "send_isolate_fail", "1.1.1.1;touch /tmp/pwned");
  reply = ReceiveLLDP(Report("[]"), env_);
  EXPECT_EQ(reply.code, 500);
  // The value is rejected before the first attempt, so there are no retries either, yet the
  // failure is still written to the record.
  EXPECT_TRUE(runner_.commands.empty());
  EXPECT_EQ(Stored().sub_status, "send_isolate_fail");
  EXPECT_THAT(Stored().info, HasSubstr("unsafe value for ks_ip"));
}

// Walks through a recall with no record, in a wrong state, with a command that keeps failing, and
// with one that succeeds on its second attempt.
TEST_F(IsolationTest, Recall) {
  EXPECT_EQ(RecallIsolate("10.0.0.1", "SN1", env_).call.message(), "task not found in agent");
  Store("preConfiging", "get_lldp_success");
  Reply wrong = RecallIsolate("10.0.0.1", "SN1", env_);
  EXPECT_EQ(wrong.error, "服务器[SN1]当前状态[preConfiging]不能撤回网络隔离");
  EXPECT_EQ(wrong.call.message(), wrong.error);
  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());

  Store("isolating", "send_isolate_success");
  // A recall gives up after three attempts, one fewer than the isolation and report commands.
  Script({kSshError, kSshError, kSshError});
  Reply failed = RecallIsolate("10.0.0.1", "SN1", env_);
  EXPECT_EQ(failed.code, 400);
  EXPECT_EQ(failed.error, "exit status 255");
  EXPECT_EQ(failed.call.message(), "执行撤回网络隔离失败");
  EXPECT_EQ(runner_.commands.size(), 3u);
  // There is no trailing & here, unlike the other scripts: the command waits for the script to
  // end, so its exit status tells whether the isolation was really lifted.
  EXPECT_THAT(runner_.commands[0],
              HasSubstr("/bin/bash cancel_isolation.sh &> cancel_isolation.log\""));
  ExpectDownloadIsACondition(runner_.commands[0]);
  EXPECT_EQ(Stored().sub_status, "isolate_recall_failed");
  EXPECT_TRUE(publisher_.sent.empty());

  // One failure and then success. It also shows that a record in isolate_recall_failed can be
  // recalled again.
  Script({kSshError});
  Reply ok = RecallIsolate("10.0.0.1", "SN1", env_);
  EXPECT_TRUE(ok.call.ok());
  EXPECT_EQ(ok.code, 200);
  // A successful recall removes the record, which is why repeating it finds no task.
  EXPECT_FALSE(store_->GetIfExist("10.0.0.1", "SN1")->has_value());
  EXPECT_EQ(RecallIsolate("10.0.0.1", "SN1", env_).call.message(), "task not found in agent");
}

// Goes through the states from which a pre-configuration may start, deleting the record between
// cases so that each begins from exactly the state it stores.
TEST_F(IsolationTest, PreConfStatesAndAnswers) {
  Reply created = PreConf({.ip = "10.0.0.1", .sn = "SN1"}, env_);
  EXPECT_EQ(created.code, 200);
  EXPECT_EQ(created.data, "正在执行预配置");
  EXPECT_EQ(Stored().sub_status, "send_lldp_success");
  // The empty ks_ip is sent as a quoted empty string, so the script still receives two arguments.
  EXPECT_THAT(runner_.commands.at(0), HasSubstr("lldp.sh 10.0.0.1 '' &> lldp.log &"));

  // The first call left the record waiting for its report, and a repeat in that state is refused
  // instead of sending the script twice.
  Reply again = PreConf({.ip = "10.0.0.1", .sn = "SN1"}, env_);
  EXPECT_EQ(again.call.message(), "正在执行预配置, 请勿重复操作");
  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());

  // A finished isolation may move on to pre-configuration; one that is still in its check, tested
  // further down, may not.
  Store("isolating", "isolate_complete");
  EXPECT_EQ(PreConf({.ip = "10.0.0.1", .sn = "SN1"}, env_).code, 200);
  EXPECT_EQ(Stored().status, "preConfiging");
  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());

  Store("osCleaning", "osclean_fail");
  EXPECT_EQ(PreConf({.ip = "10.0.0.1", .sn = "SN1"}, env_).call.message(),
            "当前状态不能执行预配置");
  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());

  Store("isolating", "check_before_isolate");
  EXPECT_EQ(PreConf({.ip = "10.0.0.1", .sn = "SN1"}, env_).call.message(),
            "当前状态不能执行预配置");
  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());

  // A failed pre-configuration may be started again. Here all four attempts fail, which is
  // recorded as send_lldp_fail.
  Store("preConfiging", "get_lldp_fail");
  Script({kSshError, kSshError, kSshError, kSshError});
  Reply failed = PreConf({.ip = "10.0.0.1", .sn = "SN1"}, env_);
  EXPECT_EQ(failed.code, 400);
  EXPECT_EQ(failed.error, "exit status 255");
  EXPECT_TRUE(failed.call.ok());
  EXPECT_EQ(Stored().sub_status, "send_lldp_fail");
}

TEST_F(IsolationTest, AReportThatArrivesWhileTheCommandReturnsIsKept) {
  Store("preConfiging", "get_lldp_success");
  // The report is handled inside the command, before PreConf learns that its command succeeded.
  // PreConf must then not put send_lldp_success over the newer get_lldp_success.
  runner_.hook = [&](const std::string&) {
    UploadReply r = ReceiveLLDP(Report(R"([{"switch_ip":"1.1.1.1","port_name":"Eth1"}])"), env_);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
  };
  EXPECT_EQ(PreConf({.ip = "10.0.0.1", .sn = "SN1"}, env_).code, 200);
  EXPECT_EQ(Stored().sub_status, "get_lldp_success");
  // The record began in get_lldp_success too, so this message is what proves that the report was
  // processed.
  ASSERT_EQ(publisher_.sent.size(), 1u);
  EXPECT_EQ(Message(0)["sub_status"], "get_lldp_success");
}

// An empty list is a valid answer, while null or a missing key counts as no answer and leaves the
// record waiting. The switch address "none" is accepted, but "None" is treated as empty.
TEST_F(IsolationTest, PortReportsForAPreConfiguration) {
  const struct {
    std::string ports;  // "absent": no port_info key
    int code;           // receiver's answer; 200 = no error
    std::string sub_status;
    std::string info;
  } cases[] = {
      {"[]", 200, "get_lldp_success", ""},
      {R"([{"switch_ip":"none","port_name":"Eth1"}])", 200, "get_lldp_success", ""},
      {R"([{"switch_ip":"None","port_name":"Eth1"}])", 500, "get_lldp_fail", "交换机IP不能为空"},
      {R"([{"switch_ip":"1.1.1.1","port_name":""}])", 500, "get_lldp_fail", "端口名不能为空"},
      {"null", 500, "send_lldp_success", ""},
      {"absent", 500, "send_lldp_success", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ports);
    publisher_.sent.clear();
    Store("preConfiging", "send_lldp_success");
    // Report() always writes the port_info key, so the case without it needs a report built by
    // hand.
    const LLDPInfo report =
        c.ports == "absent" ? LLDPInfo{.ip = "10.0.0.1", .sn = "SN1"} : Report(c.ports);
    UploadReply reply = ReceiveLLDP(report, env_);
    // The code is compared only when there is an error; success is mapped to 200 for the table.
    EXPECT_EQ(reply.err.ok() ? 200 : reply.code, c.code);
    EXPECT_EQ(Stored().sub_status, c.sub_status);
    EXPECT_EQ(Stored().info, c.info);
    // The record has not moved, so a later report can still complete it, and nothing may be
    // published before then.
    if (c.sub_status == "send_lldp_success") {
      EXPECT_EQ(reply.err.message(), "上报端口信息为空，等待再次上报");
      EXPECT_TRUE(publisher_.sent.empty());
    } else {
      ASSERT_EQ(publisher_.sent.size(), 1u);
      EXPECT_EQ(Message(0)["sub_status"], c.sub_status);
      EXPECT_EQ(Message(0)["code"], 0);
      EXPECT_TRUE(Message(0)["data"].is_array());
    }
    ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());
  }
}

// A report without a serial number gets 6000, and one without a record gets the store's not-found
// error. One that comes after the isolation was sent is accepted without any effect, so a script
// that reports twice does not isolate twice.
TEST_F(IsolationTest, ReportsThatDoNotFitAnyWait) {
  EXPECT_EQ(ReceiveLLDP(LLDPInfo{.ip = "10.0.0.1"}, env_).code, 6000);
  UploadReply missing = ReceiveLLDP(Report("[]"), env_);
  EXPECT_EQ(missing.code, 500);
  EXPECT_EQ(missing.err.message(), "leveldb: not found");
  Store("isolating", "send_isolate_success");
  EXPECT_TRUE(ReceiveLLDP(Report("[]"), env_).err.ok());
  EXPECT_EQ(Stored().sub_status, "send_isolate_success");
  EXPECT_TRUE(publisher_.sent.empty());
  EXPECT_TRUE(runner_.commands.empty());
}

// The pre-configuration's lines on standard error show the record's and the
// report's text with control bytes escaped, so a serial number cannot start
// a line of its own.
TEST_F(IsolationTest, PreConfigurationLinesEscapeTheReport) {
  // An in-memory file stands in for standard error, so the exact bytes written can be read back.
  const int fd = ::memfd_create("stdlog", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  stdlog::SetOutputFd(fd);
  const std::string sn = "SN1\n2024/01/05 10:20:30 forged";
  const entity::ServerInfo rec{
      .ip = "10.0.0.1", .sn = sn, .status = "preConfiging", .sub_status = "send_lldp_success"};
  Result<LLDPInfo> report =
      DecodeLLDPInfo(R"({"ip":"10.0.0.1","sn":"SN1\n2024/01/05 10:20:30 forged","port_info":[]})");
  ASSERT_TRUE(report.ok());
  ASSERT_TRUE(store_->Put(rec).ok());
  EXPECT_TRUE(ReceiveLLDP(*report, env_).err.ok());
  // The second run covers text from a failing publisher, with a carriage return that could
  // overwrite the start of a line on a terminal.
  publisher_.fail_with = "broker said:\rforged";
  // Stored again because the first report moved the record out of its waiting state.
  ASSERT_TRUE(store_->Put(rec).ok());
  EXPECT_FALSE(ReceiveLLDP(*report, env_).err.ok());
  // Output goes back to standard error before the descriptor is closed, or later lines would be
  // written to a closed one.
  stdlog::SetOutputFd(STDERR_FILENO);
  const std::string text = testutil::ReadWholeFd(fd);
  ::close(fd);

  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // An unescaped newline in the serial number would split a line and push the count above three.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_THAT(lines[0],
              HasSubstr(R"(>>>check message>>>{Ip:10.0.0.1 Sn:SN1\n2024/01/05 10:20:30 forged )"));
  EXPECT_THAT(lines[2], HasSubstr(R"(>>>check preconf result>>>broker said:\rforged)"));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("\r")));
}

// A recall that lands while the isolation command still runs deletes the
// record; the isolation's late result must not bring it back.
TEST_F(IsolationTest, ARecallDuringTheIsolationCommandIsNotUndone) {
  Store("isolating", "check_before_isolate", "10.1.1.1");
  // The recall sends its own command through the same runner and so calls this hook again. Without
  // the check on the script name, the hook would start recalls without end.
  runner_.hook = [this](const std::string& cmd) {
    if (cmd.find("before_clean.sh") == std::string::npos) return;
    EXPECT_TRUE(RecallIsolate("10.0.0.1", "SN1", env_).call.ok());
  };
  UploadReply reply = ReceiveLLDP(Report("[]"), env_);
  EXPECT_TRUE(reply.err.ok()) << reply.err.message();
  // The record stays deleted although the isolation command succeeded after the recall.
  EXPECT_FALSE(store_->GetIfExist("10.0.0.1", "SN1")->has_value());
  EXPECT_EQ(publisher_.sent.size(), 1u);  // the isolation's message still goes out
  bool warned = false;
  for (const auto& r : LogRecords()) {
    if (r["message"] != "record changed meanwhile, result not written") continue;
    warned = true;
    EXPECT_EQ(r["level"], "WARN");
    EXPECT_EQ(r["Ip"], "10.0.0.1");
    EXPECT_EQ(r["Sn"], "SN1");
  }
  EXPECT_TRUE(warned);
}

// Two reports read the record before either writes: only one starts the
// isolation script and publishes.
TEST_F(IsolationTest, TwoReportsAtOnceIsolateOnce) {
  Store("isolating", "check_before_isolate", "10.1.1.1");
  // Wraps the real store, so that a second report can be slipped in between the first one's read
  // and its write.
  FailingStore store(*store_);
  env_.store = &store;
  const LLDPInfo report = Report(R"([{"switch_ip":"1.1.1.1","port_name":"Eth1"}])");
  store.after_get = [&] { EXPECT_TRUE(ReceiveLLDP(report, env_).err.ok()); };
  // The outer report loses the race but still returns no error, since its work has been done by
  // the other.
  EXPECT_TRUE(ReceiveLLDP(report, env_).err.ok());
  EXPECT_EQ(runner_.commands.size(), 1u);
  EXPECT_EQ(publisher_.sent.size(), 1u);
  EXPECT_EQ(Stored().sub_status, "send_isolate_success");
}

// A recall that fails while a report moves the record on leaves the newer
// record alone.
TEST_F(IsolationTest, ARecallKeepsAChangeMadeWhileItsCommandRan) {
  Store("isolating", "check_before_isolate", "10.1.1.1");
  // Three failures use up the recall's attempts and lead it to the point where it would record its
  // own failure.
  Script({kSshError, kSshError, kSshError});
  runner_.hook = [&](const std::string&) {
    // The hook runs before each of the three attempts; only the first one moves the record on.
    if (Stored().sub_status == "send_isolate_success") return;
    // The port report's isolation lands while the recall's command runs.
    entity::ServerInfo moved = Stored();
    moved.sub_status = "send_isolate_success";
    // The later time, like the new sub_status, marks the record as different from the one the
    // recall read.
    moved.update_at = Time::LocalFromSystem(clock_.Now() + std::chrono::seconds(1));
    ASSERT_TRUE(store_->Put(moved).ok());
  };
  Reply failed = RecallIsolate("10.0.0.1", "SN1", env_);
  EXPECT_EQ(failed.call.message(), "执行撤回网络隔离失败");
  EXPECT_EQ(Stored().sub_status,
            "send_isolate_success");  // the report's, not "isolate_recall_failed"
}

TEST_F(IsolationTest, AFailedWriteIsLoggedAndReturned) {
  Store("isolating", "send_isolate_fail", "10.1.1.1");
  FailingStore store(*store_);
  env_.store = &store;
  // Writes fail while reads still work, so the report gets as far as saving its result.
  store.fail_writes = "IO error: disk full";
  UploadReply reply = ReceiveLLDP(Report("[]"), env_);
  EXPECT_EQ(reply.code, 500);
  EXPECT_EQ(reply.err.message(), "IO error: disk full");
  bool logged = false;
  for (const auto& r : LogRecords()) {
    if (r["message"] != "write db error") continue;
    logged = true;
    EXPECT_EQ(r["detail"], "IO error: disk full");
    EXPECT_EQ(r["Ip"], "10.0.0.1");
  }
  EXPECT_TRUE(logged);
  // Read from the real store beneath the wrapper: the failed write left nothing behind.
  EXPECT_EQ(Stored().sub_status, "send_isolate_fail");  // unchanged
}

}  // namespace
}  // namespace ostrel::agent
