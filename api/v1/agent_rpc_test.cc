/*
 * Drives AgentRpc through a real gRPC server and client stub, so the assertions see what a caller
 * would see: the call's status, its text and the reply. One fixture serves it with empty
 * dependencies, which is enough for the health probe, the ping check and the "agent not ready"
 * failure. The other serves it over the test environment's store and a task runner, with a command
 * runner that each test puts into env_ before it calls Serve. The remaining tests call the reply
 * helpers and TraceText directly, without a server.
 */
#include "api/v1/agent_rpc.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/utils/metrics.h"
#include "common/core/tasks.h"
#include "common/testing/gate_runner.h"
#include "common/testing/scripted_runner.h"
#include "service/agent/exec_clean.h"
#include "service/agent/exec_preconf.h"
#include "service/agent/lldp.h"
#include "service/agent/test_env.h"

namespace ostrel::api::v1 {
namespace {

// One AgentRpc behind a real server on a loopback port picked by the kernel,
// and a client stub connected to it.
class AgentRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // BuildAndStart writes the bound port here, so it can be read only after that call; 0 would
    // mean that nothing was bound.
    ASSERT_NE(port, 0);
    stub_ = protos::OstrelAxe::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                           grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and server_ may still be null then.
    if (server_ != nullptr) server_->Shutdown();
  }

