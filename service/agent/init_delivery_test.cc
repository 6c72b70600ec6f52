// Initialisation and delivery check as background runs on simulated time:
// their waits, ping attempts and command attempts, their messages and
// records, their reports, and their notes across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/utils/metrics.h"
#include "service/agent/background.h"
#include "service/agent/exec_delivery.h"
#include "service/agent/exec_get_ipmi.h"
#include "service/agent/exec_init.h"
#include "service/agent/leader_work.h"
#include "service/agent/note_watch.h"
#include "service/agent/shell_cases.h"
#include "service/agent/test_env.h"
#include "service/agent/test_remote.h"
#include "tests/kv_backends.h"
#include "tests/test_util.h"

namespace ostrel::agent {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers commands with scripted outcomes (then success), noting when each
// ran on the manual clock.
class TimedRunner : public utils::CommandRunner {
 public:
  // Holds the clock by reference, so every time it notes is read from the clock the test itself
  // moves.
  explicit TimedRunner(const ManualClock& clock) : clock_(clock) {}
  using CommandRunner::Run;
  // Stands in for the shell and touches nothing outside the test. The timeout, the output pointer
  // and the environment are ignored, so a command takes no simulated time and its output string
  // stays as the caller left it.
  Status Run(const std::string& cmd, std::chrono::milliseconds, std::string*,
             const utils::CommandEnv&) override {
    commands.push_back(cmd);
    // Whole seconds since the last Clear(), cut down rather than rounded: 70.9 s would be noted as
    // 70. commands and at grow together, so the same index in both belongs to one call.
    at.push_back(std::chrono::duration_cast<seconds>(clock_.Now() - start));
    // A script of outcomes only has to cover the failures, since every call after it succeeds. A
    // test that wants a run to exhaust its attempts must therefore queue exactly one failure per
    // attempt.
    if (outcomes.empty()) return Status::Ok();
    Status s = outcomes.front();
    outcomes.pop_front();
    return s;
  }
  void Clear() {
    // Times are counted from here, so each case of a table sees its own zero wherever the clock
    // stands by then.
    start = clock_.Now();
    outcomes.clear();
    commands.clear();
    at.clear();
  }
  std::chrono::system_clock::time_point start;
  std::deque<Status> outcomes;
  std::vector<std::string> commands;
  std::vector<seconds> at;

 private:
  const ManualClock& clock_;
};

// Addresses in `silent` never answer; every ping is noted with its time.
class FakePinger : public utils::Pinger {
 public:
  explicit FakePinger(const ManualClock& clock) : clock_(clock) {}
  // Answers at once, without moving the clock. The returned map has one entry per distinct
  // address.
  std::map<std::string, Status> Ping(int timeout_seconds,
                                     const std::vector<std::string>& addresses) override {
    // The timeout is part of the expected behaviour: any ping attempt with a value other than 3 s
    // fails the test that made it.
    EXPECT_EQ(timeout_seconds, 3);
    pings.push_back(addresses);
    at.push_back(std::chrono::duration_cast<seconds>(clock_.Now() - start));
    std::map<std::string, Status> out;
    for (const std::string& a : addresses) {
      // An empty address fails even when it is not listed as silent, so a record without a
      // controller address cannot pass the ping check by accident.
      out[a] = silent.count(a) > 0 || a.empty() ? Status::Error("exit status 1") : Status::Ok();
    }
    return out;
  }
  void Clear() {
    start = clock_.Now();
    silent.clear();
    pings.clear();
    at.clear();
  }
  std::chrono::system_clock::time_point start;
  std::set<std::string> silent;
  std::vector<std::vector<std::string>> pings;
  std::vector<seconds> at;

 private:
  const ManualClock& clock_;
};

// 255 is the status with which ssh reports an error of its own, as opposed to the exit status of
// the remote command.
const Status kSshError = Status::Error("exit status 255");

class InitDeliveryTest : public AgentTestBase {
 protected:
  void SetUp() override {
    AgentTestBase::SetUp();
    // Built anew for each case, which drops what the previous one changed: the settings, the run
    // mode, a swapped store or a leadership. The pointers aim at members of the fixture, so
    // whoever replaces such a member must also set its pointer again, as Restart() does for the
    // tasks.
    env_ = Env{.store = store_.get(),
               .publisher = &publisher_,
               .runner = &runner_,
               .pinger = &pinger_,
               .clock = &clock_,
               .sleeper = &sleeper_,
               .tasks = tasks_.get(),
               .topic = "agent_topic"};
    env_.settings.software_server = "10.213.0.1:8080";
    runner_.Clear();
    pinger_.Clear();
    // The notes live on disk under the test's directory. Tests that open this path themselves
    // first release notes_.
    Result<std::unique_ptr<RunNotes>> notes = RunNotes::Open((dir_ / "runs").string());
    ASSERT_TRUE(notes.ok()) << notes.status().message();
    notes_ = std::move(*notes);
    env_.notes = notes_.get();
    message_topic_ = "ostrel_init";
  }
  void TearDown() override {
    // Runs reach the notes and the publisher through the pointers in Env, so the runner is stopped
    // before either of them is reset. A new runner is put in place here because SetUp() only takes
    // its address and does not create one.
    tasks_->Stop();
    tasks_ = std::make_unique<ManualTaskRunner>(clock_);
    notes_.reset();
    publisher_ = RecordingPublisher();
    AgentTestBase::TearDown();
  }
  // A fresh fixture for the next case of a table.
  void Reset() {
    // Anything a case sets up, such as scripted outcomes, silent addresses, env_ fields or a
    // stored record, must come after this call, or it is lost.
    TearDown();
    SetUp();
  }

  // Puts a record whose info and update_at are recognisable: "earlier", and a time five minutes
  // before now. A test can then tell a field that was left alone from one that was written again.
  // The install type has two words, which the command must carry as two arguments.
  void Store(std::string status, std::string sub, std::string ipmi = "10.0.1.1") {
    entity::ServerInfo rec{.ip = std::string(kIp), .sn = std::string(kSn), .ipmi = std::move(ipmi)};
    rec.status = std::move(status);
    rec.sub_status = std::move(sub);
    rec.install_type = "centos7 uefi";
    rec.task_type = "install";
    rec.info = "earlier";
    rec.update_at = Time::LocalFromSystem(clock_.Now() - std::chrono::minutes(5));
    Put(rec);
  }
  seconds Elapsed() const {
    // Counts from the runner's last Clear(). RunUntilIdle() moves the clock through a run's waits,
    // so a result of zero means that the run never waited.
    return std::chrono::duration_cast<seconds>(clock_.Now() - runner_.start);
  }
  // A new task runner, as after a restart of the agent.
  void Restart() {
    // Only the runner is replaced. The store and notes_ stay as they are, and they are all that a
    // later ResumeBackgroundRuns() has to work from.
    tasks_->Stop();
    tasks_ = std::make_unique<ManualTaskRunner>(clock_);
    env_.tasks = tasks_.get();
  }

