// Install and reinstall, their reports, and the parameters' way through real
// shells, with a scripted command runner over a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "service/agent/exec_init.h"
#include "service/agent/exec_install.h"
#include "service/agent/exec_reinstall.h"
#include "service/agent/shell_cases.h"
#include "service/agent/test_env.h"
#include "service/agent/test_remote.h"

namespace ostrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The ssh client exits with 255 when the connection itself fails. The failure tests expect this
// text unchanged in the reply, in the record's info and, for installs, in the published message.
const Status kSshError = Status::Error("exit status 255");

// Drives the install and reinstall calls against a real store while the commands go to a scripted
// runner. A test seeds one record with Store, makes the call, then reads back the record, the
// published messages and the command log.
class InstallTest : public AgentTestBase {
 protected:
  // The environment keeps a pointer to runner_, so tests script new outcomes by assigning to that
  // same object. The assignment also drops the commands recorded so far, which is why the counts
  // start again from zero.
  void SetUp() override {
    AgentTestBase::SetUp();
    env_.settings.script_server = "10.213.0.1:8000";
    env_.runner = &runner_;
  }
  // Seeds the record under the fixture's own IP and SN. The dhcp_ip differs from the IP the tests
  // pass, so an expected command shows which of the two addresses a call connects to.
  void Store(std::string status, std::string sub, std::string task_type = "install") {
    entity::ServerInfo rec{.ip = std::string(kIp),
                           .sn = std::string(kSn),
                           .status = std::move(status),
                           .sub_status = std::move(sub),
                           .dhcp_ip = "10.0.9.9",
                           .task_type = std::move(task_type)};
    // A leftover text, so that a call which clears info can be told from one which leaves it
    // alone.
    rec.info = "earlier";
    // Five minutes behind the test clock: a refreshed record matches clock_.NowLocal(), an
    // untouched one does not.
    rec.update_at = Time::LocalFromSystem(clock_.Now() - std::chrono::minutes(5));
    Put(rec);
  }
  // Any failed lookup counts as absent, not just a missing key.
  bool Exists() { return store_->Get(kIp, kSn).ok(); }

  // With an empty script the commands succeed, so tests list only the failures they need.
  ScriptedRunner runner_{{}};
};

// --- Install -----------------------------------------------------------------

TEST_F(InstallTest, InstallStoresTheParametersAndStartsTheInstallerInAnyState) {
  // An isolated machine is accepted here, while Reinstall below refuses a status it does not
  // expect.
  Store("isolating", "isolate_complete");
  Reply r = Install("10.0.0.1", "SN1", "centos 7", "a=1\\nb=2", env_);
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.call.ok()) << r.call.message();
  ASSERT_EQ(runner_.commands.size(), 1u);
  EXPECT_EQ(runner_.commands[0],
            "/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -l root 10.0.9.9 \"\n        echo -e "
            "'a=1\\\\nb=2' > /tmp/conf.ini;\n        { cd /scripts/ && bash run.sh 'centos' '7'; } "
            "&>/dev/null &\"");
  const entity::ServerInfo rec = Stored();
  EXPECT_EQ(rec.status, "installing");
  EXPECT_EQ(rec.sub_status, "send_install_success");
  EXPECT_EQ(rec.install_type, "centos 7");
  // The record keeps the parameters as they were passed in; the doubled backslash exists only in
  // the command line.
  EXPECT_EQ(rec.install_params, "a=1\\nb=2");
  EXPECT_EQ(rec.info, "");
  EXPECT_TRUE(rec.update_at.SameInstant(clock_.NowLocal()));
  ASSERT_EQ(publisher_.sent.size(), 1u);
  EXPECT_EQ(publisher_.sent[0].first, "ostrel_install");
  // Compared as raw text, so the order of the keys is pinned as well. task_type is empty although
  // the stored record holds "install".
  EXPECT_EQ(
      publisher_.sent[0].second,
      R"({"ip":"10.0.0.1","sn":"SN1","status":"installing",)"
      R"("sub_status":"send_install_success","task_type":"","data":null,"code":0,"info":""})");
  EXPECT_THAT(CommandLogDetails(), ElementsAre("正在执行装机命令下发"));
}

