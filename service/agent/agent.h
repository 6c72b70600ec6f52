// The shape every operation on a server shares.
//
// An operation sends one command to a server (with further attempts),
// announces the outcome on the result queue and records it in the server's
// task record. Each operation is a short-lived object deriving from
// Operation; it supplies its command and its texts and statuses in an
// OperationSpec, and inherits the canonical steps:
//
//   class ExecClean : public Operation {
//    public:
//     ExecClean(ServerInfo rec, const Env& env) : Operation(std::move(rec), env, kCleanSpec) {}
//    private:
//     Result<Command> BuildCommand() override { return FillTemplate(...); }
//   };
//   Status s = ExecClean(rec, env).DoService();  // execute → uploadQ → result
//
// Each step that fails keeps its error in `err_` and returns normally; the
// next steps read it: uploadQ turns it into the failure message, result into
// the failure sub-status and the record's `info`.
//
// An operation owns its copy of the record, so a run may outlive the caller
// that started it; record() shows the copy after the run. Unless its spec
// says otherwise, every write of an operation is conditional: it lands only
// while the stored record is still the one the operation last read or wrote
// (same `update_at` and `sub_status`). A record deleted or moved on meanwhile
// (a recall, a report, the sweep) is neither re-created nor overwritten; the
// refused write is logged as a warning and the operation writes nothing
// further.
//
// Thread safety: an operation object is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/clock.h"
#include "common/core/status.h"
#include "common/core/tasks.h"
#include "common/utils/cmd.h"
#include "common/utils/ping.h"
#include "internal/entity/server_agent.h"
#include "internal/entity/server_store.h"
#include "internal/queue/kafka.h"
#include "internal/queue/message.h"
#include "pkg/logger/logger.h"
#include "service/agent/command_template.h"
#include "service/agent/options.h"
#include "service/agent/retry.h"

namespace ostrel::storage {
class Leadership;
}  // namespace ostrel::storage

namespace ostrel::agent {

class RunNotes;
class RunsUnderWay;
std::shared_ptr<RunsUnderWay> MakeRunsUnderWay();  // background.cc

// The execution settings of the operations.
inline constexpr size_t kDefaultMaxBackgroundRuns = 5000;

struct ExecSettings {
  std::string exec_mode = "pre";  // names the script directory reinstallos_<mode>
  std::string key_file = kDefaultKeyFile;
  std::string script_server;
  std::string default_ipmi_pass;
  std::string software_server;
  std::string dhcp_lease_file;  // empty: kDefaultLeaseFile (parse_dhcp.h)
  // Background runs in flight at most (background.h); 0: no limit.
  size_t max_background_runs = kDefaultMaxBackgroundRuns;
};

// The execution settings from the configuration, whose exec_mode the entry
// has set to the environment name: "production" becomes "pro", "development"
// becomes "pre", others stay; an empty value keeps "pre" and an empty key
// file keeps the default. Prints "+++ Execute Mode: %s +++" and "+++ SSH KEY:
// %s +++" to standard output. Called once at start.
ExecSettings MakeExecSettings(const AgentConfig& config);

// Everything an operation reaches outside itself: the only door to the
// outside. Production wires the real parts in main; a test replaces one
// pointer (a scripted runner, a recording publisher, a manual clock), or
// puts a forwarding wrapper (entity::StoreWrapper, utils::RunnerWrapper) in
// front of a real part to change one method. Everything pointed to must
// outlive every operation, background runs included.
struct Env {
  entity::RecordStore* store = nullptr;
  queue::Publisher* publisher = nullptr;
  utils::CommandRunner* runner = nullptr;
  utils::Pinger* pinger = &utils::SystemPinger();
  const Clock* clock = &SystemClock();
  Sleeper* sleeper = &RealSleeper();  // waits of operations on an RPC thread
  TaskRunner* tasks = nullptr;        // background runs
  RunNotes* notes = nullptr;          // where background runs are noted; null: not noted
  // Raised at a stop when the handlers' grace has passed: commands are
  // killed then, and an operation cut short writes nothing further.
  const StopSignal* halt = nullptr;
  ExecSettings settings;
  std::string run_mode = "development";  // "production" or "development"
  std::string topic;                     // the configured topic of the result queue
  // Background runs started and not yet ended, shared by every copy of this
  // Env (background.h keeps it).
  std::shared_ptr<std::atomic<size_t>> runs_in_flight = std::make_shared<std::atomic<size_t>>(0);
  // The notes of the runs under way in this process, shared by every copy
  // of this Env, so that a note is never taken up twice (background.h).
  std::shared_ptr<RunsUnderWay> runs_under_way = MakeRunsUnderWay();
  // With several agents on a shared store, where background runs go on:
  //   - `runs_by_leader` (the requests' Env): a run started here is only
  //     noted; the site's leader takes it up (NoteWatcher, background.h);
  //   - `leadership` (the leader's Env): a run goes on only while this
  //     agent leads, each step first confirming it; it is cut short (its
  //     note kept for the next leader) once it does not.
  // Neither with one agent on its disk.
  bool runs_by_leader = false;
  const storage::Leadership* leadership = nullptr;
};

// Whether the agent's stop has passed the handlers' grace (env.halt).
bool Halted(const Env& env);

// Whether a background run must end now: its task runner is stopping, the
// agent is halted, or (in the leader's Env) this agent no longer leads.
bool Stopping(const Env& env);

// The stored record of ip/sn. None when the store says "not found" in any
// form (no record, or one with another sn); another failure is an error.
Result<std::optional<entity::ServerInfo>> FindRecord(const Env& env, std::string_view ip,
                                                     std::string_view sn);

// Names of a record's fields on a log entry: "Ip"/"IP", "Sn"/"SN" and
// "DhcpIp", each with the record's value, in the order given.
using FieldNames = std::span<const std::string_view>;
inline constexpr std::string_view kIpSn[] = {"Ip", "Sn"};
inline constexpr std::string_view kIpSnDhcpIp[] = {"Ip", "Sn", "DhcpIp"};

// `text` with each "{name}" of `values` replaced by its value, in one pass:
// a value that itself holds "{...}" (a client's text) is not expanded. A
// "{...}" that names no value stays as it is.
using NamedValue = std::pair<std::string_view, std::string_view>;
std::string FillNamed(std::string_view text, std::initializer_list<NamedValue> values);

// A list of the record's entries (ports, NICs) as a message payload: null
// for an absent list, each entry's keys in the record's order.
template <class T>
queue::Json ListPayload(const entity::OptList<T>& list) {
  if (!list) return nullptr;
  queue::Json out = queue::Json::array();
  for (const T& entry : *list) out.push_back(queue::Json::parse(entity::EncodeJson(entry)));
  return out;
}
inline queue::Json PortsPayload(const entity::OptList<entity::PortInfo>& ports) {
  return ListPayload(ports);
}

// What an RPC method answers: the reply's code, error and data, and the
// call's own outcome (an error fails the call with exactly its text, and the
// caller then sees no reply).
struct Reply {
  int code = 200;
  std::string error;
  std::string data;
  Status call;

