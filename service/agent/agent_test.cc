/*
 * Drives Operation's execute, uploadQ and result steps end to end against scripted command
 * runners, a recording publisher and a store. Each operation test points env_ at its runner,
 * builds a TestOperation from rec_ and then checks the commands run, the log entries, the
 * published messages and the stored record against each other. The background cases run the same
 * steps on a manual task runner that moves the shared clock, so long pauses cost no real time. The
 * last tests check how MakeExecSettings maps the configuration to execution settings.
 */
#include "service/agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pkg/logger/logger.h"
#include "service/agent/command_template.h"
#include "service/agent/exec_reboot.h"
#include "service/agent/test_env.h"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Fields not named here keep OperationSpec's defaults, and the tests rely on that: four attempts,
// a 60 second timeout, the configured topic and conditional writes.
constexpr OperationSpec kTestSpec{
    .status = "isolating",
    .send_success = "send_isolate_success",
    .send_fail = "send_isolate_fail",
    .first_detail = "正在执行网络隔离命令下发",
    .retry_detail = "正在执行网络隔离命令下发，重试:[%d]",
};

// An operation whose command carries the record's address and a password.
class TestOperation : public Operation {
 public:
  // The using declaration below makes the protected err_ public, so that a test can plant an error
  // before the run as a failed check step would.
  TestOperation(entity::ServerInfo rec, const Env& env, const OperationSpec& spec = kTestSpec)
      : Operation(std::move(rec), env, spec) {}
  using Operation::err_;

 private:
  // The quotes around the password's %s belong to the template, so the value filled in has to be
  // escaped for use inside single quotes.
  Result<Command> BuildCommand() override {
    return FillTemplate("ipmitool -H %s -P '%s' power status",
                        {Address("ip", rec_.ip), Password(rec_.ipmi_pass)});
  }
};

class OperationTest : public AgentTestBase {
 protected:
  // The password contains a single quote on purpose: it would end the quoted argument early if it
  // went into the command unescaped.
  void SetUp() override {
    AgentTestBase::SetUp();
    rec_.ip = "10.0.0.1";
    rec_.sn = "SN1";
    rec_.ipmi_pass = "pa'ss";
    ASSERT_TRUE(store_->Put(rec_).ok());  // operations run on a stored record
  }
  entity::ServerInfo rec_;
};

const Status kRunError = Status::Error("shell命令执行出错: exit status 255，请联系系统运维处理");

TEST_F(OperationTest, FailingCommandIsTriedFourTimesAndRecordedAsFailure) {
  ScriptedRunner runner({kRunError, kRunError, kRunError, kRunError});
  env_.runner = &runner;
  TestOperation op(rec_, env_);
  EXPECT_EQ(op.DoService(), kRunError);

  // The four attempts are one first try and three retries, hence the plain detail followed by the
  // numbers 1 to 3 below.
  EXPECT_EQ(runner.commands.size(), 4u);
  EXPECT_EQ(runner.timeouts.front(), std::chrono::seconds(60));
  EXPECT_THAT(
      CommandLogDetails(),
      ElementsAre("正在执行网络隔离命令下发", "正在执行网络隔离命令下发，重试:[1]",
                  "正在执行网络隔离命令下发，重试:[2]", "正在执行网络隔离命令下发，重试:[3]"));

  Result<entity::ServerInfo> stored = store_->Get("10.0.0.1", "SN1");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->status, "isolating");
  EXPECT_EQ(stored->sub_status, "send_isolate_fail");
  EXPECT_EQ(stored->info, kRunError.message());
  EXPECT_TRUE(stored->update_at.SameInstant(clock_.NowLocal()));

  ASSERT_EQ(publisher_.sent.size(), 1u);
  EXPECT_EQ(publisher_.sent[0].first, "agent_topic");
  // TestOperation overrides neither Data nor Code, so data is null and code is 1 for a set err_;
  // task_type is the spec's empty default.
  EXPECT_EQ(publisher_.sent[0].second,
            "{\"ip\":\"10.0.0.1\",\"sn\":\"SN1\",\"status\":\"isolating\","
            "\"sub_status\":\"send_isolate_fail\",\"task_type\":\"\",\"data\":null,\"code\":1,"
            "\"info\":\"shell命令执行出错: exit status 255，请联系系统运维处理\"}");
}

