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
//     ExecClean(ServerInfo& rec, const Env& env) : Operation(rec, env, kCleanSpec) {}
//    private:
//     Result<std::string> BuildCommand() override { return FillTemplate(...); }
//   };
//   Status s = ExecClean(rec, env).DoService();  // execute → uploadQ → result
//
// Each step that fails keeps its error in `err_` and returns normally; the
// next steps read it: uploadQ turns it into the failure message, result into
// the failure sub-status and the record's `info`. The caller keeps its
// reference to the record and may read it after the operation.
//
// Thread safety: an operation object and its record are used by one thread
// at a time. The execution settings are written once at start, before any
// other thread exists, and only read afterwards.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/core/clock.h"
#include "common/core/status.h"
#include "common/utils/cmd.h"
#include "internal/entity/server_agent.h"
#include "internal/entity/server_store.h"
#include "internal/queue/kafka.h"
#include "internal/queue/message.h"
#include "service/agent/command_template.h"
#include "service/agent/options.h"

namespace ostrel::agent {

// Process-wide execution settings.
struct ExecSettings {
  std::string exec_mode = "pre";  // names the script directory reinstallos_<mode>
  std::string key_file = kDefaultKeyFile;
  std::string script_server;
  std::string default_ipmi_pass;
  std::string software_server;
};

const ExecSettings& Settings();

// Sets the execution settings from the configuration, whose exec_mode the
// entry has set to the environment name: "production" becomes "pro",
// "development" becomes "pre", others stay; an empty value keeps "pre" and an
// empty key file keeps the default. Prints "+++ Execute Mode: %s +++" and
// "+++ SSH KEY: %s +++" to standard output. Called once at start.
void SetExecMode(const AgentConfig& config);

// What an operation works with. Production wires the real ones; tests wire a
// scripted runner, a recording publisher, a clock they move by hand.
struct Env {
  entity::ServerStore* store = nullptr;
  queue::Publisher* publisher = nullptr;
  utils::CommandRunner* runner = nullptr;
  const Clock* clock = &SystemClock();
  Sleeper* sleeper = &RealSleeper();
  std::string topic;  // the configured topic of the result queue
};

// A port list as a message payload: null for an absent list, each port's
// keys in the record's order.
queue::Json PortsPayload(const entity::OptList<entity::PortInfo>& ports);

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
// canonical steps.
struct OperationSpec {
  std::string_view status;        // `status` value, e.g. "isolating"
  std::string_view send_success;  // sub-status when the command went out
  std::string_view send_fail;     // sub-status when it did not
  std::string_view first_detail;  // command log detail of the first attempt
  std::string_view retry_detail;  // detail of a further attempt; "%d" takes its number
  std::string_view queue_error_title = "Upload queue error";

  int attempts = 4;            // first attempt included
  int first_retry_number = 1;  // number of the first further attempt in the log
  bool log_retries = true;     // write a command log entry before each further attempt
  std::chrono::milliseconds pause_between_attempts{0};
  std::chrono::milliseconds command_timeout = std::chrono::seconds(60);

  bool result_sets_status = true;           // result writes `status` as well as `sub_status`
  bool log_dhcp_ip = false;                 // failure records carry the record's DhcpIp
  std::string_view topic;                   // empty: the configured topic
  std::string_view message_task_type = "";  // `task_type` of the message
};

// The canonical operation. Derived operations override BuildCommand and,
// where their behaviour departs from the canonical one, the step concerned.
class Operation : public Service, public Executor {
 public:
  // `rec` and the parts of `env` must outlive the operation.
  Operation(entity::ServerInfo& rec, const Env& env, const OperationSpec& spec);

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

  const Status& err() const { return err_; }

 protected:
  // The command of one attempt; an error fails the attempt with nothing run.
  virtual Result<Command> BuildCommand() = 0;
  // Runs one attempt (canonical: the runner, and a "command execute error"
  // record on failure).
  virtual Status sendCommand(const Command& command);
  // The message's payload; null unless the operation has one.
  virtual queue::Json Data() const { return nullptr; }
  // The message's code for the current outcome.
  virtual int64_t Code() const { return err_.ok() ? 0 : 1; }

  // Writes the command log entry: title "命令下发", the detail and the
  // command with any management password masked.
  void LogCommand(std::string_view detail, const Command& command) const;
  // Publishes `message` to the operation's topic; a failure is logged with the
  // queue-error title and kept in err_.
  void PublishMessage(const queue::ResponseMessage& message);
  // Stores the record; a failure is logged as "write db error".
  Status PutRecord();

  entity::ServerInfo& rec_;
  const Env& env_;
  const OperationSpec& spec_;
  Status err_;
};

}  // namespace ostrel::agent
