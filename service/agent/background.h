// Background runs: the operations that answer their caller at once and go on
// for minutes (a management-address discovery, an initialisation, a delivery
// check), and the notes that let them survive a restart of the agent.
//
//   if (Status s = StartBackgroundRun(std::make_unique<ExecInit>(rec, env), env); !s.ok()) ...;
//
//   // at start, once the queue is up and before the RPC server serves:
//   ResumeBackgroundRuns(env);
//
// A run is written down in the run notes (a small LevelDB of its own beside
// the record store, with synced writes) before it starts, and crossed out
// when it concludes: its outcome published and written, or dropped on
// purpose. A run that the agent's stop cuts short (SIGTERM while it waits)
// keeps its note, as does every run under way at a crash or kill -9. At the
// next start each note is taken up again: a discovery with the attempts it
// had left, an initialisation or a delivery check from its first wait. A
// note whose record is gone, or whose record has moved to a state the run no
// longer fits, is dropped with a log line.
//
// At most env.settings.max_background_runs runs are in flight at once,
// resumed ones included: a new run past that is refused with "too many
// background runs: <n> in flight, limit <m>" before anything is written.
// Runs resumed at a start are never refused (they were accepted before), but
// they count. On a shared store the bound is the site's: an agent starting a
// run counts the site's notes.
//
// With several agents on a shared store (etcd) the notes are the site's,
// and the site's leader runs every noted run:
//   - an agent that starts a run (the requests' Env, runs_by_leader) writes
//     its note once the record is written, and leaves the run to the leader;
//   - the leader's NoteWatcher (note_watch.h) takes up every note it finds
//     when it comes to lead, and each new note as it is written; a note left
//     to it is begun as a new run, once the leader has rewritten it as its
//     own (from then on it resumes like a run cut short);
//   - the leader's runs (the leader's Env) confirm at each step that this
//     agent still leads, and are cut short, keeping their notes, once it does
//     not; whatever they write or publish carries the leadership's fence.
// A note is never taken up twice in one process (RunsUnderWay).
//
// While a run lives, /metrics counts it by kind and phase
// (ostrel_agent_background_runs{kind,phase}); resumed runs are counted in
// ostrel_agent_background_runs_resumed_total{kind}.
//
// Thread safety: RunNotes may be used from any thread. A run's steps never
// overlap (the task runner's rule), so the wrapper that notes it needs no
// lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.h"
#include "common/core/status.h"
#include "common/core/tasks.h"
#include "internal/storage/agent_db.h"
#include "internal/storage/id_log.h"
#include "internal/storage/kv_store.h"
#include "service/agent/agent.h"

namespace ostrel::agent {

enum class RunKind { kDiscovery, kInit, kDelivery };
// What a run waits for between its steps: the end of a wait (a reboot, the
// next discovery attempt), its next ping attempt, its next command attempt;
// or, whatever its phase, a slot for a child process (the site-wide bound on
// children in flight is reached).
enum class RunPhase { kWaiting, kPinging, kSending, kWaitingSlot };

std::string_view KindName(RunKind kind);  // "discovery", "init", "delivery"
// "waiting", "pinging", "sending", "waiting_slot"
std::string_view PhaseName(RunPhase phase);

// What ostrel_agent_background_runs{kind,phase} shows of one run. The run's
// wrapper moves it after each step; a child start that waits for a slot
// moves it from the child loop's thread, so it is shared and locked.
class RunGauge {
 public:
  // Counted from Show to Hide.
  void Show(RunKind kind, RunPhase phase);
  void Hide();
  void Move(RunPhase to);
  // While set, the run shows as waiting_slot whatever its phase.
  void WaitingSlot(bool waiting);

 private:
  template <class Change>
  void Apply(Change change);
  std::string_view Shown() const;  // with mu_ held

  std::mutex mu_;
  RunKind kind_ = RunKind::kInit;        // guarded by mu_
  RunPhase phase_ = RunPhase::kWaiting;  // guarded by mu_
  bool waiting_slot_ = false;            // guarded by mu_
  bool shown_ = false;                   // guarded by mu_
};

// What the agent needs to know of a run beside its steps. Implemented by
// the run's own class next to Task.
class BackgroundRun {
 public:
  virtual ~BackgroundRun() = default;
  virtual RunKind kind() const = 0;
  virtual RunPhase phase() const = 0;
  // Attempts made so far, for a run that continues where it stopped.
  virtual int attempts_made() const { return 0; }
  // True once the run has reached its end: its outcome published and
  // written (or dropped on purpose), not cut short by the agent's stop.
  virtual bool concluded() const = 0;

  const std::shared_ptr<RunGauge>& gauge() const { return gauge_; }
  // For a child start of this run: shows the run as waiting_slot while the
  // start waits for its slot.
  utils::SlotHook SlotHook() const;

