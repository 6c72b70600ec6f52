// Initialisation and delivery runs driven in this process with short waits,
// while everything they reach is real: ssh into a simulated server, the
// remote shells, the script fetched from the software server, ping, the
// script's reports over HTTP to an upload server, and the record store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/dispatcher.h"
#include "api/v1/agent_http.h"
#include "cmd/agent/server/http.h"
#include "common/core/tasks.h"
#include "internal/entity/server_store.h"
#include "internal/storage/agent_db.h"
#include "service/agent/background.h"
#include "service/agent/exec_delivery.h"
#include "service/agent/exec_init.h"
#include "service/agent/receiver.h"
#include "tests/lab/lab.h"

namespace ostrel::lab {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Runs each command as the agent would, in the agent's view of the files
// (its /root/.ssh and /opt/ostrel key).
class LabRunner : public utils::CommandRunner {
 public:
  explicit LabRunner(const Lab& lab) : lab_(lab) {}
  using CommandRunner::Run;
  Status Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string*,
             const utils::CommandEnv&) override {
    {
      std::lock_guard lock(mu_);
      ++runs_;
    }
    std::unique_ptr<ChildProcess> p = lab_.RunAsAgent("/bin/sh", {"-c", cmd});
    const int code = p->Wait(timeout);
    if (code == 0) return Status::Ok();
    return Status::Error(code < 0 ? "signal: killed" : "exit status " + std::to_string(code));
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  const Lab& lab_;
  std::mutex mu_;
  int runs_ = 0;
};

class WaitingPublisher : public queue::Publisher {
 public:
  Status Publish(std::string_view topic, std::string value) override {
    EXPECT_EQ(topic, "ostrel_init");
    std::lock_guard lock(mu_);
    sent_.push_back(json::parse(value));
    cv_.notify_all();
    return Status::Ok();
  }
  // The messages once `n` have come, or within 60 s.
  std::vector<json> Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, seconds(60), [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::vector<json> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> sent_;
};

constexpr const char* kSn = "SN-P1";
// Short waits: a second each, two further attempts.
constexpr agent::init::Timings kShortInit{seconds(1), 3, seconds(1), 2, seconds(1)};
constexpr agent::deliver::Timings kShortDeliver{seconds(1), 2, seconds(1)};

class InitDeliveryLabTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Result<Server*> server = lab_.AddServer();
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = *server;
    Status bmc = lab_.StartBmc(*server_, kSn, "secret");
    ASSERT_TRUE(bmc.ok()) << bmc.message();
    const int port = lab_.FreePort();
    http_address_ = lab_.AgentAddress(port);
    lab_.ServeFile(kBasicInitPath, BasicInitStandIn(http_address_, server_->ip, kSn, "init_success",
                                                    "deliver_success"));

    auto db = storage::AgentDb::Open((lab_.dir() / "inproc-db").string());
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    store_ = std::make_unique<entity::ServerStore>(*db_);
    env_.store = store_.get();
    env_.publisher = &publisher_;
    env_.runner = &runner_;
    env_.tasks = &tasks_;
    env_.settings.software_server = lab_.ScriptServer();
    env_.settings.exec_mode = "pre";

    http_handlers_ = std::make_unique<api::v1::AgentHttp>(
        api::v1::AgentHttpDeps{.store = store_.get(), .receivers = agent::MakeReceivers(env_)});
    dispatcher_ = std::make_unique<api::Dispatcher>(api::NewRouter({.http = http_handlers_.get()}));
    http_ = std::make_unique<server::HttpServer>(lab_.AgentAddress(port), dispatcher_.get());
    http_->Start();
    ASSERT_EQ(http_->WaitListening(), port);
  }

  void TearDown() override {
    tasks_.Stop(seconds(10));
    if (http_) {
      (void)http_->Close();
      http_->Join();
    }
  }

  void Store(const std::string& status, const std::string& sub, const std::string& ipmi) {
    entity::ServerInfo rec{.ip = server_->ip, .sn = kSn, .ipmi = ipmi};
    rec.status = status;
    rec.sub_status = sub;
    rec.install_type = "centos7";
    rec.task_type = "install";
    ASSERT_TRUE(store_->Put(rec).ok());
  }
  entity::ServerInfo Stored() {
    Result<entity::ServerInfo> rec = store_->Get(server_->ip, kSn);
    EXPECT_TRUE(rec.ok()) << rec.status().message();
    return rec.ok() ? *rec : entity::ServerInfo{};
  }

  template <class Run, class Timings>
  void Start(Timings timings) {
    Result<entity::ServerInfo> rec = store_->Get(server_->ip, kSn);
    ASSERT_TRUE(rec.ok()) << rec.status().message();
    ASSERT_TRUE(agent::StartBackgroundRun(std::make_unique<Run>(*rec, env_, timings), env_).ok());
  }

