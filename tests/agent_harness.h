// The built agent as a child process beside a local broker: one broker per
// test suite, and per test a temporary folder, free ports and a configuration.
#pragma once

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/child_process.h"
#include "tests/test_util.h"

namespace ostrel::testing {

namespace fs = std::filesystem;

class AgentFixture : public ::testing::Test {
 protected:
  // One local broker serves every test of the suite.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "agent_broker.XXXXXX").string();
    broker_dir_ = new fs::path(mkdtemp(tmpl.data()));
    const std::string address_file = (*broker_dir_ / "address").string();
    ChildProcess::Options o;
    // The configured topic (see WriteConfig) with one partition, like the fixed ones.
    o.args = {"--address-file", address_file, "--topic", "agent_result"};
    broker_ = new ChildProcess(OSTREL_BROKER_BIN, o);
    // A failure here shows in SetUp: a failed suite set-up would only mark
    // the tests skipped.
    broker_->WaitUntil([&] {
      std::ifstream in(address_file);
      std::string line;
      if (!std::getline(in, line) || !std::regex_match(line, std::regex("[0-9.]+:[0-9]+"))) {
        return false;
      }
      BrokerAddress() = line;
      return true;
    });
  }
  static void TearDownTestSuite() {
    delete broker_;
    fs::remove_all(*broker_dir_);
    delete broker_dir_;
  }
  static std::string& BrokerAddress() {
    static std::string address;
    return address;
  }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "agent_process_test.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    grpc_port_ = testutil::UnusedLoopbackPort();
    http_port_ = testutil::UnusedLoopbackPort();
    ASSERT_FALSE(BrokerAddress().empty()) << "local broker did not start: " << broker_->err();
  }
  void TearDown() override { fs::remove_all(dir_); }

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
      yaml += "kind: " + kind + "\n" +
              "server:\n  grpc:\n    listen: 127.0.0.1:" + std::to_string(grpc_port_) + "\n" +
              grpc_extra_ + "  http:\n    listen: 127.0.0.1:" + std::to_string(http_port_) + "\n" +
              http_extra + "database:\n  path: " + StorePath(kind) + "\n" +
              "logger:\n  file_path: " + (dir_ / "logs" / "agent.log").string() + "\n" +
              "cron:\n  spec: \"" + cron_spec + "\"\n" + "queue:\n  hosts: [\"" + broker +
              "\"]\n  topic: agent_result\n" + "  buf_size: 10\n  pool_size: 1\n" + queue_extra;
    }
    const std::string path = (dir_ / "configuration.yaml").string();
    std::ofstream(path) << yaml;
    return path;
  }

  static inline ChildProcess* broker_ = nullptr;
  static inline fs::path* broker_dir_ = nullptr;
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

  // True while another process holds the store's lock file.
  static bool StoreHeld(const std::string& store) {
    const int fd = open((store + "/LOCK").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
  }

  // Waits until the agent answers Healthz over RPC, which it does once every
  // part has started.
  void ExpectRunning(ChildProcess& agent, const std::string& kind) {
    ASSERT_TRUE(agent.WaitUntil([&] { return StoreHeld(StorePath(kind)) && Healthz().ok(); }))
        << agent.err();
  }

  grpc::Status Healthz(protos::AgentResponse* reply = nullptr) const {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_),
                                       grpc::InsecureChannelCredentials());
    auto stub = protos::OstrelAxe::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    protos::AgentResponse local;
    return stub->Healthz(&ctx, protos::HealthzRequest(), reply ? reply : &local);
  }

  fs::path dir_;
};

}  // namespace ostrel::testing
