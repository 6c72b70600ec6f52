#include "api/v1/agent_rpc.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <utility>
#include <vector>

#include "base/utils/metrics.h"
#include "pkg/logger/std_log.h"
#include "service/agent/exec_clean.h"
#include "service/agent/exec_commands.h"
#include "service/agent/exec_delivery.h"
#include "service/agent/exec_get_ipmi.h"
#include "service/agent/exec_init.h"
#include "service/agent/exec_install.h"
#include "service/agent/exec_isolate.h"
#include "service/agent/exec_preconf.h"
#include "service/agent/exec_reboot.h"
#include "service/agent/exec_reinstall.h"

namespace ostrel::api::v1 {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::TextFormat;

// CommandExec always checks with these, whatever the request carries.
constexpr int64_t kExecMaxRetries = 2;
constexpr int64_t kExecTimeoutSeconds = 3;

constexpr std::string_view kNotReady = "agent not ready";

// Writes an operation's reply; a failed call carries only its status.
grpc::Status Answer(const agent::Reply& r, protos::AgentResponse* reply) {
  ResetReply(reply);
  reply->mutable_meta()->set_code(static_cast<uint32_t>(r.code));
  reply->mutable_meta()->set_error(r.error);
  reply->set_data(r.data);
  return ToCallStatus(r.call);
}

// Counts the call by its outcome: "ok", "code_400" (answered in band),
// "failed" or "unimplemented".
grpc::Status Counted(std::string_view method, const protos::AgentResponse* reply,
                     grpc::Status status) {
  std::string_view outcome = "ok";
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    outcome = "unimplemented";
  } else if (!status.ok()) {
    outcome = "failed";
  } else if (reply != nullptr && reply->meta().code() == 400) {
    outcome = "code_400";
  }
  metrics::CountRpc(method, outcome);
  return status;
}

const TextFormat::Printer& ValuePrinter() {
  // Built once: the printer only renders single values here, and is read-only
  // (so shareable between call threads) once configured.
  static const TextFormat::Printer* const printer = [] {
    auto* p = new TextFormat::Printer();
    p->SetUseUtf8StringEscaping(true);
    p->SetSingleLineMode(true);
    return p;
  }();
  return *printer;
}

void AppendFields(const Message& message, std::string* out) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Field-number order; proto3 scalars at their default value are not listed.
  reflection->ListFields(message, &fields);
  bool first = true;
  std::string value;
  for (const FieldDescriptor* field : fields) {
    const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      if (!first) out->push_back(' ');
      first = false;
      out->append(field->name());
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        const Message& nested = field->is_repeated()
                                    ? reflection->GetRepeatedMessage(message, field, i)
                                    : reflection->GetMessage(message, field);
        out->append(" {");
        AppendFields(nested, out);
        out->push_back('}');
        continue;
      }
      // The library renders the value itself (quoting, C escapes, enum names,
      // float digits); only the layout around it is ours.
      ValuePrinter().PrintFieldValueToString(message, field, field->is_repeated() ? i : -1, &value);
      out->push_back(':');
      out->append(value);
    }
  }
}

}  // namespace

void ResetReply(protos::AgentResponse* reply) {
  reply->Clear();
  reply->mutable_meta()->set_code(200);
}

void Answer400(protos::AgentResponse* reply, std::string_view text) {
  reply->mutable_meta()->set_code(400);
  reply->mutable_meta()->set_error(std::string(text));
}

grpc::Status FailCall(std::string_view text) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(text));
}

grpc::Status ToCallStatus(const Status& status) {
  return status.ok() ? grpc::Status::OK : FailCall(status.message());
}

std::string TraceText(const google::protobuf::Message& message) {
  std::string out;
  AppendFields(message, &out);
  return out;
}

AgentRpc::AgentRpc(AgentRpcDeps deps) : deps_(std::move(deps)) {}

