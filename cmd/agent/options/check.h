// What `ostrel_agent --check-config` checks: the configuration as a start
// would read it, against what the start would refuse and what would only
// fail later (a key ssh will not use, a lease file the discovery cannot
// read). Nothing is opened: no store, no broker, no listening socket.
//
//   std::vector<std::string> problems = CheckConfig(config);
//   for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
//
// Each problem is one line that names its setting.
#pragma once

#include <string>
#include <vector>

#include "cmd/agent/options/config.h"
#include "common/middleware/middles.h"
#include "service/agent/parse_dhcp.h"

namespace ostrel::options {

// The problems of `config`, in the order of the file's blocks; empty when a
// start would go through.
std::vector<std::string> CheckConfig(const Config& config);

// The HTTP server's access settings as it applies them.
struct HttpAccess {
  middleware::CorsPolicy cors;                    // server.http.cors_origins
  std::vector<agent::IpNetwork> upload_networks;  // server.http.upload_networks
};

// Reads server.http.cors_origins and server.http.upload_networks. Each entry
// that cannot be read adds a line naming its setting to `problems` and is
// left out; a start refuses to go on with any (a list cut short would let
// in more than the operator meant, or keep out every script).
HttpAccess ReadHttpAccess(const HttpOptions& http, std::vector<std::string>& problems);

// Why `address` cannot be listened on ("" when it can): ":port" or
// "host:port", the port 1-65535, the host an IPv4 address, a name or a
// bracketed IPv6 address.
std::string ListenProblem(const std::string& address);

}  // namespace ostrel::options