TEST_F(OperationTest, SuccessOnSecondAttemptClearsTheError) {
  // Only the first command has a scripted outcome; commands past the end of the script succeed.
  ScriptedRunner runner({kRunError});
  env_.runner = &runner;
  rec_.info = "old failure";
  // The old text is now in both the stored record and the operation's copy, so the empty info
  // checked below shows that a success clears it.
  ASSERT_TRUE(store_->Put(rec_).ok());
  TestOperation op(rec_, env_);
  EXPECT_TRUE(op.DoService().ok());
  EXPECT_EQ(runner.commands.size(), 2u);
  EXPECT_THAT(CommandLogDetails(),
              ElementsAre("正在执行网络隔离命令下发", "正在执行网络隔离命令下发，重试:[1]"));
  Result<entity::ServerInfo> stored = store_->Get("10.0.0.1", "SN1");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->sub_status, "send_isolate_success");
  EXPECT_EQ(stored->info, "");
  ASSERT_EQ(publisher_.sent.size(), 1u);
  EXPECT_THAT(publisher_.sent[0].second, HasSubstr("\"code\":0,\"info\":\"\"}"));
}

TEST_F(OperationTest, PasswordRunsUnchangedButIsMaskedInLogs) {
  ScriptedRunner runner({kRunError});
  env_.runner = &runner;
  TestOperation op(rec_, env_);
  ASSERT_TRUE(op.DoService().ok());
  // Without the C++ escapes the argument reads 'pa'\''ss': the quoted part closes, an escaped
  // quote follows and a new quoted part opens, which the shell joins back into pa'ss.
  EXPECT_EQ(runner.commands[0], "ipmitool -H 10.0.0.1 -P 'pa'\\''ss' power status");
  bool saw_command_error = false;
  for (const auto& r : LogRecords()) {
    const std::string line = r.dump();
    // Both the raw and the shell-escaped password begin with pa', so this one search finds a leak
    // in either form.
    EXPECT_THAT(line, Not(HasSubstr("pa'")));
    if (r["message"] == "command execute error") {
      saw_command_error = true;
      EXPECT_EQ(r["cmd"], "ipmitool -H 10.0.0.1 -P '******' power status");
      EXPECT_EQ(r["Ip"], "10.0.0.1");
      EXPECT_EQ(r["Sn"], "SN1");
    }
  }
  // The loop's checks on the error entry run only if that entry exists; this keeps the test from
  // passing when nothing was logged.
  EXPECT_TRUE(saw_command_error);
}

TEST_F(OperationTest, UnsafeAddressRunsNothing) {
  ScriptedRunner runner({});
  env_.runner = &runner;
  // Only the operation's copy changes, and only execute runs, so no record is written under this
  // address. Filling the template fails, which fails the attempt before a command reaches the
  // runner.
  rec_.ip = "10.0.0.1;reboot";
  TestOperation op(rec_, env_);
  (void)op.execute();
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_THAT(op.err().message(), HasSubstr("10.0.0.1;reboot"));
}

TEST_F(OperationTest, CheckStepErrorSkipsTheCommand) {
  ScriptedRunner runner({});
  env_.runner = &runner;
  TestOperation op(rec_, env_);
  // With err_ already set, execute skips the command, but uploadQ and result still run, so the
  // planted error ends up in the record as a send failure.
  op.err_ = Status::Error("端口检查失败");
  EXPECT_EQ(op.DoService().message(), "端口检查失败");
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_EQ(store_->Get("10.0.0.1", "SN1")->sub_status, "send_isolate_fail");
}

