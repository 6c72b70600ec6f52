#include "service/agent/exec_reinstall.h"

#include "pkg/logger/logger.h"
#include "service/agent/entry.h"

namespace ostrel::agent {
namespace {

const OperationSpec kReinstallSpec{
    .status = entity::status::kReinstalling,
    .send_success = reinstall::kSendSuccess,
    .send_fail = reinstall::kSendFail,
    .first_detail = "正在执行重装命令下发",
    .retry_detail = "正在执行重装命令下发，重试:[%d]",
    .retry = {.attempts = 4},
    .write_error_title = "Write DB error",
    .result_returns_write_error = false,
};

constexpr std::string_view kPublishFailed = "收到重装结果上报，发送消息队列失败";

}  // namespace

ExecReinstall::ExecReinstall(entity::ServerInfo rec, std::string params, const Env& env)
    : Operation(std::move(rec), env, kReinstallSpec), params_(std::move(params)) {}

Result<Command> ExecReinstall::BuildCommand() {
  const ExecSettings& s = env_.settings;
  return FillTemplate(
      "\n\t/usr/bin/ssh -i %s -o ConnectTimeout=5 -l root %s \"wget -t1 --timeout=2s http://%s"
      "/reinstallos_%s/reinstallos.sh -O reinstallos.sh &> reinstallos.log || exit 1;\n\t/bin/bash "
      "reinstallos.sh %s &> reinstallos.log &\"",
      {Setting(s.key_file), Address("ip", rec_.ip), Setting(s.script_server), Setting(s.exec_mode),
       Words(params_, {Quoting::kDouble, Quoting::kNone})});
}

Reply Reinstall(std::string_view ip, std::string_view sn, std::string_view params, const Env& env) {
  return RunEntry(Entry::kReinstall, ip, sn, env, [params, &env](entity::ServerInfo rec) {
    return ExecReinstall(std::move(rec), std::string(params), env).DoService();
  });
}

UploadReply ResultOfReinstall(const ReinstallResult& result, const Env& env) {
  const bool success = result.result == reinstall::kSuccess;
  Result<entity::ServerInfo> stored = env.store->Get(result.ip, result.sn);
  if (!stored.ok()) {
    logger::Error("收到系统上报结果，但数据库中数据不存在", stored.status().message(),
                  {{"Ip", result.ip}, {"Sn", result.sn}});
    return FailWithText(500, stored.status());
  }
  entity::ServerInfo rec = std::move(stored).value();
  const std::initializer_list<logger::Field> fields = {{"Ip", rec.ip}, {"Sn", rec.sn}};
  if (rec.status != entity::status::kReinstalling) {
    logger::Error("收到系统上报结果，但数据库中数据状态异常", "数据库中状态：" + rec.status,
                  fields);
    return FailWithText(500, Status::Error("状态异常"));
  }
  if (rec.sub_status != reinstall::kSendSuccess && rec.sub_status != reinstall::kFail) {
    logger::Error("收到系统上报结果，但数据库中数据子状态异常", "数据库中子状态：" + rec.sub_status,
                  fields);
    return FailWithText(500, Status::Error("子状态异常"));
  }

  queue::ResponseMessage message;
  message.ip = rec.ip;
  message.sn = rec.sn;
  message.status = std::string(entity::status::kReinstalling);
  message.sub_status = std::string(success ? reinstall::kSuccess : reinstall::kFail);
  message.task_type = rec.task_type;
  message.code = success ? 0 : 1;
  if (!success) {
    message.info = "脚本执行错误，" + result.info + "请点击详情，查看初始化日志确定具体错误";
  }
  logger::Info("Record put queue messages", "result of reinstall",
               {{"Topic", queue::kTopicReinstall}, {"message", queue::FormatFields(message)}});
  if (Status s = env.publisher->Publish(queue::kTopicReinstall, queue::EncodeJson(message));
      !s.ok()) {
    logger::Error(kPublishFailed, s.message(), fields);
    return FailWithText(500, s);
  }

  if (success) {
    if (Status s = env.store->Del(rec.ip, rec.sn); !s.ok()) {
      logger::Error("系统重装完成，但删除记录失败", s.message(), fields);
      return FailWithText(500, s);
    }
    return {};
  }
  rec.sub_status = std::string(reinstall::kFail);
  rec.info = result.info;  // the script's own words; `update_at` stays
  if (Status s = env.store->Put(rec); !s.ok()) {
    logger::Error("收到重装结果上报，更新数据库失败", s.message(), fields);
    return FailWithText(500, s);
  }
  return {};
}

}  // namespace ostrel::agent
