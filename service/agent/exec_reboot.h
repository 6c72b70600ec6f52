// Reboots of a server.
//
//   Reply r = Reboot("10.0.0.1", "SN1", "pxe", env);
//
// PxeReboot power-cycles the server into PXE boot through its management
// controller (the record's `dhcp_ipmi`) with ipmitool: next boot device PXE,
// reset, a 3-second pause, power on (four attempts, no pause). It publishes
// nothing and leaves the record in "preConfiging" / "waiting_upload", or
// "pxe_reboot_fail". The management password travels in the variable
// IPMI_PASSWORD of each command's own environment (ipmitool -E), never on a
// command line, where every local user could read it; a record without one
// takes, and keeps, the configured default.
//
// DiskReboot, a reboot from disk, is the empty member of the operation
// family: it runs no command, publishes nothing and writes nothing, and
// always succeeds.
//
// Thread safety: one operation object per request, used by one thread.
#pragma once

#include <memory>
#include <string_view>

#include "service/agent/agent.h"
#include "service/agent/call.h"

namespace ostrel::agent {

class DiskReboot final : public Service, public Executor {
 public:
  Status DoService() override { return execute().uploadQ().result(); }
  Executor& execute() override { return *this; }
  Executor& uploadQ() override { return *this; }
  Status result() override { return Status::Ok(); }
};

class PxeReboot final : public Operation {
 public:
  PxeReboot(entity::ServerInfo rec, const Env& env);

  Executor& uploadQ() override { return *this; }  // a PXE reboot publishes nothing

 protected:
  Result<Command> BuildCommand() override;
};

namespace reboot {
inline constexpr std::string_view kWaitingUpload = "waiting_upload";
inline constexpr std::string_view kPxeRebootFail = "pxe_reboot_fail";
}  // namespace reboot

// The controller's reboot request: type "disk" does nothing, any other type
// runs the PXE reboot.
Reply Reboot(std::string_view ip, std::string_view sn, std::string_view type, const Env& env);
// The same as a call task (call.h).
std::unique_ptr<Task> RebootCall(std::string_view ip, std::string_view sn, std::string_view type,
                                 const Env& env, ReplyDone done);

}  // namespace ostrel::agent
