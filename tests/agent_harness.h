// The built agent as a child process beside a local broker: one broker per
// test suite, and per test a temporary folder, free ports and a configuration.
// The pieces are those of tests/agent_launch.h, which the benchmarks share.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/agent_launch.h"
#include "tests/child_process.h"
#include "tests/temp_dir.h"
#include "tests/test_util.h"

namespace ostrel::testing {

namespace fs = std::filesystem;

class AgentFixture : public ::testing::Test {
 protected:
  // One local broker serves every test of the suite.
  static void SetUpTestSuite() {
    broker_dir_ = new testutil::TempDir("agent_broker");
    // The configured topic (see WriteConfig) with one partition, like the fixed ones.
    // A failure to start shows in SetUp: a failed suite set-up would only
    // mark the tests skipped.
    broker_ = new LocalBroker(OSTREL_BROKER_BIN, broker_dir_->Path("address"), "agent_result");
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete broker_dir_;
  }
  static const std::string& BrokerAddress() { return broker_->address(); }

  void SetUp() override {
    scratch_ = std::make_unique<testutil::TempDir>("agent_process_test");
    dir_ = scratch_->dir();
    grpc_port_ = testutil::UnusedLoopbackPort();
    http_port_ = testutil::UnusedLoopbackPort();
    ASSERT_FALSE(BrokerAddress().empty()) << "local broker did not start: " << broker_->err();
  }
  void TearDown() override { scratch_.reset(); }

  static std::string Binary() { return OSTREL_AGENT_BIN; }

  // A configuration with one document per name, each with its own store.
  // `http_extra` holds further lines of the http block, indented by four.
  // `queue_extra` holds further lines of the queue block, indented by two.
  std::string WriteConfig(std::initializer_list<std::string> kinds,
                          const std::string& broker = BrokerAddress(),
                          const std::string& http_extra = "", const std::string& queue_extra = "",
                          const std::string& cron_spec = "@every 1m") {
    std::string yaml;
    for (const std::string& kind : kinds) {
      if (!yaml.empty()) yaml += "---\n";
      yaml += ConfigDocument({.kind = kind,
                              .grpc_port = grpc_port_,
                              .http_port = http_port_,
                              .store_path = StorePath(kind),
                              .log_path = (dir_ / "logs" / "agent.log").string(),
                              .broker = broker,
                              .cron_spec = cron_spec,
                              .grpc_extra = grpc_extra_,
                              .http_extra = http_extra,
                              .queue_extra = queue_extra});
    }
    const std::string path = (dir_ / "configuration.yaml").string();
    std::ofstream(path) << yaml;
    return path;
  }

  static inline LocalBroker* broker_ = nullptr;
  static inline testutil::TempDir* broker_dir_ = nullptr;
  int grpc_port_ = 0;
  int http_port_ = 0;
  // Further lines of the grpc block that WriteConfig writes, indented by four.
  std::string grpc_extra_;

  std::string StorePath(const std::string& kind) const { return (dir_ / ("db-" + kind)).string(); }

  ChildProcess::Options Opts(std::vector<std::string> args,
                             std::map<std::string, std::string> env = {}) const {
    ChildProcess::Options o;
    o.args = std::move(args);
    o.env = std::move(env);
    o.unset_env = {"RunningEnv"};
    o.cwd = dir_.string();
    return o;
  }

  // Waits until the agent answers Healthz over RPC, which it does once every
  // part has started.
  void ExpectRunning(ChildProcess& agent, const std::string& kind) {
    ASSERT_TRUE(WaitUntilServing(agent, grpc_port_, StorePath(kind))) << agent.err();
  }

  grpc::Status Healthz(protos::AgentResponse* reply = nullptr) const {
    return RpcHealthz(grpc_port_, reply);
  }

  std::unique_ptr<testutil::TempDir> scratch_;
  fs::path dir_;
};

}  // namespace ostrel::testing
