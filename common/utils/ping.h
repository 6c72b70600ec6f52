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

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/core/status.h"
#include "common/utils/child_loop.h"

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

using PingResults = std::map<std::string, Status>;
using PingDone = std::function<void(PingResults)>;

// The seam through which operations check reachability, so tests can
// script the answers.
class Pinger {
 public:
  virtual ~Pinger() = default;
  // As PingWithTimeout.
  virtual PingResults Ping(int timeout_seconds, const std::vector<std::string>& addresses) = 0;

  // Starts the checks and returns without waiting; `done` gets what Ping
  // would have returned, on whatever thread saw the last check end (it must
  // not block), possibly before Start returns. `slot` hears when a check
  // waits for a child slot and when the checks have their slots. This
  // default checks here and now with Ping.
  virtual void Start(int timeout_seconds, const std::vector<std::string>& addresses, PingDone done,
                     SlotHook slot = {});
};

// Checks for real with PingWithTimeout; Start runs the same checks on the
// shared child loop.
Pinger& SystemPinger();

namespace internal {

// The program and arguments of one check: {"/bin/ping", "-c<count>",
// "-W<seconds>", address}, with 5 seconds for a time-out of 0 or less.
std::vector<std::string> PingArgv(const std::string& address, int count, int timeout_seconds);

// One check of one address, on the calling thread; see PingWithTimeout.
Status Ping(const std::string& address, int count, int timeout_seconds);

// The same check without waiting: `done` gets its outcome.
void StartPing(const std::string& address, int count, int timeout_seconds,
               std::function<void(Status)> done, SlotHook slot = {});

}  // namespace internal

}  // namespace ostrel::utils