  TimedRunner runner_{clock_};
  FakePinger pinger_{clock_};
  std::unique_ptr<ManualTaskRunner> tasks_ = std::make_unique<ManualTaskRunner>(clock_);
  std::unique_ptr<RunNotes> notes_;
};

// --- Initialisation ----------------------------------------------------------

TEST_F(InitDeliveryTest, InitWaitsPingsAndStartsTheScriptByRunMode) {
  // The announced wait is not yet the time of the first ping: a further pause comes before it. In
  // development 60 s + 10 s gives 70 s, in production 300 s + 60 s gives 360 s. The command
  // follows in the same second as the successful ping.
  struct Case {
    const char* run_mode;
    seconds command_at;
    const char* wait_detail;
  };
  for (const Case& c : {Case{"development", seconds(70), "60秒后开始ping检查"},
                        Case{"production", seconds(360), "300秒后开始ping检查"}}) {
    SCOPED_TRACE(c.run_mode);
    Reset();
    env_.run_mode = c.run_mode;
    // The conversion to std::string makes this a comparison of text; two const char* would be
    // compared by address. exec_mode is a separate setting from run_mode and ends up as an
    // argument of the script.
    env_.settings.exec_mode = c.run_mode == std::string("production") ? "pro" : "pre";
    Store("installing", "install_success");
    Reply r = Init("10.0.0.1", "SN1", env_);
    EXPECT_TRUE(r.call.ok());
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(publisher_.sent.empty());  // the reply does not wait
    // The note is written before the reply is given, so a restart right after the reply does not
    // lose the run.
    EXPECT_EQ(notes_->List().size(), 1u);
    tasks_->RunUntilIdle();

    EXPECT_THAT(pinger_.at, ElementsAre(c.command_at));
    EXPECT_THAT(pinger_.pings, ElementsAre(ElementsAre("10.0.0.1", "10.0.1.1")));
    ASSERT_THAT(runner_.at, ElementsAre(c.command_at));
    EXPECT_EQ(runner_.commands[0],
              std::string("\n\t/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -l root 10.0.0.1 \"\n\t"
                          "cd /root/\n\t/bin/rm -f nimbra-basic-init-grey.sh\n\twget "
                          "http://10.213.0.1:8080/tarn/nimbra-basic-init/nimbra-basic-init-grey.sh"
                          " || exit 1\n\t/bin/bash -c 'bash nimbra-basic-init-grey.sh install ") +
                  env_.settings.exec_mode +
                  " yzltyiwyx '\\\\''centos7'\\\\'' '\\\\''uefi'\\\\''' &> /dev/null &\n\t\"");
    ExpectDownloadIsACondition(runner_.commands[0]);
    ASSERT_EQ(publisher_.sent.size(), 1u);
    // Compared as a whole object, so an added or missing key fails too. data must be present as
    // null, and task_type comes from the record.
    EXPECT_EQ(Message(0), nlohmann::json({{"ip", "10.0.0.1"},
                                          {"sn", "SN1"},
                                          {"status", "initing"},
                                          {"sub_status", "send_init_success"},
                                          {"task_type", "install"},
                                          {"data", nullptr},
                                          {"code", 0},
                                          {"info", ""}}));
    const entity::ServerInfo rec = Stored();
    EXPECT_EQ(rec.status, "initing");
    EXPECT_EQ(rec.sub_status, "send_init_success");
    EXPECT_EQ(rec.info, "");
    const auto waits = Logged("等待发送初始化");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0]["detail"], c.wait_detail);
    EXPECT_EQ(waits[0]["Sn"], "SN1");
    EXPECT_EQ(waits[0]["Ip"], "10.0.0.1");
    EXPECT_THAT(CommandLogDetails(), ElementsAre("正在执行初始化命令下发"));
    EXPECT_TRUE(notes_->List().empty());  // crossed out at the end
  }
}

// Both addresses must answer: here the server does and the controller does not, and that alone
// keeps the command from being sent. Three attempts are made, each after a pause of 10 s, at 70,
// 80 and 90 s. A record without a controller address goes the same way, with an empty name in the
// log: "ping []".
TEST_F(InitDeliveryTest, InitGivesUpWhenAnAddressNeverAnswers) {
  struct Case {
    const char* name;
    const char* ipmi;
    const char* silent;
  };
  for (const Case& c : {Case{"unreachable controller", "10.0.1.1", "10.0.1.1"},
                        Case{"no controller address", "", ""}}) {
    SCOPED_TRACE(c.name);
    Reset();
    pinger_.silent = {c.silent};
    Store("installing", "install_success", c.ipmi);
    ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
    tasks_->RunUntilIdle();

    EXPECT_THAT(pinger_.at, ElementsAre(seconds(70), seconds(80), seconds(90)));
    EXPECT_TRUE(runner_.commands.empty());
    std::vector<std::string> details;
    for (const auto& e : Logged("ping检查失败")) details.push_back(e["detail"]);
    const std::string a = c.silent;
    EXPECT_THAT(details, ElementsAre("ping [" + a + "]失败, 稍后将进行第[1]次重试",
                                     "ping [" + a + "]失败, 稍后将进行第[2]次重试",
                                     "ping [" + a + "]失败, 稍后将进行第[3]次重试"));
    // The failed attempts are only logged. The one message is the final result, and its info is
    // also what the record keeps.
    ASSERT_EQ(publisher_.sent.size(), 1u);
    EXPECT_EQ(Message(0)["sub_status"], "send_init_fail");
    EXPECT_EQ(Message(0)["code"], 1);
    EXPECT_EQ(Message(0)["info"], "ping检查超时，请联系系统运维处理");
    EXPECT_EQ(Stored().sub_status, "send_init_fail");
    EXPECT_EQ(Stored().info, "ping检查超时，请联系系统运维处理");
    EXPECT_EQ(Logged("执行初始化失败").size(), 1u);
  }
}