  // Every call carries a deadline, so a broken server fails the test instead
  // of hanging it.
  static void Bound(grpc::ClientContext* ctx) {
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

  // Declared before server_, so it is destroyed after it: the server holds only a plain pointer to
  // the service. With no env, a method that needs one fails the call.
  AgentRpc service_{AgentRpcDeps{}};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<protos::OstrelAxe::Stub> stub_;
};

TEST_F(AgentRpcTest, HealthzAlwaysAnswersBar) {
  for (const char* foo : {"", "foo", "任意的值", "\x01\x7f"}) {
    SCOPED_TRACE(foo);
    protos::HealthzRequest request;
    request.set_foo(foo);
    protos::AgentResponse reply;
    grpc::ClientContext ctx;
    Bound(&ctx);
    grpc::Status status = stub_->Healthz(&ctx, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(reply.has_meta());
    EXPECT_EQ(reply.meta().code(), 200u);
    EXPECT_EQ(reply.meta().error(), "");
    EXPECT_EQ(reply.data(), "bar");
  }
}

// The counters are read through a free function and may already hold counts from other tests in
// this process, so only the presence of each label pair is checked, not its value. The Isolate
// call fails because this fixture has no env, which gives the "failed" outcome.
TEST_F(AgentRpcTest, CallsAreCountedByMethodAndOutcome) {
  grpc::ClientContext health_ctx;
  Bound(&health_ctx);
  protos::AgentResponse reply;
  ASSERT_TRUE(stub_->Healthz(&health_ctx, {}, &reply).ok());
  grpc::ClientContext isolate_ctx;
  Bound(&isolate_ctx);
  EXPECT_EQ(stub_->Isolate(&isolate_ctx, {}, &reply).error_message(), "agent not ready");
  const std::string text = metrics::Render();
  EXPECT_NE(text.find(R"(ostrel_agent_rpc_calls_total{method="Healthz",outcome="ok"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"(ostrel_agent_rpc_calls_total{method="Isolate",outcome="failed"})"),
            std::string::npos);
}

struct ExecCase {
  const char* name;
  const char* ip;
  const char* exec_type;
  uint32_t max_retries;
  uint32_t timeout;
  bool ok;
  const char* message;  // status message of a failed call
};

TEST_F(AgentRpcTest, CommandExec) {
  // The order of the checks shows in the rows: "shell" with an empty ip reports the type, so the
  // type is judged before the address. Only a "ping" gets as far as the empty-ip text, whose
  // trailing blank is part of what callers receive.
  const ExecCase cases[] = {
      {"empty ip", "", "ping", 0, 0, false, "Ip is empty "},
      {"type is case-sensitive", "127.0.0.1", "Ping", 0, 0, false, "暂不支持的执行类型[Ping]"},
      {"empty type", "127.0.0.1", "", 0, 0, false, "暂不支持的执行类型[]"},
      {"other type", "", "shell", 0, 0, false, "暂不支持的执行类型[shell]"},
      // The check's own bound applies, not the request's: a timeout of 0 or a
      // huge one, and any retry count, make no difference.
      {"loopback", "127.0.0.1", "ping", 0, 0, true, ""},
      {"loopback, request timeout ignored", "127.0.0.1", "ping", 9, 4000000000u, true, ""},
  };
  for (const ExecCase& c : cases) {
    SCOPED_TRACE(c.name);
    protos::CommandExecRequest request;
    request.set_ip(c.ip);
    request.set_exec_type(c.exec_type);
    request.set_max_retries(c.max_retries);
    request.set_timeout(c.timeout);
    request.set_sn("SN1");
    request.set_cmd("rm -rf /");  // never run: cmd has no effect
    protos::AgentResponse reply;
    grpc::ClientContext ctx;
    Bound(&ctx);
    grpc::Status status = stub_->CommandExec(&ctx, request, &reply);
    if (c.ok) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(reply.meta().code(), 200u);
      EXPECT_EQ(reply.meta().error(), "");
      EXPECT_EQ(reply.data(), "");
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(status.error_message(), c.message);
      // A failed call delivers no reply.
      EXPECT_FALSE(reply.has_meta());
    }
  }
}

TEST_F(AgentRpcTest, CommandExecFailedCheckFailsTheCall) {
  // Whether a far address answers depends on the network the test runs in;
  // an address the check refuses fails everywhere.
  protos::CommandExecRequest request;
  // Starts with a dash, so a ping program would read it as an option rather than as a host.
  request.set_ip("-c1000");
  request.set_exec_type("ping");
  protos::AgentResponse reply;
  grpc::ClientContext ctx;
  Bound(&ctx);
  grpc::Status status = stub_->CommandExec(&ctx, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  // Only the presence of a text is checked; the wording of the refusal is left free here.
  EXPECT_FALSE(status.error_message().empty());
  EXPECT_FALSE(reply.has_meta());
}

// The calls that run commands, served for real: AgentRpc over a real store,
// its calls stepped on a task runner of one worker.
class RpcCallsTest : public agent::AgentTestBase {
 protected:
  // Called by the test itself rather than from SetUp: the service keeps a pointer to env_, and
  // calls read it on other threads, so its fields must be set before serving starts.
  void Serve() {
    service_ = std::make_unique<AgentRpc>(AgentRpcDeps{.env = &env_, .calls = &calls_});
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = protos::OstrelAxe::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                           grpc::InsecureChannelCredentials()));
  }
  // The order matters. Shutdown without a deadline waits for the calls in progress, and those need
  // calls_ still running to reach their reply. The task runner stops next, and the base class
  // cleans up last, when no call can use its environment any more.
  void TearDown() override {
    if (server_ != nullptr) server_->Shutdown();
    (void)calls_.Stop(std::chrono::seconds(5));
    AgentTestBase::TearDown();
  }

  // What one asynchronous call needs until its callback has run. The library writes to ctx and
  // reply through plain pointers, so the object must neither move nor die before done is set.
  struct Pending {
    grpc::ClientContext ctx;
    protos::AgentResponse reply;
    std::promise<grpc::Status> done;
  };

  // A single worker makes blocking visible: one call that held it while waiting would keep the
  // others from taking their steps.
  ThreadTaskRunner calls_{TaskRunnerOptions{.workers = 1}};
  std::unique_ptr<AgentRpc> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<protos::OstrelAxe::Stub> stub_;
};

TEST_F(RpcCallsTest, CallsWaitingForTheirCommandsHoldNoWorker) {
  constexpr int kCalls = 24;
  GateRunner runner(kCalls);
  env_.runner = &runner;
  for (int i = 0; i < kCalls; ++i) {
    entity::ServerInfo rec;
    rec.ip = "10.0.1." + std::to_string(i);
    rec.sn = "SN" + std::to_string(i);
    rec.status = std::string(entity::status::kOsCleaning);
    rec.sub_status = std::string(agent::osclean::kFail);
    Put(rec);
  }
  Serve();
  std::vector<std::unique_ptr<Pending>> pending;
  for (int i = 0; i < kCalls; ++i) {
    auto p = std::make_unique<Pending>();
    p->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    protos::CleanRequest request;
    request.set_ip("10.0.1." + std::to_string(i));
    request.set_sn("SN" + std::to_string(i));
    // The callback captures the raw pointer because p is moved into the vector right after. Moving
    // the unique_ptr leaves the Pending itself in place, so the pointer stays valid.
    stub_->async()->Clean(&p->ctx, &request, &p->reply,
                          [raw = p.get()](grpc::Status s) { raw->done.set_value(s); });
    pending.push_back(std::move(p));
  }
  for (int i = 0; i < kCalls; ++i) {
    // Cannot block for good: a call that is never answered ends at its 30-second deadline with a
    // status that is not OK.
    grpc::Status s = pending[i]->done.get_future().get();
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(pending[i]->reply.meta().code(), 200u);
    EXPECT_EQ(pending[i]->reply.meta().error(), "");
    EXPECT_EQ(Stored("10.0.1." + std::to_string(i), "SN" + std::to_string(i)).sub_status,
              agent::osclean::kSendSuccess);
  }
  // One published message for each of the 24 calls, none lost or doubled.
  EXPECT_EQ(publisher_.sent.size(), static_cast<size_t>(kCalls));
}

TEST_F(RpcCallsTest, TheStopEndsAPauseBetweenAttemptsAndTheCallAnswers) {
  // Every LLDP request fails at once, so the call pauses before its second
  // attempt; the stop must not wait that pause out.
  ScriptedRunner runner({Status::Error("exit status 255")});
  StopSignal halt;
  env_.runner = &runner;
  env_.halt = &halt;
  Serve();
  Pending call;
  call.ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  protos::PreConfRequest request;
  request.set_ip(std::string(kIp));
  request.set_sn(std::string(kSn));
  stub_->async()->PreConf(&call.ctx, &request, &call.reply,
                          [&call](grpc::Status s) { call.done.set_value(s); });
  std::future<grpc::Status> answered = call.done.get_future();
  // The first attempt has failed and its retry is announced: the pause is on.
  for (int i = 0; i < 500 && CommandLogDetails().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(CommandLogDetails().size(), 2u);
  // The signal is set before the pauses are ended, so that the woken call finds the stop. In the
  // reverse order it could wake, see no stop and start another attempt.
  halt.Stop();
  calls_.EndPauses();
  // Well inside the 10-second pause.
  ASSERT_EQ(answered.wait_for(agent::kLldpRetryPause / 2), std::future_status::ready);
  ASSERT_TRUE(answered.get().ok());
  // A stopped call is still answered in the reply: status OK, with code 400 and the error of the
  // last attempt made.
  EXPECT_EQ(call.reply.meta().code(), 400u);
  EXPECT_EQ(call.reply.meta().error(), "exit status 255");
  EXPECT_EQ(runner.commands.size(), 1u);  // no attempt after the stop
  EXPECT_EQ(Stored().sub_status, agent::preconf::kSendLldpFail);
}

TEST(ReplyTest, ResetReplyStartsFromCode200AndNothingElse) {
  protos::AgentResponse reply;
  // The reply is filled with data, a code and an error first, so the checks below show that
  // ResetReply clears old content and does not merely rely on a fresh message.
  reply.set_data("left over");
  Answer400(&reply, "earlier failure");
  ResetReply(&reply);
  EXPECT_EQ(reply.meta().code(), 200u);
  EXPECT_EQ(reply.meta().error(), "");
  EXPECT_EQ(reply.data(), "");

  Answer400(&reply, "命令下发失败, boom");
  EXPECT_EQ(reply.meta().code(), 400u);
  EXPECT_EQ(reply.meta().error(), "命令下发失败, boom");
}

TEST(ReplyTest, CallStatusOfAnAgentError) {
  EXPECT_TRUE(ToCallStatus(Status::Ok()).ok());
  grpc::Status failed = ToCallStatus(Status::Error("not found"));
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(failed.error_message(), "not found");
  // An empty text must not turn the failure into an OK status.
  EXPECT_EQ(FailCall("").error_code(), grpc::StatusCode::UNKNOWN);
}

// Builds a request in one expression, so that it can stand directly in a row of the case table
// below.
protos::IsolateRequest Isolate(const char* ip, bool emergency, const char* sn) {
  protos::IsolateRequest r;
  r.set_ip(ip);
  r.set_is_emergency(emergency);
  r.set_sn(sn);
  return r;
}

TEST(TraceTextTest, CompactOneLineForm) {
  protos::GetIpmiRequest ipmi;
  ipmi.set_rack("R1");
  ipmi.set_placement(-3);
  ipmi.set_rack_type("std");
  ipmi.set_sn("SN9");
  protos::GetIpmiRequest placement_only;
  placement_only.set_placement(42);
  protos::InstallRequest escaped;
  escaped.set_params("{\"os\":\"centos\"}\n\t\\ 'q'");
  // Setting a field to its default value explicitly must print the same as never setting it:
  // nothing.
  protos::CleanRequest defaults;  // every field at its default
  defaults.set_is_continue(false);
  defaults.set_ip("");
  protos::CommandExecRequest exec;
  // The largest uint32; printed as a signed 32-bit number it would come out as -1.
  exec.set_max_retries(4294967295u);
  exec.set_is_async(true);
  protos::RebootRequest bytes;
  // The literal is split because a hex escape takes as many hex digits as follow: "\x01b" would be
  // read as one character. The length 4 counts a, 0x01, b and 0x7f.
  bytes.set_type(
      std::string("a\x01"
                  "b\x7f",
                  4));
  protos::RebootRequest broken_utf8;
  broken_utf8.set_ipmi_segment("\xe4\xb8-\xe4\xb8\xad");  // a cut sequence, then a whole one
  protos::AgentResponse nested;
  nested.mutable_meta()->set_code(400);
  nested.mutable_meta()->set_error("x y");
  nested.set_data("d");
  protos::AgentResponse empty_nested;
  // Merely touching the submessage marks it as present, so it prints as "meta {}" although it has
  // no fields set.
  empty_nested.mutable_meta();

  // The message member is a reference, so rows can hold different message types. Temporaries
  // written in the braces, such as HealthzRequest(), live as long as the array because they are
  // bound directly to that member.
  const struct {
    const char* name;
    const google::protobuf::Message& message;
    std::string want;
  } cases[] = {
      {"empty request", protos::HealthzRequest(), ""},
      {"fields in number order", Isolate("10.0.0.1", true, "SN1"),
       R"(ip:"10.0.0.1" is_emergency:true sn:"SN1")"},
      {"false and empty left out", Isolate("", false, "SN1"), R"(sn:"SN1")"},
      {"all defaults", defaults, ""},
      {"quote kept escaped, UTF-8 kept as is", Isolate("10.0.0.2", false, "序列\"号"),
       R"(ip:"10.0.0.2" sn:"序列\"号")"},
      {"C escapes", escaped, R"(params:"{\"os\":\"centos\"}\n\t\\ \'q\'")"},
      {"control bytes in octal", bytes, R"(type:"a\001b\177")"},
      {"bytes above 0x7f kept, even a broken sequence", broken_utf8,
       "ipmi_segment:\"\xe4\xb8-中\""},
      {"int32 between its neighbours", ipmi, R"(sn:"SN9" rack:"R1" placement:-3 rack_type:"std")"},
      {"int32 alone", placement_only, "placement:42"},
      {"uint32 and bool", exec, "max_retries:4294967295 is_async:true"},
      {"nested message", nested, R"(meta {code:400 error:"x y"} data:"d")"},
      {"empty nested message", empty_nested, "meta {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TraceText(c.message), c.want);
  }
}

}  // namespace
}  // namespace ostrel::api::v1
