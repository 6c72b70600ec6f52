// The codec tables of the records nested in ServerInfo, shared with the
// upload records that carry the same lists.
#pragma once

#include "internal/entity/json_codec.h"
#include "internal/entity/server_agent.h"

namespace ostrel::entity {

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
inline constexpr json::Table kPortInfoTable = json::MakeTable<PortInfo>("PortInfo", kPortInfoFields);

inline constexpr json::Field kEthInfoFields[] = {
    json::StringField<&EthInfo::switch_man_ip>("SwitchManIP", "SwitchManIP"),
    json::StringField<&EthInfo::switch_port_name>("SwitchPortName", "SwitchPortName"),
    json::StringField<&EthInfo::host_nic>("HostNic", "HostNic"),
    json::StringField<&EthInfo::nic_mac>("NicMac", "NicMac"),
    json::StringField<&EthInfo::switch_name>("SwitchName", "SwitchName"),
};
inline constexpr json::Table kEthInfoTable = json::MakeTable<EthInfo>("EthInfo", kEthInfoFields);

inline constexpr json::Field kNicOrderFields[] = {
    json::StringField<&NicOrder::nic_slot>("NicSlot", "NicSlot"),
    json::StringField<&NicOrder::host_nic>("HostNic", "HostNic"),
    json::StringField<&NicOrder::nic_mac>("NicMac", "NicMac"),
    json::StringField<&NicOrder::nic_info>("NicInfo", "NicInfo"),
};
inline constexpr json::Table kNicOrderTable = json::MakeTable<NicOrder>("NicOrder", kNicOrderFields);

}  // namespace ostrel::entity
