// OS clean, its two reports, and the reboots, with a scripted command runner
// over a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "common/core/tasks.h"
#include "common/testing/gate_runner.h"
#include "service/agent/exec_clean.h"
#include "service/agent/exec_reboot.h"
#include "service/agent/test_env.h"
#include "service/agent/test_remote.h"

namespace ostrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The result scripted for a failed attempt; ssh itself exits with 255 when it cannot connect. Four
// of these in a row use up all the attempts of a clean or a reboot.
const Status kSshError = Status::Error("exit status 255");

// Each test picks its runner through env_.runner: the scripted runner_ set here, shell_ for a real
// shell, or a GateRunner of its own. env_ holds only a pointer, so a runner must outlive the calls
// made with it.
class CleanRebootTest : public AgentTestBase {
 protected:
  void SetUp() override {
    AgentTestBase::SetUp();
    env_.settings.script_server = "10.213.0.1:8000";
    // The quote is deliberate: a password pasted into shell text would break there, while one
    // passed through the environment arrives unchanged.
    env_.settings.default_ipmi_pass = "fac'tory";
    env_.runner = &runner_;
  }
  // Stores the record of kIp and kSn in the given state. With ipmi_pass left empty, a reboot falls
  // back to settings.default_ipmi_pass.
  void Store(std::string status, std::string sub, std::string ipmi_pass = "") {
    entity::ServerInfo rec{.ip = std::string(kIp),
                           .sn = std::string(kSn),
                           .status = std::move(status),
                           .sub_status = std::move(sub),
                           .ipmi_pass = std::move(ipmi_pass),
                           .dhcp_ipmi = "10.9.0.7"};
    // Not empty, so that a test can see a successful clean clear it.
    rec.info = "earlier";
    Put(rec);
  }

  // Puts an ipmitool running `body` first on PATH and runs commands through
  // a real shell; returns the PATH to put back.
  std::string StandInIpmitool(const std::string& body) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when a shell runs it.
    std::ofstream(bin / "ipmitool") << "#!/bin/sh\n" << body;
    fs::permissions(bin / "ipmitool", fs::perms::owner_all);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    const std::string old_path = ::getenv("PATH");
    EXPECT_EQ(::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1), 0);
    env_.runner = &shell_;
    return old_path;
  }

  // With an empty script the commands succeed; a test that wants failures assigns a runner with
  // one status for each attempt.
  ScriptedRunner runner_{{}};
  utils::ShellRunner shell_;
};

// One stored state and what Clean makes of it. code and error belong to the reply, call_ok to the
// call's own status, which stays ok even for a refusal with code 400; runs tells whether a command
// is sent.
struct CleanCase {
  const char* status;
  const char* sub;
  int code;
  const char* error;
  bool call_ok;
  bool runs;
};

// A clean may start after the LLDP step or be repeated after a failure. While one is already sent,
// the refusal keeps code 200 and shows only in the error text; a status outside cleaning gives
// 400.
TEST_F(CleanRebootTest, CleanFollowsTheRecordsState) {
  const CleanCase cases[] = {
      {"preConfiging", "get_lldp_success", 200, "", true, true},
      {"osCleaning", "osclean_fail", 200, "", true, true},
      {"osCleaning", "osclean_send_fail", 200, "", true, true},
      {"osCleaning", "osclean_send_success", 200, "该子状态[osclean_send_success]不能执行系统清洗",
       true, false},
      {"isolating", "isolate_complete", 400, "该状态[isolating]不能执行系统清洗", true, false},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.sub);
    // Assigned in place, so env_.runner still points at it. Both recorders start empty for each
    // case because the checks below count from zero.
    runner_ = ScriptedRunner({});
    publisher_.sent.clear();
    Store(c.status, c.sub);
    Reply r = Clean("10.0.0.1", "SN1", env_);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.call.ok(), c.call_ok);
    EXPECT_EQ(runner_.commands.size(), c.runs ? 1u : 0u);
    if (!c.runs) {
      EXPECT_EQ(Stored().sub_status, c.sub);
      continue;
    }
    // A failed wget ends the remote shell with 1, which fails the attempt. The trailing & leaves
    // the script running in the background, so the exit status speaks for the download and not for
    // the clean, whose outcome arrives later through ResultOsClean.
    EXPECT_EQ(runner_.commands[0],
              "\n\t\t/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -l root 10.0.0.1 \"wget -t2 "
              "--timeout=3s http://10.213.0.1:8000/reinstallos_pre/clean_os.sh -O ~/clean_os.sh "
              "&> /tmp/clean_os.log || exit 1;\n\t\t/bin/bash ~/clean_os.sh 10.0.0.1 10.0.0.1 &> "
              "/tmp/clean_os.log &\"");
    ExpectDownloadIsACondition(runner_.commands[0]);
    const entity::ServerInfo rec = Stored();
    EXPECT_EQ(rec.status, "osCleaning");
    EXPECT_EQ(rec.sub_status, "osclean_send_success");
    EXPECT_EQ(rec.info, "");
    // The test clock has not moved since the call, so the update time can be compared exactly.
    EXPECT_TRUE(rec.update_at.SameInstant(clock_.NowLocal()));
    ASSERT_EQ(publisher_.sent.size(), 1u);
    EXPECT_EQ(publisher_.sent[0].first, "agent_topic");
    EXPECT_EQ(Message(0)["sub_status"], "osclean_send_success");
    EXPECT_EQ(Message(0)["code"], 0);
  }

  // No record was stored for this pair. Here, unlike in the refusals above, the call's own status
  // fails too.
  Reply missing = Clean("10.0.0.2", "SN2", env_);
  EXPECT_EQ(missing.error, "agent cache not found, 请联系系统运维处理");
  EXPECT_EQ(missing.call.message(), "not found");
}