  void Answer400(std::string text) {
    code = 400;
    error = std::move(text);
  }
  // Answers 400 with `answer` and fails the call with `fail`.
  Reply& Fail(std::string answer, std::string fail) {
    Answer400(std::move(answer));
    call = Status::Error(std::move(fail));
    return *this;
  }
};

// Runs a whole operation.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status DoService() = 0;
};

// The three steps of an operation, in calling order.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Executor& execute() = 0;  // send the command
  virtual Executor& uploadQ() = 0;  // publish the outcome
  virtual Status result() = 0;      // write the outcome to the record
};

// The texts, statuses and numbers that make one operation out of the
// canonical steps. Where an operation's behaviour departs from the canonical
// one, the departure is data here rather than a flag in code.
struct OperationSpec {
  std::string_view status;        // `status` value, e.g. "isolating"
  std::string_view send_success;  // sub-status when the command went out
  std::string_view send_fail;     // sub-status when it did not
  std::string_view first_detail;  // command log detail of the first attempt
  std::string_view retry_detail;  // detail of a further attempt; "%d" takes its number; empty: none

  RetryPolicy retry{.attempts = 4};
  std::chrono::milliseconds command_timeout = std::chrono::seconds(60);

  // Log titles; an empty queue-error title leaves a publishing failure unlogged.
  std::string_view command_error_title = "command execute error";
  std::string_view queue_error_title = "Upload queue error";
  std::string_view write_error_title = "write db error";
  // The record's fields on the failure entries of a command and of a write.
  FieldNames log_fields = kIpSn;
  FieldNames write_log_fields = kIpSn;
  // Standard-log lines: the message's fields before publishing, the failure
  // before the result is written; empty: none.
  std::string_view message_trace;
  std::string_view failure_trace;

  bool result_sets_status = true;          // result writes `status` as well as `sub_status`
  bool result_returns_write_error = true;  // a successful run returns the write's error
  // Writes land only on the record as the operation last saw it; false: the
  // last write wins.
  bool conditional_writes = true;
  std::string_view topic;                    // empty: the configured topic
  std::string_view message_task_type = "";   // `task_type` of the message
  bool message_task_type_of_record = false;  // the message carries the record's `task_type`
};