// The request itself is accepted in every case, as the state is checked by the run's first step. A
// refusal therefore arrives as a message and in the record, not in the reply, and it moves the
// record to "initing" even when it was in "delivering".
TEST_F(InitDeliveryTest, InitChecksTheStateAtOnce) {
  struct Case {
    const char* status;
    const char* sub;
    const char* info;  // empty: accepted
  };
  // The first three rows are an initialisation that is already under way or done and get the
  // answer for a repeated request; the next two are states it cannot start from. The rest may
  // start, among them the failed states of both the initialisation and the delivery check. An
  // empty info also serves as the expected text in the message and the record, because success
  // clears the earlier one.
  const Case cases[] = {
      {"initing", "send_init_success", "正在执行请勿重复提交"},
      {"initing", "initing", "正在执行请勿重复提交"},
      {"initing", "init_success", "正在执行请勿重复提交"},
      {"installing", "install_fail", "服务器[SN1]在[install_fail]状态下不能执行初始化"},
      {"delivering", "delivering", "服务器[SN1]在[delivering]状态下不能执行初始化"},
      {"installing", "install_success", ""},
      {"initing", "init_fail", ""},
      {"initing", "send_init_fail", ""},
      {"delivering", "send_deliver_fail", ""},
      {"delivering", "deliver_fail", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    Reset();
    Store(c.status, c.sub);
    ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
    tasks_->RunUntilIdle();
    const bool accepted = std::string(c.info).empty();
    EXPECT_EQ(Stored().status, "initing");
    EXPECT_EQ(Stored().sub_status, accepted ? "send_init_success" : "send_init_fail");
    EXPECT_EQ(Stored().info, c.info);
    ASSERT_EQ(publisher_.sent.size(), 1u);
    EXPECT_EQ(Message(0)["info"], c.info);
    if (!accepted) {
      EXPECT_EQ(Elapsed(), seconds(0));  // no wait
      EXPECT_TRUE(pinger_.pings.empty());
      EXPECT_TRUE(runner_.commands.empty());
    }
  }
}

TEST_F(InitDeliveryTest, InitRetriesTheCommandAtOnceThenAfterPauses) {
  // One first attempt and fifteen retries. With fewer failures queued the runner would report
  // success and the run would end well.
  runner_.outcomes.assign(16, kSshError);
  Store("installing", "install_success");
  ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
  tasks_->RunUntilIdle();

  ASSERT_EQ(runner_.at.size(), 16u);
  EXPECT_EQ(runner_.at[0], seconds(70));
  EXPECT_EQ(runner_.at[1], seconds(70));  // the first retry at once
  EXPECT_EQ(runner_.at[2], seconds(130));
  // For attempt k from 1 on the time is 70 + (k - 1) * 60 s, so attempt 15 runs at 70 + 840 = 910
  // s. The run itself ends at 970 s, after one more pause.
  EXPECT_EQ(runner_.at[15], seconds(70 + 14 * 60));
  EXPECT_EQ(Elapsed(), seconds(70 + 15 * 60));  // a pause after the last retry too
  const std::vector<std::string> details = CommandLogDetails();
  ASSERT_EQ(details.size(), 16u);
  // The index equals the retry number in the text, since entry 0 belongs to the first attempt.
  EXPECT_EQ(details[1], "正在执行初始化命令下发，重试:[1]");
  EXPECT_EQ(details[15], "正在执行初始化命令下发，重试:[15]");
  const auto errors = Logged("command execute error");
  ASSERT_EQ(errors.size(), 16u);
  EXPECT_EQ(errors[0]["Ip"], "10.0.0.1");
  EXPECT_EQ(errors[0]["Sn"], "SN1");
  EXPECT_EQ(errors[0]["cmd"], runner_.commands[0]);
  EXPECT_EQ(Message(0)["sub_status"], "send_init_fail");
  // The runner's error text reaches the message unchanged, so the controller sees why the last
  // attempt failed.
  EXPECT_EQ(Message(0)["info"], "exit status 255");
  EXPECT_EQ(Stored().sub_status, "send_init_fail");
  const auto failed = Logged("执行初始化失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["detail"], "exit status 255");
}

// A missing record is found before anything is noted or started, so here the reply itself carries
// the failure: code 400, a text for the user in error and the store's "not found" in call. This
// differs from a wrong state, which is reported by the run.
TEST_F(InitDeliveryTest, RequestsForUnknownServersFail) {
  Reply init = Init("10.0.0.1", "SN1", env_);
  EXPECT_EQ(init.code, 400);
  EXPECT_EQ(init.error, "agent cache not found, 联系系统运维处理");
  EXPECT_EQ(init.call.message(), "not found");
  Reply delivery = Delivery("10.0.0.1", "SN1", env_);
  EXPECT_EQ(delivery.code, 400);
  EXPECT_EQ(delivery.error, "agent cache not foun, 联系系统运维处理");
  EXPECT_EQ(delivery.call.message(), "not found");
  // Records are looked up by IP and serial number together: the known address with another serial
  // number is still unknown.
  Store("installing", "install_success");
  Reply other_sn = Init("10.0.0.1", "SN2", env_);
  EXPECT_EQ(other_sn.code, 400);
  EXPECT_FALSE(other_sn.call.ok());
  // A refused request leaves neither a note nor a task behind, so nothing would come back at the
  // next start.
  EXPECT_TRUE(notes_->List().empty());
  EXPECT_EQ(tasks_->active(), 0u);
}

// --- Delivery check ----------------------------------------------------------

TEST_F(InitDeliveryTest, DeliveryWaitsThenStartsTheCheck) {
  Store("initing", "init_success");
  ASSERT_TRUE(Delivery("10.0.0.1", "SN1", env_).call.ok());
  tasks_->RunUntilIdle();

  // The command is sent at exactly 300 s. There is no extra pause as before the first ping of an
  // initialisation, because no ping is made.
  ASSERT_THAT(runner_.at, ElementsAre(seconds(300)));
  EXPECT_TRUE(pinger_.pings.empty());  // no ping check
  EXPECT_EQ(runner_.commands[0],
            "/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -l root 10.0.0.1 \"\n            "
            "cd /root/\n            /bin/rm -rf nimbra-basic-init-grey.sh\n            wget "
            "http://10.213.0.1:8080/tarn/nimbra-basic-init/nimbra-basic-init-grey.sh || exit 1\n"
            "            /bin/bash -c 'bash nimbra-basic-init-grey.sh check pre yzltyiwyx' &> "
            "/dev/null &\"");
  ExpectDownloadIsACondition(runner_.commands[0]);
  const auto waits = Logged("等待初始化后系统重启");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0]["detail"], "300s后开始下发交付检测命令");
  EXPECT_THAT(CommandLogDetails(), ElementsAre("正在执行交付检查命令下发"));
  ASSERT_EQ(publisher_.sent.size(), 1u);
  EXPECT_EQ(Message(0)["status"], "delivering");
  EXPECT_EQ(Message(0)["sub_status"], "send_deliver_success");
  EXPECT_EQ(Message(0)["task_type"], "install");
  EXPECT_EQ(Message(0)["code"], 0);
  EXPECT_EQ(Stored().status, "delivering");
  EXPECT_EQ(Stored().sub_status, "send_deliver_success");
}

// As with the initialisation, the reply is fine and the first step of the run refuses.
// "delivering" is answered as a repeated request, while "send_deliver_success" gets the text about
// the state, unlike "send_init_success" in the initialisation. In each case the record ends in
// "send_deliver_fail" with the reason as its info.
TEST_F(InitDeliveryTest, DeliveryChecksTheStateAtOnce) {
  struct Case {
    const char* status;
    const char* sub;
    const char* info;
  };
  for (const Case& c : {
           Case{"initing", "init_fail", "服务器[SN1]在[init_fail]状态下不能执行交付检测"},
           Case{"delivering", "delivering", "正在执行请勿重复提交"},
           Case{"delivering", "send_deliver_success",
                "服务器[SN1]在[send_deliver_success]状态下不能执行交付检测"},
       }) {
    SCOPED_TRACE(c.sub);
    Reset();
    Store(c.status, c.sub);
    ASSERT_TRUE(Delivery("10.0.0.1", "SN1", env_).call.ok());
    tasks_->RunUntilIdle();
    EXPECT_EQ(Elapsed(), seconds(0));
    EXPECT_TRUE(runner_.commands.empty());
    EXPECT_EQ(Stored().status, "delivering");
    EXPECT_EQ(Stored().sub_status, "send_deliver_fail");
    EXPECT_EQ(Stored().info, c.info);
    EXPECT_EQ(Message(0)["code"], 1);
    EXPECT_EQ(Message(0)["info"], c.info);
    const auto failed = Logged("执行交付检测错误");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["detail"], c.info);
    EXPECT_EQ(failed[0]["Sn"], "SN1");
  }
  // A failed check may go back to the initialisation.
  Reset();
  Store("delivering", "send_deliver_fail");
  ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
  tasks_->RunUntilIdle();
  EXPECT_EQ(Stored().sub_status, "send_init_success");
}

