#include "service/agent/exec_commands.h"

#include <map>

#include "common/utils/ping.h"

namespace ostrel::agent {

Status ExecCommand::DoService() const {
  if (exec_type != "ping") return Status::Error("暂不支持的执行类型[" + exec_type + "]");
  if (ip.empty()) return Status::Error("Ip is empty ");
  std::map<std::string, Status> results = pinger->Ping(static_cast<int>(timeout), {ip});
  return results[ip];
}

}  // namespace ostrel::agent
