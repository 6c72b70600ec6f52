// Reachability checks with /bin/ping.
//
//   std::map<std::string, Status> r = PingWithTimeout(3, {"10.0.0.1", "10.0.0.2"});
//   if (r["10.0.0.1"].ok()) ...  // answered
//
// The addresses are checked side by side, at most kMaxPingsInFlight at once,
// each with one probe bounded by the time-out; the call returns when every
// check has ended. /bin/ping is run
// directly (no shell), and an address beginning with a hyphen is never passed
// to it.
//
// Thread safety: any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/core/status.h"

namespace ostrel::utils {

inline constexpr size_t kMaxPingsInFlight = 64;

// Results by address; an OK status means the address answered. An address
// that gets "Unreachable" in ping's output fails with "Host Unreachable ".
// A time-out of 0 or less means 5 seconds.
// An address listed twice is checked once and has one entry. An address
// beginning with a hyphen fails without running ping; a ping that cannot
// start fails with its start error ("fork/exec /bin/ping: ..."); other
// failures carry ping's run error ("exit status 1" when no reply came).
std::map<std::string, Status> PingWithTimeout(int timeout_seconds,
                                              const std::vector<std::string>& addresses);

// The seam through which operations check reachability, so tests can
// script the answers.
class Pinger {
 public:
  virtual ~Pinger() = default;
  // As PingWithTimeout.
  virtual std::map<std::string, Status> Ping(int timeout_seconds,
                                             const std::vector<std::string>& addresses) = 0;
};

// Checks for real with PingWithTimeout.
Pinger& SystemPinger();

namespace internal {

// The program and arguments of one check: {"/bin/ping", "-c<count>",
// "-W<seconds>", address}, with 5 seconds for a time-out of 0 or less.
std::vector<std::string> PingArgv(const std::string& address, int count, int timeout_seconds);

// One check of one address, on the calling thread; see PingWithTimeout.
Status Ping(const std::string& address, int count, int timeout_seconds);

}  // namespace internal

}  // namespace ostrel::utils
