#include "service/agent/exec_clean.h"

#include "pkg/logger/logger.h"
#include "service/agent/entry.h"

namespace ostrel::agent {
namespace {

const OperationSpec kCleanSpec{
    .status = entity::status::kOsCleaning,
    .send_success = osclean::kSendSuccess,
    .send_fail = osclean::kSendFail,
    .first_detail = "正在执行系统清洗命令下发",
    .retry_detail = "正在执行系统清洗命令下发，重试:[%d]",
    .retry = {.attempts = 4},
    .log_fields = kIpSnDhcpIp,
    .write_log_fields = kIpSnDhcpIp,
};

// What the route answers as data on an error: the error value, which the
// envelope writes as an empty object.
constexpr std::string_view kErrorValue = "{}";

}  // namespace

ExecClean::ExecClean(entity::ServerInfo rec, const Env& env)
    : Operation(std::move(rec), env, kCleanSpec) {}

Result<Command> ExecClean::BuildCommand() {
  const ExecSettings& s = env_.settings;
  return FillTemplate(
      "\n\t\t/usr/bin/ssh -i %s -l root %s \"wget -t2 --timeout=3s http://%s/reinstallos_%s/"
      "clean_os.sh -O ~/clean_os.sh &> /tmp/clean_os.log || exit 1;\n\t\t/bin/bash ~/clean_os.sh "
      "%s %s "
      "&> "
      "/tmp/clean_os.log &\"",
      {Setting(s.key_file), Address("ip", rec_.ip), Setting(s.script_server), Setting(s.exec_mode),
       Address("ip", rec_.ip), Address("ip", rec_.ip)});
}

Reply Clean(std::string_view ip, std::string_view sn, const Env& env) {
  return RunEntry(Entry::kClean, ip, sn, env, [&env](entity::ServerInfo rec) {
    return ExecClean(std::move(rec), env).DoService();
  });
}

UploadReply ReceiveDhcpIp(const DhcpIPInfo& report, const Env& env) {
  auto log_error = [&report](std::string_view detail) {
    logger::Error("dhcpip upload error", detail,
                  {{"Ip", report.ip}, {"Sn", report.sn}, {"DhcpIp", report.dhcp_ip}});
  };
  Result<entity::ServerInfo> stored = env.store->Get(report.ip, report.sn);
  if (!stored.ok()) {
    log_error(stored.status().message());
    return {500, stored.status(), ""};
  }
  if (report.dhcp_ip.empty()) {
    log_error("uploaded dhcpip is nil");
    return {500, Status::Error("uploaded dhcpip is nil"), ""};
  }
  entity::ServerInfo rec = std::move(stored).value();
  rec.dhcp_ip = report.dhcp_ip;  // stored only if the clean runs
  if (rec.status != entity::status::kOsCleaning) {
    log_error("invalid server status, current status: [" + rec.status + "]");
    return {500, Status::Error("invalid status"), ""};
  }
  if (rec.sub_status != osclean::kSendPxeRebootSuccess &&
      rec.sub_status != osclean::kPxeRebootFail) {
    log_error("invalid substatus, current substatus: [" + rec.sub_status + "]");
    return {500, Status::Error("invalid substatus"), ""};
  }
  if (Status s = ExecClean(std::move(rec), env).DoService(); !s.ok()) {
    logger::Error("execute osclean error", s.message(),
                  {{"Ip", report.ip}, {"Sn", report.sn}, {"DhcpIp", report.dhcp_ip}});
    return {500, s, ""};
  }
  return {};
}

UploadReply ResultOsClean(const CleanResult& result, const Env& env) {
  const bool success = result.result == osclean::kSuccess;
  const std::string_view sub = success ? osclean::kSuccess : osclean::kFail;
  const std::string text =
      success ? "" : "脚本执行错误，" + result.info + "请点击详情，查看初始化日志确定具体错误";
  const std::initializer_list<logger::Field> fields = {{"Ip", result.ip}, {"Sn", result.sn}};

  Result<entity::ServerInfo> stored = env.store->Get(result.ip, result.sn);
  if (!stored.ok()) {
    logger::Error("收到系统清洗上报结果，但数据库中数据不存在", stored.status().message(),
                  {{"Ip", result.ip}, {"Sn", result.sn}, {"osclean_result", result.result}});
    return {500, stored.status(), std::string(kErrorValue)};
  }
  entity::ServerInfo rec = std::move(stored).value();
  if (rec.status != entity::status::kOsCleaning) {
    logger::Error("收到系统清洗上报结果，但数据库中数据状态异常",
                  "current status[" + rec.status + "] is invalid", fields);
    return {500, Status::Error("invalid status"), std::string(kErrorValue)};
  }
  if (rec.sub_status != osclean::kFail && rec.sub_status != osclean::kSendSuccess) {
    logger::Error("收到系统清洗上报结果，但数据库中数据子状态异常",
                  "current status[" + rec.status + "] is invalid", fields);
    return {500, Status::Error("invalid status"), std::string(kErrorValue)};
  }

  queue::Agent2Clean message;
  message.ip = result.ip;
  message.sn = result.sn;
  message.status = std::string(entity::status::kOsCleaning);
  message.sub_status = std::string(sub);
  message.code = 0;
  message.info = text;
  if (Status s = env.publisher->Publish(env.topic, queue::EncodeJson(message)); !s.ok()) {
    logger::Error("系统清洗完成，但上报队列数据序列化失败", s.message(), fields);
    return {500, s, std::string(kErrorValue)};
  }

  if (success) {
    if (Status s = env.store->Del(rec.ip, rec.sn); !s.ok()) {
      logger::Error("系统清洗完成，但删除数据库数据失败", s.message(),
                    {{"Ip", rec.ip}, {"Sn", rec.sn}});
      return {500, s, std::string(kErrorValue)};
    }
    return {};
  }
  rec.sub_status = std::string(osclean::kFail);
  rec.info = result.info;  // the script's own words; `update_at` stays
  if (Status s = env.store->Put(rec); !s.ok()) {
    logger::Error("更新状态失败", s.message(), {{"Ip", rec.ip}, {"Sn", rec.sn}});
    return {500, s, std::string(kErrorValue)};
  }
  return {};
}

}  // namespace ostrel::agent