 private:
  const std::shared_ptr<RunGauge> gauge_ = std::make_shared<RunGauge>();
};

// The note ids of the runs under way in this process. Thread-safe.
class RunsUnderWay {
 public:
  // False when `id` is under way already.
  bool Claim(const std::string& id);
  void Release(const std::string& id);
  bool Holds(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;  // guarded by mu_
};

// One noted run.
struct RunNote {
  std::string id;  // orders notes by the time they were made
  RunKind kind = RunKind::kInit;
  std::string ip;
  std::string sn;
  int attempts_made = 0;
  // Left by the agent that started it for the site's leader, and not begun:
  // taken up as a new run (its first step checks the record's state and
  // publishes a refusal), not as one cut short (dropped when it no longer
  // fits its record).
  bool handed = false;
};

struct RunNotesOptions {
  const Clock* clock = nullptr;  // null: the system clock
  storage::OpenOptions open;     // tests inject a file-system fault here
};

// The notes, kept in a storage::IdLog whose ids are microseconds of the
// clock when a note was made (or just above the newest note, should the
// clock have gone back), so that they list oldest first across restarts
// too. Every write is synced: a note acknowledged survives a power cut, and
// so does its crossing out.
class RunNotes {
 public:
  // Opens (creating when missing) the notes at `path`. Notes that cannot be
  // read are dropped with the log line "background run note unreadable,
  // dropped". Fails as AgentDb::Open does.
  static Result<std::unique_ptr<RunNotes>> Open(const std::string& path,
                                                const RunNotesOptions& options = {});
  // The same over a store already open (`options.open` is not used): on a
  // site's etcd, a prefix of this agent's own.
  static Result<std::unique_ptr<RunNotes>> OpenOn(std::unique_ptr<storage::KvStore> db,
                                                  const RunNotesOptions& options = {});

  // Notes a new run; fills note->id, also when the write fails (it may have
  // reached the disk all the same, so the caller crosses it out). The note
  // is created under an id no other note has, also when several agents add
  // notes to one shared store.
  Status Add(RunNote* note);
  // Rewrites a run's note (its attempts made).
  Status Update(const RunNote& note);
  Status Remove(std::string_view id);
  // Every note, oldest first.
  std::vector<RunNote> List();
  // The number of notes: on a shared store, the site's runs in flight.
  Result<size_t> Count() const;
  // The note stored under `key` (as List gives it); none for a value this
  // version cannot read.
  static std::optional<RunNote> Decode(std::string_view key, std::string_view value);
  Status Close();

 private:
  RunNotes(std::unique_ptr<storage::IdLog> log, const Clock& clock);

  const std::unique_ptr<storage::IdLog> log_;
  const Clock& clock_;
};

// The start of one background run, in two steps, so that a caller can
// change the record only once the run is sure to be taken:
//
//   Result<RunStart> start = RunStart::Begin(RunKind::kDiscovery, ip, sn, env);
//   if (!start.ok()) return start.status();     // too many runs, or the note failed
//   ... write the record ...
//   Status s = start->Launch(std::move(task), view);  // "agent stopping" when refused
//
// Begin takes a place among the runs in flight and notes the run (when
// env.notes is set). A RunStart dropped without a successful Launch gives
// the place back and crosses a new run's note out again (a resumed run's
// note stays for the next start).
class RunStart {
 public:
  // Refused past the limit unless `note_id` names the note of a resumed run.
  static Result<RunStart> Begin(RunKind kind, std::string_view ip, std::string_view sn,
                                int attempts_made, const Env& env, std::string note_id = "");
  // Starts `task` on env.tasks; `view` is the same object as `task`. Fails
  // with "agent stopping" when the runner takes no more tasks. Once only.
  Status Launch(std::unique_ptr<Task> task, BackgroundRun* view);

  RunStart(RunStart&& other) noexcept;
  RunStart& operator=(RunStart&&) = delete;
  ~RunStart();

 private:
  RunStart(RunNote note, bool fresh, const Env& env)
      : note_(std::move(note)), fresh_(fresh), env_(&env) {}
  // Launch with env.runs_by_leader: the run is noted, not started here.
  Status HandToLeader();

  RunNote note_;
  bool fresh_;      // the note was made by Begin
  const Env* env_;  // null once launched or moved from
};

// Begin and Launch at once. `note_id` names an existing note of a resumed run.
Status StartBackgroundRun(std::unique_ptr<Task> task, BackgroundRun* view, std::string_view ip,
                          std::string_view sn, const Env& env, std::string note_id = "");

// The same for a run whose class is both the Task and the BackgroundRun and
// shows its record.
template <class Run>
Status StartBackgroundRun(std::unique_ptr<Run> run, const Env& env, std::string note_id = "") {
  BackgroundRun* view = run.get();
  const std::string ip = run->record().ip;
  const std::string sn = run->record().sn;
  return StartBackgroundRun(std::move(run), view, ip, sn, env, std::move(note_id));
}

// Takes up every noted run (see above) that is not under way already.
// Returns the number resumed.
size_t ResumeBackgroundRuns(const Env& env);

// Takes up one noted run. kUnderWay: it is running here already; kDropped:
// its record is gone or has moved on (the note is crossed out); kStopping:
// the runner takes no more runs (the note stays).
enum class Resumed { kResumed, kUnderWay, kDropped, kStopping };
Resumed ResumeNote(const RunNote& note, const Env& env);

}  // namespace ostrel::agent