// The canonical operation. Derived operations override BuildCommand and,
// where their behaviour departs from the canonical one, the step concerned.
//
// On an RPC thread it runs blocking (DoService). As a Task it runs the same
// steps in the background: each attempt starts its command with the runner's
// Start and awaits its end (no thread is held while the command runs), each
// pause is a timer, then uploadQ and result; a stop of the task runner while
// it waits ends it with nothing published or written. Both forms hand an
// attempt's end to CommandEnded.
class Operation : public Service, public Executor, public Task {
 public:
  // `env`'s parts must outlive the operation. The operation keeps its own
  // copy of `spec`; the texts it views must outlive the operation (literals
  // do).
  Operation(entity::ServerInfo rec, const Env& env, const OperationSpec& spec);

  // execute, then uploadQ, then result; returns result's error.
  Status DoService() override;

  // Builds the command, logs it and runs it until an attempt succeeds or the
  // attempts are spent; the last attempt's error stays in err_. Skips the
  // command when err_ is already set (a check step failed).
  Executor& execute() override;
  // Publishes the outcome derived from err_.
  Executor& uploadQ() override;
  // Writes the outcome derived from err_ to the record and stores it.
  Status result() override;

  // One background step (see above).
  Pause Step() override;

  const Status& err() const { return err_; }
  // What the background form's result step returned, once it has ended.
  const Status& outcome() const { return outcome_; }
  // The operation's copy of the record, as it last changed it.
  const entity::ServerInfo& record() const { return rec_; }

 protected:
  // The command of one attempt; an error fails the attempt with nothing run.
  virtual Result<Command> BuildCommand() = 0;
  // Runs one attempt's command and waits for it; its end goes to
  // CommandEnded.
  Status sendCommand(const Command& command);
  // What an attempt's end does (canonical: a "command execute error" record
  // on failure); returns the attempt's outcome.
  virtual Status CommandEnded(const Command& command, Status outcome);
  // The message's payload; null unless the operation has one.
  virtual queue::Json Data() const { return nullptr; }
  // The message's code for the current outcome.
  virtual int64_t Code() const { return err_.ok() ? 0 : 1; }
  // Called by the background form once result has run, with its outcome.
  virtual void Concluded(const Status& result) { (void)result; }
  // Hears when a background command waits for a child slot.
  virtual utils::SlotHook CommandSlotHook() const { return {}; }

  // One attempt of execute: build, log, send.
  Status Attempt(int attempt);
  // The first half of an attempt: the command to send, built and logged.
  Result<Command> PrepareAttempt(int attempt);
  // Writes the command log entry: title "命令下发", the detail and the
  // command with any management password masked.
  void LogCommand(std::string_view detail, const Command& command) const;
  // Publishes `message` to the operation's topic; a failure is logged with the
  // queue-error title and kept in err_.
  void PublishMessage(const queue::ResponseMessage& message);
  // Stores the record (conditionally, see above); a failure is logged with
  // the write-error title and returned. A write refused because the record
  // changed meanwhile is logged as a warning and is not an error; written()
  // then turns false for good.
  Status PutRecord(std::string_view error_title = {});
  // Deletes the record the same way.
  Status DeleteRecord(std::string_view error_title);
  bool written() const { return !refused_; }
  // Whether result has run and was not cut short by the agent's stop.
  bool result_ran() const { return result_ran_; }
  // Whether the agent's stop cut this operation short.
  bool halted() const { return Halted(env_); }
  // The record fields this operation puts on its failure log entries.
  std::vector<logger::Field> LogFields() const;

  entity::ServerInfo rec_;
  const Env& env_;
  const OperationSpec spec_;
  Status err_;

 private:
  void Refused();
  // What the stored record looked like when the operation last read or
  // wrote it.
  Time seen_update_at_;
  std::string seen_sub_status_;
  bool refused_ = false;
  bool result_ran_ = false;
  std::optional<AttemptLoop> loop_;  // the background form's attempts
  // The background form's command under way, and where its outcome lands
  // (shared: a stop may destroy the operation before the command ends).
  std::optional<Command> sending_;
  std::shared_ptr<std::optional<Status>> sent_;
  Status outcome_;
  // Ends the background form: uploadQ, result, Concluded.
  Pause Conclude();
};

// The named fields of `rec` ("Ip"/"IP", "Sn"/"SN", "DhcpIp").
std::vector<logger::Field> RecordFields(const entity::ServerInfo& rec, FieldNames names);

}  // namespace ostrel::agent
