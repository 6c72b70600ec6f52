// Settings of the operations on servers: the `agent_config` and
// `running_variable` blocks of the configuration.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::agent {

inline constexpr const char* kDefaultKeyFile = "/opt/ostrel/id_rsa_openssh";

// The `agent_config` block.
struct AgentConfig {
  std::string key_file = kDefaultKeyFile;  // private key given to ssh; empty keeps the default
  std::string exec_mode = "pre";           // replaced at start by the environment name
  std::string script_server;               // host[:port] of the site's script server
  std::string default_ipmi_pass;           // management password where a record has none
  std::string software_server;             // host[:port] of the software-library server
  std::string dhcp_lease_file;             // the DHCP server's lease file; empty: the default
  int64_t max_background_runs = 0;         // background runs in flight at most; 0 or less: 5,000
  int64_t max_children = 0;  // child processes (commands, pings) at once; 0 or less: 1,024
};

// The `running_variable` block: waiting times of the sweep, in minutes.
struct RunningVariable {
  double isolation_time = 1440;
  double emergency_isolation_time = 120;
  double test_isolation_time = 2;
  double max_retention_time = 10080;
  double wait_lldp_timeout = 10;
  double wait_osclean_timeout = 10;
  double default_wait_timeout = 10;
};

}  // namespace ostrel::agent
