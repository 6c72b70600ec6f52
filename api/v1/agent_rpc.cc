/*
 * Serves the agent's gRPC calls through the callback API: a handler turns its request into an
 * agent operation and answers on the context's default reactor. The long operations go through
 * Later, which hands them to a runner when there is one; Init, Delivery, GetIpmi and Healthz are
 * done on the calling thread and end in Now; CommandExec finishes from its command's callback. An
 * operation's result passes through Answer, which fills the reply, then Counted, which records the
 * outcome, and last Finish. That order is needed because gRPC owns the reply and may release it
 * once the call is finished.
 */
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

// Status text of a call that needs deps_.env while it is null. Healthz and CommandExec work
// without the environment and do not answer this.
constexpr std::string_view kNotReady = "agent not ready";

// Writes an operation's reply; a failed call carries only its status.
grpc::Status Answer(const agent::Reply& r, protos::AgentResponse* reply) {
  // Clearing first means no field from earlier use of the message survives; the 200 it sets is
  // then replaced by the operation's own code. The in-band code and the call status are
  // independent: a result with code 400 and an ok `call` reaches the client as a successful call
  // whose meta says 400.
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
  // The call status is looked at before the in-band code, so a CommandExec failure, which sets 400
  // in the reply and also fails the call, counts as "failed" and not "code_400". Other in-band
  // codes are not told apart: a reply with code 500 and an OK status counts as "ok". `reply` is
  // read here, so it must be filled before this runs and not yet finished.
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

// Answers the call at once, on the thread that took it.
grpc::ServerUnaryReactor* Now(grpc::CallbackServerContext* context, grpc::Status status) {
  // The default reactor belongs to the context, so nobody here deletes it. Finish may be called
  // once per call, and before the handler has returned the reactor.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

const TextFormat::Printer& ValuePrinter() {
  // Built once: the printer only renders single values here, and is read-only
  // (so shareable between call threads) once configured.
  static const TextFormat::Printer* const printer = [] {
    auto* p = new TextFormat::Printer();
    // Valid UTF-8 text stays readable in the log instead of turning into octal escapes.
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
  // Local to each level, so the first field inside a nested message follows its brace without a
  // space.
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

// Touches only the meta: `data` keeps what it held, so callers start from ResetReply when they
// need it empty.
void Answer400(protos::AgentResponse* reply, std::string_view text) {
  reply->mutable_meta()->set_code(400);
  reply->mutable_meta()->set_error(std::string(text));
}

// All failed calls share the code UNKNOWN, so a client can tell them apart only by the text.
grpc::Status FailCall(std::string_view text) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(text));
}

// Keeps the message of a failed Status but not its code.
grpc::Status ToCallStatus(const Status& status) {
  return status.ok() ? grpc::Status::OK : FailCall(status.message());
}

// A message with no listed fields gives an empty string. Secrets are the caller's concern: Isolate
// masks its copy before passing it here.
std::string TraceText(const google::protobuf::Message& message) {
  std::string out;
  AppendFields(message, &out);
  return out;
}

AgentRpc::AgentRpc(AgentRpcDeps deps) : deps_(std::move(deps)) {}

// Runs the operation that `make` builds and finishes the call when its reply arrives, which may be
// after this returns. `make` itself is called before the return, and only once deps_.env is known
// to be set, so the handlers' factories may capture locals by reference and dereference the
// environment. `method` is kept as a view until the reply comes; the handlers pass string
// literals.
grpc::ServerUnaryReactor* AgentRpc::Later(grpc::CallbackServerContext* context,
                                          std::string_view method, protos::AgentResponse* reply,
                                          const agent::CallFactory& make) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (deps_.env == nullptr) {
    reactor->Finish(Counted(method, reply, FailCall(kNotReady)));
    return reactor;
  }
  // Must be called exactly once, since it finishes the reactor. Captures only what lives until
  // then: gRPC keeps `reply` and the reactor until Finish, and Answer and Counted are done with
  // the reply before Finish starts.
  agent::ReplyDone done = [reactor, reply, method](agent::Reply r) {
    reactor->Finish(Counted(method, reply, Answer(r, reply)));
  };
  // Without a runner the operation is run to its end on the calling thread, and RunCall hands back
  // its reply, which `done` then sends. With one, `done` moves into the task, which answers
  // through it.
  if (deps_.calls == nullptr) {
    done(agent::RunCall(*deps_.env, make));
  } else {
    // A runner that has stopped destroys the task unstepped: it answers then.
    (void)deps_.calls->Start(make(std::move(done)));
  }
  return reactor;
}

grpc::ServerUnaryReactor* AgentRpc::Isolate(grpc::CallbackServerContext* context,
                                            const protos::IsolateRequest* request,
                                            protos::AgentResponse* reply) {
  // The request is const and its real password is still needed below, so the mask goes on a copy.
  // An empty password stays empty and is left out of the trace, so the log still shows whether one
  // was sent.
  protos::IsolateRequest traced = *request;
  if (!traced.ipmi_pass().empty()) traced.set_ipmi_pass(std::string(agent::kPasswordMask));
  stdlog::Print(">>>accept rpc request in Agent>>> " + TraceText(traced) + "\n");
  // Filled from `request`, not from `traced`: the copy would pass the mask on as the password.
  agent::IsolateParams params{.ip = request->ip(),
                              .is_emergency = request->is_emergency(),
                              .sn = request->sn(),
                              .ipmi = request->ipmi(),
                              .ipmi_pass = request->ipmi_pass(),
                              .ks_ip = request->ks_ip(),
                              .exec_type = request->exec_type(),
                              .task_type = request->task_type()};
  return Later(context, "Isolate", reply, [&](agent::ReplyDone done) {
    return agent::IsolateCall(params, *deps_.env, std::move(done));
  });
}

grpc::ServerUnaryReactor* AgentRpc::RecallIsolate(grpc::CallbackServerContext* context,
                                                  const protos::RecallIsolateRequest* request,
                                                  protos::AgentResponse* reply) {
  return Later(context, "RecallIsolate", reply, [&](agent::ReplyDone done) {
    return agent::RecallIsolateCall(request->ip(), request->sn(), *deps_.env, std::move(done));
  });
}

// The request carries ipmi_pass and is not traced here; a trace added to this handler would need
// the same masking as in Isolate.
grpc::ServerUnaryReactor* AgentRpc::PreConf(grpc::CallbackServerContext* context,
                                            const protos::PreConfRequest* request,
                                            protos::AgentResponse* reply) {
  agent::PreConfParams params{.ip = request->ip(),
                              .sn = request->sn(),
                              .ipmi = request->ipmi(),
                              .ipmi_pass = request->ipmi_pass(),
                              .is_emergency = request->is_emergency()};
  return Later(context, "PreConf", reply, [&](agent::ReplyDone done) {
    return agent::PreConfCall(params, *deps_.env, std::move(done));
  });
}

grpc::ServerUnaryReactor* AgentRpc::Clean(grpc::CallbackServerContext* context,
                                          const protos::CleanRequest* request,
                                          protos::AgentResponse* reply) {
  return Later(context, "Clean", reply, [&](agent::ReplyDone done) {
    return agent::CleanCall(request->ip(), request->sn(), *deps_.env, std::move(done));
  });
}

grpc::ServerUnaryReactor* AgentRpc::Reboot(grpc::CallbackServerContext* context,
                                           const protos::RebootRequest* request,
                                           protos::AgentResponse* reply) {
  return Later(context, "Reboot", reply, [&](agent::ReplyDone done) {
    return agent::RebootCall(request->ip(), request->sn(), request->type(), *deps_.env,
                             std::move(done));
  });
}

grpc::ServerUnaryReactor* AgentRpc::Reinstall(grpc::CallbackServerContext* context,
                                              const protos::ReinstallRequest* request,
                                              protos::AgentResponse* reply) {
  return Later(context, "Reinstall", reply, [&](agent::ReplyDone done) {
    return agent::ReinstallCall(request->ip(), request->sn(), request->params(), *deps_.env,
                                std::move(done));
  });
}

grpc::ServerUnaryReactor* AgentRpc::Install(grpc::CallbackServerContext* context,
                                            const protos::InstallRequest* request,
                                            protos::AgentResponse* reply) {
  stdlog::Print("+++ [R]Record install rpc request, " + TraceText(*request) + "\n");
  return Later(context, "Install", reply, [&](agent::ReplyDone done) {
    return agent::InstallCall(request->ip(), request->sn(), request->install_type(),
                              request->params(), *deps_.env, std::move(done));
  });
}

grpc::ServerUnaryReactor* AgentRpc::Init(grpc::CallbackServerContext* context,
                                         const protos::InitRequest* request,
                                         protos::AgentResponse* reply) {
  stdlog::Print("+++ [R]Record init rpc request, " + TraceText(*request) + "\n");
  // The arguments are evaluated first, so the operation has ended and been counted before Now
  // finishes the call, and it holds the calling thread meanwhile. The conditional keeps a null
  // environment from being dereferenced.
  return Now(context,
             Counted("Init", reply,
                     deps_.env == nullptr
                         ? FailCall(kNotReady)
                         : Answer(agent::Init(request->ip(), request->sn(), *deps_.env), reply)));
}

grpc::ServerUnaryReactor* AgentRpc::Delivery(grpc::CallbackServerContext* context,
                                             const protos::DeliveryRequest* request,
                                             protos::AgentResponse* reply) {
  stdlog::Print("+++ [R]Record delivery rpc request, " + TraceText(*request) + "\n");
  return Now(
      context,
      Counted("Delivery", reply,
              deps_.env == nullptr
                  ? FailCall(kNotReady)
                  : Answer(agent::Delivery(request->ip(), request->sn(), *deps_.env), reply)));
}

grpc::ServerUnaryReactor* AgentRpc::GetIpmi(grpc::CallbackServerContext* context,
                                            const protos::GetIpmiRequest* request,
                                            protos::AgentResponse* reply) {
  stdlog::Print("+++ [R]Record GetIpmi rpc request, " + TraceText(*request) + "\n");
  // Checked up front because the environment is dereferenced below without another test.
  if (deps_.env == nullptr) return Now(context, Counted("GetIpmi", reply, FailCall(kNotReady)));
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
  return Now(context,
             Counted("GetIpmi", reply, Answer(agent::GetIpmiEntry(requested, *deps_.env), reply)));
}

// Starts the command and answers from its callback. Success carries only code 200 with empty data,
// set by the reset at the top; failure fails the call with the status's message.
grpc::ServerUnaryReactor* AgentRpc::CommandExec(grpc::CallbackServerContext* context,
                                                const protos::CommandExecRequest* request,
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
  // The one use of the environment here; with none, the system pinger stands in, so this call is
  // not refused as "agent not ready".
  command.pinger = deps_.env != nullptr ? deps_.env->pinger : &utils::SystemPinger();
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // The callback captures the reactor and the reply but neither `command` nor `request`: the first
  // is a local of this handler. Each path calls Finish once.
  command.Start([reactor, reply](Status s) {
    if (!s.ok()) {
      // The reply's 400 never reaches the caller once the call fails; it is
      // set so the reply is consistent for anything that inspects it
      // server-side.
      Answer400(reply, s.message());
      return reactor->Finish(Counted("CommandExec", reply, ToCallStatus(s)));
    }
    reactor->Finish(Counted("CommandExec", reply, grpc::Status::OK));
  });
  return reactor;
}

// Answers code 200 without looking at the environment, so it shows that the RPC server responds,
// not that the operations are ready.
grpc::ServerUnaryReactor* AgentRpc::Healthz(grpc::CallbackServerContext* context,
                                            const protos::HealthzRequest*,
                                            protos::AgentResponse* reply) {
  ResetReply(reply);
  reply->set_data("bar");
  return Now(context, Counted("Healthz", reply, grpc::Status::OK));
}

}  // namespace ostrel::api::v1
