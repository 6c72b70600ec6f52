/*
 * Runs a real agent process for a test and talks to it over gRPC, its HTTP record routes and the
 * broker. SetUp picks the two ports that StartAgent writes into the configuration and that the
 * stub and HTTP clients use afterwards, so it must run first. StartAgent fills agent_ and stub_;
 * StopAgent drops the stub, so calls need another StartAgent. Each start names the same database
 * and log paths, which lets a test restart the agent on its earlier state.
 */
#include "tests/lab/agent_lab.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "common/core/time.h"

namespace ostrel::lab {

using std::chrono::seconds;

void AgentLabTest::SetUp() {
  LabTest::SetUp();
  // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
  // checked again here.
  if (IsSkipped() || HasFatalFailure()) return;
  http_port_ = lab_.FreePort();
  grpc_port_ = lab_.FreePort();
}

void AgentLabTest::StartAgent(const std::string& agent_config_lines) {
  const std::string config = (lab_.AgentDir() / "configuration.yaml").string();
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // the agent starts. The caller's lines come last because they continue the agent_config section.
  std::ofstream(config) << "kind: development\n"
                        << "server:\n  grpc:\n    listen: 127.0.0.1:" << grpc_port_ << "\n"
                        << "  http:\n    listen: " << lab_.AgentAddress(http_port_) << "\n"
                        << "database:\n  path: " << (lab_.AgentDir() / "db").string() << "\n"
                        << "logger:\n  file_path: " << (lab_.AgentDir() / "agent.log").string()
                        << "\n"
                        << "cron:\n  spec: \"@every 1s\"\n"
                        << "queue:\n  hosts: [\"" << broker().address() << "\"]\n"
                        << "  topic: " << kResultTopic << "\n  buf_size: 10\n  pool_size: 1\n"
                        << "agent_config:\n  script_server: " << lab_.ScriptServer() << "\n"
                        << agent_config_lines;
  agent_ = lab_.StartAgent(config);
  stub_ = protos::OstrelAxe::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_),
                                                         grpc::InsecureChannelCredentials()));
  const bool up = agent_->WaitUntil([&] {
    // A ClientContext serves a single call, so each probe makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(1));
    protos::AgentResponse reply;
    return stub_->Healthz(&ctx, protos::HealthzRequest(), &reply).ok();
  });
  ASSERT_TRUE(up) << agent_->err();
}

Server* AgentLabTest::AddServer() {
  Result<Server*> server = lab_.AddServer();
  if (server.ok()) return *server;
  ADD_FAILURE() << server.status().message();
  return nullptr;
}

grpc::Status AgentLabTest::Call(const std::function<grpc::Status(grpc::ClientContext*)>& call) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(120));
  return call(&ctx);
}

AgentLabTest::json AgentLabTest::Record(const std::string& ip, const std::string& sn) {
  httplib::Client client(lab_.HostIp(), http_port_);
  auto r = client.Get("/agent/db?ip=" + ip + "&sn=" + sn);
  // No HTTP answer, as when the agent is down, gives JSON null, distinct from the string a route's
  // error yields.
  if (!r) return nullptr;
  return json::parse(r->body)["data"];
}

void AgentLabTest::PutRecord(const json& record) {
  httplib::Client client(lab_.HostIp(), http_port_);
  // Checks only that an answer came, not its code, so a record that does not exist yet can be
  // added too.
  ASSERT_TRUE(client.Delete("/agent/db", record.dump(), "application/json"));
  auto added = client.Post("/agent/db", record.dump(), "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(json::parse(added->body)["meta"]["code"], 200) << added->body;
}

void AgentLabTest::Age(const std::string& ip, const std::string& sn, int minutes) {
  json rec = Record(ip, sn);
  ASSERT_TRUE(rec.is_object());
  // Cut to whole seconds: with minutes = 10, 12:00:30.7 becomes 11:50:30.
  const auto then = std::chrono::system_clock::now() - std::chrono::minutes(minutes);
  rec["update_at"] =
      FormatRFC3339(Time::FromSystem(std::chrono::floor<std::chrono::seconds>(then), 0));
  PutRecord(rec);
}

AgentLabTest::json AgentLabTest::NextMessage(const std::string& topic, const std::string& sub,
                                             seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Messages that do not match are dropped for good, so callers must wait for them in the order
    // they are published.
    for (const std::string& m : broker().ReadMessages(topic, 1, std::chrono::milliseconds(500))) {
      json doc = json::parse(m);
      if (doc["sub_status"] == sub) return doc;
    }
  }
  return nullptr;
}

AgentLabTest::Exit AgentLabTest::StopAgent() {
  stub_.reset();
  const auto asked = std::chrono::steady_clock::now();
  agent_->Signal(SIGTERM);
  Exit exit;
  // agent_ is kept after the exit, so its output can still be read.
  exit.code = agent_->Wait(seconds(20));
  exit.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  return exit;
}

std::string AgentLabTest::AgentLog() const {
  std::ifstream in(lab_.AgentDir() / "agent.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ostrel::lab
