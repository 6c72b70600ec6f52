// The LLDP request: asks a server to run the site's lldp.sh, which collects
// the switch ports of its interfaces and posts them to /agent/upload/lldp.
//
//   Status s = RequestLldp(env, rec.ip, rec.ks_ip);
//
// The command starts the script in the background on the server, so it
// returns as soon as the script is started. One attempt, then up to three
// more, each after a 10-second pause; every attempt writes its command log
// entry and every failed one a "command execute error" record.
//
// Thread safety: reentrant; `env`'s parts must be safe for concurrent use.
#pragma once

#include <string_view>

#include "common/core/status.h"
#include "service/agent/agent.h"

namespace ostrel::agent {

inline constexpr int kLldpAttempts = 4;
inline constexpr std::chrono::seconds kLldpRetryPause{10};

// The last attempt's error, or OK at the first success. An address that is
// not one ("unsafe value for ip: ...") fails every attempt with nothing run.
Status RequestLldp(const Env& env, std::string_view ip, std::string_view ks_ip);

// The command of one attempt.
Result<Command> LldpCommand(const ExecSettings& settings, std::string_view ip,
                            std::string_view ks_ip);

}  // namespace ostrel::agent