grpc::Status AgentRpc::Isolate(grpc::ServerContext*, const protos::IsolateRequest* request,
                               protos::AgentResponse* reply) {
  protos::IsolateRequest traced = *request;
  if (!traced.ipmi_pass().empty()) traced.set_ipmi_pass(std::string(agent::kPasswordMask));
  stdlog::Print(">>>accept rpc request in Agent>>> " + TraceText(traced) + "\n");
  if (deps_.env == nullptr) return Counted("Isolate", reply, FailCall(kNotReady));
  return Counted("Isolate", reply,
                 Answer(agent::Isolate({.ip = request->ip(),
                                        .is_emergency = request->is_emergency(),
                                        .sn = request->sn(),
                                        .ipmi = request->ipmi(),
                                        .ipmi_pass = request->ipmi_pass(),
                                        .ks_ip = request->ks_ip(),
                                        .exec_type = request->exec_type(),
                                        .task_type = request->task_type()},
                                       *deps_.env),
                        reply));
}

grpc::Status AgentRpc::RecallIsolate(grpc::ServerContext*,
                                     const protos::RecallIsolateRequest* request,
                                     protos::AgentResponse* reply) {
  if (deps_.env == nullptr) return Counted("RecallIsolate", reply, FailCall(kNotReady));
  return Counted("RecallIsolate", reply,
                 Answer(agent::RecallIsolate(request->ip(), request->sn(), *deps_.env), reply));
}

grpc::Status AgentRpc::PreConf(grpc::ServerContext*, const protos::PreConfRequest* request,
                               protos::AgentResponse* reply) {
  if (deps_.env == nullptr) return Counted("PreConf", reply, FailCall(kNotReady));
  return Counted("PreConf", reply,
                 Answer(agent::PreConf({.ip = request->ip(),
                                        .sn = request->sn(),
                                        .ipmi = request->ipmi(),
                                        .ipmi_pass = request->ipmi_pass(),
                                        .is_emergency = request->is_emergency()},
                                       *deps_.env),
                        reply));
}

grpc::Status AgentRpc::Clean(grpc::ServerContext*, const protos::CleanRequest* request,
                             protos::AgentResponse* reply) {
  if (deps_.env == nullptr) return Counted("Clean", reply, FailCall(kNotReady));
  return Counted("Clean", reply,
                 Answer(agent::Clean(request->ip(), request->sn(), *deps_.env), reply));
}

grpc::Status AgentRpc::Reboot(grpc::ServerContext*, const protos::RebootRequest* request,
                              protos::AgentResponse* reply) {
  if (deps_.env == nullptr) return Counted("Reboot", reply, FailCall(kNotReady));
  return Counted(
      "Reboot", reply,
      Answer(agent::Reboot(request->ip(), request->sn(), request->type(), *deps_.env), reply));
}

grpc::Status AgentRpc::Reinstall(grpc::ServerContext*, const protos::ReinstallRequest* request,
                                 protos::AgentResponse* reply) {
  if (deps_.env == nullptr) return Counted("Reinstall", reply, FailCall(kNotReady));
  return Counted(
      "Reinstall", reply,
      Answer(agent::Reinstall(request->ip(), request->sn(), request->params(), *deps_.env), reply));
}

grpc::Status AgentRpc::Install(grpc::ServerContext*, const protos::InstallRequest* request,
                               protos::AgentResponse* reply) {
  stdlog::Print("+++ [R]Record install rpc request, " + TraceText(*request) + "\n");
  if (deps_.env == nullptr) return Counted("Install", reply, FailCall(kNotReady));
  return Counted("Install", reply,
                 Answer(agent::Install(request->ip(), request->sn(), request->install_type(),
                                       request->params(), *deps_.env),
                        reply));
}