  // The stored sub-status once it is `sub` (the message goes out just
  // before the record is written), or the last one seen within 30 s.
  std::string AwaitStored(const std::string& sub) {
    std::string seen;
    for (int i = 0; i < 300 && seen != sub; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen = Stored().sub_status;
    }
    return seen;
  }

  std::string ServerFile(const std::string& name) {
    std::ifstream in(server_->root / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits until the script's reports have been answered `n` times.
  bool AwaitAnswers(size_t n) {
    for (int i = 0; i < 300; ++i) {
      const std::string answers = ServerFile("basic-init.answers");
      if (static_cast<size_t>(std::count(answers.begin(), answers.end(), '\n')) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits until no run is left on the task facility.
  bool AwaitIdle() {
    for (int i = 0; i < 600; ++i) {
      if (tasks_.active() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  Server* server_ = nullptr;
  std::string http_address_;
  std::unique_ptr<storage::AgentDb> db_;
  std::unique_ptr<entity::ServerStore> store_;
  WaitingPublisher publisher_;
  LabRunner runner_{lab_};
  ThreadTaskRunner tasks_{{.workers = 4}};
  agent::Env env_;
  std::unique_ptr<api::v1::AgentHttp> http_handlers_;
  std::unique_ptr<api::Dispatcher> dispatcher_;
  std::unique_ptr<server::HttpServer> http_;
};

TEST_F(InitDeliveryLabTest, ADeliveryCheckThatSucceedsDeletesTheRecord) {
  Store("initing", "init_success", server_->bmc_ip);
  Start<agent::ExecDeliver>(kShortDeliver);
  const std::vector<json> sent = publisher_.Await(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["sub_status"], "send_deliver_success");
  EXPECT_EQ(sent[1]["sub_status"], "delivering");
  EXPECT_EQ(sent[2]["sub_status"], "deliver_success");
  EXPECT_EQ(sent[2]["data"], json({{"log", "check log"}}));
  ASSERT_TRUE(AwaitAnswers(2));
  EXPECT_FALSE(store_->Get(server_->ip, kSn).ok());
  EXPECT_EQ(ServerFile("basic-init.args"), "check pre yzltyiwyx\n");
}

TEST_F(InitDeliveryLabTest, AControllerThatNeverAnswersPingFailsTheInitialisation) {
  // An address in the lab's segment where nothing listens.
  const std::string silent = server_->ip.substr(0, server_->ip.rfind('.')) + ".250";
  Store("installing", "install_success", silent);
  Start<agent::ExecInit>(kShortInit);
  const std::vector<json> sent = publisher_.Await(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["sub_status"], "send_init_fail");
  EXPECT_EQ(sent[0]["info"], "ping检查超时，请联系系统运维处理");
  EXPECT_EQ(runner_.runs(), 0);
  EXPECT_EQ(AwaitStored("send_init_fail"), "send_init_fail");
}

TEST_F(InitDeliveryLabTest, AServerThatRefusesSshFailsEveryAttempt) {
  lab_.StopSshd(*server_);
  Store("installing", "install_success", server_->bmc_ip);
  Start<agent::ExecInit>(kShortInit);
  const std::vector<json> sent = publisher_.Await(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["sub_status"], "send_init_fail");
  EXPECT_EQ(sent[0]["info"], "exit status 255");
  EXPECT_EQ(runner_.runs(), 3);
  EXPECT_EQ(AwaitStored("send_init_fail"), "send_init_fail");
  EXPECT_EQ(Stored().info, "exit status 255");
}

TEST_F(InitDeliveryLabTest, ASecondInitDuringTheFirstsWaitSendsTwiceAndEndsInSuccess) {
  // The script reports only once both runs have sent and written their
  // starts, however slow the host.
  lab_.ServeFile(kBasicInitPath, BasicInitStandIn(http_address_, server_->ip, kSn, "init_success",
                                                  "deliver_success", "", /*gated=*/true));
  Store("installing", "install_success", server_->bmc_ip);
  Start<agent::ExecInit>(kShortInit);
  Start<agent::ExecInit>(kShortInit);  // the stored state has not changed yet
  ASSERT_TRUE(AwaitIdle());
  EXPECT_EQ(runner_.runs(), 2);
  const std::vector<json> sent = publisher_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const json& m : sent) EXPECT_EQ(m["sub_status"], "send_init_success");
  EXPECT_EQ(Stored().sub_status, "send_init_success");

  // Both commands reach the server whole. The two remote parts share one
  // script file (each removes and fetches it), so when they land together
  // one of them may find it gone; at least one script runs.
  std::ofstream(server_->root / "basic-init.go").put('\n');
  EXPECT_EQ(AwaitStored("init_success"), "init_success");
  EXPECT_EQ(Stored().status, "initing");
  const std::string args = ServerFile("basic-init.args");
  EXPECT_THAT(args,
              ::testing::AnyOf("install pre yzltyiwyx centos7\n",
                               "install pre yzltyiwyx centos7\ninstall pre yzltyiwyx centos7\n"));
}

}  // namespace
}  // namespace ostrel::lab
