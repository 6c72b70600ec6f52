// The delivery check of a newly built server, the last step before hand-over.
//
//   Reply r = Delivery("10.0.0.1", "SN1", env);  // answers at once; the run goes on in the
//   background ResultOfDeliver(result, env);                 // the check's progress and end
//
// The run waits 300 s for the server's reboot after its initialisation, then
// fetches the basic-init script from the software server onto the server
// and starts it in check mode (first retry at once, then 30 s after each
// failed retry). It publishes the outcome on "ostrel_init" and writes the
// record ("delivering" / "send_deliver_success" or "send_deliver_fail"). A
// run for a record in another state is refused at once, in the same way.
//
// The check reports "delivering", then "deliver_success" or "deliver_fail".
// Each report is published on "ostrel_init" first and then stored; success
// deletes the record, for the agent's work on the server is done.
//
// The run is a background run (background.h), like the initialisation.
//
// Thread safety: as exec_init.h.
#pragma once

#include <chrono>
#include <string_view>

#include "service/agent/agent.h"
#include "service/agent/background.h"
#include "service/agent/exec_init.h"
#include "service/agent/receiver.h"

namespace ostrel::agent {

namespace deliver {
inline constexpr std::string_view kSendSuccess = "send_deliver_success";
inline constexpr std::string_view kSendFail = "send_deliver_fail";
inline constexpr std::string_view kDelivering = "delivering";
inline constexpr std::string_view kSuccess = "deliver_success";
inline constexpr std::string_view kFail = "deliver_fail";

struct Timings {
  std::chrono::seconds wait_before_deliver;  // for the server's reboot
  int max_retries;                           // further attempts after a failed command
  std::chrono::seconds interval;             // after each failed further attempt
};
inline constexpr Timings kTimings{std::chrono::seconds(300), 10, std::chrono::seconds(30)};
}  // namespace deliver

class ExecDeliver final : public Operation, public BackgroundRun {
 public:
  ExecDeliver(entity::ServerInfo rec, const Env& env, deliver::Timings timings = deliver::kTimings);

  // check (the wait), then the command attempts, uploadQ and result.
  Pause Step() override;

  RunKind kind() const override { return RunKind::kDelivery; }
  RunPhase phase() const override { return phase_; }
  bool concluded() const override { return result_ran(); }

  // Whether a record in `sub_status` may undergo the check.
  static bool Accepts(std::string_view sub_status);

 protected:
  Result<Command> BuildCommand() override;
  void Concluded(const Status& result) override;
  utils::SlotHook CommandSlotHook() const override { return SlotHook(); }

 private:
  Pause Check();

  const deliver::Timings timings_;
  bool checked_ = false;
  RunPhase phase_ = RunPhase::kWaiting;
};

// The controller's delivery-check request for the record of ip/sn: starts
// the run and answers at once.
Reply Delivery(std::string_view ip, std::string_view sn, const Env& env);

// The check's report for a record in "delivering".
UploadReply ResultOfDeliver(const DeliverResult& result, const Env& env);

}  // namespace ostrel::agent