// Goes through the ways an install can fail: no record, ssh failing on all attempts, no address to
// connect to, and a queue that does not accept the message.
TEST_F(InstallTest, InstallFailures) {
  // With no record, error carries a text for the operator while call keeps the store's plain "not
  // found".
  Reply missing = Install("10.0.0.1", "SN1", "t", "p", env_);
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.error, "agent cache not foun, 联系系统运维处理");
  EXPECT_EQ(missing.call.message(), "not found");

  // The SN is part of the lookup: a record for the same IP under another SN does not match, and no
  // command is run.
  Store("installing", "install_fail");
  Reply other_sn = Install("10.0.0.1", "SN-OTHER", "t", "p", env_);
  EXPECT_FALSE(other_sn.call.ok());
  EXPECT_TRUE(runner_.commands.empty());

  // Four errors are needed to exhaust an install: the first attempt and three retries, which the
  // command log numbers [1] to [3].
  runner_ = ScriptedRunner({kSshError, kSshError, kSshError, kSshError});
  Reply refused = Install("10.0.0.1", "SN1", "t", "p", env_);
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.error, "exit status 255");
  EXPECT_EQ(refused.call.message(), "exit status 255");
  EXPECT_EQ(runner_.commands.size(), 4u);
  EXPECT_EQ(Stored().sub_status, "send_install_fail");
  EXPECT_EQ(Stored().info, "exit status 255");
  EXPECT_EQ(Message(0)["code"], 1);
  EXPECT_EQ(Message(0)["info"], "exit status 255");
  EXPECT_THAT(CommandLogDetails(),
              ElementsAre("正在执行装机命令下发", "正在执行装机命令下发，重试:[1]",
                          "正在执行装机命令下发，重试:[2]", "正在执行装机命令下发，重试:[3]"));

  // No install address: ssh would take the remote command for its
  // destination, so nothing runs and the install fails as any refusal.
  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());
  Store("installing", "install_fail");
  {
    // Store fills in a dhcp_ip, so the record is read back and written again with the address
    // emptied.
    entity::ServerInfo rec = Stored();
    rec.dhcp_ip = "";
    ASSERT_TRUE(store_->Put(rec).ok());
  }
  runner_ = ScriptedRunner({});
  publisher_.sent.clear();
  Reply unaddressed = Install("10.0.0.1", "SN1", "t", "p", env_);
  EXPECT_EQ(unaddressed.code, 400);
  EXPECT_THAT(unaddressed.error, HasSubstr("unsafe value for dhcp_ip"));
  EXPECT_TRUE(runner_.commands.empty());
  EXPECT_EQ(Stored().sub_status, "send_install_fail");
  // Puts the address back, so that the next failure can come only from the queue.
  Store("installing", "install_fail");

  // The queue down: the installer may run, but the call fails.
  runner_ = ScriptedRunner({});
  publisher_.fail_with = "producer is not init";
  Reply unpublished = Install("10.0.0.1", "SN1", "t", "p", env_);
  EXPECT_EQ(unpublished.call.message(), "producer is not init");
  // One command, not four: a failed publish does not send the installer again, though the record
  // still ends in "send_install_fail".
  EXPECT_EQ(runner_.commands.size(), 1u);
  EXPECT_EQ(Stored().sub_status, "send_install_fail");
  EXPECT_EQ(Stored().info, "producer is not init");
}