TEST_F(InitDeliveryTest, DeliveryRetriesAndAFailedWriteIsNotTheRunsError) {
  // One first attempt and ten retries. The first retry follows at once, at 300 s, the later ones
  // at intervals of 30 s, so the tenth runs at 300 + 9 * 30 = 570 s. With the pause after it the
  // run ends at 600 s.
  runner_.outcomes.assign(11, kSshError);
  Store("delivering", "deliver_fail");
  ASSERT_TRUE(Delivery("10.0.0.1", "SN1", env_).call.ok());
  tasks_->RunUntilIdle();
  ASSERT_EQ(runner_.at.size(), 11u);
  EXPECT_EQ(runner_.at[1], seconds(300));
  EXPECT_EQ(runner_.at[10], seconds(300 + 9 * 30));
  EXPECT_EQ(Elapsed(), seconds(300 + 10 * 30));
  EXPECT_EQ(CommandLogDetails().back(), "正在执行交付命令下发，重试:[10]");
  EXPECT_EQ(Stored().sub_status, "send_deliver_fail");
  EXPECT_EQ(Logged("执行交付检测错误").size(), 1u);

  // A sent check whose record cannot be written: logged, not the run's error.
  Reset();
  // Only writes fail through this wrapper, so the run can still read its record and send the
  // command. It wraps the real store, and env_ is pointed at it after the record has been put, so
  // the set-up is not affected.
  FailingStore failing(*store_);
  failing.fail_writes = "disk full";
  Store("initing", "init_success");
  env_.store = &failing;
  ASSERT_TRUE(Delivery("10.0.0.1", "SN1", env_).call.ok());
  tasks_->RunUntilIdle();
  // The controller hears of success, since the check really was sent. Reporting a failure because
  // of the record would invite a second check.
  EXPECT_EQ(Message(0)["sub_status"], "send_deliver_success");
  EXPECT_EQ(Logged("Write DB error").size(), 1u);
  EXPECT_TRUE(Logged("执行交付检测错误").empty());
}

TEST_F(InitDeliveryTest, DeliveryResults) {
  struct Case {
    const char* status;
    int want_code;             // the upload's answer
    const char* want_data;     // its data
    const char* stored_sub;    // empty: deleted
    const char* stored_info;   // the record's info afterwards
    const char* message_info;  // empty: nothing published
    int message_code;
  };
  const Case cases[] = {
      {"deliver_success", 200, "", "", "", "", 0},
      {"delivering", 200, "", "delivering", "earlier", "", 0},
      {"deliver_fail", 200, "", "deliver_fail", "脚本执行错误，disk bad",
       "脚本执行错误，disk bad请点击详情，查看初始化日志确定具体错误", 1},
      {"done", 500, "\"上报的状态[done]非法\"", "send_deliver_success", "earlier", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Reset();
    Store("delivering", "send_deliver_success");
    // The record's update_at is now six minutes old: five from Store() and one from here. It can
    // equal the current time only if the report wrote it.
    clock_.Advance(std::chrono::minutes(1));
    // The table covers the four ways a report can go: the end of the work, which deletes the
    // record, progress, a failure with its reason, and a status that is not known.
    DeliverResult report{.ip = "10.0.0.1", .sn = "SN1", .status = c.status};
    report.result = "check log";
    report.info = "disk bad";
    UploadReply r = ResultOfDeliver(report, env_);
    // The data is JSON text, so an error shows up as a string with its quotes, and success as
    // nothing at all.
    EXPECT_EQ(r.code, c.want_code);
    EXPECT_EQ(r.data, c.want_data);
    // Null marks the case in which nothing is published. An empty string means that a message is
    // published with an empty info, as for "deliver_success" and "delivering".
    if (c.message_info == nullptr) {
      EXPECT_TRUE(publisher_.sent.empty());
    } else {
      ASSERT_EQ(publisher_.sent.size(), 1u);
      EXPECT_EQ(Message(0)["status"], "delivering");
      EXPECT_EQ(Message(0)["sub_status"], c.status);
      EXPECT_EQ(Message(0)["data"], nlohmann::json({{"log", "check log"}}));
      EXPECT_EQ(Message(0)["info"], c.message_info);
      EXPECT_EQ(Message(0)["code"], c.message_code);
    }
    if (std::string(c.stored_sub).empty()) {
      // Success ends the agent's interest in the server and removes its record. A sender that
      // repeats this report, say after losing the answer, therefore gets 500 with "not found".
      EXPECT_FALSE(store_->Get("10.0.0.1", "SN1").ok());
      // The same report again finds no record.
      UploadReply again = ResultOfDeliver(report, env_);
      EXPECT_EQ(again.code, 500);
      EXPECT_THAT(again.data, HasSubstr("not found"));
    } else {
      EXPECT_EQ(Stored().sub_status, c.stored_sub);
      EXPECT_EQ(Stored().info, c.stored_info);
      // A refused report leaves even the time alone, so it cannot make a stalled server look
      // alive.
      const bool renewed = c.want_code == 200;
      EXPECT_EQ(Stored().update_at == Time::LocalFromSystem(clock_.Now()), renewed);
    }
  }
}

// The order decides what a failure leaves behind. If publishing fails, the record is untouched and
// the same report can be sent again. If it were stored first, "deliver_success" would delete the
// record before the controller had heard of it.
TEST_F(InitDeliveryTest, DeliveryResultIsPublishedBeforeItIsStored) {
  Store("delivering", "delivering");
  publisher_.fail_with = "producer is not init";
  UploadReply r =
      ResultOfDeliver({.ip = "10.0.0.1", .sn = "SN1", .status = "deliver_success"}, env_);
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.data, "\"producer is not init\"");
  EXPECT_EQ(Stored().sub_status, "delivering");  // nothing stored
  EXPECT_EQ(Logged("收到上报结果，发送消息队列失败").size(), 1u);

  // Published, then the write fails: the controller has the message.
  publisher_.fail_with.clear();
  FailingStore failing(*store_);
  failing.fail_writes = "disk full";
  env_.store = &failing;
  r = ResultOfDeliver({.ip = "10.0.0.1", .sn = "SN1", .status = "delivering"}, env_);
  EXPECT_EQ(r.code, 500);
  // One message from two reports: the one that failed to publish is not counted, and the second
  // went out although its write failed afterwards.
  EXPECT_EQ(publisher_.sent.size(), 1u);
  EXPECT_EQ(Logged("收到系统上报结果，但更新数据库错误").size(), 1u);

  // A report is also refused when no delivery check is expected: before one was sent, and after
  // sending it failed.
  for (const char* sub : {"init_success", "send_deliver_fail"}) {
    SCOPED_TRACE(sub);
    // The failing store is still set from the step above, so the real one is put back before the
    // reports are tried.
    env_.store = store_.get();
    Store(sub == std::string("init_success") ? "initing" : "delivering", sub);
    r = ResultOfDeliver({.ip = "10.0.0.1", .sn = "SN1", .status = "delivering"}, env_);
    EXPECT_EQ(r.code, 500);
  }
}

