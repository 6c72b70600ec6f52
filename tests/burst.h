// A burst of work against running agents, for the whole-system tests: one
// thread adds records and another posts init reports, as fast as answers
// come, until Stop. What the agents acknowledged is kept, to be looked for
// after a crash.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/outcome_consumer.h"

namespace ostrel::testing {

class Burst {
 public:
  // Posts the i-th record; its ip once the agent acknowledged it.
  using Add = std::function<std::optional<std::string>(int i)>;
  // Posts the i-th init report, carrying `log`; the ip it was for once the
  // agent accepted it.
  using Report = std::function<std::optional<std::string>(int i, const std::string& log)>;

  Burst(Add add, Report report) {
    adder_ = std::thread([this, add = std::move(add)] {
      for (int i = 0; !stop_; ++i) {
        std::optional<std::string> ip = add(i);
        if (!ip) continue;
        std::lock_guard lock(mu_);
        added_.push_back(*ip);
      }
    });
    reporter_ = std::thread([this, report = std::move(report)] {
      for (int i = 0; !stop_; ++i) {
        const std::string log = "burst " + std::to_string(i);
        std::optional<std::string> ip = report(i, log);
        if (!ip) continue;
        std::lock_guard lock(mu_);
        accepted_.insert({"ostrel_init", *ip, "initing", log});
      }
    });
  }
  ~Burst() { Stop(); }
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  void Stop() {
    stop_ = true;
    if (adder_.joinable()) adder_.join();
    if (reporter_.joinable()) reporter_.join();
  }

  // After Stop: the records whose adding was acknowledged, and the outcomes
  // of the reports whose message an agent accepted.
  const std::vector<std::string>& added() const { return added_; }
  const std::set<Outcome>& accepted() const { return accepted_; }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> added_;  // guarded by mu_ until Stop
  std::set<Outcome> accepted_;      // guarded by mu_ until Stop
  std::thread adder_;
  std::thread reporter_;
};

}  // namespace ostrel::testing
