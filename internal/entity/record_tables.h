// The codec tables of the task record and of the records nested in it,
// shared with the upload records that carry the same lists.
#pragma once

#include "internal/entity/json_codec.h"
#include "internal/entity/server_agent.h"

namespace ostrel::entity {

// Each entry gives the member, its JSON key and then the name the log form prints, so `switch_ip`
// is "switch_ip" in JSON but SwitchManIp: in a log line. The order of entries is the order
// PutObject writes and the one order CanonicalReader takes. Moving an entry therefore changes the
// written text, and texts written in the old order still decode but no longer count as canonical.
inline constexpr json::Field kPortInfoFields[] = {
    json::StringField<&PortInfo::switch_ip>("switch_ip", "SwitchManIp"),
    json::StringField<&PortInfo::switch_name>("switch_name", "SwitchName"),
    json::StringField<&PortInfo::switch_type>("switch_type", "SwitchType"),
    json::StringField<&PortInfo::port_name>("port_name", "PortName"),
    json::StringField<&PortInfo::port_state>("port_state", "PortState"),
    json::StringField<&PortInfo::mac>("mac", "Mac"),
    json::StringField<&PortInfo::nic>("nic", "Nic"),
    json::StringField<&PortInfo::deploy_vlan>("deploy_vlan", "DeployVlan"),
    json::StringField<&PortInfo::service_vlan>("service_vlan", "ServiceVlan"),
};
// Defined ahead of kServerInfoFields because the ports_info entry there names it as the table its
// list elements are written and read with.
inline constexpr json::Table kPortInfoTable =
    json::MakeTable<PortInfo>("PortInfo", kPortInfoFields);

// Key and log name are the same text here. Reading takes these keys in any letter case, but the
// canonical check compares them byte for byte: an element with "SwitchManIp" still fills
// `switch_man_ip`, yet the whole text is then not canonical.
inline constexpr json::Field kEthInfoFields[] = {
    json::StringField<&EthInfo::switch_man_ip>("SwitchManIP", "SwitchManIP"),
    json::StringField<&EthInfo::switch_port_name>("SwitchPortName", "SwitchPortName"),
    json::StringField<&EthInfo::host_nic>("HostNic", "HostNic"),
    json::StringField<&EthInfo::nic_mac>("NicMac", "NicMac"),
    json::StringField<&EthInfo::switch_name>("SwitchName", "SwitchName"),
};
inline constexpr json::Table kEthInfoTable = json::MakeTable<EthInfo>("EthInfo", kEthInfoFields);

// "HostNic" and "NicMac" are keys of EthInfo too, without a clash, since a key is looked up only
// in the table of the object being read. PutObject writes keys between quotes unescaped, so a new
// key must be text that needs no JSON escape.
inline constexpr json::Field kNicOrderFields[] = {
    json::StringField<&NicOrder::nic_slot>("NicSlot", "NicSlot"),
    json::StringField<&NicOrder::host_nic>("HostNic", "HostNic"),
    json::StringField<&NicOrder::nic_mac>("NicMac", "NicMac"),
    json::StringField<&NicOrder::nic_info>("NicInfo", "NicInfo"),
};
inline constexpr json::Table kNicOrderTable =
    json::MakeTable<NicOrder>("NicOrder", kNicOrderFields);

// Keys must differ even when letter case is ignored, as FieldKeys::Take stops at the first field
// that matches that way. The number of entries must stay within Table::kMaxFields, the size of the
// bitset that marks keys already seen. The maker chosen for an entry sets its kind, and the codec
// casts the member's address by that kind, so the two must agree.
inline constexpr json::Field kServerInfoFields[] = {
    json::StringField<&ServerInfo::ip>("ip", "Ip"),
    json::StringField<&ServerInfo::sn>("sn", "Sn"),
    json::StringField<&ServerInfo::status>("status", "Status"),
    json::StringField<&ServerInfo::sub_status>("sub_status", "SubStatus"),
    json::StringField<&ServerInfo::ipmi>("ipmi", "Ipmi"),
    json::StringField<&ServerInfo::ipmi_pass>("ipmi_pass", "IpmiPass"),
    json::StringField<&ServerInfo::dhcp_ip>("dhcp_ip", "DhcpIp"),
    json::StringField<&ServerInfo::dhcp_ip_segment>("dhcp_ip_segment", "DhcpIpSegment"),
    json::StringField<&ServerInfo::dhcp_ipmi>("dhcp_ipmi", "DhcpIpmi"),
    json::StringField<&ServerInfo::dhcp_ipmi_segment>("dhcp_ipmi_segment", "DhcpIpmiSegment"),
    json::StringField<&ServerInfo::ks_ip>("ks_ip", "KsIP"),
    json::BoolField<&ServerInfo::is_emergency>("is_emergency", "IsEmergency"),
    json::BoolField<&ServerInfo::is_fault>("is_fault", "IsFault"),
    json::BoolField<&ServerInfo::reinstalled>("reinstalled", "Reinstalled"),
    json::StringField<&ServerInfo::task_type>("task_type", "TaskType"),
    json::StringField<&ServerInfo::exec_type>("exec_type", "ExecType"),
    json::TimeField<&ServerInfo::start_time>("start_time", "StartTime"),
    json::TimeField<&ServerInfo::create_at>("create_at", "CreateAt"),
    json::TimeField<&ServerInfo::update_at>("update_at", "UpdateAt"),
    json::ListField<&ServerInfo::ports_info>("ports_info", "PortsInfo", kPortInfoTable),
    json::StringField<&ServerInfo::info>("info", "Info"),
    json::StringField<&ServerInfo::usage>("usage", "Usage"),
    json::StringField<&ServerInfo::sec_usage>("sec_usage", "SecUsage"),
    json::StringField<&ServerInfo::ipmi_segment>("ipmi_segment", "IpmiSegment"),
    json::StringField<&ServerInfo::ip_segment>("ip_segment", "IpSegment"),
    json::StringField<&ServerInfo::asset_no>("asset_no", "AssetNo"),
    json::StringField<&ServerInfo::bond_ip>("bond_ip", "BondIp"),
    json::StringField<&ServerInfo::bond_ip_segment>("bond_ip_segment", "BondIpSegment"),
    json::StringField<&ServerInfo::host_name>("host_name", "HostName"),
    json::StringField<&ServerInfo::host_nic>("host_nic", "HostNic"),
    json::StringField<&ServerInfo::rack>("rack", "Rack"),
    json::StringField<&ServerInfo::rack_type>("rack_type", "RackType"),
    json::Int64Field<&ServerInfo::placement>("placement", "Placement"),
    json::StringField<&ServerInfo::os_version>("os_version", "OSVersion"),
    json::StringField<&ServerInfo::manufacture>("manufacture", "Manufacture"),
    json::StringField<&ServerInfo::manufacture_type>("manufacture_type", "ManufactureType"),
    json::StringField<&ServerInfo::machine_type>("machine_type", "MachineType"),
    json::StringField<&ServerInfo::idc>("idc", "IDC"),
    json::StringField<&ServerInfo::location>("location", "Location"),
    json::StringField<&ServerInfo::stage>("stage", "Stage"),
    json::StringField<&ServerInfo::workflow_type>("workflow_type", "WorkflowType"),
    json::StringField<&ServerInfo::bond>("bond", "Bond"),
    json::BoolField<&ServerInfo::auto_delivery>("auto_delivery", "AutoDelivery"),
    json::StringField<&ServerInfo::disk_sum>("disk_sum", "DiskSum"),
    json::StringField<&ServerInfo::mem>("mem", "Mem"),
    json::ListField<&ServerInfo::eth_info>("eth_info", "EthInfo", kEthInfoTable),
    json::ListField<&ServerInfo::nic_order>("nic_order", "NicOrder", kNicOrderTable),
    json::StringField<&ServerInfo::install_type>("install_type", "InstallType"),
    json::StringField<&ServerInfo::install_params>("install_params", "InstallParams"),
};
// Reading is quickest when keys come in table order: after "ip" at index 0 the hint is 1, so "sn"
// matches at the first comparison. An unknown key is compared with all 49 fields before it is
// ignored.
inline constexpr json::Table kServerInfoTable =
    json::MakeTable<ServerInfo>("ServerInfo", kServerInfoFields);

}  // namespace ostrel::entity