// --- Background runs: the stop, the notes, the metrics -------------------------

TEST_F(InitDeliveryTest, TheStopEndsAWaitingRunWhichResumesAtTheNextStart) {
  Store("installing", "install_success");
  ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
  // The limit is one step. Without it the runner would carry the run through its wait to the end,
  // and nothing would be left to interrupt.
  tasks_->RunUntilIdle(1);  // the check, then the wait
  Restart();
  // Cut short: nothing published or written, the note kept.
  EXPECT_TRUE(publisher_.sent.empty());
  EXPECT_EQ(Stored().sub_status, "install_success");
  ASSERT_EQ(notes_->List().size(), 1u);
  EXPECT_EQ(notes_->List()[0].kind, RunKind::kInit);

  // Returns how many runs were started again. It needs the notes and the record only; the request
  // is not repeated.
  EXPECT_EQ(ResumeBackgroundRuns(env_), 1u);
  // The counter is matched without a value, as it only grows and earlier runs in the same process
  // may have added to it. The gauge is matched with its value, since it must follow the runs that
  // are alive now.
  EXPECT_THAT(metrics::Render(),
              HasSubstr(R"(ostrel_agent_background_runs_resumed_total{kind="init"})"));
  EXPECT_THAT(metrics::Render(),
              HasSubstr(R"(ostrel_agent_background_runs{kind="init",phase="waiting"} 1)"));
  const auto resumed = Logged("background run resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["Kind"], "init");
  EXPECT_EQ(resumed[0]["Ip"], "10.0.0.1");
  EXPECT_EQ(resumed[0]["Sn"], "SN1");
  tasks_->RunUntilIdle();
  EXPECT_EQ(Stored().sub_status, "send_init_success");
  EXPECT_EQ(publisher_.sent.size(), 1u);
  EXPECT_TRUE(notes_->List().empty());
  EXPECT_THAT(metrics::Render(),
              HasSubstr(R"(ostrel_agent_background_runs{kind="init",phase="waiting"} 0)"));
}

TEST_F(InitDeliveryTest, NotesThatNoLongerFitTheirRecordAreDropped) {
  // Both requests are accepted although the record suits only the initialisation, because no step
  // has run yet when the restart comes. Both notes are therefore there to be judged on resuming.
  Store("installing", "install_success");
  ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
  ASSERT_TRUE(Delivery("10.0.0.1", "SN1", env_).call.ok());
  Restart();
  ASSERT_EQ(notes_->List().size(), 2u);
  // The record moved on meanwhile: the initialisation still fits, the
  // delivery check no longer does (it wants "init_success").
  EXPECT_EQ(ResumeBackgroundRuns(env_), 1u);
  EXPECT_EQ(Logged("background run dropped: record moved on").size(), 1u);
  // Stopping the resumed initialisation keeps its note once more, so the deleted record meets
  // exactly one note.
  Restart();
  ASSERT_EQ(notes_->List().size(), 1u);
  ASSERT_TRUE(store_->Del("10.0.0.1", "SN1").ok());
  EXPECT_EQ(ResumeBackgroundRuns(env_), 0u);
  EXPECT_EQ(Logged("background run dropped: record gone").size(), 1u);
  EXPECT_TRUE(notes_->List().empty());
  tasks_->RunUntilIdle();
  // A dropped run ends in the log alone. It sends no failure message, unlike a new run that its
  // first step refuses.
  EXPECT_TRUE(publisher_.sent.empty());
}

TEST_F(InitDeliveryTest, NewNotesFollowTheNewestKeptOneWhateverTheClock) {
  RunNote kept{.ip = "10.0.0.9", .sn = "SN9"};
  // Ids have twenty digits with leading zeros, so their order as text is their order as numbers.
  // This one lies far above any id taken from the current time in microseconds.
  kept.id = "09999999999999999990";  // far in the future
  ASSERT_TRUE(notes_->Update(kept).ok());
  notes_.reset();
  Result<std::unique_ptr<RunNotes>> reopened = RunNotes::Open((dir_ / "runs").string());
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  RunNote added{.ip = "10.0.0.1", .sn = "SN1"};
  ASSERT_TRUE((*reopened)->Add(&added).ok());
  // The newest kept id plus one, because an id taken from the clock would sort before it.
  // Following the clock alone would put the new note ahead of the older one.
  EXPECT_EQ(added.id, "09999999999999999991");
  EXPECT_EQ((*reopened)->List().size(), 2u);
}

// Note ids are the microseconds of the clock the notes are opened with; a
// note this version cannot read is dropped when the notes are opened.
TEST_F(InitDeliveryTest, NoteIdsFollowTheClockAndUnreadableNotesAreDroppedAtOpen) {
  const std::string path = (dir_ / "runs").string();
  notes_.reset();
  RunNote kept{.kind = RunKind::kDelivery, .ip = "10.0.0.9", .sn = "SN9", .attempts_made = 2};
  {
    Result<std::unique_ptr<RunNotes>> notes = RunNotes::Open(path, {.clock = &clock_});
    ASSERT_TRUE(notes.ok()) << notes.status().message();
    ASSERT_TRUE((*notes)->Add(&kept).ok());
    // The test clock stands at 1,700,000,000 s, which is 1700000000000000 microseconds: sixteen
    // digits, filled up with four zeros to twenty.
    EXPECT_EQ(kept.id, "00001700000000000000");
  }
  // A value that is fine in itself. Stored under a key that is not an id, it shows that the key is
  // checked as well as the content.
  const std::string valid = R"({"kind":"init","ip":"10.0.0.1","sn":"SN1","attempts_made":0})";
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"00000000000000000001", R"({"kind":"reboot","ip":"a","sn":"b","attempts_made":0})"},
      {"00000000000000000002", "not json"},
      {"not-a-note-id", valid},
  };
  {
    // Writes into the same database underneath the notes, in its own block so that it is closed
    // before the notes are opened on that path again.
    Result<std::unique_ptr<storage::AgentDb>> db = storage::AgentDb::Open(path);
    ASSERT_TRUE(db.ok()) << db.status().message();
    for (const auto& [key, value] : foreign) ASSERT_TRUE((*db)->Put(key, value).ok());
  }
  Result<std::unique_ptr<RunNotes>> notes = RunNotes::Open(path, {.clock = &clock_});
  ASSERT_TRUE(notes.ok()) << notes.status().message();
  const std::vector<RunNote> listed = (*notes)->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kept.id);
  EXPECT_EQ(listed[0].kind, RunKind::kDelivery);
  EXPECT_EQ(listed[0].attempts_made, 2);
  std::set<std::string> dropped;
  for (const auto& r : Logged("background run note unreadable, dropped")) {
    EXPECT_EQ(r["level"], "WARN");
    dropped.insert(r["detail"].get<std::string>());
  }
  // The warning names the key, and all three kinds are reported: an unknown kind of run, text that
  // is not JSON, and a key that is no id. None of them keeps the good note from being loaded.
  EXPECT_EQ(dropped, (std::set<std::string>{"00000000000000000001", "00000000000000000002",
                                            "not-a-note-id"}));
  // Gone from the disk, not only from the list; a clock set back changes nothing.
  notes->reset();
  // An id from this clock would be 00001699996400000000, below that of the kept note. The new one
  // is therefore the kept id plus one, which ends in 1.
  clock_.Advance(-std::chrono::hours(1));
  notes = RunNotes::Open(path, {.clock = &clock_});
  ASSERT_TRUE(notes.ok()) << notes.status().message();
  RunNote added{.ip = "10.0.0.1", .sn = "SN1"};
  ASSERT_TRUE((*notes)->Add(&added).ok());
  EXPECT_EQ(added.id, "00001700000000000001");
  EXPECT_EQ((*notes)->List().size(), 2u);
  // The log still holds the three warnings of the earlier open. An equal count means that this
  // open found nothing left to drop.
  EXPECT_EQ(Logged("background run note unreadable, dropped").size(), dropped.size());
}