TEST_F(OperationTest, PublishFailureIsRecordedAsFailure) {
  ScriptedRunner runner({});
  env_.runner = &runner;
  // The command itself succeeds here. The publishing error is kept in err_, and result then reads
  // it exactly as it would a command failure.
  publisher_.fail_with = "producer is not init";
  TestOperation op(rec_, env_);
  EXPECT_EQ(op.DoService().message(), "producer is not init");
  EXPECT_EQ(store_->Get("10.0.0.1", "SN1")->info, "producer is not init");
  bool logged = false;
  for (const auto& r : LogRecords()) logged |= r["message"] == "Upload queue error";
  EXPECT_TRUE(logged);
}

TEST_F(OperationTest, PausesAndRetryNumbersFollowTheSpec) {
  OperationSpec spec = kTestSpec;
  // Three attempts have two pauses between them, 2 x 10 s = 20 s, and no pause follows the last
  // one. Numbering from 0 makes the retries [0] and [1] instead of [1] and [2].
  spec.retry = {.attempts = 3, .pause = std::chrono::seconds(10), .first_retry_number = 0};
  ScriptedRunner runner({kRunError, kRunError, kRunError});
  env_.runner = &runner;
  TestOperation op(rec_, env_, spec);
  (void)op.execute();
  EXPECT_EQ(runner.commands.size(), 3u);
  EXPECT_EQ(sleeper_.calls(), 2);
  EXPECT_EQ(sleeper_.total(), std::chrono::seconds(20));
  EXPECT_THAT(CommandLogDetails(),
              ElementsAre("正在执行网络隔离命令下发", "正在执行网络隔离命令下发，重试:[0]",
                          "正在执行网络隔离命令下发，重试:[1]"));
}

TEST_F(OperationTest, RunsInTheBackgroundOnSimulatedTime) {
  OperationSpec spec = kTestSpec;
  spec.retry = {.attempts = 5, .pause = std::chrono::minutes(10)};
  ScriptedRunner runner({kRunError, kRunError, kRunError, kRunError});  // the fifth succeeds
  env_.runner = &runner;
  ManualTaskRunner tasks(clock_);
  env_.tasks = &tasks;
  const auto start = clock_.Now();
  ASSERT_TRUE(tasks.Start(std::make_unique<TestOperation>(rec_, env_, spec)));
  tasks.RunUntilIdle();

  EXPECT_EQ(runner.commands.size(), 5u);
  // Five attempts are separated by four pauses of 10 minutes, which gives 40 minutes on the manual
  // clock. The record's update_at must show the end of the run, not its start.
  EXPECT_EQ(clock_.Now() - start, std::chrono::minutes(40));
  Result<entity::ServerInfo> stored = store_->Get("10.0.0.1", "SN1");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->sub_status, "send_isolate_success");
  EXPECT_TRUE(
      stored->update_at.SameInstant(Time::LocalFromSystem(start + std::chrono::minutes(40))));
  EXPECT_EQ(publisher_.sent.size(), 1u);
  EXPECT_EQ(tasks.active(), 0u);
}

TEST_F(OperationTest, AStopEndsAWaitingRunWithNothingPublishedOrWritten) {
  OperationSpec spec = kTestSpec;
  spec.retry = {.attempts = 5, .pause = std::chrono::minutes(10)};
  ScriptedRunner runner({kRunError});
  env_.runner = &runner;
  ManualTaskRunner tasks(clock_);
  env_.tasks = &tasks;
  ASSERT_TRUE(tasks.Start(std::make_unique<TestOperation>(rec_, env_, spec)));
  EXPECT_EQ(tasks.RunUntilIdle(1), 1u);  // the first attempt failed; the run waits
  tasks.Stop();
  EXPECT_EQ(tasks.RunUntilIdle(), 0u);
  EXPECT_EQ(runner.commands.size(), 1u);
  EXPECT_TRUE(publisher_.sent.empty());
  // The sub-status is still the empty one from SetUp: a failed attempt alone writes nothing to the
  // record, only result does.
  EXPECT_EQ(store_->Get("10.0.0.1", "SN1")->sub_status, "");
}