TEST_F(CleanRebootTest, CallsAwaitingTheirCommandsHoldNoWorker) {
  // A lane of one worker: every call must be under way at once for any of
  // their commands to end.
  constexpr int kCalls = 24;
  // Commands end only once 24 of them are in flight. If a call kept the single worker while its
  // command ran, the second command would never start and the get() below would hang.
  GateRunner runner(kCalls);
  env_.runner = &runner;
  ThreadTaskRunner calls(TaskRunnerOptions{.workers = 1});
  // Sized once, so the references the callbacks capture stay valid, and each callback sets only
  // its own promise, so no lock is needed.
  std::vector<std::promise<Reply>> replies(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    const std::string ip = "10.0.1." + std::to_string(i);
    Put({.ip = ip,
         .sn = "SN" + std::to_string(i),
         .status = "osCleaning",
         .sub_status = "osclean_fail"});
    ASSERT_TRUE(calls.Start(CleanCall(ip, "SN" + std::to_string(i), env_,
                                      [&replies, i](Reply r) { replies[i].set_value(r); })));
  }
  for (int i = 0; i < kCalls; ++i) {
    const Reply reply = replies[i].get_future().get();
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.error, "");
    EXPECT_TRUE(reply.call.ok());
    // The record must already be written when the reply arrives; nothing else is waited for here.
    EXPECT_EQ(Stored("10.0.1." + std::to_string(i), "SN" + std::to_string(i)).sub_status,
              "osclean_send_success");
  }
  EXPECT_TRUE(calls.Stop(std::chrono::seconds(5)));
  // Read after Stop, when no step should still be publishing.
  EXPECT_EQ(publisher_.sent.size(), static_cast<size_t>(kCalls));
}

TEST_F(CleanRebootTest, ACallCutShortByTheStopStillAnswers) {
  GateRunner runner(2);  // the one command never ends by itself
  env_.runner = &runner;
  Store("osCleaning", "osclean_fail");
  // Declared outside the block because the answer may come as late as the destruction of the task,
  // when the runner gives it up.
  std::promise<Reply> replied;
  {
    ThreadTaskRunner calls(TaskRunnerOptions{.workers = 1});
    ASSERT_TRUE(calls.Start(
        CleanCall(kIp, kSn, env_, [&replied](Reply r) { replied.set_value(std::move(r)); })));
    while (calls.active() > 0 && CommandLogDetails().empty()) std::this_thread::yield();
    // By now the command's log line is there, or the call is already over, so the stop meets a
    // call under way and not one still queued.
    EXPECT_TRUE(calls.Stop(std::chrono::seconds(5)));
  }
  const Reply reply = replied.get_future().get();
  EXPECT_EQ(reply.code, 400);
  EXPECT_EQ(reply.error, "agent stopping");
  EXPECT_TRUE(reply.call.ok());  // a Clean answers its failures in the reply
  // Being cut short is not an outcome of the clean, so nothing is announced.
  EXPECT_TRUE(publisher_.sent.empty());
}

