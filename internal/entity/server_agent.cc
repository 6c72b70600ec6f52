#include "internal/entity/server_agent.h"

#include "internal/entity/json_codec.h"
#include "internal/entity/record_tables.h"

namespace ostrel::entity {
namespace {

using json::BoolField;
using json::Int64Field;
using json::ListField;
using json::StringField;
using json::TimeField;

constexpr json::Field kServerInfoFields[] = {
    StringField<&ServerInfo::ip>("ip", "Ip"),
    StringField<&ServerInfo::sn>("sn", "Sn"),
    StringField<&ServerInfo::status>("status", "Status"),
    StringField<&ServerInfo::sub_status>("sub_status", "SubStatus"),
    StringField<&ServerInfo::ipmi>("ipmi", "Ipmi"),
    StringField<&ServerInfo::ipmi_pass>("ipmi_pass", "IpmiPass"),
    StringField<&ServerInfo::dhcp_ip>("dhcp_ip", "DhcpIp"),
    StringField<&ServerInfo::dhcp_ip_segment>("dhcp_ip_segment", "DhcpIpSegment"),
    StringField<&ServerInfo::dhcp_ipmi>("dhcp_ipmi", "DhcpIpmi"),
    StringField<&ServerInfo::dhcp_ipmi_segment>("dhcp_ipmi_segment", "DhcpIpmiSegment"),
    StringField<&ServerInfo::ks_ip>("ks_ip", "KsIP"),
    BoolField<&ServerInfo::is_emergency>("is_emergency", "IsEmergency"),
    BoolField<&ServerInfo::is_fault>("is_fault", "IsFault"),
    BoolField<&ServerInfo::reinstalled>("reinstalled", "Reinstalled"),
    StringField<&ServerInfo::task_type>("task_type", "TaskType"),
    StringField<&ServerInfo::exec_type>("exec_type", "ExecType"),
    TimeField<&ServerInfo::start_time>("start_time", "StartTime"),
    TimeField<&ServerInfo::create_at>("create_at", "CreateAt"),
    TimeField<&ServerInfo::update_at>("update_at", "UpdateAt"),
    ListField<&ServerInfo::ports_info>("ports_info", "PortsInfo", kPortInfoTable),
    StringField<&ServerInfo::info>("info", "Info"),
    StringField<&ServerInfo::usage>("usage", "Usage"),
    StringField<&ServerInfo::sec_usage>("sec_usage", "SecUsage"),
    StringField<&ServerInfo::ipmi_segment>("ipmi_segment", "IpmiSegment"),
    StringField<&ServerInfo::ip_segment>("ip_segment", "IpSegment"),
    StringField<&ServerInfo::asset_no>("asset_no", "AssetNo"),
    StringField<&ServerInfo::bond_ip>("bond_ip", "BondIp"),
    StringField<&ServerInfo::bond_ip_segment>("bond_ip_segment", "BondIpSegment"),
    StringField<&ServerInfo::host_name>("host_name", "HostName"),
    StringField<&ServerInfo::host_nic>("host_nic", "HostNic"),
    StringField<&ServerInfo::rack>("rack", "Rack"),
    StringField<&ServerInfo::rack_type>("rack_type", "RackType"),
    Int64Field<&ServerInfo::placement>("placement", "Placement"),
    StringField<&ServerInfo::os_version>("os_version", "OSVersion"),
    StringField<&ServerInfo::manufacture>("manufacture", "Manufacture"),
    StringField<&ServerInfo::manufacture_type>("manufacture_type", "ManufactureType"),
    StringField<&ServerInfo::machine_type>("machine_type", "MachineType"),
    StringField<&ServerInfo::idc>("idc", "IDC"),
    StringField<&ServerInfo::location>("location", "Location"),
    StringField<&ServerInfo::stage>("stage", "Stage"),
    StringField<&ServerInfo::workflow_type>("workflow_type", "WorkflowType"),
    StringField<&ServerInfo::bond>("bond", "Bond"),
    BoolField<&ServerInfo::auto_delivery>("auto_delivery", "AutoDelivery"),
    StringField<&ServerInfo::disk_sum>("disk_sum", "DiskSum"),
    StringField<&ServerInfo::mem>("mem", "Mem"),
    ListField<&ServerInfo::eth_info>("eth_info", "EthInfo", kEthInfoTable),
    ListField<&ServerInfo::nic_order>("nic_order", "NicOrder", kNicOrderTable),
    StringField<&ServerInfo::install_type>("install_type", "InstallType"),
    StringField<&ServerInfo::install_params>("install_params", "InstallParams"),
};
constexpr json::Table kServerInfoTable =
    json::MakeTable<ServerInfo>("ServerInfo", kServerInfoFields);

template <typename R>
std::string Encode(const json::Table& table, const R& record) {
  std::string out;
  json::Append(table, record, out);
  return out;
}

template <typename R>
std::string Fields(const json::Table& table, const R& record) {
  std::string out;
  json::AppendFields(table, record, out);
  return out;
}

}  // namespace

std::string EncodeJson(const ServerInfo& rec) {
  std::string out;
  AppendJson(rec, out);
  return out;
}
std::string EncodeJson(const PortInfo& port) { return Encode(kPortInfoTable, port); }
std::string EncodeJson(const EthInfo& eth) { return Encode(kEthInfoTable, eth); }
std::string EncodeJson(const NicOrder& nic) { return Encode(kNicOrderTable, nic); }

void AppendJson(const ServerInfo& rec, std::string& out) {
  // A record with its usual values is about 1.5 KB; one allocation covers it.
  out.reserve(out.size() + 2048);
  json::Append(kServerInfoTable, rec, out);
}

Result<ServerInfo> DecodeServerInfo(std::string_view json) {
  return json::Decode<ServerInfo>(json, kServerInfoTable);
}
Status DecodeServerInfoInto(std::string_view json, ServerInfo& rec) {
  return json::DecodeInto(json, kServerInfoTable, rec);
}
Result<PortInfo> DecodePortInfo(std::string_view json) {
  return json::Decode<PortInfo>(json, kPortInfoTable);
}

std::string FormatFields(const ServerInfo& rec) { return Fields(kServerInfoTable, rec); }
std::string FormatFields(const PortInfo& port) { return Fields(kPortInfoTable, port); }

}  // namespace ostrel::entity
