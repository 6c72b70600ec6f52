#include "common/utils/ping.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

namespace {

// A check's outcome from ping's run: "Unreachable" in its output names the
// kind operators look for.
Status PingOutcome(Status run, const std::string& output) {
  if (run.ok()) return run;
  if (output.find("Unreachable") != std::string::npos) return Status::Error("Host Unreachable ");
  return run;
}

// ping would read it as an option, and there is no "--" in its syntax that
// every version honours.
Status RefuseOption(const std::string& address) {
  if (!address.empty() && address[0] == '-') {
    return Status::Error("invalid address \"" + address + "\": must not begin with a hyphen");
  }
  return Status::Ok();
}

std::vector<std::string> Unique(const std::vector<std::string>& addresses) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const std::string& a : addresses) {
    if (seen.insert(a).second) unique.push_back(a);
  }
  return unique;
}

}  // namespace

Status Ping(const std::string& address, int count, int timeout_seconds) {
  if (Status s = RefuseOption(address); !s.ok()) return s;
  std::string output;
  // No time-out of our own: -W and the single probe bound the run.
  Status s = RunProcess({.path = "/bin/ping",
                         .argv = PingArgv(address, count, timeout_seconds),
                         .out = &output,
                         .err = &output});
  return PingOutcome(std::move(s), output);
}

void StartPing(const std::string& address, int count, int timeout_seconds,
               std::function<void(Status)> done, SlotHook slot) {
  if (Status s = RefuseOption(address); !s.ok()) {
    done(std::move(s));
    return;
  }
  SharedChildLoop().Start(
      {.path = "/bin/ping",
       .argv = PingArgv(address, count, timeout_seconds),
       .capture_out = true,
       .merge_err = true},
      [done = std::move(done)](ChildOutcome o) { done(PingOutcome(std::move(o.status), o.out)); },
      std::move(slot));
}

}  // namespace internal

namespace {

// The checks of one Start: each writes its own entry; the last one to end
// hands them over.
struct PingRound {
  std::vector<std::string> addresses;
  std::vector<Status> status;
  PingDone done;
};

// Hears each check's slot news and tells the caller the round's: waiting
// when the first check waits, granted when none waits any longer.
struct RoundSlots {
  std::mutex mu;
  int waiting = 0;  // guarded by mu
  SlotHook hook;
};

}  // namespace

PingResults PingWithTimeout(int timeout_seconds, const std::vector<std::string>& addresses) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PingResults> results;
  SystemPinger().Start(timeout_seconds, addresses, [&](PingResults r) {
    std::lock_guard lock(mu);
    results = std::move(r);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return results.has_value(); });
  return std::move(*results);
}

void Pinger::Start(int timeout_seconds, const std::vector<std::string>& addresses, PingDone done,
                   SlotHook slot) {
  (void)slot;
  done(Ping(timeout_seconds, addresses));
}

namespace {

class SystemPingerImpl final : public Pinger {
 public:
  PingResults Ping(int timeout_seconds, const std::vector<std::string>& addresses) override {
    return PingWithTimeout(timeout_seconds, addresses);
  }

  void Start(int timeout_seconds, const std::vector<std::string>& addresses, PingDone done,
             SlotHook slot) override {
    auto round = std::make_shared<PingRound>();
    round->addresses = internal::Unique(addresses);
    round->status.resize(round->addresses.size());
    round->done = std::move(done);
    auto slots = std::make_shared<RoundSlots>();
    slots->hook = std::move(slot);
    SlotHook each;
    if (slots->hook) {
      each = [slots](bool waiting) {
        std::lock_guard lock(slots->mu);
        const int before = slots->waiting;
        slots->waiting += waiting ? 1 : -1;
        if (before == 0 && waiting) slots->hook(true);
        if (slots->waiting == 0 && !waiting) slots->hook(false);
      };
    }
    StartEach(
        round->addresses.size(), kMaxPingsInFlight,
        [round, timeout_seconds, each](size_t i, FinishFn finished) {
          internal::StartPing(
              round->addresses[i], 1, timeout_seconds,
              [round, i, finished = std::move(finished)](Status s) {
                round->status[i] = std::move(s);
                finished();
              },
              each);
        },
        [round] {
          PingResults results;
          for (size_t i = 0; i < round->addresses.size(); ++i) {
            results.emplace(round->addresses[i], std::move(round->status[i]));
          }
          round->done(std::move(results));
        });
  }
};

}  // namespace

Pinger& SystemPinger() {
  static SystemPingerImpl pinger;
  return pinger;
}

}  // namespace ostrel::utils