// A hardware report is merged into the record only in the sub-statuses looped over below. Outside
// them the sender still gets 200, but nothing is stored or published.
TEST_F(InstallTest, InstallInformationIsTakenOnlyWhileAwaited) {
  LLDPInfoInstall report{.mem = "256G", .disk_num = "4", .sn = "SN1", .dhcp_ip = "10.0.9.10"};
  report.eth_info = std::vector<entity::EthInfo>{{.switch_man_ip = "10.1.1.1", .host_nic = "eth0"}};
  report.nic_order = std::vector<entity::NicOrder>{{.nic_slot = "1", .host_nic = "eth0"}};

  EXPECT_EQ(ReceiveLLDPInstall(LLDPInfoInstall{}, env_).code, 500);  // no SN
  EXPECT_EQ(ReceiveLLDPInstall(report, env_).code, 500);             // no record

  Store("osCleaning", "osclean_send_success");
  UploadReply skipped = ReceiveLLDPInstall(report, env_);
  EXPECT_EQ(skipped.code, 200);
  EXPECT_EQ(Stored().sub_status, "osclean_send_success");
  EXPECT_TRUE(publisher_.sent.empty());

  // "received_upload" is in the list, so a repeated report is taken again, and
  // "wait_upload_timeout" lets a late one in.
  for (const char* awaited : {"waiting_upload", "received_upload", "wait_upload_timeout"}) {
    SCOPED_TRACE(awaited);
    publisher_.sent.clear();
    Store("preConfiging", awaited);
    const entity::ServerInfo before = Stored();
    UploadReply taken = ReceiveLLDPInstall(report, env_);
    EXPECT_EQ(taken.code, 200) << taken.err.message();
    const entity::ServerInfo rec = Stored();
    EXPECT_EQ(rec.status, "preConfiging");
    EXPECT_EQ(rec.sub_status, "received_upload");
    EXPECT_EQ(rec.dhcp_ip, "10.0.9.10");
    EXPECT_EQ(rec.mem, "256G");
    EXPECT_EQ(rec.disk_sum, "4");
    EXPECT_EQ(rec.eth_info, report.eth_info);
    EXPECT_EQ(rec.nic_order, report.nic_order);
    // Taking a report leaves update_at as it was, unlike an accepted install result, which moves
    // it to the current time.
    EXPECT_TRUE(rec.update_at.SameInstant(before.update_at));
    ASSERT_EQ(publisher_.sent.size(), 1u);
    EXPECT_EQ(publisher_.sent[0].first, "ostrel_install");
    const nlohmann::json m = Message(0);
    // The message leaves status empty although the record says "preConfiging"; the new facts
    // travel under data.
    EXPECT_EQ(m["status"], "");
    EXPECT_EQ(m["task_type"], "install");
    EXPECT_EQ(m["data"]["dhcp_ip"], "10.0.9.10");
    EXPECT_EQ(m["data"]["eth_info"][0]["SwitchManIP"], "10.1.1.1");
    EXPECT_EQ(m["data"]["nic_order"][0]["NicSlot"], "1");
  }

  // An empty IP clears the stored one.
  ASSERT_EQ(ReceiveLLDPInstall(LLDPInfoInstall{.sn = "SN1"}, env_).code, 200);
  EXPECT_EQ(Stored().dhcp_ip, "");
}

// One row is a stored state, the word the script reports and what must follow. On a refused row
// sub_after repeats stored_sub, because a refusal changes nothing.
struct ResultCase {
  const char* stored_status;
  const char* stored_sub;
  const char* reported;
  int code;
  // The answer is JSON text, so the expected string includes its own double quotes.
  const char* data;       // on a failure: the answer's data
  const char* sub_after;  // the record's sub-status afterwards
  // For an accepted report, 1 goes with "install_fail" and 0 with the other words.
  int message_code;       // -1: nothing published
};

TEST_F(InstallTest, InstallResultsByState) {
  // Reports are taken after "send_install_success", "installing" and "install_fail", so a failed
  // install can still report again. "install_success" and "send_install_fail" are closed to them.
  // The preConfiging row has an acceptable sub-status and the "done" row an acceptable state, so
  // each isolates one check.
  const ResultCase cases[] = {
      {"installing", "send_install_success", "installing", 200, "", "installing", 0},
      {"installing", "installing", "install_success", 200, "", "install_success", 0},
      {"installing", "install_fail", "install_fail", 200, "", "install_fail", 1},
      {"installing", "install_success", "installing", 500, R"("子状态异常")", "install_success",
       -1},
      {"installing", "send_install_fail", "installing", 500, R"("子状态异常")", "send_install_fail",
       -1},
      {"preConfiging", "installing", "installing", 500, R"("状态异常")", "installing", -1},
      {"installing", "installing", "done", 500, R"("上报的状态[done]非法")", "installing", -1},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(std::string(c.stored_status) + "/" + c.stored_sub + " <- " + c.reported);
    publisher_.sent.clear();
    Store(c.stored_status, c.stored_sub);
    const entity::ServerInfo before = Stored();
    // info is filled in on all rows, including successes, to show that it is used only when the
    // report is a failure.
    InstallResult report{.ip = "10.0.0.1",
                         .sn = "SN1",
                         .status = c.reported,
                         .info = "disk sda missing",
                         .result = "line 1\nline 2"};
    UploadReply reply = ResultOfInstall(report, env_);
    EXPECT_EQ(reply.code, c.code) << reply.err.message();
    // On success rows the data column is just a filler and is not compared.
    if (c.code != 200) {
      EXPECT_EQ(reply.data, c.data);
    }
    const entity::ServerInfo rec = Stored();
    EXPECT_EQ(rec.sub_status, c.sub_after);
    if (c.message_code < 0) {
      EXPECT_TRUE(publisher_.sent.empty());
      EXPECT_TRUE(rec.update_at.SameInstant(before.update_at));
      continue;
    }
    EXPECT_TRUE(rec.update_at.SameInstant(clock_.NowLocal()));
    ASSERT_EQ(publisher_.sent.size(), 1u);
    EXPECT_EQ(publisher_.sent[0].first, "ostrel_install");
    const nlohmann::json m = Message(0);
    EXPECT_EQ(m["status"], "installing");
    EXPECT_EQ(m["sub_status"], c.reported);
    EXPECT_EQ(m["code"], c.message_code);
    // The script's result text is passed on under "log" with its line break intact.
    EXPECT_EQ(m["data"], nlohmann::json({{"log", "line 1\nline 2"}}));
    const std::string info =
        c.message_code == 1 ? "脚本执行错误，disk sda missing请点击详情，查看初始化日志确定具体错误"
                            : "";
    EXPECT_EQ(m["info"], info);
    // The record gets the same composed sentence as the message; a failed reinstall stores only
    // the script's own words.
    EXPECT_EQ(rec.info, info);
  }

  UploadReply unknown = ResultOfInstall({.ip = "10.0.0.2", .sn = "SN2"}, env_);
  EXPECT_EQ(unknown.code, 500);
  EXPECT_THAT(unknown.data, HasSubstr("not found"));
}

