// The controller's RPC service: the bodies of the twelve `OstrelAxe` methods.
//
//   api::v1::AgentRpc service(api::v1::AgentRpcDeps{});
//   server::RpcServer rpc(":9090", &service);  // registers and serves it
//
// Every method follows one reply convention:
//   - it starts from ResetReply (meta.code 200, empty error, empty data);
//   - a failure answered in the reply sets code 400 and a text (Answer400) and the
//     call still completes with status OK;
//   - a failure of the call (FailCall) completes it with status UNKNOWN whose
//     message is exactly the text; no reply message reaches the caller then.
// A request that cannot be decoded, or names an unknown method, is answered by
// the gRPC library itself and never reaches AgentRpc.
//
// The call's context is not consulted: a caller's deadline or cancellation does
// not interrupt a method; its work and effects run to the end.
//
// The service is gRPC's callback form: no thread is held while a call waits.
// The methods that run commands (Isolate, RecallIsolate, PreConf, Clean,
// Reboot, Reinstall, Install) start their operation as a call task
// (service/agent/call.h) on `AgentRpcDeps::calls` and the reply is sent when
// its attempts are over; CommandExec's check runs on the child loop. The
// others are short (a store read and write, a background run started) and
// answer on the library's thread that took the call.
//
// Thread safety: AgentRpc holds no state of its own beyond the dependencies,
// which are fixed at construction; the gRPC library calls its methods from many
// threads at once.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <string>
#include <string_view>

#include "common/core/status.h"
#include "common/core/tasks.h"
#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "internal/protos/ostrel-axe.pb.h"
#include "service/agent/agent.h"
#include "service/agent/call.h"

namespace ostrel::api::v1 {

// What the methods reach outside their request: the operations' environment
// (record store, result queue, command runner, clock, sleeper). Not owned: it
// must outlive the AgentRpc. Methods whose operations need it fail the call
// with "agent not ready" when it is missing.
struct AgentRpcDeps {
  const agent::Env* env = nullptr;
  // Where the calls that run commands take their steps; null: they run
  // blocking on the library's thread that took the call.
  TaskRunner* calls = nullptr;
};

// The reply every method starts from: meta.code 200, empty meta.error, empty data.
void ResetReply(protos::AgentResponse* reply);

// "Answer code 400 with a text": the call still completes with status OK.
void Answer400(protos::AgentResponse* reply, std::string_view text);

// "Fail the call with a text": status UNKNOWN with exactly `text` as its message.
grpc::Status FailCall(std::string_view text);

// The same for an agent error; an OK status maps to an OK call.
grpc::Status ToCallStatus(const Status& status);

// The compact one-line text form of a message used in request trace lines:
// each set field as `name:value` in field-number order, one blank between
// fields, strings in double quotes with protobuf's C escapes (UTF-8 kept as
// is), bools as true, nested messages as `name {…}`; fields at their default
// value are left out, so an empty request gives an empty text.
//
//   TraceText(isolate_request) == R"(ip:"10.0.0.1" is_emergency:true sn:"SN1")"
std::string TraceText(const google::protobuf::Message& message);

class AgentRpc : public protos::OstrelAxe::CallbackService {
 public:
  explicit AgentRpc(AgentRpcDeps deps = {});

  grpc::ServerUnaryReactor* Isolate(grpc::CallbackServerContext* context,
                                    const protos::IsolateRequest* request,
                                    protos::AgentResponse* reply) override;
  grpc::ServerUnaryReactor* RecallIsolate(grpc::CallbackServerContext* context,
                                          const protos::RecallIsolateRequest* request,
                                          protos::AgentResponse* reply) override;
  grpc::ServerUnaryReactor* PreConf(grpc::CallbackServerContext* context,
                                    const protos::PreConfRequest* request,
                                    protos::AgentResponse* reply) override;
  grpc::ServerUnaryReactor* Clean(grpc::CallbackServerContext* context,
                                  const protos::CleanRequest* request,
                                  protos::AgentResponse* reply) override;
  grpc::ServerUnaryReactor* Reboot(grpc::CallbackServerContext* context,
                                   const protos::RebootRequest* request,
                                   protos::AgentResponse* reply) override;
  grpc::ServerUnaryReactor* Reinstall(grpc::CallbackServerContext* context,
                                      const protos::ReinstallRequest* request,
                                      protos::AgentResponse* reply) override;
  grpc::ServerUnaryReactor* Install(grpc::CallbackServerContext* context,
                                    const protos::InstallRequest* request,
                                    protos::AgentResponse* reply) override;
  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* context,
                                 const protos::InitRequest* request,
                                 protos::AgentResponse* reply) override;
  grpc::ServerUnaryReactor* Delivery(grpc::CallbackServerContext* context,
                                     const protos::DeliveryRequest* request,
                                     protos::AgentResponse* reply) override;
  grpc::ServerUnaryReactor* GetIpmi(grpc::CallbackServerContext* context,
                                    const protos::GetIpmiRequest* request,
                                    protos::AgentResponse* reply) override;

  // One-off command: only the reachability check ("ping") of one address, with
  // a fixed 3-second bound; the request's max_retries and timeout are ignored.
  // Success: code 200. Failure: the call fails with the check's error text.
  grpc::ServerUnaryReactor* CommandExec(grpc::CallbackServerContext* context,
                                        const protos::CommandExecRequest* request,
                                        protos::AgentResponse* reply) override;

  // Health probe: always OK, code 200, data "bar"; the request is ignored and
  // nothing is logged.
  grpc::ServerUnaryReactor* Healthz(grpc::CallbackServerContext* context,
                                    const protos::HealthzRequest* request,
                                    protos::AgentResponse* reply) override;

 protected:
  const AgentRpcDeps& deps() const { return deps_; }

 private:
  // Starts the call task `make` builds; its reply answers the call.
  grpc::ServerUnaryReactor* Later(grpc::CallbackServerContext* context, std::string_view method,
                                  protos::AgentResponse* reply, const agent::CallFactory& make);

  const AgentRpcDeps deps_;
};

}  // namespace ostrel::api::v1
