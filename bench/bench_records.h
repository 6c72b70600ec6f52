// Realistic task records for the benchmarks: what an install leaves behind.
#pragma once

#include <cstdio>
#include <string>

#include "internal/entity/server_agent.h"

namespace ostrel::entity {

// Spreads the low 24 bits of i over three parts, so addresses are distinct for i below 2^24: 70000
// gives 10.1.17.112. The shifts bind tighter than the masks.
inline std::string Ip(int i) {
  return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
         std::to_string(i & 255);
}

// Thirteen fixed characters and seven zero-padded digits make 20 characters for i up to 9999999,
// so serials have equal length; 42 ends in 0000042. The buffer has room for any int.
inline std::string Sn(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "2102313LKR10M%07d", i);
  return buf;
}

// A record as an install leaves it: addresses, inventory, two switch ports,
// two interfaces and their cards, and some script output in `info`.
inline ServerInfo MakeRecord(int i) {
  ServerInfo r;
  r.ip = Ip(i);
  r.sn = Sn(i);
  r.status = status::kInstalling;
  r.sub_status = "send_install_success";
  // Uses only the low 16 bits, so these addresses repeat after 65536 records, unlike ip.
  r.ipmi = "172.16." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
  r.ipmi_pass = "Admin@9000";
  // The last part runs from 2 to 251 and repeats every 250 records.
  r.dhcp_ip = "192.168.100." + std::to_string(i % 250 + 2);
  r.dhcp_ipmi = "192.168.200." + std::to_string(i % 250 + 2);
  r.ks_ip = "10.250.0.15";
  r.task_type = task_type::kInstall;
  r.exec_type = "auto";
  // Times move on by one second per record, and update_at is 3600 seconds after create_at before
  // fractions.
  r.create_at = Time{1704421230 + i, 123456789, 8 * 3600};
  r.update_at = Time{1704424830 + i, 987654000, 8 * 3600};
  // Script output keeps its line breaks, so every value holds escapes.
  r.info = "step 3/7: partitioning /dev/sda done\nwriting image rhel-8.6-x86_64 (ok)\n";
  r.usage = "compute";
  r.sec_usage = "k8s-node";
  r.ipmi_segment = "172.16.0.0/16";
  r.ip_segment = "10.0.0.0/8";
  r.asset_no = "ASSET-" + std::to_string(800000 + i);
  r.bond_ip = "10.100." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
  r.bond_ip_segment = "10.100.0.0/16";
  r.host_name = "cmp-" + std::to_string(i) + ".site-a.example.net";
  r.host_nic = "bond0";
  r.rack = "R" + std::to_string(i % 40) + "-" + std::to_string(i % 42);
  r.rack_type = "42U";
  r.placement = i % 42;
  r.os_version = "rhel-8.6-x86_64";
  r.manufacture = "Huawei";
  r.manufacture_type = "FusionServer 2288H V6";
  r.machine_type = "2U2S";
  r.idc = "SITE-A";
  r.location = "Hall 2, Row 7";
  r.workflow_type = "new_server";
  r.bond = "mode4";
  r.auto_delivery = true;
  r.disk_sum = "12";
  r.mem = "512G";
  r.install_type = "nimbra";
  r.install_params = "raid=10;swap=16G;kernel=5.10";
  // The three lists must hold a value before the loop reaches through them with push_back.
  r.ports_info.emplace();
  r.eth_info.emplace();
  r.nic_order.emplace();
  // Each pass describes one card, and the same nic and mac go into all three lists so that their
  // entries agree: p = 0 gives ens3f0, p = 1 gives ens4f1.
  for (int p = 0; p < 2; ++p) {
    const std::string nic = "ens" + std::to_string(3 + p) + "f" + std::to_string(p % 2);
    // Each number stays within 10 to 99, so every part has two digits: for i = 100 and p = 0 the
    // address is b4:05:5d:10:20:11. The last two parts repeat after 8100 records.
    const std::string mac = "b4:05:5d:" + std::to_string(10 + p) + ":" +
                            std::to_string(10 + i % 90) + ":" + std::to_string(10 + i / 90 % 90);
    const std::string sw = "10.9." + std::to_string(i % 40) + "." + std::to_string(1 + p % 2);
    const std::string port = "25GE1/0/" + std::to_string(1 + i % 48);
    r.ports_info->push_back(PortInfo{sw, "SW-" + std::to_string(i % 40) + "-" + std::to_string(p),
                                     "CE6865", port, "up", mac, nic, "100", "2001"});
    r.eth_info->push_back(EthInfo{sw, port, nic, mac, "SW-" + std::to_string(i % 40)});
    r.nic_order->push_back(NicOrder{"PCIe" + std::to_string(p), nic, mac, "Mellanox CX5 25GbE"});
  }
  return r;
}

}  // namespace ostrel::entity
