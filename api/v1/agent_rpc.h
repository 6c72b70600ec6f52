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
// Methods whose operation is not wired in yet answer UNIMPLEMENTED; each one is
// replaced on its own as its operation arrives.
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
#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "internal/protos/ostrel-axe.pb.h"
#include "service/agent/agent.h"

namespace ostrel::api::v1 {

// What the methods reach outside their request: the operations' environment
// (record store, result queue, command runner, clock, sleeper). Not owned: it
// must outlive the AgentRpc. Methods whose operations need it fail the call
// with "agent not ready" when it is missing.
struct AgentRpcDeps {
  const agent::Env* env = nullptr;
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

class AgentRpc : public protos::OstrelAxe::Service {
 public:
  explicit AgentRpc(AgentRpcDeps deps = {});

  grpc::Status Isolate(grpc::ServerContext* context, const protos::IsolateRequest* request,
                       protos::AgentResponse* reply) override;
  grpc::Status RecallIsolate(grpc::ServerContext* context,
                             const protos::RecallIsolateRequest* request,
                             protos::AgentResponse* reply) override;
  grpc::Status PreConf(grpc::ServerContext* context, const protos::PreConfRequest* request,
                       protos::AgentResponse* reply) override;
  grpc::Status Clean(grpc::ServerContext* context, const protos::CleanRequest* request,
                     protos::AgentResponse* reply) override;
  grpc::Status Reboot(grpc::ServerContext* context, const protos::RebootRequest* request,
                      protos::AgentResponse* reply) override;
  grpc::Status Reinstall(grpc::ServerContext* context, const protos::ReinstallRequest* request,
                         protos::AgentResponse* reply) override;
  grpc::Status Install(grpc::ServerContext* context, const protos::InstallRequest* request,
                       protos::AgentResponse* reply) override;
  grpc::Status Init(grpc::ServerContext* context, const protos::InitRequest* request,
                    protos::AgentResponse* reply) override;
  grpc::Status Delivery(grpc::ServerContext* context, const protos::DeliveryRequest* request,
                        protos::AgentResponse* reply) override;
  grpc::Status GetIpmi(grpc::ServerContext* context, const protos::GetIpmiRequest* request,
                       protos::AgentResponse* reply) override;

  // One-off command: only the reachability check ("ping") of one address, with
  // a fixed 3-second bound; the request's max_retries and timeout are ignored.
  // Success: code 200. Failure: the call fails with the check's error text.
  grpc::Status CommandExec(grpc::ServerContext* context, const protos::CommandExecRequest* request,
                           protos::AgentResponse* reply) override;

  // Health probe: always OK, code 200, data "bar"; the request is ignored and
  // nothing is logged.
  grpc::Status Healthz(grpc::ServerContext* context, const protos::HealthzRequest* request,
                       protos::AgentResponse* reply) override;

 protected:
  const AgentRpcDeps& deps() const { return deps_; }

 private:
  const AgentRpcDeps deps_;
};

}  // namespace ostrel::api::v1