// The stop kills the command under way; the operation then publishes and
// writes nothing.
TEST_F(OperationTest, ACommandKilledByTheStopEndsTheOperationThere) {
  StopSignal halt;
  env_.halt = &halt;
  // Raises the halt signal from inside Run, so the stop arrives while the command is under way,
  // and then returns the error of a killed command. The using declaration keeps the base class's
  // other Run overloads visible, which the override would otherwise hide.
  class KilledRunner : public utils::CommandRunner {
   public:
    explicit KilledRunner(StopSignal& halt) : halt_(halt) {}
    using CommandRunner::Run;
    Status Run(const std::string&, std::chrono::milliseconds, std::string*,
               const utils::CommandEnv&) override {
      halt_.Stop();
      return Status::Error("shell命令执行出错: signal: killed，请联系系统运维处理");
    }

   private:
    StopSignal& halt_;
  } runner(halt);
  env_.runner = &runner;
  TestOperation op(rec_, env_);
  EXPECT_FALSE(op.DoService().ok());
  EXPECT_TRUE(publisher_.sent.empty());
  EXPECT_EQ(store_->Get("10.0.0.1", "SN1")->sub_status, "");
}

TEST_F(OperationTest, DiskRebootDoesNothingAndSucceeds) {
  DiskReboot reboot;
  // The call goes through the Service interface, the way a caller that does not know the concrete
  // operation makes it.
  Service& service = reboot;
  EXPECT_TRUE(service.DoService().ok());
  EXPECT_TRUE(publisher_.sent.empty());
  ASSERT_EQ(store_->GetAll().size(), 1u);  // the fixture's record, untouched
  EXPECT_EQ(store_->GetAll()[0].sub_status, "");
}

// One configuration and the settings expected from it; an empty string stands for a value that was
// not configured.
struct ModeCase {
  const char* exec_mode;
  const char* key_file;
  const char* want_mode;
  const char* want_key;
};

TEST(SetExecModeTest, MapsEnvironmentNamesAndKeepsDefaults) {
  const ModeCase cases[] = {
      {"production", "", "pro", "/opt/ostrel/id_rsa_openssh"},
      {"development", "/k", "pre", "/k"},
      {"test", "", "test", "/opt/ostrel/id_rsa_openssh"},
      {"", "", "pre", "/opt/ostrel/id_rsa_openssh"},
      {"pro", "", "pro", "/opt/ostrel/id_rsa_openssh"},
  };
  for (const ModeCase& c : cases) {
    AgentConfig config;
    config.exec_mode = c.exec_mode;
    config.key_file = c.key_file;
    ::testing::internal::CaptureStdout();
    const ExecSettings settings = MakeExecSettings(config);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(settings.exec_mode, c.want_mode) << c.exec_mode;
    EXPECT_EQ(settings.key_file, c.want_key) << c.exec_mode;
    // The printed lines must show the mapped values, not the configured ones: "production" prints
    // as "pro", and an empty key file prints as the default path.
    EXPECT_EQ(out, std::string("+++ Execute Mode: ") + c.want_mode +
                       " +++\n+++ SSH KEY: " + c.want_key + " +++\n");
  }
}

TEST(SetExecModeTest, BackgroundRunLimitDefaultsWhenNotPositive) {
  ::testing::internal::CaptureStdout();
  // A configured 0 gives the default of 5000 rather than the "no limit" that 0 means in
  // ExecSettings itself; negative values are treated the same way.
  for (const auto& [configured, want] :
       {std::pair<int64_t, size_t>{0, 5000}, {-3, 5000}, {120, 120}}) {
    AgentConfig config;
    config.max_background_runs = configured;
    EXPECT_EQ(MakeExecSettings(config).max_background_runs, want) << configured;
  }
  (void)::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace ostrel::agent
