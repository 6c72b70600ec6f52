/*
 * Starts the installer on a server over ssh and takes in the reports that surround it. The
 * hardware report comes first: it is found by serial number, stored in the record together with
 * the server's DHCP address, and published. An install request then stores its type and parameters
 * in the same record and hands that record to an operation, which builds the ssh command from it
 * and connects to the stored DHCP address. Progress and end reports from the installer go through
 * the receiver shared with other report kinds.
 */
#include "service/agent/exec_install.h"

#include "pkg/logger/logger.h"
#include "service/agent/entry.h"
#include "service/agent/exec_preconf.h"
#include "service/agent/exec_reboot.h"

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
  // "received_upload" is in the set although a report produces it, so a repeated report is taken
  // again and overwrites the earlier values.
  return sub == reboot::kWaitingUpload || sub == install::kReceivedUpload ||
         sub == preconf::kWaitUploadTimeout;
}

}  // namespace

ExecInstall::ExecInstall(entity::ServerInfo rec, const Env& env)
    : Operation(std::move(rec), env, kInstallSpec) {}

// The three values fill the %s places in order. Each quoting list names the layers around its
// place from the outside in, so a change to the quotes in the template needs the same change in
// the lists.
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
  return RunCall(env, [&](ReplyDone done) {
    return InstallCall(ip, sn, install_type, params, env, std::move(done));
  });
}

std::unique_ptr<Task> InstallCall(std::string_view ip, std::string_view sn,
                                  std::string_view install_type, std::string_view params,
                                  const Env& env, ReplyDone done) {
  // The type and parameters are copied into the lambda because the caller's views may be gone when
  // the task runs it. `env` is held by reference and must outlive the task.
  return EntryCall(
      Entry::kInstall, ip, sn, env,
      [install_type = std::string(install_type), params = std::string(params),
       &env](entity::ServerInfo rec) -> Result<std::unique_ptr<Operation>> {
        rec.install_type = install_type;
        rec.install_params = params;
        // Stored before the record is moved into the operation; if the write fails, no operation
        // is made and no command is sent.
        if (Status s = env.store->Put(rec); !s.ok()) return s;
        return {std::make_unique<ExecInstall>(std::move(rec), env)};
      },
      std::move(done));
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
  // A report in another state is logged and answered with a default reply, not an error, and the
  // record stays as it was.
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
  // The write comes before the message, so a failed write publishes nothing. If publishing fails,
  // the record is already in "received_upload", which AwaitsInstallInfo accepts, so sending the
  // report again repeats both steps.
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

// The field names shift here: the installer's `status` is passed on as the outcome and its
// `result` as the log.
UploadReply ResultOfInstall(const InstallResult& result, const Env& env) {
  return ReceiveReport(ReportKind::kInstall,
                       {.ip = result.ip,
                        .sn = result.sn,
                        .outcome = result.status,
                        .info = result.info,
                        .log = result.result},
                       env);
}

}  // namespace ostrel::agent
