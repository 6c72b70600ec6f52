// The status sweep: on each tick of the schedule, every record waiting on an
// operation is checked against its deadline, and one that waited too long is
// failed and its outcome published.
//
//   StatusChecker checker(env, config.running_variable);
//   Crontab cron(config.cron.spec, [&checker] { checker.IterateToCheck(); });
//
// The walk reads one snapshot of the store and decides, record by record,
// which are due (a pure decision on the record, the thresholds and the
// time); the due ones are then published and written after the walk, in
// groups of kSweepGroup: the group's messages in one publish, then its
// records in one write, so a sweep over thousands of due records pays a
// sync per group, not two per record. The
// walk reads only the fields the decision needs, so a value is reported as
// broken there only when those cannot be read; a due record is read whole
// before it is changed. A
// record that changed since the snapshot (a result arrived, an operation
// moved it on) is left alone: it is checked against the stored record before
// its message goes out, and written only if still unchanged.
//
// Thresholds, in minutes after `update_at` (strictly more than the number):
// the LLDP waits ("check_before_isolate", "send_lldp_success") follow
// `wait_lldp_timeout`, the OS clean `wait_osclean_timeout`, the other
// ten-minute waits `default_wait_timeout`; install, initialisation and
// delivery wait 15. An isolation is complete once its period has run (at
// least `isolation_time`, `emergency_isolation_time` for an emergency, or
// `test_isolation_time` in the "pre" execution mode); until then each sweep
// publishes the time left.
//
// One sweep at a time: a tick that comes while a sweep still runs is skipped
// (logged, and counted in /metrics), since overlapping sweeps would publish
// the same time-outs twice.
//
// Thread safety: IterateToCheck and LastSweep may be called from any thread;
// apart from the flag of the sweep under way and the last sweep's report
// (locked) the checker is read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/agent/agent.h"
#include "service/agent/options.h"

namespace ostrel::agent {

// Due records handled together.
inline constexpr size_t kSweepGroup = 256;

// What a sweep does to one due record.
struct SweepAction {
  std::string new_sub_status;  // empty: the sub-status stays (an isolation's progress)
  std::string info;            // the record's new `info`
  bool refresh_update_at = false;
  bool write = true;  // false: publish only
  int64_t code = 1;
  std::string topic;
  std::string_view publish_fail_title;
  std::string_view put_fail_title;
};

class StatusChecker {
 public:
  StatusChecker(const Env& env, const RunningVariable& config) : env_(env), config_(config) {}

  // One sweep, or nothing when a sweep is under way; every failure is logged.
  void IterateToCheck() const;

  // The fields of a record that decide whether it is due.
  struct Facts {
    std::string ip;
    std::string sn;
    std::string status;
    std::string sub_status;
    std::string task_type;
    std::string info;
    bool is_emergency = false;
    Time update_at;
  };

  // Reads the Facts of a stored value with the record reader's rules.
  static Status ReadFacts(std::string_view value, Facts& facts);

  // What the sweep does to a record at `now`; nothing when it is not due.
  std::optional<SweepAction> Decide(const Facts& rec, const Time& now) const;

  // Minutes an isolation lasts.
  double IsolationPeriod(bool is_emergency) const;

  // The minutes a record in this state may wait before the sweep times it
  // out (it is due once strictly more have passed since its `update_at`);
  // none for a state the sweep never times out. Whoever shows a record as
  // overdue asks here, so it and the sweep cannot disagree.
  std::optional<double> TimeoutMinutes(std::string_view status, std::string_view sub_status) const;
  // Every state TimeoutMinutes knows, as {status, sub_status}.
  static std::vector<std::pair<std::string_view, std::string_view>> TimedStates();
  // Whether a record that has waited `elapsed_minutes` is past `threshold`,
  // by the sweep's own rule.
  static bool PastTimeout(double elapsed_minutes, double threshold) {
    return elapsed_minutes > threshold;
  }

  // What the last sweep that ran to its end did; nothing before the first.
  struct SweepReport {
    Time started;
    double seconds = 0;
    int64_t timeouts = 0;  // records it timed out (written as failed)
  };
  std::optional<SweepReport> LastSweep() const;

 private:
  struct Due {
    Facts facts;
    SweepAction action;
  };
  void Sweep() const;
  // Times out one group of due records: their messages are published
  // together (one spool write), then the records written together (one
  // synced write). False when the store is closed (the agent is stopping).
  bool ApplyGroup(const Due* first, const Due* last, int64_t& timeouts) const;

  const Env& env_;
  const RunningVariable config_;
  mutable std::atomic<bool> sweeping_{false};
  mutable std::mutex report_mu_;
  mutable std::optional<SweepReport> last_sweep_;  // guarded by report_mu_
};

// The topic of a sweep message by the record's task type: "ostrel_reinstall",
// "ostrel_install", else "ostrel_clean".
std::string TopicOfTaskType(std::string_view task_type);

}  // namespace ostrel::agent