grpc::Status AgentRpc::Init(grpc::ServerContext*, const protos::InitRequest* request,
                            protos::AgentResponse* reply) {
  stdlog::Print("+++ [R]Record init rpc request, " + TraceText(*request) + "\n");
  if (deps_.env == nullptr) return Counted("Init", reply, FailCall(kNotReady));
  return Counted("Init", reply,
                 Answer(agent::Init(request->ip(), request->sn(), *deps_.env), reply));
}

grpc::Status AgentRpc::Delivery(grpc::ServerContext*, const protos::DeliveryRequest* request,
                                protos::AgentResponse* reply) {
  stdlog::Print("+++ [R]Record delivery rpc request, " + TraceText(*request) + "\n");
  if (deps_.env == nullptr) return Counted("Delivery", reply, FailCall(kNotReady));
  return Counted("Delivery", reply,
                 Answer(agent::Delivery(request->ip(), request->sn(), *deps_.env), reply));
}

grpc::Status AgentRpc::GetIpmi(grpc::ServerContext*, const protos::GetIpmiRequest* request,
                               protos::AgentResponse* reply) {
  stdlog::Print("+++ [R]Record GetIpmi rpc request, " + TraceText(*request) + "\n");
  if (deps_.env == nullptr) return Counted("GetIpmi", reply, FailCall(kNotReady));
  // The request's fields as a new record would hold them; `placement` is
  // not kept.
  const entity::ServerInfo requested{.ip = request->ip(),
                                     .sn = request->sn(),
                                     .ipmi = request->ipmi(),
                                     .ks_ip = request->ks_ip(),
                                     .task_type = request->task_type(),
                                     .exec_type = request->exec_type(),
                                     .usage = request->usage(),
                                     .sec_usage = request->sec_usage(),
                                     .ipmi_segment = request->ipmi_segment(),
                                     .ip_segment = request->ip_segment(),
                                     .asset_no = request->asset_no(),
                                     .bond_ip = request->bond_ip(),
                                     .bond_ip_segment = request->bond_ip_segment(),
                                     .host_name = request->hostname(),
                                     .host_nic = request->host_nic(),
                                     .rack = request->rack(),
                                     .rack_type = request->rack_type(),
                                     .os_version = request->os_version(),
                                     .manufacture = request->manufacture(),
                                     .manufacture_type = request->manufacture_type(),
                                     .machine_type = request->machine_type(),
                                     .idc = request->idc(),
                                     .location = request->location(),
                                     .workflow_type = request->workflow_type(),
                                     .bond = request->bond(),
                                     .auto_delivery = request->auto_delivery()};
  return Counted("GetIpmi", reply, Answer(agent::GetIpmiEntry(requested, *deps_.env), reply));
}

grpc::Status AgentRpc::CommandExec(grpc::ServerContext*, const protos::CommandExecRequest* request,
                                   protos::AgentResponse* reply) {
  ResetReply(reply);
  agent::ExecCommand command;
  command.max_retries = kExecMaxRetries;
  command.timeout = kExecTimeoutSeconds;
  command.ip = request->ip();
  command.sn = request->sn();
  command.exec_type = request->exec_type();
  command.task_type = request->task_type();
  command.is_async = request->is_async();
  command.cmd = request->cmd();
  command.pinger = deps_.env != nullptr ? deps_.env->pinger : &utils::SystemPinger();
  if (Status s = command.DoService(); !s.ok()) {
    // The reply's 400 never reaches the caller once the call fails; it is set
    // so the reply is consistent for anything that inspects it server-side.
    Answer400(reply, s.message());
    return Counted("CommandExec", reply, ToCallStatus(s));
  }
  return Counted("CommandExec", reply, grpc::Status::OK);
}

grpc::Status AgentRpc::Healthz(grpc::ServerContext*, const protos::HealthzRequest*,
                               protos::AgentResponse* reply) {
  ResetReply(reply);
  reply->set_data("bar");
  return Counted("Healthz", reply, grpc::Status::OK);
}

}  // namespace ostrel::api::v1
