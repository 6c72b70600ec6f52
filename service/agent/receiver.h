// The scripts' reports: the bodies of the upload routes, their JSON codecs,
// and the receivers the routes hand them to.
//
//   Result<LLDPInfo> report = DecodeLLDPInfo(body);
//   UploadReply reply = receivers.lldp(*report);
//   if (!reply.err.ok()) answer(reply.code, reply.data);
//
// Decoding follows the records' rules: keys in any letter case (an exact
// match preferred), unknown keys ignored, missing keys left empty, a value of
// the wrong JSON type refused. Lists remember whether they were sent at all:
// a `port_info` that is absent or null is nullopt, an empty one is [].
//
// Thread safety: plain values; receivers are called from any HTTP thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/status.h"
#include "internal/entity/server_agent.h"
#include "internal/queue/message.h"

namespace ostrel::agent {

using entity::OptList;

// The LLDP port report (POST /agent/upload/lldp).
struct LLDPInfo {
  std::string ip;
  std::string sn;
  std::string ipmi;                      // carried, not used
  OptList<entity::PortInfo> ports_info;  // key "port_info"
};

// The address a PXE-booted server obtained (POST /agent/upload/dhcpip).
struct DhcpIPInfo {
  std::string ip;
  std::string sn;
  std::string dhcp_ip;
};

// The result of an OS clean (POST /agent/upload/result).
struct CleanResult {
  std::string ip;
  std::string sn;
  std::string result;  // "osclean_success" or anything else for a failure
  std::string info;
};

// Hardware and ports before install (POST /agent/upload/installinfo); keys
// are capitalised as the install environment sends them.
struct LLDPInfoInstall {
  std::string machine_type;             // "MachineType"
  std::string mem;                      // "MEM"
  std::string ipmi;                     // "IPMI"
  OptList<entity::NicOrder> nic_order;  // "NicOrder"
  OptList<entity::EthInfo> eth_info;    // "EthInfo"
  std::string disk_num;                 // "DISKNUM"
  std::string install_type;             // "InstallType"
  std::string sn;                       // "SN"
  std::string dhcp_ip;                  // "IP"
  std::string manufacture;              // "Manufacture"
};

// Install progress and result (POST /agent/upload/install).
struct InstallResult {
  std::string ip;
  std::string sn;
  int64_t task_id = 0;
  std::string status;
  std::string info;
  std::string result;  // key "Result"
  int64_t code = 0;
};

// Reinstall result (POST /agent/upload/reinstall).
struct ReinstallResult {
  std::string ip;
  std::string sn;
  std::string result;
  std::string info;
};

// Initialisation progress and result (POST /agent/upload/init).
struct InitResult {
  std::string ip;
  std::string sn;
  int64_t task_id = 0;
  std::string status;
  std::string result;
  int64_t code = 0;
  std::string info;
};

// Delivery-check progress and result (POST /agent/upload/deliver).
struct DeliverResult {
  std::string ip;
  std::string sn;
  int64_t task_id = 0;
  std::string status;
  std::string result;
  int64_t code = 0;
  std::string info;
};

Result<LLDPInfo> DecodeLLDPInfo(std::string_view json);
Result<DhcpIPInfo> DecodeDhcpIPInfo(std::string_view json);
Result<CleanResult> DecodeCleanResult(std::string_view json);
Result<LLDPInfoInstall> DecodeLLDPInfoInstall(std::string_view json);
Result<InstallResult> DecodeInstallResult(std::string_view json);
Result<ReinstallResult> DecodeReinstallResult(std::string_view json);
Result<InitResult> DecodeInitResult(std::string_view json);
Result<DeliverResult> DecodeDeliverResult(std::string_view json);

// The one-line forms log details use: with field names ({Ip:.. Sn:..}) and
// values only ({10.0.0.1 SN1 ..}).
std::string FormatFields(const LLDPInfo& v);
std::string FormatFields(const LLDPInfoInstall& v);
std::string FormatValues(const LLDPInfoInstall& v);
std::string FormatValues(const OptList<entity::NicOrder>& v);  // "[{..} {..}]"
std::string FormatValues(const OptList<entity::EthInfo>& v);
std::string FormatValues(const CleanResult& v);
std::string FormatValues(const InstallResult& v);
std::string FormatValues(const ReinstallResult& v);
std::string FormatValues(const InitResult& v);
std::string FormatValues(const DeliverResult& v);

// A receiver's answer to its upload route: on error the route answers `code`
// with `data` (JSON text; empty for none).
struct UploadReply {
  int code = 200;
  Status err;
  std::string data;
};

// The receiver of each upload route. One left empty answers code 500 with
// kReceiverUnavailable.
struct Receivers {
  std::function<UploadReply(const LLDPInfo&)> lldp;
  std::function<UploadReply(const DhcpIPInfo&)> dhcp_ip;
  std::function<UploadReply(const CleanResult&)> clean_result;
  std::function<UploadReply(const LLDPInfoInstall&)> install_info;
  std::function<UploadReply(const InstallResult&)> install_result;
  std::function<UploadReply(const ReinstallResult&)> reinstall_result;
  std::function<UploadReply(const InitResult&)> init_result;
  std::function<UploadReply(const DeliverResult&)> deliver_result;
};

inline constexpr std::string_view kReceiverUnavailable = "receiver not available";

// A failure answered with `code` and the error's text, as a JSON string, for
// data.
UploadReply FailWithText(int code, Status err);

struct Env;

// A script's report of its outcome (install, initialisation, delivery
// check, OS clean, reinstall), in the terms the receivers share.
struct Report {
  std::string_view ip;
  std::string_view sn;
  std::string_view outcome;             // the status or result the script reports
  std::string_view info;                // the script's words on a failure
  std::optional<std::string_view> log;  // published as `data.log`; none: `data` is null
};

// The receivers of outcome reports, one row each (kReports in receiver.cc).
enum class ReportKind { kInstall, kInit, kDelivery, kClean, kReinstall };

// Takes `report` as its row says: finds the record of ip/sn and checks that
// it waits for the report (its status and sub-status), reads the outcome
// (progress, success or failure; a failure's text is composed around the
// script's words), then publishes it and writes or deletes the record in the
// row's order. Each failure is logged with the row's title and answered 500
// with the row's data.
UploadReply ReceiveReport(ReportKind kind, const Report& report, const Env& env);

// The port report: continues an isolation waiting for it, or completes a
// pre-configuration; a report for a record in any other state is answered
// 200 and ignored. 6000 for a report without ip or sn, 500 for one whose
// record is missing or refused.
UploadReply ReceiveLLDP(const LLDPInfo& report, const Env& env);

// The receivers of the upload routes, over `env` (which must outlive them).
// Routes whose operation the agent does not have yet stay empty.
Receivers MakeReceivers(const Env& env);

}  // namespace ostrel::agent
