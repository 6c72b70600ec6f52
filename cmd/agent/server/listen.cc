/*
 * Turns a listen address into a bound socket, words the reason when that fails, and splits the
 * descriptor budget between the two servers. BindTcp reports failure only as -1; ListenFailure
 * then repeats the lookup and bind on a throwaway socket to learn why. Both split the target at
 * its last colon and look it up with the same hints, so they try the same kinds of address.
 * FitConnectionCaps is plain arithmetic and touches no socket.
 */
#include "cmd/agent/server/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cmd/agent/server/http.h"
#include "common/core/text.h"

namespace ostrel::server {

std::string ListenFailure(const std::string& listen, const std::string& target) {
  const std::string prefix = "listen tcp " + listen + ": ";
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return prefix + "missing port in address";
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  // The last colon of "[::1]:9090" ends the host "[::1]"; getaddrinfo wants it without brackets,
  // as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return prefix + "lookup " + target + ": " + LowerFirstAscii(::gai_strerror(rc));
  }
  std::string reason;
  // The first address that refuses the bind supplies the reason and ends the loop; an address
  // whose socket cannot be made is skipped.
  for (addrinfo* ai = found; ai != nullptr && reason.empty(); ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // Same option as the library's listener, so only a real conflict fails.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // errno is read before close, which may change it.
      reason = "bind: " + ErrnoText(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  // No bind failed this time, for instance because the port was freed in between, so there is no
  // reason to give.
  return prefix + (reason.empty() ? "failed" : reason);
}

// The caller owns the returned socket; `port` is written only on success.
int BindTcp(const std::string& target, int& port) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = target.substr(0, colon);
  const std::string service = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The length is checked before std::stoi runs, so it cannot overflow and throw: at most 99999
  // reaches the comparison with 65535. Service names such as "http" are refused.
  if (service.empty() || service.size() > 5 ||
      service.find_first_not_of("0123456789") != std::string::npos || std::stoi(service) > 65535) {
    return -1;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // A null host with AI_PASSIVE means the wildcard address.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) {
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    // Only SO_REUSEADDR: sharing the port with any other process that asks
    // would hide a second agent's conflict.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      // Back to -1, so the loop goes on to the next address.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return -1;

  // Port 0 lets the kernel choose, so the real port is read back from the socket.
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port = bound.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return fd;
}

ConnectionCaps FitConnectionCaps(int http_wanted, int rpc_wanted, uint64_t open_files) {
  const uint64_t reserved = HttpServer::kReservedDescriptors;
  // The comparison keeps the unsigned subtraction from wrapping round when the limit is below the
  // reserve.
  const uint64_t free = open_files > reserved ? open_files - reserved : 0;
  const uint64_t http_need =
      static_cast<uint64_t>(std::max(http_wanted, 1)) * HttpServer::kDescriptorsPerConnection;
  const uint64_t rpc_need =
      static_cast<uint64_t>(std::max(rpc_wanted, 1)) * kRpcDescriptorsPerConnection;
  if (http_need + rpc_need <= free) return {std::max(http_wanted, 1), std::max(rpc_wanted, 1)};
  // With 100 free and needs of 300 and 100, HTTP gets 100 * 300 / 400 = 75 and RPC the remaining
  // 25; taking the remainder loses nothing to rounding.
  const uint64_t http_share = free * http_need / (http_need + rpc_need);
  const uint64_t rpc_share = free - http_share;
  // Rounds down to whole connections, then keeps the cap between 1 and the wanted number; a wanted
  // number below 1 counts as 1.
  auto cap = [](uint64_t share, uint64_t per, int wanted) {
    return static_cast<int>(std::clamp<uint64_t>(share / per, 1, std::max(wanted, 1)));
  };
  return {cap(http_share, HttpServer::kDescriptorsPerConnection, http_wanted),
          cap(rpc_share, kRpcDescriptorsPerConnection, rpc_wanted)};
}

}  // namespace ostrel::server
