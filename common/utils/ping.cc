#include "common/utils/ping.h"

#include <set>

#include "common/core/tasks.h"
#include "common/utils/spawn.h"

namespace ostrel::utils {
namespace internal {

std::vector<std::string> PingArgv(const std::string& address, int count, int timeout_seconds) {
  if (timeout_seconds <= 0) timeout_seconds = 5;
  return {"/bin/ping", "-c" + std::to_string(count), "-W" + std::to_string(timeout_seconds),
          address};
}

Status Ping(const std::string& address, int count, int timeout_seconds) {
  // ping would read it as an option, and there is no "--" in its syntax
  // that every version honours.
  if (!address.empty() && address[0] == '-') {
    return Status::Error("invalid address \"" + address + "\": must not begin with a hyphen");
  }
  std::string output;
  // No time-out of our own: -W and the single probe bound the run.
  Status s = RunProcess({.path = "/bin/ping",
                         .argv = PingArgv(address, count, timeout_seconds),
                         .out = &output,
                         .err = &output});
  if (s.ok()) return s;
  if (output.find("Unreachable") != std::string::npos) return Status::Error("Host Unreachable ");
  return s;
}

}  // namespace internal

std::map<std::string, Status> PingWithTimeout(int timeout_seconds,
                                              const std::vector<std::string>& addresses) {
  std::map<std::string, Status> results;
  if (addresses.empty()) return results;

  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const std::string& a : addresses) {
    if (seen.insert(a).second) unique.push_back(a);
  }

  // Each check writes only its own slot, so no lock is needed; ParallelFor's
  // joins make the writes visible here.
  std::vector<Status> status(unique.size());
  ParallelFor(unique.size(), kMaxPingsInFlight, [&unique, &status, timeout_seconds](size_t i) {
    status[i] = internal::Ping(unique[i], 1, timeout_seconds);
  });

  for (size_t i = 0; i < unique.size(); ++i) results.emplace(unique[i], std::move(status[i]));
  return results;
}

namespace {

class SystemPingerImpl final : public Pinger {
 public:
  std::map<std::string, Status> Ping(int timeout_seconds,
                                     const std::vector<std::string>& addresses) override {
    return PingWithTimeout(timeout_seconds, addresses);
  }
};

}  // namespace

Pinger& SystemPinger() {
  static SystemPingerImpl pinger;
  return pinger;
}

}  // namespace ostrel::utils
