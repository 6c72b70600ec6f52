#include "service/agent/agent.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/core/text.h"
#include "internal/storage/leadership.h"
#include "pkg/logger/std_log.h"

namespace ostrel::agent {
namespace {

// Replaces the first "%d" only and treats other percent signs as plain text: "try %d" with 2 gives
// "try 2". A text without the mark comes back unchanged.
std::string WithNumber(std::string_view format, int n) {
  std::string out(format);
  if (const size_t at = out.find("%d"); at != std::string::npos) {
    out.replace(at, 2, std::to_string(n));
  }
  return out;
}

constexpr std::string_view kChangedMeanwhile = "record changed meanwhile, result not written";

}  // namespace

// An empty mode or key file, or a run limit of 0 or less, leaves the default of ExecSettings in
// place; the other values are copied even when empty.
ExecSettings MakeExecSettings(const AgentConfig& config) {
  ExecSettings settings;
  if (!config.exec_mode.empty()) settings.exec_mode = config.exec_mode;
  if (settings.exec_mode == "production") {
    settings.exec_mode = "pro";
  } else if (settings.exec_mode == "development") {
    settings.exec_mode = "pre";
  }
  std::printf("+++ Execute Mode: %s +++\n", settings.exec_mode.c_str());
  if (!config.key_file.empty()) settings.key_file = config.key_file;
  std::printf("+++ SSH KEY: %s +++\n", settings.key_file.c_str());
  // Standard output is usually fully buffered when it is not a terminal, so these lines could
  // otherwise appear late.
  std::fflush(stdout);
  settings.script_server = config.script_server;
  settings.default_ipmi_pass = config.default_ipmi_pass;
  settings.software_server = config.software_server;
  settings.dhcp_lease_file = config.dhcp_lease_file;
  if (config.max_background_runs > 0) {
    settings.max_background_runs = static_cast<size_t>(config.max_background_runs);
  }
  return settings;
}

// A missing record is a successful result holding an empty optional; any other store failure stays
// an error. Callers must check both levels.
Result<std::optional<entity::ServerInfo>> FindRecord(const Env& env, std::string_view ip,
                                                     std::string_view sn) {
  Result<entity::ServerInfo> stored = env.store->Get(ip, sn);
  if (stored.ok()) return std::optional<entity::ServerInfo>(std::move(stored).value());
  if (stored.status().IsNotFound()) return std::optional<entity::ServerInfo>();
  return stored.status();
}

bool Halted(const Env& env) { return env.halt != nullptr && env.halt->stopped(); }

bool Stopping(const Env& env) {
  return (env.tasks != nullptr && env.tasks->stop().stopped()) || Halted(env) ||
         (env.leadership != nullptr && !env.leadership->leading());
}

// Replaces {name} in one pass, so braces inside an inserted value are not expanded again. An
// unknown name keeps its brace and the search resumes right after it: with Ip = 1, "a{b{Ip}"
// becomes "a{b1".
std::string FillNamed(std::string_view text, std::initializer_list<NamedValue> values) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('{', at);
    const size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const auto value = std::find_if(values.begin(), values.end(),
                                    [name](const NamedValue& v) { return v.first == name; });
    if (value == values.end()) {  // not a name: the text goes on after the brace
      out.append(text.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    out.append(text.substr(at, open - at)).append(value->second);
    at = close + 1;
  }
  return out.append(text.substr(at));
}

// Fields keep the spelling and order of the given names. A name not listed here is skipped without
// a word, so the result can be shorter than the input.
std::vector<logger::Field> RecordFields(const entity::ServerInfo& rec, FieldNames names) {
  std::vector<logger::Field> fields;
  fields.reserve(names.size());
  for (std::string_view name : names) {
    if (name == "Ip" || name == "IP") {
      fields.emplace_back(name, rec.ip);
    } else if (name == "Sn" || name == "SN") {
      fields.emplace_back(name, rec.sn);
    } else if (name == "DhcpIp") {
      fields.emplace_back(name, rec.dhcp_ip);
    }
  }
  return fields;
}

// The seen_ values remember the record as it was loaded, for the conditional writes. They are read
// from rec_ because rec has been moved from, so rec_ must be declared before them.
Operation::Operation(entity::ServerInfo rec, const Env& env, const OperationSpec& spec)
    : rec_(std::move(rec)),
      env_(env),
      spec_(spec),
      seen_update_at_(rec_.update_at),
      seen_sub_status_(rec_.sub_status) {}

// The order matters: a report that fails in uploadQ() must reach err_ before result() stores the
// outcome.
Status Operation::DoService() { return execute().uploadQ().result(); }

Executor& Operation::execute() {
  if (!err_.ok()) return *this;  // a check step already failed
  err_ = RunAttempts(spec_.retry, *env_.sleeper, [this](int attempt) { return Attempt(attempt); });
  return *this;
}

// Each call collects an ended command or begins the next attempt. After kAwait, the next call must
// wait for the waker, because it reads the outcome that the callback stores.
Pause Operation::Step() {
  if (!loop_) {
    if (!err_.ok()) return Conclude();  // a check step already failed: no command
    loop_.emplace(spec_.retry, [this](int attempt) { return Attempt(attempt); });
  }
  Pause pause = kDone;
  if (sending_) {
    // The command started by the previous step has ended.
    Status outcome = std::move(**sent_);
    // The command is moved out and both members are cleared, so the following step sees nothing in
    // flight and begins a new attempt.
    const Command command = std::move(*sending_);
    sending_.reset();
    sent_.reset();
    pause = loop_->Finish(CommandEnded(command, std::move(outcome)));
  } else if (std::optional<int> attempt = loop_->Begin()) {
    Result<Command> command = PrepareAttempt(*attempt);
    if (!command.ok()) {
      pause = loop_->Finish(command.status());
    } else {
      // The callback shares ownership of this slot, so it can store the outcome even if the
      // operation has gone. It stores before it wakes, since the woken step reads the slot.
      auto sent = std::make_shared<std::optional<Status>>();
      sent_ = sent;
      sending_ = std::move(*command);
      env_.runner->Start(
          sending_->text, spec_.command_timeout, sending_->env,
          [sent, waker = waker()](Status s, std::string) {
            *sent = std::move(s);
            waker.Wake();
          },
          CommandSlotHook());
      return kAwait;
    }
  }
  if (pause) return pause;
  // No pause is left to take, so the loop's status is final.
  err_ = loop_->status();
  return Conclude();
}

// Concluded() is called only when result() got past its halt check; a halted operation ends
// without it.
Pause Operation::Conclude() {
  uploadQ();
  outcome_ = result();
  if (result_ran_) Concluded(outcome_);
  return kDone;
}

Status Operation::Attempt(int attempt) {
  Result<Command> command = PrepareAttempt(attempt);
  if (!command.ok()) return command.status();
  return sendCommand(*command);
}

// Shared by both ways of running. The command is built anew for each attempt, and a failure to
// build it counts as that attempt's failure. Attempts count from 0; later ones are logged only if
// the spec has a retry text.
Result<Command> Operation::PrepareAttempt(int attempt) {
  if (halted()) return Status::Error("agent stopping");  // no attempt after the stop's kill
  Result<Command> command = BuildCommand();
  if (!command.ok()) return command.status();
  if (attempt == 0) {
    LogCommand(spec_.first_detail, *command);
  } else if (!spec_.retry_detail.empty()) {
    LogCommand(WithNumber(spec_.retry_detail, spec_.retry.Number(attempt)), *command);
  }
  return command;
}

std::vector<logger::Field> Operation::LogFields() const {
  return RecordFields(rec_, spec_.log_fields);
}

Status Operation::sendCommand(const Command& command) {
  return CommandEnded(command,
                      env_.runner->Run(command.text, spec_.command_timeout, nullptr, command.env));
}

// Logs command.logged, not the text that was run, and passes the outcome on unchanged.
Status Operation::CommandEnded(const Command& command, Status outcome) {
  if (outcome.ok()) return outcome;
  std::vector<logger::Field> fields = LogFields();
  fields.emplace_back("cmd", command.logged);
  logger::Error(spec_.command_error_title, outcome.message(), fields);
  return outcome;
}

void Operation::LogCommand(std::string_view detail, const Command& command) const {
  logger::Info("命令下发", detail, {{"Command", command.logged}});
}

Executor& Operation::uploadQ() {
  if (halted()) return *this;
  queue::Agent2Clean message;
  message.ip = rec_.ip;
  message.sn = rec_.sn;
  message.status = std::string(spec_.status);
  message.sub_status = std::string(err_.ok() ? spec_.send_success : spec_.send_fail);
  message.task_type =
      spec_.message_task_type_of_record ? rec_.task_type : std::string(spec_.message_task_type);
  message.data = Data();
  message.code = Code();
  message.info = err_.ok() ? "" : err_.message();
  if (!spec_.message_trace.empty()) {
    // The record and the report are a client's text: escaped, they stay on one line.
    stdlog::Print(std::string(spec_.message_trace) +
                  EscapeControlBytes(queue::FormatFields(message)) + "\n");
  }
  PublishMessage(message);
  return *this;
}

// A publish failure overwrites err_, even an earlier command error, so result() then stores the
// failed sub-status with the publish error as its info.
void Operation::PublishMessage(const queue::ResponseMessage& message) {
  const std::string topic = spec_.topic.empty() ? env_.topic : std::string(spec_.topic);
  Status s = env_.publisher->Publish(topic, queue::EncodeJson(message));
  if (s.ok()) return;
  if (!spec_.queue_error_title.empty()) {
    logger::Error(spec_.queue_error_title, s.message(), {{"Ip", rec_.ip}, {"Sn", rec_.sn}});
  }
  err_ = std::move(s);
}

// The refusal is final for this operation: later puts and deletes return Ok without touching the
// store, which leaves the other writer's record in place.
void Operation::Refused() {
  refused_ = true;
  logger::Warn(kChangedMeanwhile, "", {{"Ip", rec_.ip}, {"Sn", rec_.sn}});
}

Status Operation::PutRecord(std::string_view error_title) {
  if (refused_ || halted()) return Status::Ok();
  Status s;
  if (spec_.conditional_writes) {
    // Compares with the values last seen, because rec_ already carries the new time and
    // sub-status. A refusal is not an error, so the caller still gets Ok.
    Result<bool> w = env_.store->PutIfUnchanged(rec_, seen_update_at_, seen_sub_status_);
    if (w.ok() && !*w) Refused();
    s = w.status();
  } else {
    s = env_.store->Put(rec_);
  }
  if (s.ok()) {
    // The stored record now carries these values, so a second conditional write must compare with
    // them.
    seen_update_at_ = rec_.update_at;
    seen_sub_status_ = rec_.sub_status;
    return s;
  }
  logger::Error(error_title.empty() ? spec_.write_error_title : error_title, s.message(),
                RecordFields(rec_, spec_.write_log_fields));
  return s;
}

Status Operation::DeleteRecord(std::string_view error_title) {
  if (refused_ || halted()) return Status::Ok();
  Status s;
  if (spec_.conditional_writes) {
    // The delete compares a whole record, so a copy gets the last seen values back; rec_ may hold
    // changes that were never stored.
    entity::ServerInfo seen = rec_;
    seen.update_at = seen_update_at_;
    seen.sub_status = seen_sub_status_;
    Result<bool> d = env_.store->DelIfUnchanged(seen);
    if (d.ok() && !*d) Refused();
    s = d.status();
  } else {
    s = env_.store->Del(rec_.ip, rec_.sn);
  }
  if (!s.ok()) logger::Error(error_title, s.message(), RecordFields(rec_, spec_.write_log_fields));
  return s;
}

Status Operation::result() {
  // A halted operation never reports success, even if its command had succeeded, and it leaves the
  // record untouched.
  if (halted()) return err_.ok() ? Status::Error("agent stopping") : err_;
  result_ran_ = true;
  if (spec_.result_sets_status) rec_.status = std::string(spec_.status);
  // The success values are set first and overwritten below on failure. Clearing info keeps the
  // text of an earlier failure from staying in a record that now succeeds.
  rec_.sub_status = std::string(spec_.send_success);
  rec_.info.clear();
  rec_.update_at = env_.clock->NowLocal();
  if (!err_.ok()) {
    if (!spec_.failure_trace.empty()) {
      stdlog::Print(std::string(spec_.failure_trace) + EscapeControlBytes(err_.message()) + "\n");
    }
    rec_.sub_status = std::string(spec_.send_fail);
    rec_.info = err_.message();
    (void)PutRecord();  // the operation's own error is what the caller learns
    return err_;
  }
  Status s = PutRecord();
  // Unless the spec asks for it, a write error ends in the log that PutRecord() wrote and the
  // caller sees success.
  return spec_.result_returns_write_error ? s : Status::Ok();
}

}  // namespace ostrel::agent
