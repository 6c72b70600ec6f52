// Fakes and a fixture for the operations' tests: a real store in a scratch
// folder, a scripted command runner, a recording publisher, a clock moved by
// hand and a sleeper that only records.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/clock.h"
#include "common/testing/fake_time.h"
#include "common/testing/scripted_runner.h"
#include "internal/storage/agent_db.h"
#include "pkg/logger/logger.h"
#include "service/agent/agent.h"
#include "tests/scratch_dir.h"

namespace ostrel::agent {

namespace fs = std::filesystem;

class RecordingPublisher : public queue::Publisher {
 public:
  Status Publish(std::string_view topic, std::string value) override {
    if (!fail_with.empty()) return Status::Error(fail_with);
    sent.emplace_back(std::string(topic), std::move(value));
    return Status::Ok();
  }
  // As a spool would, minus the check: the fence is only noted.
  std::vector<Status> PublishAllFenced(std::vector<queue::Message> messages,
                                       const storage::Fence& fence) override {
    fences.push_back(fence);
    return PublishAll(std::move(messages));
  }
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<storage::Fence> fences;
  std::string fail_with;
};

// A store that fails what a test asks it to and forwards the rest; a hook
// may run before each Get (a report arriving between a read and a write).
class FailingStore : public entity::StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  Status Put(const entity::ServerInfo& rec, storage::Sync sync) override {
    if (!fail_writes.empty()) return Status::Error(fail_writes);
    return StoreWrapper::Put(rec, sync);
  }
  Result<bool> PutIfUnchanged(const entity::ServerInfo& rec, const Time& at, std::string_view sub,
                              storage::Sync sync) override {
    if (!fail_writes.empty()) return Status::Error(fail_writes);
    return StoreWrapper::PutIfUnchanged(rec, at, sub, sync);
  }
  // The checks and `before` run as in the store; the write fails.
  std::vector<Result<bool>> PutAllIfUnchanged(const std::vector<entity::ConditionalPut>& puts,
                                              const entity::BeforeWrite& before,
                                              storage::Sync sync) override {
    if (fail_writes.empty()) return StoreWrapper::PutAllIfUnchanged(puts, before, sync);
    std::vector<Result<bool>> results = StoreWrapper::PutAllIfUnchanged(
        puts,
        [&](const std::vector<size_t>& unchanged) {
          std::vector<bool> approved =
              before ? before(unchanged) : std::vector<bool>(unchanged.size(), true);
          for (size_t k = 0; k < unchanged.size(); ++k) {
            if (approved[k]) failed_.push_back(unchanged[k]);
          }
          return std::vector<bool>(unchanged.size(), false);
        },
        sync);
    for (size_t i : std::exchange(failed_, {})) results[i] = Status::Error(fail_writes);
    return results;
  }
  Result<entity::ServerInfo> Get(std::string_view ip, std::string_view sn) const override {
    Result<entity::ServerInfo> r = StoreWrapper::Get(ip, sn);
    if (after_get) std::exchange(after_get, nullptr)();
    return r;
  }
  std::string fail_writes;
  mutable std::function<void()> after_get;  // runs once, after the read

 private:
  std::vector<size_t> failed_;
};

// The set-up every operation's test shares: a real store in a scratch folder
// that also holds the structured log, the fakes above wired into `env_`, and
// reading back what the operation stored, published and logged. Most tests
// act on one server, kIp / kSn.
class AgentTestBase : public ::testing::Test {
 protected:
  static constexpr std::string_view kIp = "10.0.0.1";
  static constexpr std::string_view kSn = "SN1";

  void SetUp() override {
    scratch_ = std::make_unique<testutil::ScratchDir>("operation_test");
    dir_ = scratch_->dir();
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
  // The store closes before its folder goes.
  void TearDown() override {
    env_.store = nullptr;
    store_.reset();
    db_.reset();
    scratch_.reset();
  }

  // Writes `rec` to the store; a failure fails the test.
  void Put(const entity::ServerInfo& rec) {
    const Status s = store_->Put(rec);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // The stored record of a server; an empty one, and a failure, when there
  // is none.
  entity::ServerInfo Stored(std::string_view ip = kIp, std::string_view sn = kSn) const {
    Result<entity::ServerInfo> r = store_->Get(ip, sn);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : entity::ServerInfo{};
  }

  // The `i`th message published, and all of them, parsed. When
  // `message_topic_` is set, each must have gone to that topic.
  nlohmann::json Message(size_t i) const {
    if (!message_topic_.empty()) {
      EXPECT_EQ(publisher_.sent.at(i).first, message_topic_);
    }
    return nlohmann::json::parse(publisher_.sent.at(i).second);
  }
  std::vector<nlohmann::json> Messages() const {
    std::vector<nlohmann::json> out;
    for (size_t i = 0; i < publisher_.sent.size(); ++i) out.push_back(Message(i));
    return out;
  }

  std::vector<nlohmann::json> LogRecords() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(scratch_->Log());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The log records titled `title`.
  std::vector<nlohmann::json> Logged(std::string_view title) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : LogRecords()) {
      if (r["message"] == title) out.push_back(r);
    }
    return out;
  }

  std::vector<std::string> CommandLogDetails() const {
    std::vector<std::string> details;
    for (const auto& r : Logged("命令下发")) details.push_back(r["detail"]);
    return details;
  }

  std::unique_ptr<testutil::ScratchDir> scratch_;
  fs::path dir_;
  std::unique_ptr<storage::AgentDb> db_;
  std::unique_ptr<entity::ServerStore> store_;
  RecordingPublisher publisher_;
  std::string message_topic_;  // empty: messages may go to any topic
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  RecordingSleeper sleeper_;
  Env env_;
};

}  // namespace ostrel::agent