// The initialisation script reports through the same stage rules, on its
// own status and topic.
TEST_F(InstallTest, InitResults) {
  Store("initing", "send_init_success");
  // A failure is wrapped in the same sentence as for installs, and the log goes under data.
  UploadReply failed = ResultOfInit(
      {.ip = "10.0.0.1", .sn = "SN1", .status = "init_fail", .result = "log", .info = "no net"},
      env_);
  EXPECT_EQ(failed.code, 200) << failed.err.message();
  EXPECT_EQ(Stored().sub_status, "init_fail");
  ASSERT_EQ(publisher_.sent.size(), 1u);
  EXPECT_EQ(publisher_.sent[0].first, "ostrel_init");
  EXPECT_EQ(Message(0)["status"], "initing");
  EXPECT_EQ(Message(0)["code"], 1);
  EXPECT_EQ(Message(0)["info"], "脚本执行错误，no net请点击详情，查看初始化日志确定具体错误");
  EXPECT_EQ(Message(0)["data"], nlohmann::json({{"log", "log"}}));

  // Success is accepted straight after "init_fail", so a script that is run again can still finish
  // the stage. Once it has, the "initing" report that follows is refused.
  EXPECT_EQ(ResultOfInit({.ip = "10.0.0.1", .sn = "SN1", .status = "init_success"}, env_).code,
            200);
  EXPECT_EQ(Stored().sub_status, "init_success");
  EXPECT_EQ(ResultOfInit({.ip = "10.0.0.1", .sn = "SN1", .status = "initing"}, env_).data,
            R"("子状态异常")");
  // Reopens the stage, so that only the unknown word "done" can be the reason for the refusal.
  Store("initing", "initing");
  EXPECT_EQ(ResultOfInit({.ip = "10.0.0.1", .sn = "SN1", .status = "done"}, env_).data,
            R"("上报的状态[done]非法")");
  Store("installing", "installing");
  EXPECT_EQ(ResultOfInit({.ip = "10.0.0.1", .sn = "SN1", .status = "initing"}, env_).data,
            R"("状态异常")");
  // Just the two accepted reports were published; the three refused ones added nothing.
  EXPECT_EQ(publisher_.sent.size(), 2u);
}

// --- Reinstall -----------------------------------------------------------------

