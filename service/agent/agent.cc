#include "service/agent/agent.h"

#include <cstdio>
#include <utility>

#include "pkg/logger/logger.h"

namespace ostrel::agent {
namespace {

// Written once by SetExecMode during start; read-only afterwards.
ExecSettings g_settings;

std::string WithNumber(std::string_view format, int n) {
  std::string out(format);
  if (const size_t at = out.find("%d"); at != std::string::npos) {
    out.replace(at, 2, std::to_string(n));
  }
  return out;
}

}  // namespace

const ExecSettings& Settings() { return g_settings; }

queue::Json PortsPayload(const entity::OptList<entity::PortInfo>& ports) {
  if (!ports) return nullptr;
  queue::Json list = queue::Json::array();
  for (const entity::PortInfo& port : *ports) {
    list.push_back(queue::Json::parse(entity::EncodeJson(port)));
  }
  return list;
}

void SetExecMode(const AgentConfig& config) {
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
  std::fflush(stdout);
  settings.script_server = config.script_server;
  settings.default_ipmi_pass = config.default_ipmi_pass;
  settings.software_server = config.software_server;
  g_settings = std::move(settings);
}

Operation::Operation(entity::ServerInfo& rec, const Env& env, const OperationSpec& spec)
    : rec_(rec), env_(env), spec_(spec) {}

Status Operation::DoService() { return execute().uploadQ().result(); }

Executor& Operation::execute() {
  if (!err_.ok()) return *this;  // a check step already failed
  for (int attempt = 0; attempt < spec_.attempts; ++attempt) {
    if (attempt > 0 && spec_.pause_between_attempts.count() > 0) {
      env_.sleeper->Sleep(spec_.pause_between_attempts);
    }
    Result<Command> command = BuildCommand();
    if (!command.ok()) {
      err_ = command.status();
      continue;
    }
    if (attempt == 0) {
      LogCommand(spec_.first_detail, *command);
    } else if (spec_.log_retries) {
      LogCommand(WithNumber(spec_.retry_detail, spec_.first_retry_number + attempt - 1), *command);
    }
    err_ = sendCommand(*command);
    if (err_.ok()) break;
  }
  return *this;
}

Status Operation::sendCommand(const Command& command) {
  Status s = env_.runner->Run(command.text, spec_.command_timeout, nullptr);
  if (s.ok()) return s;
  const std::string& masked = command.logged;
  if (spec_.log_dhcp_ip) {
    logger::Error("command execute error", s.message(),
                  {{"Ip", rec_.ip}, {"Sn", rec_.sn}, {"DhcpIp", rec_.dhcp_ip}, {"cmd", masked}});
  } else {
    logger::Error("command execute error", s.message(),
                  {{"Ip", rec_.ip}, {"Sn", rec_.sn}, {"cmd", masked}});
  }
  return s;
}

void Operation::LogCommand(std::string_view detail, const Command& command) const {
  logger::Info("命令下发", detail, {{"Command", command.logged}});
}

Executor& Operation::uploadQ() {
  queue::Agent2Clean message;
  message.ip = rec_.ip;
  message.sn = rec_.sn;
  message.status = std::string(spec_.status);
  message.sub_status = std::string(err_.ok() ? spec_.send_success : spec_.send_fail);
  message.task_type = std::string(spec_.message_task_type);
  message.data = Data();
  message.code = Code();
  message.info = err_.ok() ? "" : err_.message();
  PublishMessage(message);
  return *this;
}

void Operation::PublishMessage(const queue::ResponseMessage& message) {
  const std::string topic = spec_.topic.empty() ? env_.topic : std::string(spec_.topic);
  Status s = env_.publisher->Publish(topic, queue::EncodeJson(message));
  if (s.ok()) return;
  logger::Error(spec_.queue_error_title, s.message(), {{"Ip", rec_.ip}, {"Sn", rec_.sn}});
  err_ = std::move(s);
}

Status Operation::PutRecord() {
  Status s = env_.store->Put(rec_);
  if (s.ok()) return s;
  if (spec_.log_dhcp_ip) {
    logger::Error("write db error", s.message(),
                  {{"Ip", rec_.ip}, {"Sn", rec_.sn}, {"DhcpIp", rec_.dhcp_ip}});
  } else {
    logger::Error("write db error", s.message(), {{"Ip", rec_.ip}, {"Sn", rec_.sn}});
  }
  return s;
}

Status Operation::result() {
  if (spec_.result_sets_status) rec_.status = std::string(spec_.status);
  rec_.sub_status = std::string(spec_.send_success);
  rec_.info.clear();
  rec_.update_at = env_.clock->NowLocal();
  if (!err_.ok()) {
    rec_.sub_status = std::string(spec_.send_fail);
    rec_.info = err_.message();
    (void)PutRecord();  // the operation's own error is what the caller learns
    return err_;
  }
  return PutRecord();
}

}  // namespace ostrel::agent
