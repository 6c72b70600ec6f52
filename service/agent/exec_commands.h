// One-off command execution requests from the controller, not tied to a
// task record. Only the "ping" execution type is supported.
//
//   ExecCommand c = ExecCommand::WithDefaults();
//   c.ip = "10.0.0.1"; c.exec_type = "ping";
//   Status s = c.DoService();  // OK when the address answered
//   c.Start([](Status s) { ... });  // the same without waiting
#pragma once

#include <cstdint>
#include <functional>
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
  // The same check started without waiting: `done` gets what DoService would
  // have returned, on whatever thread saw the check end, possibly before
  // Start returns.
  void Start(std::function<void(Status)> done) const;
};

}  // namespace ostrel::agent
