/*
 * Starts the reinstall script on a server over ssh and takes in the result it reports later.
 * Reinstall runs ReinstallCall through RunCall; ReinstallCall has EntryCall build an ExecReinstall
 * from the record, and BuildCommand supplies the ssh line. The report comes back separately,
 * through ResultOfReinstall.
 */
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

}  // namespace

ExecReinstall::ExecReinstall(entity::ServerInfo rec, std::string params, const Env& env)
    : Operation(std::move(rec), env, kReinstallSpec), params_(std::move(params)) {}

Result<Command> ExecReinstall::BuildCommand() {
  // The parameters cross two shells: the local one reads them inside double quotes, the server's
  // reads them bare, hence the two Quoting values. A failed download exits 1 and so fails the ssh
  // command, while the script runs in the background and its own exit status is not seen here.
  const ExecSettings& s = env_.settings;
  return FillTemplate(
      "\n\t/usr/bin/ssh -i %s -o ConnectTimeout=5 -l root %s \"wget -t1 --timeout=2s http://%s"
      "/reinstallos_%s/reinstallos.sh -O reinstallos.sh &> reinstallos.log || exit 1;\n\t/bin/bash "
      "reinstallos.sh %s &> reinstallos.log &\"",
      {Setting(s.key_file), Address("ip", rec_.ip), Setting(s.script_server), Setting(s.exec_mode),
       Words(params_, {Quoting::kDouble, Quoting::kNone})});
}

Reply Reinstall(std::string_view ip, std::string_view sn, std::string_view params, const Env& env) {
  return RunCall(
      env, [&](ReplyDone done) { return ReinstallCall(ip, sn, params, env, std::move(done)); });
}

std::unique_ptr<Task> ReinstallCall(std::string_view ip, std::string_view sn,
                                    std::string_view params, const Env& env, ReplyDone done) {
  // params is copied into a string because the factory may run after the caller's view has ended.
  return EntryCall(
      Entry::kReinstall, ip, sn, env,
      [params = std::string(params),
       &env](entity::ServerInfo rec) -> Result<std::unique_ptr<Operation>> {
        return {std::make_unique<ExecReinstall>(std::move(rec), params, env)};
      },
      std::move(done));
}

UploadReply ResultOfReinstall(const ReinstallResult& result, const Env& env) {
  return ReceiveReport(
      ReportKind::kReinstall,
      {.ip = result.ip, .sn = result.sn, .outcome = result.result, .info = result.info}, env);
}

}  // namespace ostrel::agent
