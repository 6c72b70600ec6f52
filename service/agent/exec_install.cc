#include "service/agent/exec_install.h"

#include "pkg/logger/logger.h"

namespace ostrel::agent {
namespace {

const OperationSpec kInstallSpec{
    .status = entity::status::kInstalling,
    .send_success = install::kSendSuccess,
    .send_fail = install::kSendFail,
    .first_detail = "正在执行装机命令下发",
    .retry_detail = "正在执行装机命令下发，重试:[%d]",
    .retry = {.attempts = 4},
    .write_error_title = "Write DB error",
    .result_returns_write_error = false,
    .topic = queue::kTopicInstall,
};

// Whether an install-information report is awaited in `sub`.
bool AwaitsInstallInfo(std::string_view sub) {
  return sub == "waiting_upload" || sub == install::kReceivedUpload || sub == "wait_upload_timeout";
}

}  // namespace

ExecInstall::ExecInstall(entity::ServerInfo rec, const Env& env)
    : Operation(std::move(rec), env, kInstallSpec) {}

Result<Command> ExecInstall::BuildCommand() {
  // The parameters stand inside single quotes of the remote part, the install
  // type outside any: remote words, as the installer expects. The braces put
  // the whole background list, not only run.sh, off ssh's output: otherwise
  // the shell running `cd && bash run.sh` keeps the session open, and ssh
  // waits for the installer to finish instead of returning at once.
  return FillTemplate(
      "/usr/bin/ssh -i /opt/ostrel/id_rsa_openssh -l root %s \"\n        echo -e '%s' > "
      "/tmp/conf.ini;\n        { cd /scripts/ && bash run.sh %s; } &>/dev/null &\"",
      {Address("dhcp_ip", rec_.dhcp_ip),
       FreeText(rec_.install_params, {Quoting::kDouble, Quoting::kSingle}),
       Words(rec_.install_type, {Quoting::kDouble, Quoting::kNone})});
}

Reply Install(std::string_view ip, std::string_view sn, std::string_view install_type,
              std::string_view params, const Env& env) {
  Reply reply;
  Result<std::optional<entity::ServerInfo>> stored = env.store->GetIfExist(ip, sn);
  if (!stored.ok()) return reply.Fail(stored.status().message(), stored.status().message());
  if (!*stored) return reply.Fail("agent cache not foun, 联系系统运维处理", "not found");
  entity::ServerInfo& rec = **stored;
  rec.install_type = std::string(install_type);
  rec.install_params = std::string(params);
  if (Status s = env.store->Put(rec); !s.ok()) return reply.Fail(s.message(), s.message());
  if (Status s = ExecInstall(std::move(rec), env).DoService(); !s.ok()) {
    return reply.Fail(s.message(), s.message());
  }
  return reply;
}

UploadReply ReceiveLLDPInstall(const LLDPInfoInstall& report, const Env& env) {
  if (report.sn.empty()) {
    logger::Error("Upload lldp error", " 接收上报lldp错误，上报数据中缺少SN");
    return {500, Status::Error("sn不能为空"), ""};
  }
  Result<entity::ServerInfo> stored = env.store->GetBySn(report.sn);
  if (!stored.ok()) {
    logger::Error("Upload lldp error", stored.status().message(), {{"Sn", report.sn}});
    return {500, stored.status(), ""};
  }
  entity::ServerInfo rec = std::move(stored).value();
  if (!AwaitsInstallInfo(rec.sub_status)) {
    logger::Info("收到上报，当前状态为[" + rec.sub_status + "]已跳过",
                 "upload_info: " + FormatValues(report) +
                     ", nicorder: " + FormatValues(report.nic_order) +
                     ", ethinfo: " + FormatValues(report.eth_info));
    return {};
  }
  rec.dhcp_ip = report.dhcp_ip;
  rec.mem = report.mem;
  rec.disk_sum = report.disk_num;
  rec.eth_info = report.eth_info;
  rec.nic_order = report.nic_order;
  rec.sub_status = std::string(install::kReceivedUpload);
  if (Status s = env.store->Put(rec); !s.ok()) return {2001, s, ""};

  queue::ResponseMessage message;
  message.ip = rec.ip;
  message.sn = rec.sn;
  message.sub_status = std::string(install::kReceivedUpload);
  message.task_type = rec.task_type;
  message.data = queue::Json{{"dhcp_ip", report.dhcp_ip},
                             {"eth_info", ListPayload(report.eth_info)},
                             {"nic_order", ListPayload(report.nic_order)}};
  if (Status s = env.publisher->Publish(queue::kTopicInstall, queue::EncodeJson(message));
      !s.ok()) {
    return {500, s, ""};
  }
  return {};
}

UploadReply ResultOfInstall(const InstallResult& result, const Env& env) {
  const std::initializer_list<logger::Field> body_fields = {{"Ip", result.ip}, {"Sn", result.sn}};
  Result<entity::ServerInfo> stored = env.store->Get(result.ip, result.sn);
  if (!stored.ok()) {
    logger::Error("收到系统上报结果，但数据库中数据不存在", stored.status().message(), body_fields);
    return FailWithText(500, stored.status());
  }
  entity::ServerInfo rec = std::move(stored).value();
  const std::initializer_list<logger::Field> fields = {{"Ip", rec.ip}, {"Sn", rec.sn}};
  if (rec.status != entity::status::kInstalling) {
    logger::Error("收到系统上报结果，但数据库中数据库状态异常", "数据库中状态：" + rec.status,
                  fields);
    return FailWithText(500, Status::Error("状态异常"));
  }
  if (rec.sub_status != install::kSendSuccess && rec.sub_status != install::kInstalling &&
      rec.sub_status != install::kFail) {
    logger::Error("收到系统上报结果，但数据库中数据库子状态异常",
                  "数据库中子状态：" + rec.sub_status, fields);
    return FailWithText(500, Status::Error("子状态异常"));
  }

  queue::ResponseMessage message;
  message.ip = rec.ip;
  message.sn = rec.sn;
  message.status = std::string(entity::status::kInstalling);
  message.task_type = rec.task_type;
  message.data = queue::Json{{"log", result.result}};
  if (result.status == install::kFail) {
    message.sub_status = std::string(install::kFail);
    message.code = 1;
    message.info = "脚本执行错误，" + result.info + "请点击详情，查看初始化日志确定具体错误";
  } else if (result.status == install::kInstalling || result.status == install::kSuccess) {
    message.sub_status = result.status;
  } else {
    return FailWithText(500, Status::Error("上报的状态[" + result.status + "]非法"));
  }

  rec.sub_status = message.sub_status;
  rec.info = message.info;
  rec.update_at = env.clock->NowLocal();
  if (Status s = env.store->Put(rec); !s.ok()) {
    logger::Error("收到系统上报结果，但更新数据库状态错误", s.message(), fields);
    return FailWithText(500, s);
  }
  if (Status s = env.publisher->Publish(queue::kTopicInstall, queue::EncodeJson(message));
      !s.ok()) {
    logger::Error("收到上报结果，发送消息队列失败", s.message(), fields);
    return FailWithText(500, s);
  }
  return {};
}

}  // namespace ostrel::agent
