// A lab fixture that runs the real agent: its configuration, a gRPC stub, the
// record-store routes and the messages it publishes.
//
//   class MyLabTest : public ostrel::lab::AgentLabTest {};
//   TEST_F(MyLabTest, Works) {
//     auto server = lab_.AddServer();
//     StartAgent("  dhcp_lease_file: /tmp/leases\n");  // lines under agent_config
//     grpc::Status s = Call([&](auto* ctx) { return stub_->Reboot(ctx, req, &reply); });
//     json done = NextMessage("ostrel_install", "get_ipmi_success");
//   }
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/lab/lab.h"

namespace ostrel::lab {

class AgentLabTest : public LabTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override;

  // Starts the agent on the lab's host address with the broker, the script
  // server, a sweep every second and `agent_config_lines` (YAML, indented by
  // two blanks) under agent_config; returns once it answers Healthz.
  void StartAgent(const std::string& agent_config_lines = "");

  // A server of the lab (see Lab::AddServer); null, with the test failed,
  // when it cannot be made.
  Server* AddServer();

  // A call with a 120 s deadline.
  grpc::Status Call(const std::function<grpc::Status(grpc::ClientContext*)>& call);

  // The stored record of `ip`/`sn` through the record-store route: an
  // object, or the route's error text.
  json Record(const std::string& ip, const std::string& sn);
  // Replaces (or adds) a record through the record-store routes.
  void PutRecord(const json& record);
  // Moves the record's update_at `minutes` back, instead of waiting.
  void Age(const std::string& ip, const std::string& sn, int minutes);

  // The next message on `topic` whose sub_status is `sub`, others skipped;
  // null when none came within `timeout`.
  json NextMessage(const std::string& topic, const std::string& sub,
                   std::chrono::seconds timeout = std::chrono::seconds(30));

  // Hangs up as the controller does, sends SIGTERM and waits up to 20 s for
  // the agent to exit: its exit code (-1 if it did not) and the time taken.
  struct Exit {
    int code = -1;
    std::chrono::milliseconds took{0};
  };
  Exit StopAgent();

  // The agent's log file so far.
  std::string AgentLog() const;

  int http_port_ = 0;
  int grpc_port_ = 0;
  std::unique_ptr<ChildProcess> agent_;
  std::unique_ptr<protos::OstrelAxe::Stub> stub_;
};

}  // namespace ostrel::lab