TEST_F(CleanRebootTest, ACleanCommandThatKeepsFailing) {
  Store("preConfiging", "get_lldp_success");
  // One status for each attempt: the first and three retries, which the log lines below number 1
  // to 3.
  runner_ = ScriptedRunner({kSshError, kSshError, kSshError, kSshError});
  Reply r = Clean("10.0.0.1", "SN1", env_);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.error, "exit status 255");
  EXPECT_TRUE(r.call.ok());
  EXPECT_EQ(runner_.commands.size(), 4u);
  EXPECT_EQ(Stored().sub_status, "osclean_send_fail");
  EXPECT_EQ(Stored().info, "exit status 255");
  // The published code is 1 for a failed send, whatever the reply's own code, here 400.
  EXPECT_EQ(Message(0)["code"], 1);
  EXPECT_THAT(
      CommandLogDetails(),
      ElementsAre("正在执行系统清洗命令下发", "正在执行系统清洗命令下发，重试:[1]",
                  "正在执行系统清洗命令下发，重试:[2]", "正在执行系统清洗命令下发，重试:[3]"));
}

TEST_F(CleanRebootTest, PxeRebootKeepsThePasswordOffTheCommandLine) {
  Store("osCleaning", "osclean_fail");  // no password of its own
  // An empty boot mode is handled as a PXE reboot.
  Reply r = Reboot("10.0.0.1", "SN1", "", env_);
  EXPECT_TRUE(r.call.ok()) << r.call.message();
  ASSERT_EQ(runner_.commands.size(), 1u);
  // With -E ipmitool reads the password from IPMI_PASSWORD, so it belongs in the child's
  // environment, checked next, and not in this text.
  EXPECT_EQ(runner_.commands[0],
            "ipmitool -I lanplus -H 10.9.0.7 -U root -E chassis bootdev pxe || exit 1;\n\t\t"
            "ipmitool -I lanplus -H 10.9.0.7 -U root -E chassis power reset;\n\t\t"
            "/bin/sleep 3;ipmitool -I lanplus -H 10.9.0.7 -U root -E chassis power on");
  EXPECT_THAT(runner_.envs[0],
              ElementsAre(std::pair<std::string, std::string>("IPMI_PASSWORD", "fac'tory")));
  const entity::ServerInfo rec = Stored();
  EXPECT_EQ(rec.status, "preConfiging");
  EXPECT_EQ(rec.sub_status, "waiting_upload");
  EXPECT_EQ(rec.ipmi_pass, "fac'tory");  // the default, kept
  // A reboot that was sent changes the record but publishes nothing.
  EXPECT_TRUE(publisher_.sent.empty());
  // Looks for the part before the quote, which would show even if the password were logged in a
  // shell-quoted form.
  for (const auto& line : LogRecords()) EXPECT_THAT(line.dump(), Not(HasSubstr("fac")));
}

// Through a real shell and an ipmitool stand-in first on PATH: the
// password is in the child's environment and on no command line.
TEST_F(CleanRebootTest, NoRunningChildShowsThePassword) {
  const fs::path seen = dir_ / "seen";
  const std::string old_path =
      StandInIpmitool("{ tr '\\0' ' ' < /proc/$$/cmdline; echo; } >> '" + seen.string() + "'\n" +
                      "{ tr '\\0' ' ' < /proc/$PPID/cmdline; echo; } >> '" + seen.string() + "'\n" +
                      "echo \" env=$IPMI_PASSWORD\" >> '" + seen.string() + "'\n");
  Store("osCleaning", "osclean_fail", "s3cr'et");
  Reply r = Reboot("10.0.0.1", "SN1", "pxe", env_);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(r.call.ok()) << r.call.message();

  std::ifstream in(seen);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("-U root -E chassis bootdev pxe"));
  EXPECT_THAT(text, HasSubstr(" env=s3cr'et"));  // each of the three calls gets it
  // The env lines hold the password by design, so they are left out; what remains is command
  // lines, which may span several lines because the reboot command contains newlines.
  std::string lines_without_env;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(" env=", 0) != 0) lines_without_env += line;
  }
  EXPECT_THAT(lines_without_env, Not(HasSubstr("s3cr")));
}

