// A command runner for tests: answers each command with the next scripted
// outcome and records what it was asked.
//
//   ScriptedRunner runner({Status::Error("exit status 255")});  // then OK
//   env.runner = &runner;
//
// Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/cmd.h"

namespace ostrel {

class ScriptedRunner : public utils::CommandRunner {
 public:
  explicit ScriptedRunner(std::deque<Status> outcomes) : outcomes_(std::move(outcomes)) {}

  using utils::CommandRunner::Run;
  Status Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string*,
             const utils::CommandEnv& env) override {
    commands.push_back(cmd);
    timeouts.push_back(timeout);
    envs.push_back(env);
    if (outcomes_.empty()) return Status::Ok();
    Status s = outcomes_.front();
    outcomes_.pop_front();
    return s;
  }

  std::vector<std::string> commands;
  std::vector<std::chrono::milliseconds> timeouts;
  std::vector<utils::CommandEnv> envs;

 private:
  std::deque<Status> outcomes_;
};

}  // namespace ostrel
