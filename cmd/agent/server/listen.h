// Listen addresses of the two servers and the text of a failure to listen.
#pragma once

#include <string>

namespace ostrel::server {

// "listen tcp <listen>: <reason>", e.g. "listen tcp :9090: bind: address
// already in use". The servers' libraries report only that a port could not
// be bound; binding a probe socket the same way recovers the reason for the
// common cases: a port in use, a foreign address, a bad name. `target` is
// the host:port actually handed to the library.
std::string ListenFailure(const std::string& listen, const std::string& target);

// A non-blocking TCP socket bound to `target` ("host:port", "[v6]:port";
// port 0 picks one) and listening with the system's largest backlog, with
// SO_REUSEADDR only: a port another process holds, even one that allows
// sharing it, is a failure. The socket, or -1; `port` gets the bound port.
int BindTcp(const std::string& target, int& port);

}  // namespace ostrel::server
