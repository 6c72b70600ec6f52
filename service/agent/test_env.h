// Fakes and a fixture for the operations' tests: a real store in a temporary
// folder, a scripted command runner, a recording publisher, a clock moved by
// hand and a sleeper that only records.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/core/clock.h"
#include "pkg/logger/logger.h"
#include "service/agent/agent.h"

namespace ostrel::agent {

namespace fs = std::filesystem;

// Answers each command with the next scripted outcome (OK once they run out).
class ScriptedRunner : public utils::CommandRunner {
 public:
  explicit ScriptedRunner(std::deque<Status> outcomes) : outcomes_(std::move(outcomes)) {}
  Status Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string*) override {
    commands.push_back(cmd);
    timeouts.push_back(timeout);
    if (outcomes_.empty()) return Status::Ok();
    Status s = outcomes_.front();
    outcomes_.pop_front();
    return s;
  }
  std::vector<std::string> commands;
  std::vector<std::chrono::milliseconds> timeouts;

 private:
  std::deque<Status> outcomes_;
};

class RecordingPublisher : public queue::Publisher {
 public:
  Status Publish(std::string_view topic, std::string value) override {
    if (!fail_with.empty()) return Status::Error(fail_with);
    sent.emplace_back(std::string(topic), std::move(value));
    return Status::Ok();
  }
  std::vector<std::pair<std::string, std::string>> sent;
  std::string fail_with;
};

class AgentTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "operation_test.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    logger::LoggerConfig log_config;
    log_config.file_path = (dir_ / "agent.log").string();
    logger::SetLogger(std::make_unique<logger::Logger>(log_config));
    Result<std::unique_ptr<storage::AgentDb>> db = storage::AgentDb::Open((dir_ / "db").string());
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    store_ = std::make_unique<entity::ServerStore>(*db_);
    env_.store = store_.get();
    env_.publisher = &publisher_;
    env_.clock = &clock_;
    env_.sleeper = &sleeper_;
    env_.topic = "agent_topic";
  }
  void TearDown() override {
    logger::SetLogger(nullptr);
    fs::remove_all(dir_);
  }

  std::vector<nlohmann::json> LogRecords() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "agent.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::vector<std::string> CommandLogDetails() const {
    std::vector<std::string> details;
    for (const auto& r : LogRecords()) {
      if (r["message"] == "命令下发") details.push_back(r["detail"]);
    }
    return details;
  }

  fs::path dir_;
  std::unique_ptr<storage::AgentDb> db_;
  std::unique_ptr<entity::ServerStore> store_;
  RecordingPublisher publisher_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  RecordingSleeper sleeper_;
  Env env_;
};

}  // namespace ostrel::agent
