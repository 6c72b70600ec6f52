// One-off command execution requests from the controller, not tied to a
// task record. Only the "ping" execution type is supported.
//
//   ExecCommand c = ExecCommand::WithDefaults();
//   c.ip = "10.0.0.1"; c.exec_type = "ping";
//   Status s = c.DoService();  // OK when the address answered
#pragma once

#include <cstdint>
#include <string>

#include "common/core/status.h"
#include "common/utils/ping.h"

namespace ostrel::agent {

struct ExecCommand {
  std::string ip;
  std::string sn;
  std::string cmd;
  std::string exec_type;
  std::string task_type;
  int64_t max_retries = 2;
  int64_t timeout = 3;  // seconds of the reachability check
  bool is_async = false;
  utils::Pinger* pinger = &utils::SystemPinger();

  // Errors: "Ip is empty ", "暂不支持的执行类型[<type>]", or the ping result
  // of the address ("Host Unreachable ", "exit status 1", ...).
  Status DoService() const;
};

}  // namespace ostrel::agent
