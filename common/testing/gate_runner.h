// A command runner for tests of work that awaits its commands: every command
// is started without waiting and none ends until `n` have started, then all
// end with OK at once. Work that held a thread while its command ran would
// keep the others from ever starting theirs.
//
//   GateRunner runner(24);
//   env.runner = &runner;  // 24 calls in flight, then all their commands end
//
// Thread safety: Start may be called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/cmd.h"

namespace ostrel {

class GateRunner : public utils::CommandRunner {
 public:
  explicit GateRunner(size_t n) : n_(n) {}

  using utils::CommandRunner::Run;
  Status Run(const std::string&, std::chrono::milliseconds, std::string*,
             const utils::CommandEnv&) override {
    return Status::Error("a command was run blocking");
  }

  void Start(const std::string&, std::chrono::milliseconds, const utils::CommandEnv&,
             utils::CommandDone done, utils::SlotHook) override {
    std::vector<utils::CommandDone> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(std::move(done));
      if (held_.size() < n_) return;
      ended.swap(held_);
    }
    for (utils::CommandDone& d : ended) d(Status::Ok(), "");
  }

 private:
  const size_t n_;
  std::mutex mu_;
  std::vector<utils::CommandDone> held_;
};

}  // namespace ostrel
