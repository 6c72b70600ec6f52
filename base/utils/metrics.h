// The agent's Prometheus metrics: one process-wide registry, the recording
// functions the modules call, and the text that GET /metrics answers with.
//
//   metrics::CountRequest("/agent/db", 200);
//   metrics::ObserveCommand("timeout", 60.0);
//   reply(200, metrics::kContentType, metrics::Render());
//
// Families (all counters end in _total, durations are in seconds):
//   ostrel_agent_http_requests_total{route,code}       HTTP requests answered
//   ostrel_agent_rpc_calls_total{method,outcome}        RPC calls handled
//   ostrel_agent_commands_total{outcome}                shell commands run
//   ostrel_agent_command_duration_seconds{outcome}      histogram of their run time
//   ostrel_agent_queue_messages_published_total         delivered to Kafka
//   ostrel_agent_queue_messages_failed_total            given up on (refused, retries
//                                                       used up, lost at stop)
//   ostrel_agent_queue_messages_waiting                 gauge: messages in the input buffer
//   ostrel_agent_queue_messages_dropped_total           refused for good and dropped
//   ostrel_agent_queue_messages_resent_total            sent again from the spool
//   ostrel_agent_queue_spooled_messages                 gauge: messages in the spool
//   ostrel_agent_queue_spool_oldest_age_seconds         gauge: age of the oldest of them
//   ostrel_agent_sweep_duration_seconds                 histogram of status sweeps
//   ostrel_agent_sweep_records_seen_total               records the sweeps walked
//   ostrel_agent_sweep_skipped_total                    ticks skipped: a sweep still ran
//   ostrel_agent_background_tasks                       gauge: tasks started, not ended
//   ostrel_agent_background_runs{kind,phase}            gauge: background runs by phase
//                                                       (waiting_slot: for a child slot)
//   ostrel_agent_step_lateness_seconds{kind}            histogram: a background step's or
//                                                       sweep's start past its schedule
//   ostrel_agent_background_runs_resumed_total{kind}    runs taken up again at a start
//   ostrel_agent_store_recovery_dropped_bytes_total{store}  bytes a database's recovery
//                                                       or repair could not read back
//   ostrel_agent_rpc_ready                              gauge: 1 when the RPC port takes a
//                                                       call, 0 when not
//   ostrel_agent_rpc_connections                        gauge: RPC connections open
//   ostrel_agent_rpc_connections_refused_total          RPC connections closed at once
//                                                       (at the cap, out of descriptors)
// and the process figures process_cpu_seconds_total, process_open_fds,
// process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes, process_start_time_seconds and
// process_threads, read from /proc/self when rendered.
//
// Label values must come from a small fixed set: every distinct value is a
// series kept for the life of the process. Callers pass the route pattern of
// the matched route ("/agent/proxy/kelvo/:table_name"), never the raw request
// path, and fixed method and outcome names. As a safety net a family keeps
// at most kMaxSeriesPerFamily label sets; later new ones are recorded under
// the value "other" for every label.
//
// Thread safety: every function may be called from any thread at any time,
// also during static destruction at exit. Recording takes a short lock only
// for labelled families (to find the series).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::metrics {

// The Content-Type of Render's text (the Prometheus text format 0.0.4).
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

inline constexpr int kMaxSeriesPerFamily = 500;

// One HTTP request answered with `status`. `route` is the route pattern.
void CountRequest(std::string_view route, int status);

// One RPC call of `method` ("CommandExec", ...) that ended as `outcome`
// ("ok", "error", ...).
void CountRpc(std::string_view method, std::string_view outcome);

// One shell command that ended as `outcome` ("ok", "error" or "timeout")
// after `seconds`.
void ObserveCommand(std::string_view outcome, double seconds);

// Result-queue messages: one delivered; `n` given up on; `n` now waiting in
// the input buffer.
void CountQueuePublished();
void CountQueueFailed(uint64_t n = 1);
void SetQueueWaiting(int64_t n);
// One message refused for good (too large for the broker, a topic that
// cannot be created) and dropped; `n` messages sent again from the spool.
void CountQueueDropped();
void CountQueueResent(uint64_t n = 1);

// What the message spool holds, read at each Render.
struct SpoolFigures {
  size_t messages = 0;
  double oldest_age_seconds = 0;  // 0 when empty
};
// Where the spool figures are read at each Render; null stops reading them
// (both gauges then show 0).
void SetSpoolSource(std::function<SpoolFigures()> figures);

// One status sweep that took `seconds` and walked `records` records.
void ObserveSweep(double seconds, int64_t records);
// One tick of the schedule skipped because the previous sweep still ran.
void CountSweepSkipped();

// Where the gauge of background tasks (started and not ended) is read at
// each Render; null stops reading it (the gauge then shows 0).
void SetBackgroundTaskSource(std::function<size_t()> count);

// A background run of `kind` moved from phase `from` to phase `to`; an
// empty phase stands for none (the run started, or ended).
void MoveBackgroundRun(std::string_view kind, std::string_view from, std::string_view to);
// The background runs under way, by kind and phase as the gauge shows them
// (phases with none left out).
struct RunCount {
  std::string kind;
  std::string phase;
  int64_t count = 0;
};
std::vector<RunCount> BackgroundRuns();
// A background step (kind "discovery", "init", "delivery") or a sweep
// ("sweep") that started `seconds` after its scheduled time.
void ObserveStepLateness(std::string_view kind, double seconds);
// A noted run of `kind` taken up again at a start.
void CountBackgroundRunResumed(std::string_view kind);

// A recovery (or repair) of database `store` ("store", "spool", "notes")
// dropped `bytes` it could not read back.
void CountStoreRecoveryDropped(std::string_view store, uint64_t bytes);
// Whether this agent leads its site's once-per-site work (1) or not (0).
void SetLeader(bool leading);
// A call to the shared store (etcd) failed: kind "no_space" (the cluster is
// out of its quota: alert on it), "compacted", "too_large" or "other".
void CountStoreBackendError(std::string_view kind);
// What the RPC server reports, read at each Render.
struct RpcFigures {
  bool ready = false;
  int connections = 0;
  uint64_t refused = 0;  // since start
};
// Where the RPC figures are read at each Render; null stops reading them
// (ready then shows 0).
void SetRpcSource(std::function<RpcFigures()> figures);

// Everything above in the Prometheus text exposition format 0.0.4.
std::string Render();

}  // namespace ostrel::metrics
