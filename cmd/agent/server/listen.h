// Listen addresses of the two servers, the text of a failure to listen, and
// how the two share the process's descriptors.
#pragma once

#include <cstdint>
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

// Connections each server may hold at once.
struct ConnectionCaps {
  int http = 1;
  int rpc = 1;
};

// Descriptors one RPC connection takes: its socket (the library reads it
// directly, with no pipe or second socket).
inline constexpr int kRpcDescriptorsPerConnection = 1;

// The caps that a process allowed `open_files` descriptors can hold: the
// wanted ones when, at worst (every HTTP connection running a command, see
// HttpServer), they fit beside HttpServer::kReservedDescriptors; else both
// lowered in proportion to the descriptors they would take, so that neither
// server's flood can use up the other's or the rest's. At least 1 each.
ConnectionCaps FitConnectionCaps(int http_wanted, int rpc_wanted, uint64_t open_files);

}  // namespace ostrel::server
