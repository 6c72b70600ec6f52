#include "service/agent/lldp.h"

#include <string>

#include "pkg/logger/logger.h"

namespace ostrel::agent {

Result<Command> LldpCommand(std::string_view ip, std::string_view ks_ip) {
  const ExecSettings& s = Settings();
  return FillTemplate(
      "/usr/bin/ssh -i %s -o ConnectTimeout=5 -l root %s \"wget -t1 --timeout=2s http://%s"
      "/reinstallos_%s/lldp.sh -O lldp.sh &> lldp.log ;\n    /bin/bash lldp.sh %s %s &> lldp.log "
      "&\"",
      {Setting(s.key_file), Address("ip", ip), Setting(s.script_server), Setting(s.exec_mode),
       Address("ip", ip), Address("ks_ip", ks_ip)});
}

Status RequestLldp(const Env& env, std::string_view ip, std::string_view ks_ip) {
  Status err;
  for (int attempt = 0; attempt < kLldpAttempts; ++attempt) {
    Result<Command> command = LldpCommand(ip, ks_ip);
    const std::string logged = command.ok() ? command->logged : std::string();
    if (attempt == 0) {
      logger::Info("命令下发", "正在执行lldp命令下发", {{"Command", logged}});
    } else {
      logger::Info("命令下发",
                   "执行lldp命令下发失败, 将在" + std::to_string(kLldpRetryPause.count()) +
                       "秒内进行第" + std::to_string(attempt) + "次重试",
                   {{"Command", logged}});
      env.sleeper->Sleep(kLldpRetryPause);
    }
    err = command.ok() ? env.runner->Run(command->text, std::chrono::seconds(60), nullptr)
                       : command.status();
    if (err.ok()) return err;
    logger::Error("command execute error", err.message(), {{"Command", logged}});
  }
  return err;
}

}  // namespace ostrel::agent
