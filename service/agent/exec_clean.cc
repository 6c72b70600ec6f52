/*
 * Sends the system-clean script to a server over ssh and takes in what the server reports. The
 * controller's request and the address report both end in an ExecClean built on the stored record.
 * The request goes through the shared entry steps, while the address report checks the record
 * itself and runs the operation before it answers. The script's result is passed to the shared
 * report receiver.
 */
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

}  // namespace

ExecClean::ExecClean(entity::ServerInfo rec, const Env& env)
    : Operation(std::move(rec), env, kCleanSpec) {}

// Success means that the script was fetched and started: a failed wget exits with 1, but the
// trailing & leaves the clean itself running on the server. The ~ stands inside the local double
// quotes, so the server's shell expands it.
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
  return RunCall(env, [&](ReplyDone done) { return CleanCall(ip, sn, env, std::move(done)); });
}

std::unique_ptr<Task> CleanCall(std::string_view ip, std::string_view sn, const Env& env,
                                ReplyDone done) {
  return EntryCall(
      Entry::kClean, ip, sn, env,
      [&env](entity::ServerInfo rec) -> Result<std::unique_ptr<Operation>> {
        // env is captured by reference and must outlive the returned task.
        return {std::make_unique<ExecClean>(std::move(rec), env)};
      },
      std::move(done));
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
  // A record in "pxe_reboot_fail" goes on to the clean too. One in "osclean_send_success" is
  // refused, so a repeated address report does not start the script again.
  if (rec.sub_status != osclean::kSendPxeRebootSuccess &&
      rec.sub_status != osclean::kPxeRebootFail) {
    log_error("invalid substatus, current substatus: [" + rec.sub_status + "]");
    return {500, Status::Error("invalid substatus"), ""};
  }
  // rec is moved away here, so the log fields below come from report.
  if (Status s = ExecClean(std::move(rec), env).DoService(); !s.ok()) {
    logger::Error("execute osclean error", s.message(),
                  {{"Ip", report.ip}, {"Sn", report.sn}, {"DhcpIp", report.dhcp_ip}});
    return {500, s, ""};
  }
  return {};
}

UploadReply ResultOsClean(const CleanResult& result, const Env& env) {
  return ReceiveReport(
      ReportKind::kClean,
      {.ip = result.ip, .sn = result.sn, .outcome = result.result, .info = result.info}, env);
}

}  // namespace ostrel::agent
