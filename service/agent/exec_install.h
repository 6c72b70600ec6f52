// Installing an operating system on a new server.
//
//   ReceiveLLDPInstall(report, env);   // the install environment's hardware report
//   Reply r = Install("10.0.0.1", "SN1", "centos7", "k=v\\nx=y", env);
//   ResultOfInstall(result, env);      // the installer's progress and end
//
// The install writes the parameters to /tmp/conf.ini on the server (at the
// record's `dhcp_ip`) with `echo -e`, so that backslash sequences expand, and
// starts /scripts/run.sh with the install type in the background (four
// attempts, no pause). The parameters reach the file as literal text and the
// install type reaches run.sh split into words at blanks; nothing in either
// runs. Every step is published on "ostrel_install"; the record stays in
// "installing" until the controller moves on.
//
// Thread safety: one operation object per request, used by one thread.
#pragma once

#include <memory>
#include <string_view>

#include "service/agent/agent.h"
#include "service/agent/call.h"
#include "service/agent/receiver.h"

namespace ostrel::agent {

namespace install {
inline constexpr std::string_view kSendSuccess = "send_install_success";
inline constexpr std::string_view kSendFail = "send_install_fail";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kSuccess = "install_success";
inline constexpr std::string_view kFail = "install_fail";
inline constexpr std::string_view kReceivedUpload = "received_upload";
}  // namespace install

class ExecInstall final : public Operation {
 public:
  ExecInstall(entity::ServerInfo rec, const Env& env);

 protected:
  Result<Command> BuildCommand() override;
};

// The controller's install request for the record of ip/sn, in any state:
// the install type and parameters are stored, then the installer started.
// The same as a call task (call.h).
std::unique_ptr<Task> InstallCall(std::string_view ip, std::string_view sn,
                                  std::string_view install_type, std::string_view params,
                                  const Env& env, ReplyDone done);
Reply Install(std::string_view ip, std::string_view sn, std::string_view install_type,
              std::string_view params, const Env& env);

// The install environment's report of hardware, NICs and its DHCP address,
// taken by a record waiting for it (found by serial number alone).
UploadReply ReceiveLLDPInstall(const LLDPInfoInstall& report, const Env& env);

// The installer's progress ("installing") and end ("install_success",
// "install_fail"); published with the installer's log as `data.log`.
UploadReply ResultOfInstall(const InstallResult& result, const Env& env);

}  // namespace ostrel::agent
