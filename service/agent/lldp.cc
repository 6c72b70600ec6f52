#include "service/agent/lldp.h"

#include <string>

#include "pkg/logger/logger.h"

namespace ostrel::agent {

Result<Command> LldpCommand(const ExecSettings& s, std::string_view ip, std::string_view ks_ip) {
  return FillTemplate(
      "/usr/bin/ssh -i %s -o ConnectTimeout=5 -l root %s \"wget -t1 --timeout=2s http://%s"
      "/reinstallos_%s/lldp.sh -O lldp.sh &> lldp.log || exit 1;\n    /bin/bash lldp.sh %s %s &> "
      "lldp.log &\"",
      {Setting(s.key_file), Address("ip", ip), Setting(s.script_server), Setting(s.exec_mode),
       Address("ip", ip), OptionalAddress("ks_ip", ks_ip, "''")});
}

Status RequestLldp(const Env& env, std::string_view ip, std::string_view ks_ip) {
  const RetryPolicy policy{.attempts = kLldpAttempts, .pause = kLldpRetryPause};
  auto attempt = [&](int n) {
    Result<Command> command = LldpCommand(env.settings, ip, ks_ip);
    const std::string logged = command.ok() ? command->logged : std::string();
    if (n == 0) logger::Info("命令下发", "正在执行lldp命令下发", {{"Command", logged}});
    Status err = command.ok() ? env.runner->Run(command->text, std::chrono::seconds(60), nullptr)
                              : command.status();
    if (err.ok()) return err;
    logger::Error("command execute error", err.message(), {{"Command", logged}});
    if (n + 1 < policy.attempts) {
      // Announced before the pause, as the operator reads it.
      logger::Info("命令下发",
                   "执行lldp命令下发失败, 将在" + std::to_string(policy.pause.count() / 1000) +
                       "秒内进行第" + std::to_string(policy.Number(n + 1)) + "次重试",
                   {{"Command", logged}});
    }
    return err;
  };
  return RunAttempts(policy, *env.sleeper, attempt);
}

}  // namespace ostrel::agent
