// Cleaning a server's operating system.
//
//   Reply r = Clean("10.0.0.1", "SN1", env);   // the controller's request
//   ReceiveDhcpIp(report, env);                 // a PXE-booted server's address
//   ResultOsClean(result, env);                 // clean_os.sh's report
//
// The clean starts clean_os.sh in the background on the server over ssh
// (four attempts, no pause), publishes the outcome and leaves the record in
// "osCleaning" / "osclean_send_success", from which the sweep counts the
// clean's deadline, or "osclean_send_fail". The script's report of success
// publishes "osclean_success" and deletes the record; any other result
// publishes "osclean_fail" (code 0) and keeps the record for another Clean.
//
// Thread safety: one operation object per request, used by one thread.
#pragma once

#include <memory>
#include <string_view>

#include "service/agent/agent.h"
#include "service/agent/call.h"
#include "service/agent/receiver.h"

namespace ostrel::agent {

namespace osclean {
inline constexpr std::string_view kSendSuccess = "osclean_send_success";
inline constexpr std::string_view kSendFail = "osclean_send_fail";
inline constexpr std::string_view kSuccess = "osclean_success";
inline constexpr std::string_view kFail = "osclean_fail";
inline constexpr std::string_view kSendPxeRebootSuccess = "send_pxe_reboot_success";
inline constexpr std::string_view kPxeRebootFail = "pxe_reboot_fail";
}  // namespace osclean

class ExecClean final : public Operation {
 public:
  ExecClean(entity::ServerInfo rec, const Env& env);

 protected:
  Result<Command> BuildCommand() override;
};

// The controller's clean request for the record of ip/sn. A sub-status that
// does not allow a clean is answered 200 with the reason in `error`.
Reply Clean(std::string_view ip, std::string_view sn, const Env& env);
// The same as a call task (call.h).
std::unique_ptr<Task> CleanCall(std::string_view ip, std::string_view sn, const Env& env,
                                ReplyDone done);

// The address a PXE-booted server obtained: stored, and the clean started,
// for a record in "osCleaning" waiting on its PXE reboot.
UploadReply ReceiveDhcpIp(const DhcpIPInfo& report, const Env& env);

// clean_os.sh's result. On an error the route answers the code with "{}" as
// data.
UploadReply ResultOsClean(const CleanResult& result, const Env& env);

}  // namespace ostrel::agent