TEST_F(InstallTest, ReinstallStartsTheScriptFromIsolationOrAFailedReinstall) {
  for (const char* status : {"isolating", "reinstalling"}) {
    SCOPED_TRACE(status);
    runner_ = ScriptedRunner({});
    publisher_.sent.clear();
    // The record has to be seeded on each pass, because a successful call moves it to
    // "reinstalling" with "send_reinstall_success".
    Store(status, "isolate_complete", "reinstall");
    // The two spaces are deliberate: the parameters must come out as three words, with no empty
    // one between 'centos7' and '--disk'.
    Reply r = Reinstall("10.0.0.1", "SN1", "centos7  --disk sda", env_);
    EXPECT_TRUE(r.call.ok()) << r.call.message();
    ASSERT_EQ(runner_.commands.size(), 1u);
    // Here ssh goes to the machine's own IP rather than dhcp_ip. The download runs in the
    // foreground and exits with 1 on failure, so ssh reports it; the script itself runs in the
    // background, so its outcome has to come later through ResultOfReinstall. The host and port in
    // the URL are the script_server set in SetUp.
    EXPECT_EQ(runner_.commands[0],
              "\n\t/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -o ConnectTimeout=5 -l root "
              "10.0.0.1 \"wget -t1 --timeout=2s http://10.213.0.1:8000/reinstallos_pre/"
              "reinstallos.sh -O reinstallos.sh &> reinstallos.log || exit 1;\n\t/bin/bash "
              "reinstallos.sh "
              "'centos7' '--disk' 'sda' &> reinstallos.log &\"");
    ExpectDownloadIsACondition(runner_.commands[0]);
    const entity::ServerInfo rec = Stored();
    EXPECT_EQ(rec.status, "reinstalling");
    EXPECT_EQ(rec.sub_status, "send_reinstall_success");
    EXPECT_TRUE(rec.update_at.SameInstant(clock_.NowLocal()));
    ASSERT_EQ(publisher_.sent.size(), 1u);
    // The start is announced on "agent_topic" while results go to "ostrel_reinstall"; installs use
    // "ostrel_install" for both.
    EXPECT_EQ(publisher_.sent[0].first, "agent_topic");
    EXPECT_EQ(Message(0)["sub_status"], "send_reinstall_success");
    EXPECT_EQ(Message(0)["task_type"], "");
  }
}

TEST_F(InstallTest, ReinstallFailures) {
  Reply missing = Reinstall("10.0.0.1", "SN1", "p", env_);
  EXPECT_EQ(missing.error, "agent cache not foun, 联系系统运维处理");
  EXPECT_EQ(missing.call.message(), "not found");

  // The record exists but its status is neither "isolating" nor "reinstalling", so the call stops
  // before any command is run.
  Store("preConfiging", "waiting_upload");
  Reply wrong = Reinstall("10.0.0.1", "SN1", "p", env_);
  EXPECT_EQ(wrong.error, "invalid status");
  EXPECT_EQ(wrong.call.message(), "invalid status");
  EXPECT_TRUE(runner_.commands.empty());

  Store("isolating", "isolate_complete", "reinstall");
  // The same limit as for installs: one attempt and three retries.
  runner_ = ScriptedRunner({kSshError, kSshError, kSshError, kSshError});
  Reply refused = Reinstall("10.0.0.1", "SN1", "p", env_);
  EXPECT_EQ(refused.call.message(), "exit status 255");
  EXPECT_EQ(runner_.commands.size(), 4u);
  EXPECT_EQ(Stored().sub_status, "send_reinstall_fail");
  EXPECT_EQ(Stored().info, "exit status 255");
  EXPECT_EQ(Message(0)["code"], 1);
  EXPECT_THAT(CommandLogDetails(),
              ElementsAre("正在执行重装命令下发", "正在执行重装命令下发，重试:[1]",
                          "正在执行重装命令下发，重试:[2]", "正在执行重装命令下发，重试:[3]"));
}

TEST_F(InstallTest, ReinstallResults) {
  // A failure keeps the script's words in the record, composed in the message.
  Store("reinstalling", "send_reinstall_success", "reinstall");
  const entity::ServerInfo before = Stored();
  UploadReply failed =
      ResultOfReinstall({.ip = "10.0.0.1", .sn = "SN1", .result = "", .info = "no disk"}, env_);
  EXPECT_EQ(failed.code, 200) << failed.err.message();
  entity::ServerInfo rec = Stored();
  EXPECT_EQ(rec.sub_status, "reinstall_fail");
  EXPECT_EQ(rec.info, "no disk");
  // A failed reinstall does not refresh update_at, whereas a failed install does.
  EXPECT_TRUE(rec.update_at.SameInstant(before.update_at));
  ASSERT_EQ(publisher_.sent.size(), 1u);
  EXPECT_EQ(publisher_.sent[0].first, "ostrel_reinstall");
  EXPECT_EQ(Message(0)["info"], "脚本执行错误，no disk请点击详情，查看初始化日志确定具体错误");
  EXPECT_EQ(Message(0)["code"], 1);
  EXPECT_EQ(Message(0)["task_type"], "reinstall");

  // Success from "reinstall_fail" deletes the record; a repeat finds none.
  const ReinstallResult success{.ip = "10.0.0.1", .sn = "SN1", .result = "reinstall_success"};
  EXPECT_EQ(ResultOfReinstall(success, env_).code, 200);
  EXPECT_FALSE(Exists());
  // sent is not cleared in this test, so index 1 is the success. It is published even though the
  // record is deleted.
  EXPECT_EQ(Message(1)["sub_status"], "reinstall_success");
  EXPECT_EQ(Message(1)["code"], 0);
  EXPECT_EQ(Message(1)["info"], "");
  UploadReply again = ResultOfReinstall(success, env_);
  EXPECT_EQ(again.code, 500);
  EXPECT_THAT(again.data, HasSubstr("not found"));

  // A reinstall whose command could not be sent takes no result, and neither does a record outside
  // "reinstalling", whatever its sub-status.
  Store("reinstalling", "send_reinstall_fail");
  EXPECT_EQ(ResultOfReinstall(success, env_).data, R"("子状态异常")");
  Store("isolating", "send_reinstall_success");
  EXPECT_EQ(ResultOfReinstall(success, env_).data, R"("状态异常")");
  // A refused success must not delete the record.
  EXPECT_TRUE(Exists());
  EXPECT_EQ(publisher_.sent.size(), 2u);
}

