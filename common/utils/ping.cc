#include "common/utils/ping.h"

#include <set>
#include <system_error>
#include <thread>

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

  // Each task writes only its own slot, so no lock is needed; join() makes
  // the writes visible here.
  std::vector<Status> status(unique.size());
  std::vector<std::thread> tasks;
  tasks.reserve(unique.size());
  for (size_t i = 0; i < unique.size(); ++i) {
    auto check = [&unique, &status, i, timeout_seconds] {
      status[i] = internal::Ping(unique[i], 1, timeout_seconds);
    };
    try {
      tasks.emplace_back(check);
    } catch (const std::system_error&) {
      // Out of threads: still check this address, only not side by side.
      check();
    }
  }
  for (std::thread& t : tasks) t.join();

  for (size_t i = 0; i < unique.size(); ++i) results.emplace(unique[i], std::move(status[i]));
  return results;
}

}  // namespace ostrel::utils