TEST_F(InitDeliveryTest, ADiscoveryResumesWithTheAttemptsItHadLeft) {
  env_.settings.dhcp_lease_file = (dir_ / "no-leases").string();
  // The lease file exists but is empty, so no attempt can find an address in it and the discovery
  // runs through all its attempts.
  std::ofstream(env_.settings.dhcp_lease_file) << "";
  const entity::ServerInfo requested{.ip = "10.0.0.1", .sn = "SN1", .ipmi_segment = "10.9.0.0/16"};
  ASSERT_TRUE(GetIpmiEntry(requested, env_).call.ok());
  tasks_->RunUntilIdle(
      10);  // five attempts, each starting its probes and then taking their answers
  ASSERT_EQ(publisher_.sent.size(), 5u);
  Restart();
  ASSERT_EQ(notes_->List().size(), 1u);
  // The count of attempts is kept in the note while the run goes on, which is what lets the next
  // start continue from five.
  EXPECT_EQ(notes_->List()[0].attempts_made, 5);
  EXPECT_EQ(ResumeBackgroundRuns(env_), 1u);
  tasks_->RunUntilIdle();
  // Five messages before the restart and sixteen after it. Had the run begun again from zero, it
  // would have sent a full 21 of its own and the total would be 26.
  ASSERT_EQ(publisher_.sent.size(), 21u);
  const nlohmann::json last = nlohmann::json::parse(publisher_.sent.back().second);
  EXPECT_EQ(last["code"], 1);
  EXPECT_THAT(last["info"].get<std::string>(), HasSubstr("重试[20]次后仍未获取"));
  EXPECT_TRUE(notes_->List().empty());
}

// Runs whose commands run hold no worker: with one worker, twenty delivery
// checks have their twenty commands (real children) running at once; with
// room for five children, the rest show as waiting for a slot.
TEST_F(InitDeliveryTest, RunsAwaitingTheirCommandsHoldNoWorker) {
  // Every command becomes a real child that waits for its file to appear.
  class Sleeping : public utils::RunnerWrapper {
   public:
    Sleeping(utils::CommandRunner& target, std::string gate)
        : RunnerWrapper(target), gate_(std::move(gate)) {}
    using RunnerWrapper::Run;
    // Replaces the command text and passes on everything else. done and slot go to the real
    // runner, so the run learns of its child's end and of its slot just as it would without this
    // wrapper.
    void Start(const std::string&, std::chrono::milliseconds timeout, const utils::CommandEnv& env,
               utils::CommandDone done, utils::SlotHook slot) override {
      target_.Start("while [ ! -e " + gate_ + " ]; do sleep 0.01; done", timeout, env,
                    std::move(done), std::move(slot));
    }

   private:
    std::string gate_;
  };
  const std::string gate = (dir_ / "gate").string();
  // Reads one gauge out of the rendered metrics text. A series that is not there counts as zero,
  // which suits waits for a value to be reached.
  const auto gauge = [](const char* phase) {
    const std::string text = metrics::Render();
    const std::string key =
        std::string(R"(ostrel_agent_background_runs{kind="delivery",phase=")") + phase + "\"} ";
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + key.size()));
  };
  for (const size_t room : {size_t{20}, size_t{5}}) {
    SCOPED_TRACE(room);
    // The gate file of the previous round would let the new children end at once, and they would
    // never be seen running together.
    std::filesystem::remove(gate);
    // The order of these locals matters. They are destroyed from the last to the first, so the
    // task runner goes before the command runner and the child loop that its runs use.
    utils::ChildLoop loop({.max_children = room});
    utils::ShellRunner shell(nullptr, &loop);
    Sleeping sleeping(shell, gate);
    ThreadTaskRunner one({.workers = 1});
    Env env = env_;
    env.runner = &sleeping;
    env.tasks = &one;
    env.notes = nullptr;
    for (int i = 0; i < 20; ++i) {
      entity::ServerInfo rec{.ip = "10.0.3." + std::to_string(i), .sn = "SN" + std::to_string(i)};
      rec.status = "initing";
      rec.sub_status = "init_success";
      Put(rec);
      // All timings are zero: this runner works with real threads, and the run should have nothing
      // to wait for but its command.
      ASSERT_TRUE(StartBackgroundRun(std::make_unique<ExecDeliver>(
                                         rec, env, deliver::Timings{seconds(0), 0, seconds(0)}),
                                     env)
                      .ok());
    }
    // Polls in real time for at most 2000 * 5 ms = 10 s, and asks once more at the end so that the
    // result reflects the latest state.
    auto eventually = [](const std::function<bool()>& done) {
      for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
      return done();
    };
    EXPECT_TRUE(eventually([&] { return loop.running() == room; }));
    // With room for 20 nobody waits; with room for 5 the other 15 do. Since there is a single
    // worker, both counts can be reached only if a run gives it back while its command is running
    // or queued.
    EXPECT_TRUE(eventually([&] { return gauge("waiting_slot") == static_cast<int>(20 - room); }));
    std::ofstream(gate).put('x');
    // Must be reached before the round ends, as the runs still use the locals above. Runs that get
    // a slot later find the gate already open and finish quickly.
    EXPECT_TRUE(eventually([&] { return env.runs_in_flight->load() == 0; }));
    EXPECT_EQ(gauge("waiting_slot"), 0);
    EXPECT_EQ(gauge("sending"), 0);
  }
  // Two rounds of twenty runs, with one message for each run.
  EXPECT_EQ(publisher_.sent.size(), 40u);
}