// Through a real shell and a controller stand-in that refuses a reset (as
// many do while the chassis is off) and, when asked to, the boot device: the
// reboot's outcome is the power-on's once the boot device is set, and a
// refused boot device fails it before the chassis is touched.
TEST_F(CleanRebootTest, TheBootDeviceStepIsAConditionOfTheRest) {
  const fs::path seen = dir_ / "seen";
  // The empty loop leaves the last argument in $last: pxe, reset or on. The case then sets the
  // exit status: pxe succeeds unless REFUSE_BOOT is set, reset fails, and on matches no branch and
  // so succeeds.
  const std::string old_path = StandInIpmitool(
      "for last; do :; done\n"
      "echo \"$last\" >> '" +
      seen.string() +
      "'\n"
      "case \"$last\" in\n"
      "  pxe) [ -z \"$REFUSE_BOOT\" ] ;;\n"
      "  reset) exit 1 ;;\n"
      "esac\n");
  // Reads the log and removes it, so each check sees only the calls made since the previous one.
  auto seen_lines = [&] {
    std::ifstream in(seen);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(seen);
    return lines;
  };

  Store("osCleaning", "osclean_fail");
  Reply booted = Reboot("10.0.0.1", "SN1", "pxe", env_);
  EXPECT_TRUE(booted.call.ok()) << booted.call.message();
  // Each step appears once: the failed reset neither stopped the power-on nor caused another
  // attempt.
  EXPECT_THAT(seen_lines(), ElementsAre("pxe", "reset", "on"));
  EXPECT_EQ(Stored().sub_status, "waiting_upload");

  ASSERT_EQ(::setenv("REFUSE_BOOT", "1", 1), 0);
  Store("osCleaning", "osclean_fail");
  Reply refused = Reboot("10.0.0.1", "SN1", "pxe", env_);
  ::unsetenv("REFUSE_BOOT");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(refused.call.message(),
            "execute reboot error, shell命令执行出错: exit status 1，请联系系统运维处理");
  EXPECT_THAT(seen_lines(), ElementsAre("pxe", "pxe", "pxe", "pxe"));  // four attempts
  EXPECT_EQ(Stored().sub_status, "pxe_reboot_fail");
}

TEST_F(CleanRebootTest, RebootFailuresAndRefusals) {
  Store("preConfiging", "waiting_upload", "own");
  runner_ = ScriptedRunner({kSshError, kSshError, kSshError, kSshError});
  Reply failed = Reboot("10.0.0.1", "SN1", "pxe", env_);
  EXPECT_EQ(failed.code, 400);
  EXPECT_EQ(failed.error, "exit status 255");
  // A failed reboot fails the call as well, with a prefix before the error, whereas a failed clean
  // leaves the call ok.
  EXPECT_EQ(failed.call.message(), "execute reboot error, exit status 255");
  // The record's own password takes precedence over the default.
  EXPECT_EQ(runner_.envs[0][0].second, "own");
  EXPECT_EQ(Stored().sub_status, "pxe_reboot_fail");
  // The retries are numbered from 0 here and from 1 for a clean, yet both make four attempts.
  EXPECT_THAT(
      CommandLogDetails(),
      ElementsAre("正在执行PXE重启命令下发", "正在执行PXE重启命令下发，重试:[0]",
                  "正在执行PXE重启命令下发，重试:[1]", "正在执行PXE重启命令下发，重试:[2]"));

  // Booting from disk needs no command: the call succeeds and the record keeps the failure of the
  // reboot before it.
  runner_ = ScriptedRunner({});
  Reply disk = Reboot("10.0.0.1", "SN1", "disk", env_);
  EXPECT_TRUE(disk.call.ok());
  EXPECT_TRUE(runner_.commands.empty());
  EXPECT_EQ(Stored().sub_status, "pxe_reboot_fail");

  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());
  Store("isolating", "isolate_complete");
  Reply wrong = Reboot("10.0.0.1", "SN1", "pxe", env_);
  EXPECT_EQ(wrong.error, "invalid status");
  EXPECT_EQ(wrong.call.message(), "[rpc - Reboot Failed] invalid status [isolating]");

  EXPECT_EQ(Reboot("10.0.0.2", "SN2", "pxe", env_).call.message(),
            "agent cache not foun, 联系系统运维处理");

  // A management address that is not one, or none at all (-H would take -U
  // for its value), never reaches a shell.
  for (const char* dhcp_ipmi : {"10.9.0.7;reboot", ""}) {
    // In the first value the semicolon would end the ipmitool command and make the shell run
    // reboot by itself.
    SCOPED_TRACE(dhcp_ipmi);
    ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());
    // Built by hand because Store always fills in a valid dhcp_ipmi.
    entity::ServerInfo hostile{.ip = "10.0.0.1",
                               .sn = "SN1",
                               .status = "osCleaning",
                               .sub_status = "osclean_fail",
                               .dhcp_ipmi = dhcp_ipmi};
    ASSERT_TRUE(store_->Put(hostile).ok());
    Reply r = Reboot("10.0.0.1", "SN1", "pxe", env_);
    EXPECT_THAT(r.call.message(), HasSubstr("unsafe value for dhcp_ipmi"));
    // runner_ was last replaced before the disk reboot, so this also covers the refusals in
    // between.
    EXPECT_TRUE(runner_.commands.empty());
    EXPECT_EQ(Stored().sub_status, "pxe_reboot_fail");
  }
}

