// Network isolation and its recall.
//
//   ExecIsolation(rec, &report, env).DoService();  // ports stored, before_clean.sh started
//   ExecIsolation(rec, nullptr, env).DoService();  // a reinstall: no port report
//   ExecRecallIsolation(rec, env).DoService();     // cancel_isolation.sh, then the record goes
//
// Isolation: unless the record's task type is "reinstall", the reported ports
// are stored first ("check_before_isolate_success"). Then the isolation
// script is started in the background on the server (four attempts, no
// pause), the outcome is published with the record's ports as `data` (code 0
// either way) and the record ends in "send_isolate_success", from which the
// sweep counts the isolation period, or "send_isolate_fail".
//
// Recall: the recall script runs in the foreground (up to three attempts);
// success deletes the record, failure leaves "isolate_recall_failed". Nothing
// is published.
//
// A failed attempt of either leaves the record in "send_isolate_fail" with
// the runner's text in `info` until `result` writes the outcome.
//
// Each write lands only on the record as the operation last saw it: a recall
// or report meanwhile wins, and of two port reports at once only the one
// that moves the record to "check_before_isolate_success" isolates it.
//
// Thread safety: one operation object per request, used by one thread.
#pragma once

#include <memory>

#include "service/agent/agent.h"
#include "service/agent/call.h"
#include "service/agent/receiver.h"

namespace ostrel::agent {

namespace isolate {
inline constexpr std::string_view kCheckBefore = "check_before_isolate";
inline constexpr std::string_view kCheckBeforeSuccess = "check_before_isolate_success";
inline constexpr std::string_view kCheckBeforeFail = "check_before_isolate_fail";
inline constexpr std::string_view kSendSuccess = "send_isolate_success";
inline constexpr std::string_view kSendFail = "send_isolate_fail";
inline constexpr std::string_view kComplete = "isolate_complete";
inline constexpr std::string_view kRecallFailed = "isolate_recall_failed";
}  // namespace isolate

// Isolation and recall both record a failed attempt the same way.
class IsolationCommand : public Operation {
 protected:
  using Operation::Operation;
  Status CommandEnded(const Command& command, Status outcome) override;
};

class ExecIsolation : public IsolationCommand {
 public:
  // `report` is null when a reinstall starts the isolation.
  ExecIsolation(entity::ServerInfo rec, const LLDPInfo* report, const Env& env);

  Status DoService() override;

 protected:
  Result<Command> BuildCommand() override;
  queue::Json Data() const override { return PortsPayload(rec_.ports_info); }
  int64_t Code() const override { return 0; }

 private:
  const LLDPInfo* report_;
};

class ExecRecallIsolation : public IsolationCommand {
 public:
  ExecRecallIsolation(entity::ServerInfo rec, const Env& env);

  Executor& uploadQ() override { return *this; }  // a recall publishes nothing
  Status result() override;

 protected:
  Result<Command> BuildCommand() override;
};

// The controller's isolation request.
struct IsolateParams {
  std::string ip;
  bool is_emergency = false;
  std::string sn;
  std::string ipmi;
  std::string ipmi_pass;
  std::string ks_ip;
  std::string exec_type;
  std::string task_type;
};

// Creates or renews the record in "isolating" / "check_before_isolate" and
// sends the LLDP request; a reinstall runs the isolation at once instead.
Reply Isolate(const IsolateParams& req, const Env& env);
// The same as a call task (call.h).
std::unique_ptr<Task> IsolateCall(IsolateParams req, const Env& env, ReplyDone done);

// Runs the recall for a record in "isolating"; success deletes the record.
Reply RecallIsolate(std::string_view ip, std::string_view sn, const Env& env);
// The same as a call task (call.h).
std::unique_ptr<Task> RecallIsolateCall(std::string_view ip, std::string_view sn, const Env& env,
                                        ReplyDone done);

}  // namespace ostrel::agent
