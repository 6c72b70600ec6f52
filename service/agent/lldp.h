// The LLDP request: asks a server to run the site's lldp.sh, which collects
// the switch ports of its interfaces and posts them to /agent/upload/lldp.
//
//   Status s = RequestLldp(env, rec.ip, rec.ks_ip);  // blocking
//   LldpRequest request(env, rec.ip, rec.ks_ip);     // or stepped inside a task
//
// The command starts the script in the background on the server, so it
// returns as soon as the script is started. One attempt, then up to three
// more, each after a 10-second pause; every attempt writes its command log
// entry and every failed one a "command execute error" record.
//
// At the agent's stop (env.halt) no pause is waited out and no further
// attempt starts: the request ends with the last attempt's error.
//
// Thread safety: reentrant; `env`'s parts must be safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/status.h"
#include "service/agent/agent.h"

namespace ostrel::agent {

inline constexpr int kLldpAttempts = 4;
inline constexpr std::chrono::seconds kLldpRetryPause{10};

// The last attempt's error, or OK at the first success. An address that is
// not one ("unsafe value for ip: ...") fails every attempt with nothing run.
Status RequestLldp(const Env& env, std::string_view ip, std::string_view ks_ip);

// The same attempts as a task: each command is started with the runner's
// Start and awaited, each pause is the task's.
class LldpRequest final : public Task {
 public:
  LldpRequest(const Env& env, std::string ip, std::string ks_ip);
  Pause Step() override;
  // The last attempt's error, or OK; final once Step has returned kDone.
  const Status& outcome() const { return loop_.status(); }

 private:
  Pause Ended(Status err);

  const Env& env_;
  const std::string ip_;
  const std::string ks_ip_;
  AttemptLoop loop_;
  int attempt_ = 0;
  std::string logged_;                           // the attempt's command as logged
  std::shared_ptr<std::optional<Status>> sent_;  // the started command's end
};

// The command of one attempt.
Result<Command> LldpCommand(const ExecSettings& settings, std::string_view ip,
                            std::string_view ks_ip);

}  // namespace ostrel::agent
