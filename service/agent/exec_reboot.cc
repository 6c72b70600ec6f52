/*
 * Turns a reboot request into a task that powers a server into PXE boot. Reboot runs RebootCall
 * through RunCall and returns its reply; RebootCall gives EntryCall a factory that builds the
 * operation from the record. The spec holds the states, log texts and number of attempts, and
 * BuildCommand supplies the shell line.
 */
#include "service/agent/exec_reboot.h"

#include "service/agent/entry.h"

namespace ostrel::agent {
namespace {

const OperationSpec kPxeRebootSpec{
    .status = entity::status::kPreConfiging,
    .send_success = reboot::kWaitingUpload,
    .send_fail = reboot::kPxeRebootFail,
    .first_detail = "正在执行PXE重启命令下发",
    .retry_detail = "正在执行PXE重启命令下发，重试:[%d]",
    .retry = {.attempts = 4, .first_retry_number = 0},
    .log_fields = kIpSnDhcpIp,
};

}  // namespace

PxeReboot::PxeReboot(entity::ServerInfo rec, const Env& env)
    : Operation(std::move(rec), env, kPxeRebootSpec) {
  // Stored with the record by result.
  if (rec_.ipmi_pass.empty()) rec_.ipmi_pass = env_.settings.default_ipmi_pass;
}

Result<Command> PxeReboot::BuildCommand() {
  // A failed bootdev exits at once, so the server is not reset without its boot device set. A
  // failed reset is passed over, and the exit status is that of the final power on.
  Result<Command> command = FillTemplate(
      "ipmitool -I lanplus -H %s -U root -E chassis bootdev pxe || exit 1;\n\t\t"
      "ipmitool -I lanplus -H %s -U root -E chassis power reset;\n\t\t"
      "/bin/sleep 3;ipmitool -I lanplus -H %s -U root -E chassis power on",
      {Address("dhcp_ipmi", rec_.dhcp_ipmi), Address("dhcp_ipmi", rec_.dhcp_ipmi),
       Address("dhcp_ipmi", rec_.dhcp_ipmi)});
  if (command.ok()) command->env = {{"IPMI_PASSWORD", rec_.ipmi_pass}};
  return command;
}

Reply Reboot(std::string_view ip, std::string_view sn, std::string_view type, const Env& env) {
  return RunCall(env,
                 [&](ReplyDone done) { return RebootCall(ip, sn, type, env, std::move(done)); });
}

std::unique_ptr<Task> RebootCall(std::string_view ip, std::string_view sn, std::string_view type,
                                 const Env& env, ReplyDone done) {
  // The view is reduced to a bool here, so the factory keeps nothing of the caller's string; env
  // is held by reference and must outlive the task.
  return EntryCall(
      Entry::kReboot, ip, sn, env,
      [disk = type == "disk", &env](entity::ServerInfo rec) -> Result<std::unique_ptr<Operation>> {
        if (disk) return std::unique_ptr<Operation>();  // a disk reboot does nothing
        return {std::make_unique<PxeReboot>(std::move(rec), env)};
      },
      std::move(done));
}

}  // namespace ostrel::agent
