/*
 * Answers one-off requests by pinging a single address, either waiting for the result or passing
 * it to a callback; both forms refuse the same requests with the same texts.
 */
#include "service/agent/exec_commands.h"

#include <map>

#include "common/utils/ping.h"

namespace ostrel::agent {

namespace {

Status Refused(const ExecCommand& c) {
  if (c.exec_type != "ping") return Status::Error("暂不支持的执行类型[" + c.exec_type + "]");
  if (c.ip.empty()) return Status::Error("Ip is empty ");
  return Status::Ok();
}

}  // namespace

Status ExecCommand::DoService() const {
  if (Status refused = Refused(*this); !refused.ok()) return refused;
  std::map<std::string, Status> results = pinger->Ping(static_cast<int>(timeout), {ip});
  return results[ip];
}

void ExecCommand::Start(std::function<void(Status)> done) const {
  if (Status refused = Refused(*this); !refused.ok()) return done(std::move(refused));
  // The callback owns a copy of ip, since the ping may end after this object is gone.
  pinger->Start(static_cast<int>(timeout), {ip},
                [ip = ip, done = std::move(done)](utils::PingResults results) {
                  done(std::move(results[ip]));
                });
}

}  // namespace ostrel::agent
