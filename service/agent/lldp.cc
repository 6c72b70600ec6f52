/*
 * Builds the ssh command and drives its attempts as a task that never blocks. A step starts the
 * command and awaits it; the runner's callback leaves the result in a shared slot and wakes the
 * task; the next step passes that result to the attempt loop, which ends the task or sets the
 * pause before another try.
 */
#include "service/agent/lldp.h"

#include <string>

#include "pkg/logger/logger.h"

namespace ostrel::agent {

// The script runs in the background with its output in a file, so ssh need not stay open for it. A
// failed wget fails the attempt; a later failure of the script goes unseen here.
Result<Command> LldpCommand(const ExecSettings& s, std::string_view ip, std::string_view ks_ip) {
  return FillTemplate(
      "/usr/bin/ssh -i %s -o ConnectTimeout=5 -l root %s \"wget -t1 --timeout=2s http://%s"
      "/reinstallos_%s/lldp.sh -O lldp.sh &> lldp.log || exit 1;\n    /bin/bash lldp.sh %s %s &> "
      "lldp.log &\"",
      {Setting(s.key_file), Address("ip", ip), Setting(s.script_server), Setting(s.exec_mode),
       Address("ip", ip), OptionalAddress("ks_ip", ks_ip, "''")});
}

namespace {

constexpr RetryPolicy kLldpPolicy{.attempts = kLldpAttempts, .pause = kLldpRetryPause};

}  // namespace

Status RequestLldp(const Env& env, std::string_view ip, std::string_view ks_ip) {
  LldpRequest request(env, std::string(ip), std::string(ks_ip));
  (void)RunBlocking(request, *env.sleeper);  // a stopped sleeper leaves the last error
  return request.outcome();
}

LldpRequest::LldpRequest(const Env& env, std::string ip, std::string ks_ip)
    : env_(env), ip_(std::move(ip)), ks_ip_(std::move(ks_ip)), loop_(kLldpPolicy, nullptr) {}

Pause LldpRequest::Step() {
  // A filled `sent_` means the awaited command has ended. Clearing it lets the next step begin a
  // new attempt.
  if (sent_) {
    Status err = std::move(**sent_);
    sent_.reset();
    return Ended(std::move(err));
  }
  if (loop_.made() > 0 && Halted(env_)) return kDone;  // the stop cut the pause short
  std::optional<int> n = loop_.Begin();
  if (!n) return kDone;
  attempt_ = *n;
  Result<Command> command = LldpCommand(env_.settings, ip_, ks_ip_);
  logged_ = command.ok() ? command->logged : std::string();
  if (attempt_ == 0) logger::Info("命令下发", "正在执行lldp命令下发", {{"Command", logged_}});
  if (!command.ok()) return Ended(command.status());
  // The callback shares ownership of the slot, so it can still write there if the request is gone.
  auto sent = std::make_shared<std::optional<Status>>();
  sent_ = sent;
  env_.runner->Start(command->text, std::chrono::seconds(60), {},
                     [sent, waker = waker()](Status s, std::string) {
                       *sent = std::move(s);
                       // Only after the status is stored, as the woken step reads it unchecked.
                       waker.Wake();
                     });
  return kAwait;
}

Pause LldpRequest::Ended(Status err) {
  if (!err.ok()) {
    logger::Error("command execute error", err.message(), {{"Command", logged_}});
    // `attempt_` counts from 0, so after the fourth failure 3 + 1 < 4 is false and no retry is
    // announced.
    if (attempt_ + 1 < kLldpPolicy.attempts) {
      // Announced before the pause, as the operator reads it.
      logger::Info("命令下发",
                   "执行lldp命令下发失败, 将在" + std::to_string(kLldpPolicy.pause.count() / 1000) +
                       "秒内进行第" + std::to_string(kLldpPolicy.Number(attempt_ + 1)) + "次重试",
                   {{"Command", logged_}});
    }
  }
  Pause pause = loop_.Finish(std::move(err));
  if (pause && Halted(env_)) return kDone;
  return pause;
}

}  // namespace ostrel::agent
