/*
 * Runs the delivery check as one operation: the first Step judges the record's sub-status and asks
 * for the wait before the command, and the later ones are the base operation's. A refused record
 * skips the wait but still enters the base step with err_ set. The script's own reports arrive
 * separately and go to the shared receiver.
 */
#include "service/agent/exec_delivery.h"

#include "pkg/logger/logger.h"
#include "service/agent/entry.h"

namespace ostrel::agent {
namespace {

constexpr std::string_view kInProgress = "正在执行请勿重复提交";

// max_retries counts the attempts after the first: kTimings gives 1 + 10 = 11 attempts, the second
// right after the first fails, with 30 s after a failed retry.
OperationSpec DeliverSpec(const deliver::Timings& t) {
  return {
      .status = entity::status::kDelivering,
      .send_success = deliver::kSendSuccess,
      .send_fail = deliver::kSendFail,
      .first_detail = "正在执行交付检查命令下发",
      .retry_detail = "正在执行交付命令下发，重试:[%d]",
      .retry = {.attempts = 1 + t.max_retries,
                .pause = t.interval,
                .pause_at = RetryPolicy::PauseAt::kAfterEachRetry},
      .write_error_title = "Write DB error",
      .result_returns_write_error = false,
      .topic = queue::kTopicInit,
      .message_task_type_of_record = true,
  };
}

}  // namespace

ExecDeliver::ExecDeliver(entity::ServerInfo rec, const Env& env, deliver::Timings timings)
    : Operation(std::move(rec), env, DeliverSpec(timings)), timings_(timings) {}

bool ExecDeliver::Accepts(std::string_view sub) {
  return sub == init::kSuccess || sub == deliver::kFail || sub == deliver::kSendFail;
}

Pause ExecDeliver::Step() {
  if (!checked_) {
    // Set before Check, so that the Step after the wait goes on to the sending.
    checked_ = true;
    return Check();
  }
  phase_ = RunPhase::kSending;
  return Operation::Step();
}

Pause ExecDeliver::Check() {
  const std::string& sub = rec_.sub_status;
  // "send_deliver_success" is in neither list, so the second branch refuses it with the text that
  // names the state.
  if (sub == deliver::kDelivering || sub == deliver::kSuccess) {
    err_ = Status::Error(std::string(kInProgress));
  } else if (!Accepts(sub)) {
    err_ = Status::Error("服务器[" + rec_.sn + "]在[" + sub + "]状态下不能执行交付检测");
  }
  if (!err_.ok()) {
    phase_ = RunPhase::kSending;
    return Operation::Step();
  }
  logger::Info("等待初始化后系统重启",
               std::to_string(timings_.wait_before_deliver.count()) + "s后开始下发交付检测命令");
  return timings_.wait_before_deliver;
}

// The old copy is removed first because wget would otherwise save the new one under another name,
// ending in ".1", and bash would run the old script. The check runs in the background with its
// output dropped, so the command's status tells about the fetch and not about the check.
Result<Command> ExecDeliver::BuildCommand() {
  return FillTemplate(
      "/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -l root %s \"\n            cd /root/\n       "
      "     /bin/rm -rf nimbra-basic-init-grey.sh\n            wget "
      "http://%s/tarn/nimbra-basic-init/nimbra-basic-init-grey.sh || exit 1\n            /bin/bash "
      "-c "
      "'bash nimbra-basic-init-grey.sh check %s yzltyiwyx' &> /dev/null &\"",
      {Address("ip", rec_.ip), Setting(env_.settings.software_server),
       Setting(env_.settings.exec_mode)});
}

void ExecDeliver::Concluded(const Status& result) {
  if (!result.ok()) {
    logger::Error("执行交付检测错误", result.message(), {{"Ip", rec_.ip}, {"Sn", rec_.sn}});
  }
}

Reply Delivery(std::string_view ip, std::string_view sn, const Env& env) {
  return RunEntry(Entry::kDelivery, ip, sn, env, [&env](entity::ServerInfo rec) {
    return StartBackgroundRun(std::make_unique<ExecDeliver>(std::move(rec), env), env);
  });
}

UploadReply ResultOfDeliver(const DeliverResult& result, const Env& env) {
  return ReceiveReport(ReportKind::kDelivery,
                       {.ip = result.ip,
                        .sn = result.sn,
                        .outcome = result.status,
                        .info = result.info,
                        .log = result.result},
                       env);
}

}  // namespace ostrel::agent