// The report is accepted only while the record waits for it in osCleaning/send_pxe_reboot_success;
// the status is checked before the substatus, each with its own message.
TEST_F(CleanRebootTest, DhcpAddressReportStartsTheCleanAfterAPxeReboot) {
  Store("preConfiging", "waiting_upload");
  UploadReply wrong = ReceiveDhcpIp({.ip = "10.0.0.1", .sn = "SN1", .dhcp_ip = "10.5.0.9"}, env_);
  EXPECT_EQ(wrong.code, 500);
  EXPECT_EQ(wrong.err.message(), "invalid status");

  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());
  Store("osCleaning", "send_pxe_reboot_success");
  // An empty address is refused without moving the record, so the proper report that follows is
  // still accepted.
  UploadReply empty = ReceiveDhcpIp({.ip = "10.0.0.1", .sn = "SN1", .dhcp_ip = ""}, env_);
  EXPECT_EQ(empty.err.message(), "uploaded dhcpip is nil");
  EXPECT_EQ(Stored().dhcp_ip, "");
  EXPECT_TRUE(runner_.commands.empty());

  // The clean is sent within the report itself: on return its command has run and the substatus
  // has moved on.
  UploadReply ok = ReceiveDhcpIp({.ip = "10.0.0.1", .sn = "SN1", .dhcp_ip = "10.5.0.9"}, env_);
  EXPECT_TRUE(ok.err.ok()) << ok.err.message();
  EXPECT_EQ(runner_.commands.size(), 1u);
  EXPECT_EQ(Stored().dhcp_ip, "10.5.0.9");
  EXPECT_EQ(Stored().sub_status, "osclean_send_success");

  // That move makes a repeated report fail, so it cannot start a second clean.
  UploadReply again = ReceiveDhcpIp({.ip = "10.0.0.1", .sn = "SN1", .dhcp_ip = "10.5.0.9"}, env_);
  EXPECT_EQ(again.err.message(), "invalid substatus");
}

TEST_F(CleanRebootTest, CleanResults) {
  Store("osCleaning", "osclean_send_success");
  // Time passes before the report, so a result that stamped update_at with the current time would
  // be noticed below.
  clock_.Advance(std::chrono::minutes(5));
  const Time stored_at = Stored().update_at;
  UploadReply failed =
      ResultOsClean({.ip = "10.0.0.1", .sn = "SN1", .result = "x", .info = "disk busy"}, env_);
  EXPECT_TRUE(failed.err.ok());
  EXPECT_EQ(Message(0)["sub_status"], "osclean_fail");
  // The code stays 0 although the clean failed; the substatus carries the failure.
  EXPECT_EQ(Message(0)["code"], 0);
  // The published text wraps the script's info in advice for the reader, while the record keeps
  // the bare "disk busy".
  EXPECT_EQ(Message(0)["info"], "脚本执行错误，disk busy请点击详情，查看初始化日志确定具体错误");
  EXPECT_EQ(Stored().sub_status, "osclean_fail");
  EXPECT_EQ(Stored().info, "disk busy");
  EXPECT_TRUE(Stored().update_at.SameInstant(stored_at));

  // The record now stands at osclean_fail, so a success reported after a failure is still taken.
  const CleanResult success{.ip = "10.0.0.1", .sn = "SN1", .result = "osclean_success"};
  EXPECT_TRUE(ResultOsClean(success, env_).err.ok());
  EXPECT_EQ(Message(1)["sub_status"], "osclean_success");
  EXPECT_EQ(Message(1)["info"], "");
  // A successful clean ends the record's life, which is why the same report sent again finds
  // nothing.
  EXPECT_FALSE(store_->GetIfExist("10.0.0.1", "SN1")->has_value());

  UploadReply gone = ResultOsClean(success, env_);
  EXPECT_EQ(gone.code, 500);
  EXPECT_EQ(gone.err.message(), "leveldb: not found");
  EXPECT_EQ(gone.data, "{}");

  // The clean has not been sent in this state, so a result for it is refused and the count stays
  // at the two messages published above.
  Store("osCleaning", "send_pxe_reboot_success");
  UploadReply early = ResultOsClean(success, env_);
  EXPECT_EQ(early.err.message(), "invalid status");
  EXPECT_EQ(publisher_.sent.size(), 2u);
}

}  // namespace
}  // namespace ostrel::agent
