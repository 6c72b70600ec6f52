// Initialisation of a freshly installed server.
//
//   Reply r = Init("10.0.0.1", "SN1", env);  // answers at once; the run goes on in the background
//   ResultOfInit(result, env);                // the basic-init script's progress and end
//
// The run waits for the server's reboot, pings the server and its
// management controller until both answer, then fetches the basic-init
// script from the software server onto the server and starts it in install
// mode (first retry at once, then a pause after each failed retry). It
// publishes the outcome on "ostrel_init" and writes the record ("initing" /
// "send_init_success" or "send_init_fail"). Until then the record keeps the
// state it had. A run for a record in another state is refused at once, in
// the same way, with the reason in `info`.
//
// The script reports "initing", then "init_success" or "init_fail", with its
// log; each report is written to the record (status "initing") and
// published on "ostrel_init" with the log as `data.log`.
//
// The run is a background run (background.h): its waits are timers, the
// agent's stop ends them with nothing published or written, and a restart
// takes it up again from its first wait.
//
// Thread safety: receivers are called from any HTTP thread; a run's steps
// follow each other on the task runner.
#pragma once

#include <chrono>
#include <string_view>

#include "service/agent/agent.h"
#include "service/agent/background.h"
#include "service/agent/receiver.h"

namespace ostrel::agent {

namespace init {
inline constexpr std::string_view kSendSuccess = "send_init_success";
inline constexpr std::string_view kSendFail = "send_init_fail";
inline constexpr std::string_view kIniting = "initing";
inline constexpr std::string_view kSuccess = "init_success";
inline constexpr std::string_view kFail = "init_fail";

// The waits and counts of one run.
struct Timings {
  std::chrono::seconds wait_before_send;  // before the first ping attempt
  int ping_retries;                       // ping attempts
  std::chrono::seconds ping_interval;     // before each ping attempt
  int max_send_retries;                   // further attempts after a failed command
  std::chrono::seconds send_interval;     // after each failed further attempt
};
inline constexpr Timings kProductionTimings{std::chrono::seconds(300), 15, std::chrono::seconds(60),
                                            15, std::chrono::seconds(60)};
inline constexpr Timings kOtherTimings{std::chrono::seconds(60), 3, std::chrono::seconds(10), 15,
                                       std::chrono::seconds(60)};
// By run mode: "production", or any other.
Timings TimingsFor(std::string_view run_mode);
}  // namespace init

class ExecInit final : public Operation, public BackgroundRun {
 public:
  // With the timings of env.run_mode.
  ExecInit(entity::ServerInfo rec, const Env& env);
  ExecInit(entity::ServerInfo rec, const Env& env, init::Timings timings);

  // check (the wait, then ping attempts), then the command attempts, uploadQ
  // and result.
  Pause Step() override;

  RunKind kind() const override { return RunKind::kInit; }
  RunPhase phase() const override { return phase_; }
  bool concluded() const override { return result_ran(); }

  // Whether a record in `sub_status` may be initialised.
  static bool Accepts(std::string_view sub_status);

 protected:
  Result<Command> BuildCommand() override;
  void Concluded(const Status& result) override;
  utils::SlotHook CommandSlotHook() const override { return SlotHook(); }

 private:
  enum class Stage { kCheck, kPing, kPinged, kSend };
  Pause Check();
  // Starts a ping attempt and awaits it; Pinged takes its answers.
  Pause PingAttempt();
  Pause Pinged();
  // Moves on to the command attempts (or, with err_ set, to the outcome).
  Pause Send();

  const init::Timings timings_;
  Stage stage_ = Stage::kCheck;
  RunPhase phase_ = RunPhase::kWaiting;
  int pings_ = 0;
  std::shared_ptr<utils::PingResults> answers_;  // the ping attempt's, once it ended
};

// The controller's initialisation request for the record of ip/sn: starts
// the run and answers at once.
Reply Init(std::string_view ip, std::string_view sn, const Env& env);

// The basic-init script's report for a record in "initing".
UploadReply ResultOfInit(const InitResult& result, const Env& env);

}  // namespace ostrel::agent