TEST_F(InitDeliveryTest, PhasesAreCountedWhileARunLives) {
  pinger_.silent = {"10.0.1.1"};
  Store("installing", "install_success");
  ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
  // Here a missing series gives -1, so the zeros expected below mean that the series is present
  // and has gone back to zero.
  const auto gauge = [](const char* phase) {
    const std::string text = metrics::Render();
    const std::string key =
        std::string(R"(ostrel_agent_background_runs{kind="init",phase=")") + phase + "\"} ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size()));
  };
  // The run counts as waiting as soon as the request returns, before its first step.
  EXPECT_EQ(gauge("waiting"), 1);
  tasks_->RunUntilIdle(3);  // the check, then a failed ping attempt (started, then answered)
  EXPECT_EQ(gauge("waiting"), 0);
  // A failed attempt does not leave the phase: the run stays in "pinging" through the pause before
  // the next one.
  EXPECT_EQ(gauge("pinging"), 1);
  tasks_->RunUntilIdle();
  EXPECT_EQ(gauge("pinging"), 0);
  EXPECT_EQ(gauge("sending"), 0);
}

// --- The values' way through real shells --------------------------------------

TEST_F(InitDeliveryTest, TheInstallTypeArrivesAsLiteralWordsThroughRealShells) {
  const fs::path remote = dir_ / "remote";
  fs::create_directories(remote);
  for (const ShellCase& c : kShellCases) {
    SCOPED_TRACE(c.value);
    runner_.commands.clear();
    entity::ServerInfo rec{.ip = "10.0.0.1", .sn = "SN1", .ipmi = "10.0.1.1"};
    rec.status = "installing";
    rec.sub_status = "install_success";
    rec.install_type = c.value;
    // Written again for each value, because the previous run left the record in
    // "send_init_success", in which a new initialisation is refused as a repeated request.
    ASSERT_TRUE(store_->Put(rec).ok());
    ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
    tasks_->RunUntilIdle();
    ASSERT_EQ(runner_.commands.size(), 1u);
    std::string command = runner_.commands[0];
    // The script as the download would leave it.
    std::ofstream(remote / "nimbra-basic-init-grey.sh") << "printf '%s\\n' \"$@\" > args\n";
    // The lengths are those of the texts replaced: 9 for "cd /root/", 10 for "/bin/rm -f" and 4
    // for "wget". With true in their place the script above is neither deleted nor downloaded, and
    // "|| exit 1" does not fire. The part with the install type stays exactly as the agent built
    // it.
    command.replace(command.find("cd /root/"), 9, "cd '" + remote.string() + "'");
    command.replace(command.find("/bin/rm -f"), 10, "true");
    command.replace(command.find("wget"), 4, "true");
    ASSERT_EQ(RunAsRemote(command, "/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -l root 10.0.0.1",
                          " &> /dev/null &", remote),
              "");
    // The first three lines are the fixed arguments; the value's words follow. A wrong level of
    // quoting would split, join or alter them here.
    EXPECT_EQ(ReadAll(remote / "args"), std::string("install\npre\nyzltyiwyx\n") + c.words);
    EXPECT_FALSE(fs::exists(remote / "pwned"));
  }
}

// --- On a site's shared store -----------------------------------------------

// A leadership whose answer a test sets.
class AskedLeadership final : public storage::Leadership {
 public:
  // Constantly true, so a run that relied on this instead of Confirm() would go on after losing
  // the lead, and the test below would notice.
  bool leading() const override { return true; }
  std::string leader() const override { return "me"; }
  std::optional<storage::Fence> Fence() const override { return std::nullopt; }
  bool fenced() const override { return false; }
  Status Confirm() const override { return answer; }
  Status answer;
};

// A leader's run asks before each step whether this agent still leads: it
// waits while etcd cannot tell, and ends, keeping its note, once it is told no.
TEST_F(InitDeliveryTest, ALeadersRunWaitsWhileEtcdCannotTellAndEndsWhenItNoLongerLeads) {
  AskedLeadership leadership;
  env_.leadership = &leadership;
  Store("installing", "install_success");
  leadership.answer = Status::Error("etcd: unavailable");
  ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
  // Bounded by time and not by idleness, because a held-back run is still active. Ten minutes is
  // well past the 70 s at which the command would otherwise go out.
  tasks_->RunUntil(clock_.Now() + std::chrono::minutes(10));
  EXPECT_TRUE(runner_.commands.empty());
  EXPECT_EQ(tasks_->active(), 1u) << "held back, not given up";

  leadership.answer = Status::Ok();
  tasks_->RunUntilIdle();
  EXPECT_EQ(runner_.commands.size(), 1u);
  EXPECT_TRUE(notes_->List().empty());

  Reset();
  // Reset() has built env_ anew, without a leadership, so it is set again.
  env_.leadership = &leadership;
  Store("installing", "install_success");
  ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
  // A Fenced status is a definite no, whereas the Error above only means that nobody can say. The
  // run ends on the first and keeps asking on the second.
  leadership.answer = Status::Fenced("etcd: this agent no longer leads the site");
  tasks_->RunUntilIdle();
  EXPECT_EQ(tasks_->active(), 0u);
  EXPECT_TRUE(runner_.commands.empty());
  EXPECT_TRUE(publisher_.sent.empty());
  EXPECT_EQ(notes_->List().size(), 1u) << "kept for the next leader";
  EXPECT_EQ(Logged("background run left to the site's leader").size(), 1u);
}

// Waits up to `bound` for `done`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 15s) {
  // Polls every 10 ms in real time. etcd does not follow the manual clock, so waiting for it
  // cannot be done by moving that clock.
  return testutil::Eventually(done, bound, 10ms);
}

// Several agents on one etcd: the records and notes are the site's, any
// agent notes a run, and the leader runs it. Each agent here has its own
// leadership and leader's Env over the same keys, its runs on the test's
// task runner.
class SharedSiteRunsTest : public InitDeliveryTest {
 protected:
  void SetUp() override {
    InitDeliveryTest::SetUp();
    if (!testutil::kEtcdUnderTest) GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
    etcd_ = testutil::SharedEtcd();
    ASSERT_NE(etcd_, nullptr) << "etcd did not come up (is etcd-server installed?)";
    // The base fixture has already opened a store and notes on local disk. Both are replaced by
    // ones on etcd, and the pointers in env_ are then set again, since the old objects are gone.
    records_ = std::make_unique<storage::EtcdKv>(etcd_, site_ + "records/");
    store_ = std::make_unique<entity::ServerStore>(*records_);
    Result<std::unique_ptr<RunNotes>> notes =
        RunNotes::OpenOn(std::make_unique<storage::EtcdKv>(etcd_, site_ + "notes/"));
    ASSERT_TRUE(notes.ok()) << notes.status().message();
    notes_ = std::move(*notes);
    env_.store = store_.get();
    env_.notes = notes_.get();
    // Makes a request write its note and start nothing. The agents started below take the note up
    // when they lead.
    env_.runs_by_leader = true;
  }
  void TearDown() override {
    // The agents go first, so that no watcher is still handing runs to the task runner while the
    // base stops and replaces it.
    agents_.clear();
    InitDeliveryTest::TearDown();
  }

