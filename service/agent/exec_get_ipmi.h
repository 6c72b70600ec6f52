// Discovery of a new server's management address.
//
//   Reply r = GetIpmiEntry(requested, env);  // replies at once; the search runs in the background
//
// A discovery runs as a background task: up to 21 attempts, 120 s apart.
// Each attempt reads the valid leases of the DHCP server in the record's
// `ipmi_segment` and asks every candidate, at most kMaxProbes at once, for
// its FRU with ipmitool (the factory password in IPMI_PASSWORD of the
// probe's own environment, never on its command line). The first candidate
// whose answer holds the record's serial number is the management address.
// Every attempt publishes to "ostrel_install" and writes the record
// ("preConfiging" / "get_ipmi_success" or "get_ipmi_fail"), the last write
// winning. The agent's stop ends a waiting discovery at once, kills its
// probes, and then nothing further is published or written.
//
// Each attempt starts its probes as child processes and awaits them: no
// thread waits for a probe.
//
// Thread safety: a discovery's steps run one at a time on the task runner;
// its probes share only their round (the result slot), under a lock.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/agent/agent.h"
#include "service/agent/background.h"

namespace ostrel::agent {

namespace ipmi {
inline constexpr std::string_view kGetIpmi = "get_ipmi";
inline constexpr std::string_view kSuccess = "get_ipmi_success";
inline constexpr std::string_view kFail = "get_ipmi_fail";
inline constexpr std::string_view kTopic = "ostrel_install";
inline constexpr int kMaxRetryTimes = 20;
inline constexpr std::chrono::seconds kInterval{120};
inline constexpr std::chrono::seconds kProbeTimeout{15};
inline constexpr size_t kMaxProbes = 64;
}  // namespace ipmi

class GetIpmi final : public Task, public BackgroundRun {
 public:
  // `probe_timeout` bounds each ipmitool call. A discovery taken up again
  // after a restart starts at `first_attempt`, the attempts made before.
  GetIpmi(entity::ServerInfo rec, const Env& env, RetryPolicy policy = DefaultPolicy(),
          std::chrono::milliseconds probe_timeout = ipmi::kProbeTimeout, int first_attempt = 0);

  // One attempt: search, publish, record; then the pause before the next.
  Pause Step() override;

  RunKind kind() const override { return RunKind::kDiscovery; }
  // Between its attempts a discovery waits for the next one; while its
  // probes wait for child slots, the gauge says so.
  RunPhase phase() const override { return RunPhase::kWaiting; }
  int attempts_made() const override { return loop_.made(); }
  bool concluded() const override { return concluded_; }

  // Whether a discovery under way fits the stored record `rec`.
  static bool Continues(const entity::ServerInfo& rec);

  // 21 attempts, 120 s apart.
  static RetryPolicy DefaultPolicy() {
    return {.attempts = ipmi::kMaxRetryTimes + 1, .pause = ipmi::kInterval};
  }

  const entity::ServerInfo& record() const { return rec_; }

  struct Round;  // one attempt's probes

 private:
  // Reads the leases and starts the probes; false when there is nothing to
  // await (err_ says why).
  bool StartProbes();
  // The rest of an attempt once its probes ended: publish, record, log.
  Status Probed(int attempt);
  void uploadQ(int attempt);
  Status result();

  entity::ServerInfo rec_;
  const Env& env_;
  const RetryPolicy policy_;
  const std::chrono::milliseconds probe_timeout_;
  AttemptLoop loop_;
  bool concluded_ = false;
  std::shared_ptr<Round> round_;  // the probes under way
  int attempt_ = 0;
  Status err_;
};

// The controller's discovery request: `requested` holds the request's
// fields as a record. Creates the record (or reuses the stored one as it
// is), starts the discovery and replies at once.
Reply GetIpmiEntry(const entity::ServerInfo& requested, const Env& env);

}  // namespace ostrel::agent
