// The per-server task record and its JSON form.
//
// A ServerInfo is what the agent knows about one server it works on: how to
// reach it, its switch ports, its install parameters, and the progress of the
// work in `status` and `sub_status`. The store keeps one record per `ip`.
//
//   ServerInfo rec;
//   rec.ip = "10.0.0.1"; rec.sn = "SN1"; rec.status = status::kIsolating;
//   std::string json = EncodeJson(rec);
//   Result<ServerInfo> back = DecodeServerInfo(json);
//
// JSON form (shared with the controller and operators): keys in field order,
// every key present, lists never filled written as null and empty lists as
// [], "<", ">" and "&" written as \u003c, \u003e and \u0026, times in
// RFC 3339 with the offset they were read with. Reading matches keys without
// regard to letter case (an exact match preferred), ignores unknown keys and
// refuses a value of the wrong type.
//
// Thread safety: plain values; the functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/status.h"
#include "common/core/time.h"

namespace ostrel::entity {

// One switch port of a server, as the LLDP script reports it.
struct PortInfo {
  std::string switch_ip;  // JSON "switch_ip": management address of the switch
  std::string switch_name;
  std::string switch_type;
  std::string port_name;
  std::string port_state;
  std::string mac;
  std::string nic;
  std::string deploy_vlan;
  std::string service_vlan;
  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

// One interface reported before install (keys capitalised as the scripts send them).
struct EthInfo {
  std::string switch_man_ip;     // "SwitchManIP"
  std::string switch_port_name;  // "SwitchPortName"
  std::string host_nic;          // "HostNic"
  std::string nic_mac;           // "NicMac"
  std::string switch_name;       // "SwitchName"
  friend bool operator==(const EthInfo&, const EthInfo&) = default;
};

// One network card in the server's order.
struct NicOrder {
  std::string nic_slot;  // "NicSlot"
  std::string host_nic;  // "HostNic"
  std::string nic_mac;   // "NicMac"
  std::string nic_info;  // "NicInfo"
  friend bool operator==(const NicOrder&, const NicOrder&) = default;
};

// A list that remembers whether it was ever filled: nullopt is written as
// null, an empty vector as [].
template <typename T>
using OptList = std::optional<std::vector<T>>;

// The task record. Members are in JSON key order; each JSON key is the member
// name unless noted.
struct ServerInfo {
  std::string ip;
  std::string sn;
  std::string status;
  std::string sub_status;
  std::string ipmi;
  std::string ipmi_pass;
  std::string dhcp_ip;
  std::string dhcp_ip_segment;
  std::string dhcp_ipmi;
  std::string dhcp_ipmi_segment;
  std::string ks_ip;
  bool is_emergency = false;
  bool is_fault = false;
  bool reinstalled = false;
  std::string task_type;
  std::string exec_type;
  Time start_time;
  Time create_at;
  Time update_at;
  OptList<PortInfo> ports_info;
  std::string info;
  std::string usage;
  std::string sec_usage;
  std::string ipmi_segment;
  std::string ip_segment;
  std::string asset_no;
  std::string bond_ip;
  std::string bond_ip_segment;
  std::string host_name;
  std::string host_nic;
  std::string rack;
  std::string rack_type;
  int64_t placement = 0;
  std::string os_version;
  std::string manufacture;
  std::string manufacture_type;
  std::string machine_type;
  std::string idc;
  std::string location;
  std::string stage;
  std::string workflow_type;
  std::string bond;
  bool auto_delivery = false;
  std::string disk_sum;
  std::string mem;
  OptList<EthInfo> eth_info;
  OptList<NicOrder> nic_order;
  std::string install_type;
  std::string install_params;

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// `status` values: the operation under way.
namespace status {
inline constexpr std::string_view kIsolating = "isolating";
inline constexpr std::string_view kPreConfiging = "preConfiging";
inline constexpr std::string_view kOsCleaning = "osCleaning";
inline constexpr std::string_view kReinstalling = "reinstalling";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kIniting = "initing";
inline constexpr std::string_view kDelivering = "delivering";
}  // namespace status

// `task_type` values.
namespace task_type {
inline constexpr std::string_view kClean = "clean";
inline constexpr std::string_view kReinstall = "reinstall";
inline constexpr std::string_view kInstall = "install";
}  // namespace task_type

// The largest JSON form of a record that the store keeps.
inline constexpr size_t kMaxRecordBytes = 1 << 20;

// JSON form of the records.
std::string EncodeJson(const ServerInfo& rec);
std::string EncodeJson(const PortInfo& port);
std::string EncodeJson(const EthInfo& eth);
std::string EncodeJson(const NicOrder& nic);
// Appends to `out` (the store reuses one buffer).
void AppendJson(const ServerInfo& rec, std::string& out);

// Reads one record. Unknown keys are ignored, a missing key leaves the field
// empty, a value of the wrong type is refused with an error such as
// "json: cannot unmarshal number into field ServerInfo.ip of type string".
// Text nested deeper than 64 levels and lists longer than 1024 elements are
// refused (see json_codec.h). A record over kMaxRecordBytes still decodes:
// the store reads with these functions, and its Put refuses such records.
Result<ServerInfo> DecodeServerInfo(std::string_view json);
// The same into a record the caller holds, which must be freshly made (a
// scan decodes straight into its result's slots this way).
Status DecodeServerInfoInto(std::string_view json, ServerInfo& rec);
Result<PortInfo> DecodePortInfo(std::string_view json);

// Whether decoding `json` and encoding the result gives `json` back, so that
// a reader that would do just that may take it as it is (json::IsCanonical).
// When true, `ipmi_pass` is the password's value as it stands in `json`,
// quotes included.
bool IsCanonicalJson(std::string_view json, std::string_view& ipmi_pass);

// The record written field by field on one line, each as name:value, the way
// log lines show a whole record: {Ip:10.0.0.1 Sn:SN1 Status:isolating ...}.
std::string FormatFields(const ServerInfo& rec);
std::string FormatFields(const PortInfo& port);

}  // namespace ostrel::entity