// --- The values' way through real shells ------------------------------------------

TEST_F(InstallTest, InstallValuesArriveLiterallyThroughRealShells) {
  // This directory plays the target machine: the script is placed here, and the files it writes
  // are read back from here.
  const fs::path remote = dir_ / "remote";
  fs::create_directories(remote);
  // Writes its arguments to args, one per line: 'centos' '7' would give a line "centos" and a line
  // "7". A wrongly split or joined word therefore shows up as a different file.
  std::ofstream(remote / "run.sh") << "printf '%s\\n' \"$@\" > args\n";
  for (const ShellCase& c : kShellCases) {
    SCOPED_TRACE(c.value);
    runner_ = ScriptedRunner({});
    Store("installing", "install_fail");
    // The same value goes in as type and as parameters, so one run covers both ways: the type
    // arrives as words, the parameters as the content of conf.ini.
    ASSERT_TRUE(Install("10.0.0.1", "SN1", c.value, c.value, env_).call.ok());
    std::string command = runner_.commands.at(0);
    // 13 and 12 are the lengths of the two replaced texts. If Install's command no longer
    // contained one of them, find would return npos and replace would throw, so the test cannot go
    // on to write to the real paths.
    command.replace(command.find("/tmp/conf.ini"), 13, (remote / "conf.ini").string());
    command.replace(command.find("cd /scripts/"), 12, "cd '" + remote.string() + "'");
    ASSERT_EQ(RunAsRemote(command, "/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -l root 10.0.9.9",
                          " &>/dev/null &", remote),
              "");
    EXPECT_EQ(ReadAll(remote / "conf.ini"), c.conf_ini);
    EXPECT_EQ(ReadAll(remote / "args"), c.words);
    // This file would appear only if part of a value had been run as a command instead of being
    // passed on as text.
    EXPECT_FALSE(fs::exists(remote / "pwned"));
  }
}

TEST_F(InstallTest, ReinstallParametersArriveAsLiteralWordsThroughRealShells) {
  const fs::path remote = dir_ / "remote";
  fs::create_directories(remote);
  // A short key path, which must reappear after -i in the ssh prefix given to RunAsRemote below.
  env_.settings.key_file = "/k";
  for (const ShellCase& c : kShellCases) {
    SCOPED_TRACE(c.value);
    runner_ = ScriptedRunner({});
    Store("isolating", "isolate_complete", "reinstall");
    ASSERT_TRUE(Reinstall("10.0.0.1", "SN1", c.value, env_).call.ok());
    std::string command = runner_.commands.at(0);
    // The script as the download would leave it.
    std::ofstream(remote / "reinstallos.sh") << "printf '%s\\n' \"$@\" > args\n";
    // true ignores its arguments and exits with 0, so the "|| exit 1" branch is not taken and the
    // script placed above runs without any network. The download would otherwise overwrite it.
    command.replace(command.find("wget"), 4, "true");
    ASSERT_EQ(RunAsRemote(command, "/usr/bin/ssh -i /k -o ConnectTimeout=5 -l root 10.0.0.1",
                          "&> reinstallos.log &", remote),
              "");
    // The expected words are the same as for the install type, so both calls must split and quote
    // a value alike.
    EXPECT_EQ(ReadAll(remote / "args"), c.words);
    EXPECT_FALSE(fs::exists(remote / "pwned"));
  }
}

}  // namespace
}  // namespace ostrel::agent
