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

namespace ostrel::options {

// The problems of `config`, in the order of the file's blocks; empty when a
// start would go through.
std::vector<std::string> CheckConfig(const Config& config);

// Why `address` cannot be listened on ("" when it can): ":port" or
// "host:port", the port 1-65535, the host an IPv4 address, a name or a
// bracketed IPv6 address.
std::string ListenProblem(const std::string& address);

}  // namespace ostrel::options
