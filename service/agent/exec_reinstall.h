// Reinstalling the operating system of a server in service.
//
//   Reply r = Reinstall("10.0.0.1", "SN1", "centos7 --disk sda", env);
//   ResultOfReinstall(result, env);   // reinstallos.sh's report
//
// The reinstall fetches reinstallos.sh from the script server onto the
// server and starts it in the background with the parameters as its
// arguments: split into words at blanks, each word passed unchanged, nothing
// in them run (four attempts, no pause). A record isolated for reinstall, or
// one whose reinstall failed, may be reinstalled. The script's report of
// success publishes "reinstall_success" on "ostrel_reinstall" and deletes the
// record; any other result publishes "reinstall_fail" and keeps the record.
//
// Thread safety: one operation object per request, used by one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/agent/agent.h"
#include "service/agent/call.h"
#include "service/agent/receiver.h"

namespace ostrel::agent {

namespace reinstall {
inline constexpr std::string_view kSendSuccess = "send_reinstall_success";
inline constexpr std::string_view kSendFail = "send_reinstall_fail";
inline constexpr std::string_view kSuccess = "reinstall_success";
inline constexpr std::string_view kFail = "reinstall_fail";
}  // namespace reinstall

class ExecReinstall final : public Operation {
 public:
  ExecReinstall(entity::ServerInfo rec, std::string params, const Env& env);

 protected:
  Result<Command> BuildCommand() override;

 private:
  std::string params_;
};

// The controller's reinstall request for the record of ip/sn.
Reply Reinstall(std::string_view ip, std::string_view sn, std::string_view params, const Env& env);
// The same as a call task (call.h).
std::unique_ptr<Task> ReinstallCall(std::string_view ip, std::string_view sn,
                                    std::string_view params, const Env& env, ReplyDone done);

// reinstallos.sh's result.
UploadReply ResultOfReinstall(const ReinstallResult& result, const Env& env);

}  // namespace ostrel::agent
