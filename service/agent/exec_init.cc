/*
 * Starts the initialisation script on a server once both the server and its management address
 * answer a ping. Step walks through stages: the check, then ping and evaluation in turn until both
 * answer or the tries run out, then the sending, which is the base operation's own steps. A
 * refusal or a ping timeout also enters the sending stage, with err_ set, so it ends through the
 * base operation too. Ping results come back through a shared map and a waker, so no thread is
 * held while they are awaited.
 */
#include "service/agent/exec_init.h"

#include "pkg/logger/logger.h"
#include "service/agent/entry.h"
#include "service/agent/exec_delivery.h"
#include "service/agent/exec_install.h"

namespace ostrel::agent {
namespace {

constexpr std::string_view kInProgress = "正在执行请勿重复提交";
constexpr std::string_view kPingTimeout = "ping检查超时，请联系系统运维处理";
constexpr int kPingWaitSeconds = 3;

// max_send_retries leaves out the first attempt: a value of 3 would give 4 attempts, the second
// following the first at once and the pause coming after a failed retry.
OperationSpec InitSpec(const init::Timings& t) {
  return {
      .status = entity::status::kIniting,
      .send_success = init::kSendSuccess,
      .send_fail = init::kSendFail,
      .first_detail = "正在执行初始化命令下发",
      .retry_detail = "正在执行初始化命令下发，重试:[%d]",
      .retry = {.attempts = 1 + t.max_send_retries,
                .pause = t.send_interval,
                .pause_at = RetryPolicy::PauseAt::kAfterEachRetry},
      .write_error_title = "Write DB error",
      .topic = queue::kTopicInit,
      .message_task_type_of_record = true,
  };
}

}  // namespace

init::Timings init::TimingsFor(std::string_view run_mode) {
  // The comparison is exact: "Production" or an empty mode gets the other timings.
  return run_mode == "production" ? kProductionTimings : kOtherTimings;
}

ExecInit::ExecInit(entity::ServerInfo rec, const Env& env)
    : ExecInit(std::move(rec), env, init::TimingsFor(env.run_mode)) {}

ExecInit::ExecInit(entity::ServerInfo rec, const Env& env, init::Timings timings)
    : Operation(std::move(rec), env, InitSpec(timings)), timings_(timings) {}

// Failed delivery states are accepted as well, so a server whose delivery check failed can be
// initialised again.
bool ExecInit::Accepts(std::string_view sub) {
  return sub == install::kSuccess || sub == init::kFail || sub == init::kSendFail ||
         sub == deliver::kSendFail || sub == deliver::kFail;
}

Pause ExecInit::Step() {
  switch (stage_) {
    case Stage::kCheck:
      return Check();
    case Stage::kPing:
      return PingAttempt();
    case Stage::kPinged:
      return Pinged();
    case Stage::kSend:
      break;
  }
  return Operation::Step();
}

Pause ExecInit::Check() {
  const std::string& sub = rec_.sub_status;
  // A script already started counts as in progress too.
  if (sub == init::kSendSuccess || sub == init::kIniting || sub == init::kSuccess) {
    err_ = Status::Error(std::string(kInProgress));
    return Send();
  }
  if (!Accepts(sub)) {
    err_ = Status::Error("服务器[" + rec_.sn + "]在[" + sub + "]状态下不能执行初始化");
    return Send();
  }
  logger::Info("等待发送初始化",
               std::to_string(timings_.wait_before_send.count()) + "秒后开始ping检查",
               {{"Sn", rec_.sn}, {"Ip", rec_.ip}});
  stage_ = Stage::kPing;
  // The wait for the reboot and the pause before the first ping attempt.
  return timings_.wait_before_send + timings_.ping_interval;
}

Pause ExecInit::PingAttempt() {
  ++pings_;
  // The callback shares ownership of the map, so a ping that ends after this operation is gone
  // still writes to live memory.
  auto answers = std::make_shared<utils::PingResults>();
  answers_ = answers;
  // Set before the ping starts, so that the Step it wakes finds the evaluation stage.
  stage_ = Stage::kPinged;
  env_.pinger->Start(
      kPingWaitSeconds, {rec_.ip, rec_.ipmi},
      [answers, waker = waker()](utils::PingResults r) {
        *answers = std::move(r);
        // The wake follows the write, because Pinged reads the map without a lock.
        waker.Wake();
      },
      SlotHook());
  return kAwait;
}

Pause ExecInit::Pinged() {
  stage_ = Stage::kPing;
  const utils::PingResults answers = std::move(*answers_);
  answers_.reset();
  // Tested before the answers are read, so that a ping cut short by the stop neither counts as a
  // silent server nor leads to a command.
  if (Stopping(env_)) return kDone;  // cut short: nothing further
  const std::string* silent = nullptr;
  for (const std::string* address : {&rec_.ip, &rec_.ipmi}) {
    auto it = answers.find(*address);
    // An address without an entry in the results counts as silent. The server's ip is looked at
    // first, so it is the one named when both are silent.
    if (it == answers.end() || !it->second.ok()) {
      silent = address;
      break;
    }
  }
  if (silent == nullptr) return Send();
  logger::Error("ping检查失败",
                "ping [" + *silent + "]失败, 稍后将进行第[" + std::to_string(pings_) + "]次重试");
  // pings_ already includes the ping just judged, so ping_retries bounds the total number of
  // pings: with 3, a pause follows the first and second failures, and the third ends in the
  // timeout.
  if (pings_ < timings_.ping_retries) {
    phase_ = RunPhase::kPinging;
    return timings_.ping_interval;
  }
  err_ = Status::Error(std::string(kPingTimeout));
  return Send();
}

// Runs the base step within the current Step, so neither a command nor a refusal waits for another
// pause.
Pause ExecInit::Send() {
  stage_ = Stage::kSend;
  phase_ = RunPhase::kSending;
  return Operation::Step();
}

// The script runs in the background with its output dropped, so success means that it was fetched
// and started; its outcome comes later through ResultOfInit.
Result<Command> ExecInit::BuildCommand() {
  // The install type stands unquoted inside bash -c's single quotes, inside
  // the remote part's double quotes: it reaches the script split into words.
  return FillTemplate(
      "\n\t/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -l root %s \"\n\tcd /root/\n\t/bin/rm -f "
      "nimbra-basic-init-grey.sh\n\twget "
      "http://%s/tarn/nimbra-basic-init/nimbra-basic-init-grey.sh || exit 1\n\t/bin/bash -c 'bash "
      "nimbra-basic-init-grey.sh install %s yzltyiwyx %s' &> /dev/null &\n\t\"",
      {Address("ip", rec_.ip), Setting(env_.settings.software_server),
       Setting(env_.settings.exec_mode),
       Words(rec_.install_type, {Quoting::kDouble, Quoting::kSingle, Quoting::kNone})});
}

void ExecInit::Concluded(const Status& result) {
  if (!result.ok()) logger::Error("执行初始化失败", result.message());
}

Reply Init(std::string_view ip, std::string_view sn, const Env& env) {
  return RunEntry(Entry::kInit, ip, sn, env, [&env](entity::ServerInfo rec) {
    return StartBackgroundRun(std::make_unique<ExecInit>(std::move(rec), env), env);
  });
}

UploadReply ResultOfInit(const InitResult& result, const Env& env) {
  // The report's status field is the outcome, while its result field holds the log.
  return ReceiveReport(ReportKind::kInit,
                       {.ip = result.ip,
                        .sn = result.sn,
                        .outcome = result.status,
                        .info = result.info,
                        .log = result.result},
                       env);
}

}  // namespace ostrel::agent
