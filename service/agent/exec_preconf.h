// Pre-configuration: a server's LLDP port report, checked and published to
// the controller, completes it.
//
//   ExecPreConf op(std::move(rec), report, "upload", env);
//   Status s = op.DoService();   // port check → uploadQ → result
//
// A report without any port list is refused before anything else: nothing is
// published or written. Otherwise the ports are checked (a switch IP and a
// port name that are empty or exactly "None" are refused), the outcome is
// published with the report's ports as `data`, and the record ends in
// "preConfiging" / "get_lldp_success" or "get_lldp_fail". The ports travel
// only in the message; the record does not keep them.
//
// Thread safety: one operation object per report, used by one thread.
#pragma once

#include <memory>
#include <string>

#include "service/agent/agent.h"
#include "service/agent/call.h"
#include "service/agent/receiver.h"

namespace ostrel::agent {

namespace preconf {
inline constexpr std::string_view kStart = "preconf_start";
inline constexpr std::string_view kSendLldpSuccess = "send_lldp_success";
inline constexpr std::string_view kSendLldpFail = "send_lldp_fail";
inline constexpr std::string_view kGetLldpSuccess = "get_lldp_success";
inline constexpr std::string_view kGetLldpFail = "get_lldp_fail";
inline constexpr std::string_view kWaitingUpload = "waiting_upload";
inline constexpr std::string_view kWaitUploadTimeout = "wait_upload_timeout";
}  // namespace preconf

// The port check: "服务器IP/SN为空", "交换机IP不能为空", "端口名不能为空", or OK.
Status CheckPorts(const LLDPInfo& report);

// Pre-configuration is the canonical operation without a command: the port
// check stands in for it.
class ExecPreConf final : public Operation {
 public:
  // `report` must outlive the operation.
  ExecPreConf(entity::ServerInfo rec, const LLDPInfo& report, std::string origin, const Env& env);

  Status DoService() override;

 protected:
  Result<Command> BuildCommand() override { return Status::Error("no command"); }
  queue::Json Data() const override { return PortsPayload(report_.ports_info); }
  int64_t Code() const override { return 0; }

 private:
  const LLDPInfo& report_;
  const std::string origin_;
};

// The controller's pre-configuration request.
struct PreConfParams {
  std::string ip;
  std::string sn;
  std::string ipmi;
  std::string ipmi_pass;
  bool is_emergency = false;
};

// Sends the LLDP request for a record in "preConfiging" or "isolating" (one
// is created when there is none). The record shows "send_lldp_success" from
// before the command goes out, so a report that the script posts while the
// command is still returning is accepted; a command that fails leaves
// "send_lldp_fail".
Reply PreConf(const PreConfParams& req, const Env& env);
// The same as a call task (call.h).
std::unique_ptr<Task> PreConfCall(PreConfParams req, const Env& env, ReplyDone done);

}  // namespace ostrel::agent