  struct Agent {
    // The order of these members matters as well: the notes and the work refer to the leadership,
    // the work to the notes, and the watcher to the work's Env. Destruction runs backwards, so
    // each goes before what it uses.
    std::unique_ptr<storage::EtcdLeadership> leadership;
    std::unique_ptr<RunNotes> notes;
    Env base;
    std::unique_ptr<LeaderWork> work;
    std::unique_ptr<NoteWatcher> watcher;
    ~Agent() {
      // The watcher is stopped before the lead is given up, so it takes up no further notes on
      // behalf of an agent that is leaving.
      if (watcher) watcher->Stop();
      if (leadership) leadership->Stop();
    }
  };
  // Starts an agent campaigning and watching the notes.
  Agent& StartAgent(const std::string& id) {
    auto agent = std::make_unique<Agent>();
    agent->leadership = std::make_unique<storage::EtcdLeadership>(
        etcd_,
        storage::LeadershipOptions{.election = site_ + "leader", .identity = id, .ttl_seconds = 2});
    // Notes written through this view carry the agent's fence, so a former leader cannot change
    // them once another one leads.
    agent->notes = RunNotes::OpenOn(std::make_unique<storage::FencedKv>(
                                        std::make_unique<storage::EtcdKv>(etcd_, site_ + "notes/"),
                                        *agent->leadership))
                       .value();
    agent->base = env_;  // with runs of its own
    // The copy of env_ would share these counters with the other agents. Fresh ones let each agent
    // count only its own runs. The task runner does stay shared, so tasks_->active() counts the
    // runs of all agents together.
    agent->base.runs_in_flight = std::make_shared<std::atomic<size_t>>(0);
    agent->base.runs_under_way = MakeRunsUnderWay();
    agent->work = std::make_unique<LeaderWork>(agent->base, *agent->leadership, *records_,
                                               agent->notes.get());
    agent->watcher = std::make_unique<NoteWatcher>(etcd_, site_ + "notes/", agent->work->env());
    agent->watcher->Start();
    agent->leadership->Start();
    agents_.push_back(std::move(agent));
    // The reference stays valid when more agents are added, because the vector holds pointers and
    // the agents themselves do not move.
    return *agents_.back();
  }

  // The test's name is part of each key, which keeps tests on the shared etcd from seeing one
  // another's records, notes and elections.
  const std::string site_ =
      "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
  std::shared_ptr<storage::EtcdClient> etcd_;
  std::unique_ptr<storage::EtcdKv> records_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_F(SharedSiteRunsTest, ARunNotedByAnyAgentIsRunByTheLeader) {
  Store("installing", "install_success");
  // Noted only: no agent leads yet, and the agent asked runs nothing itself.
  ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
  EXPECT_EQ(tasks_->active(), 0u);
  ASSERT_EQ(notes_->List().size(), 1u);

  Agent& leader = StartAgent("agent-a");
  ASSERT_TRUE(Eventually([&] { return tasks_->active() == 1; })) << "the leader took it up";
  // Runs noted while the leader watches are taken up as they are noted, as
  // new runs: one refused at once by its first step, as on a single agent.
  entity::ServerInfo other = Stored();
  other.ip = "10.0.0.2";
  other.sn = "SN2";
  Put(other);
  ASSERT_TRUE(Init("10.0.0.2", "SN2", env_).call.ok());
  // The record is in "install_success", so this check cannot start. As a new run it must say so in
  // a message; only a resumed one would be dropped silently.
  ASSERT_TRUE(Delivery("10.0.0.2", "SN2", env_).call.ok());
  ASSERT_TRUE(Eventually([&] { return tasks_->active() == 3; }));

  tasks_->RunUntilIdle();
  EXPECT_EQ(Stored().sub_status, "send_init_success");
  // One for each initialisation. The refused check sends none, but it does publish, which makes
  // three messages.
  EXPECT_EQ(runner_.commands.size(), 2u);
  ASSERT_EQ(publisher_.sent.size(), 3u);
  const std::vector<nlohmann::json> sent = Messages();
  // Counted over all messages, because their order among the three runs is not what is tested.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const nlohmann::json& m) {
                            return m["sub_status"] == "send_deliver_fail" &&
                                   m["info"] ==
                                       "服务器[SN2]在[install_success]状态下不能执行交付检测";
                          }),
            1);
  ASSERT_EQ(publisher_.fences.size(), 3u) << "each published with the leader's fence";
  EXPECT_EQ(publisher_.fences[0].key, leader.leadership->Fence()->key);
  EXPECT_TRUE(notes_->List().empty());
}

// The bound on runs in flight is the site's: an agent that runs none itself
// counts the notes.
TEST_F(SharedSiteRunsTest, TheBoundOnRunsInFlightIsTheSites) {
  // No agent leads here, so the first run exists as a note alone. It still fills the limit of one,
  // and the second request is refused in its reply without leaving a note.
  env_.settings.max_background_runs = 1;
  Store("installing", "install_success");
  entity::ServerInfo other = Stored();
  other.ip = "10.0.0.2";
  other.sn = "SN2";
  Put(other);
  ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
  const Reply refused = Init("10.0.0.2", "SN2", env_);
  EXPECT_EQ(refused.code, 400);
  EXPECT_THAT(refused.call.message(), HasSubstr("too many background runs: 1 in flight, limit 1"));
  EXPECT_EQ(notes_->List().size(), 1u);
}

TEST_F(SharedSiteRunsTest, ALeaderThatLostItsLeadLeavesItsRunsToTheNext) {
  Store("installing", "install_success");
  Agent& a = StartAgent("agent-a");
  ASSERT_TRUE(Eventually([&] { return a.leadership->leading(); }));
  ASSERT_TRUE(Init("10.0.0.1", "SN1", env_).call.ok());
  ASSERT_TRUE(Eventually([&] { return tasks_->active() == 1; }));
  // Ten seconds lie within the 60 s wait, so the run has done its check but has neither pinged nor
  // sent anything when the lead changes.
  tasks_->RunUntil(clock_.Now() + seconds(10));  // waiting for the reboot

  // a's lease ends under it (a pause): it does not know yet, and agent-b
  // leads and takes the note up.
  Agent& b = StartAgent("agent-b");
  // agent-b must already know of the current leader, so that it is in the election when the lead
  // falls free.
  ASSERT_TRUE(Eventually([&] { return b.leadership->leader() == "agent-a"; }));
  // Deletes the leader's key behind agent-a's back. Stopping agent-a instead would tell it that it
  // no longer leads, which is just what must not happen here.
  ASSERT_TRUE(etcd_->Delete(a.leadership->Fence()->key).ok());
  // Two are active because agent-a's run is still there. It ends only when it asks before its next
  // step and is told no.
  ASSERT_TRUE(Eventually([&] { return tasks_->active() == 2; })) << "b took the note up";

  tasks_->RunUntilIdle();
  EXPECT_EQ(Logged("background run left to the site's leader").size(), 1u);
  EXPECT_EQ(runner_.commands.size(), 1u) << "one command, from b's run";
  ASSERT_EQ(publisher_.sent.size(), 1u);
  // The fence shows whose run published. The note is crossed out by that run too, as the one of
  // agent-a leaves it in place.
  EXPECT_EQ(publisher_.fences.at(0).key, b.leadership->Fence()->key);
  EXPECT_EQ(Stored().sub_status, "send_init_success");
  EXPECT_TRUE(notes_->List().empty());
}

}  // namespace
}  // namespace ostrel::agent
