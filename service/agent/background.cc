#include "service/agent/background.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/utils/metrics.h"
#include "internal/storage/leadership.h"
#include "pkg/logger/logger.h"
#include "service/agent/agent.h"
#include "service/agent/exec_delivery.h"
#include "service/agent/exec_get_ipmi.h"
#include "service/agent/exec_init.h"

namespace ostrel::agent {
namespace {

// The kinds KindFromName can recognise. A kind missing here can be written to a note but not read
// back, and Open drops such a note as unreadable.
constexpr RunKind kKinds[] = {RunKind::kDiscovery, RunKind::kInit, RunKind::kDelivery};

std::optional<RunKind> KindFromName(std::string_view name) {
  for (RunKind kind : kKinds) {
    if (KindName(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string EncodeNote(const RunNote& note) {
  nlohmann::json j{{"kind", KindName(note.kind)},
                   {"ip", note.ip},
                   {"sn", note.sn},
                   {"attempts_made", note.attempts_made}};
  if (note.handed) j["handed"] = true;
  return j.dump();
}

std::optional<RunNote> DecodeNote(std::string_view id, std::string_view value) {
  nlohmann::json j = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto text = [&j](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::optional<std::string> kind_name = text("kind");
  const std::optional<RunKind> kind = kind_name ? KindFromName(*kind_name) : std::nullopt;
  std::optional<std::string> ip = text("ip");
  std::optional<std::string> sn = text("sn");
  auto attempts = j.find("attempts_made");
  if (!kind || !ip || !sn || attempts == j.end() || !attempts->is_number_integer()) {
    return std::nullopt;
  }
  auto handed = j.find("handed");
  if (handed != j.end() && !handed->is_boolean()) return std::nullopt;
  return RunNote{.id = std::string(id),
                 .kind = *kind,
                 .ip = std::move(*ip),
                 .sn = std::move(*sn),
                 .attempts_made = static_cast<int>(
                     std::clamp(attempts->get<int64_t>(), int64_t{0}, int64_t{1000})),
                 .handed = handed != j.end() && handed->get<bool>()};
}

// Runs a background run's steps, keeps its note and its phase gauge, and
// holds its place among the runs in flight, and its note's claim, until it
// ends.
class NotedRun final : public Task {
 public:
  NotedRun(std::unique_ptr<Task> task, BackgroundRun* view, RunNote note, const Env& env)
      : task_(std::move(task)), view_(view), note_(std::move(note)), claim_(note_.id), env_(env) {
    view_->gauge()->Show(view_->kind(), view_->phase());
    due_ = env_.clock->Steady();
  }

  ~NotedRun() override {
    view_->gauge()->Hide();
    env_.runs_in_flight->fetch_sub(1);
    if (!claim_.empty()) env_.runs_under_way->Release(claim_);
  }

  Pause Step() override {
    ObserveLateness();
    switch (Lead()) {
      case Leads::kYes:
        break;
      case Leads::kNo:
        return kDone;  // cut short: the note stays for the leader
      case Leads::kUnknown:
        return kConfirmRetry;  // the step waits until etcd can tell
    }
    // The run's steps wait the way this wrapper's do.
    task_->set_waker(waker());
    Pause pause = task_->Step();
    view_->gauge()->Move(view_->phase());
    if (pause && !IsAwait(pause)) due_ = env_.clock->Steady() + *pause;
    if (env_.notes == nullptr || note_.id.empty()) return pause;
    if (view_->concluded()) {
      if (Status s = env_.notes->Remove(note_.id); !s.ok()) {
        logger::Error("remove background run note error", s.message(),
                      {{"Ip", note_.ip}, {"Sn", note_.sn}});
      }
      note_.id.clear();
    } else if (pause && view_->attempts_made() != note_.attempts_made) {
      note_.attempts_made = view_->attempts_made();
      if (Status s = env_.notes->Update(note_); !s.ok()) {
        logger::Error("update background run note error", s.message(),
                      {{"Ip", note_.ip}, {"Sn", note_.sn}});
      }
    }
    return pause;
  }

 private:
  // On a shared store, whether this agent leads the site as the step
  // starts, asked of the store: a leader paused past its lease starts no
  // further step of a run the next leader has taken up. A store that cannot
  // answer for now (a member lost) holds the step back rather than give
  // the run up: this agent may still lead once it answers.
  enum class Leads { kYes, kNo, kUnknown };
  static constexpr std::chrono::milliseconds kConfirmRetry{1000};
  Leads Lead() const {
    if (env_.leadership == nullptr) return Leads::kYes;
    const Status s = env_.leadership->Confirm();
    if (s.ok()) return Leads::kYes;
    if (!s.IsFenced()) return Leads::kUnknown;
    logger::Warn("background run left to the site's leader", s.message(),
                 {{"Kind", KindName(view_->kind())}, {"Ip", note_.ip}, {"Sn", note_.sn}});
    return Leads::kNo;
  }

  std::unique_ptr<Task> task_;
  BackgroundRun* view_;
  RunNote note_;
  const std::string claim_;  // the note id claimed in env_.runs_under_way
  // How late this step started against the end of the pause before it (or
  // the run's start). A step after an await has no schedule to be late for.
  void ObserveLateness() {
    // For example, a 10 s pause set at 100 s makes the step due at 110 s; starting at 110.3 s
    // reports 0.3 s. due_ is then cleared so that one pause is measured once.
    if (!due_) return;
    const std::chrono::duration<double> late = env_.clock->Steady() - *due_;
    metrics::ObserveStepLateness(KindName(view_->kind()), late.count());
    due_.reset();
  }

  const Env& env_;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

}  // namespace

std::shared_ptr<RunsUnderWay> MakeRunsUnderWay() { return std::make_shared<RunsUnderWay>(); }

bool RunsUnderWay::Claim(const std::string& id) {
  std::lock_guard lock(mu_);
  return ids_.insert(id).second;
}

void RunsUnderWay::Release(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

bool RunsUnderWay::Holds(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

// Waiting for a child slot hides the actual phase without overwriting it, so that phase shows
// again as soon as the wait ends.
std::string_view RunGauge::Shown() const {
  return waiting_slot_ ? PhaseName(RunPhase::kWaitingSlot) : PhaseName(phase_);
}

template <class Change>
void RunGauge::Apply(Change change) {
  // The lock covers the change and its metric together, so concurrent changes cannot report their
  // moves out of order.
  std::lock_guard lock(mu_);
  const bool was_shown = shown_;
  const std::string_view from = Shown();
  change();
  const std::string_view to = Shown();
  // Nothing is reported for a hidden gauge or when the visible name stays the same, for instance
  // when phase_ changes during a slot wait.
  if (!was_shown && !shown_) return;
  if (was_shown && shown_ && from == to) return;
  // An empty name stands for "not shown": Show reports a move from "" to the phase, Hide one from
  // the phase to "". kind_ is read after change() because Show sets it there.
  metrics::MoveBackgroundRun(KindName(kind_), was_shown ? from : "", shown_ ? to : "");
}

void RunGauge::Show(RunKind kind, RunPhase phase) {
  Apply([&] {
    kind_ = kind;
    phase_ = phase;
    shown_ = true;
  });
}

void RunGauge::Hide() {
  Apply([&] { shown_ = false; });
}

void RunGauge::Move(RunPhase to) {
  Apply([&] { phase_ = to; });
}

void RunGauge::WaitingSlot(bool waiting) {
  Apply([&] { waiting_slot_ = waiting; });
}

utils::SlotHook BackgroundRun::SlotHook() const {
  // Captures the gauge rather than `this`, so calling the hook does not reach into the
  // BackgroundRun object.
  return [gauge = gauge_](bool waiting) { gauge->WaitingSlot(waiting); };
}

namespace {

// The stored record a noted run works on, if the run still fits it (a run
// not begun yet checks the state itself).
std::optional<entity::ServerInfo> RecordToResume(const RunNote& note, const Env& env) {
  const std::initializer_list<logger::Field> fields = {
      {"Kind", KindName(note.kind)}, {"Ip", note.ip}, {"Sn", note.sn}};
  Result<std::optional<entity::ServerInfo>> stored = FindRecord(env, note.ip, note.sn);
  if (!stored.ok()) {
    logger::Error("background run not resumed: record unreadable", stored.status().message(),
                  fields);
    return std::nullopt;
  }
  if (!*stored) {
    logger::Warn("background run dropped: record gone", "", fields);
    return std::nullopt;
  }
  const entity::ServerInfo& rec = **stored;
  if (note.handed) return std::move(**stored);
  bool fits = false;
  switch (note.kind) {
    case RunKind::kDiscovery:
      fits = GetIpmi::Continues(rec);
      break;
    case RunKind::kInit:
      fits = ExecInit::Accepts(rec.sub_status);
      break;
    case RunKind::kDelivery:
      fits = ExecDeliver::Accepts(rec.sub_status);
      break;
  }
  if (!fits) {
    logger::Warn("background run dropped: record moved on",
                 "state " + rec.status + " / " + rec.sub_status, fields);
    return std::nullopt;
  }
  return std::move(**stored);
}

// Passing note.id on marks the run as resumed, so it keeps its existing note and is not held to
// the limit. Only discovery takes over the attempts already made; init and delivery begin their
// attempts anew.
Status Resume(const RunNote& note, entity::ServerInfo rec, const Env& env) {
  switch (note.kind) {
    case RunKind::kDiscovery:
      return StartBackgroundRun(
          std::make_unique<GetIpmi>(std::move(rec), env, GetIpmi::DefaultPolicy(),
                                    ipmi::kProbeTimeout, note.attempts_made),
          env, note.id);
    case RunKind::kInit:
      return StartBackgroundRun(std::make_unique<ExecInit>(std::move(rec), env), env, note.id);
    case RunKind::kDelivery:
      return StartBackgroundRun(std::make_unique<ExecDeliver>(std::move(rec), env), env, note.id);
  }
  return Status::Error("unknown background run kind");
}

}  // namespace

// These names are metric labels and are also stored in the notes. Changing one makes existing
// notes of that kind unreadable, and they are dropped at the next Open.
std::string_view KindName(RunKind kind) {
  switch (kind) {
    case RunKind::kDiscovery:
      return "discovery";
    case RunKind::kInit:
      return "init";
    case RunKind::kDelivery:
      return "delivery";
  }
  return "unknown";
}

std::string_view PhaseName(RunPhase phase) {
  switch (phase) {
    case RunPhase::kWaiting:
      return "waiting";
    case RunPhase::kPinging:
      return "pinging";
    case RunPhase::kWaitingSlot:
      return "waiting_slot";
    case RunPhase::kSending:
      return "sending";
  }
  return "unknown";
}

RunNotes::RunNotes(std::unique_ptr<storage::IdLog> log, const Clock& clock)
    : log_(std::move(log)), clock_(clock) {}

Result<std::unique_ptr<RunNotes>> RunNotes::Open(const std::string& path,
                                                 const RunNotesOptions& options) {
  storage::OpenOptions open = options.open;
  if (open.name.empty()) open.name = "notes";
  Result<std::unique_ptr<storage::AgentDb>> db = storage::AgentDb::Open(path, open);
  if (!db.ok()) return db.status();
  return OpenOn(std::move(db).value(), options);
}

Result<std::unique_ptr<RunNotes>> RunNotes::OpenOn(std::unique_ptr<storage::KvStore> db,
                                                   const RunNotesOptions& options) {
  storage::IdLogOptions log_options{
      .readable = [](uint64_t,
                     std::string_view value) { return DecodeNote("", value).has_value(); },
      .dropped =
          [](std::string_view key) {
            logger::Warn("background run note unreadable, dropped", key);
          },
  };
  Result<std::unique_ptr<storage::IdLog>> log = storage::IdLog::OpenOn(std::move(db), log_options);
  if (!log.ok()) return log.status();
  return std::unique_ptr<RunNotes>(
      new RunNotes(std::move(*log), options.clock != nullptr ? *options.clock : SystemClock()));
}

Status RunNotes::Add(RunNote* note) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now().time_since_epoch());
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(since_epoch.count(), 0));
  // Another agent of the site may take the same microsecond: the next id is
  // above it.
  constexpr int kTries = 8;
  Status s;
  for (int i = 0; i < kTries; ++i) {
    Result<uint64_t> id = log_->TakeIds(1, /*min_id=*/now);
    if (!id.ok()) return id.status();
    note->id = storage::IdLog::Key(*id);
    s = log_->Create(*id, EncodeNote(*note));
    if (!s.IsConflict()) return s;
  }
  return s;
}

Status RunNotes::Update(const RunNote& note) {
  const std::optional<uint64_t> id = storage::IdLog::IdOf(note.id);
  if (!id) return Status::Error("background run note id \"" + note.id + "\" is not an id");
  return log_->Put(*id, EncodeNote(note));
}

Status RunNotes::Remove(std::string_view id) {
  // A key that is no id was never written, or was dropped at open.
  const std::optional<uint64_t> number = storage::IdLog::IdOf(id);
  if (!number) return Status::Ok();
  // Asks for a sync because a lost removal would leave the note of a concluded run behind, to be
  // considered again at the next start.
  return log_->Remove(*number, storage::Sync::kYes);
}

std::vector<RunNote> RunNotes::List() {
  std::vector<RunNote> notes;
  log_->List([&](uint64_t id, std::string_view value) {
    // Open dropped the notes that cannot be read, and every note since was
    // written by this version.
    if (std::optional<RunNote> note = DecodeNote(storage::IdLog::Key(id), value)) {
      notes.push_back(std::move(*note));
    }
    return true;
  });
  return notes;
}

std::optional<RunNote> RunNotes::Decode(std::string_view key, std::string_view value) {
  if (!storage::IdLog::IdOf(key)) return std::nullopt;
  return DecodeNote(key, value);
}

Result<size_t> RunNotes::Count() const { return log_->Count(); }

Status RunNotes::Close() { return log_->Close(); }

namespace {

constexpr std::string_view kStopping = "agent stopping";

}  // namespace

Result<RunStart> RunStart::Begin(RunKind kind, std::string_view ip, std::string_view sn,
                                 int attempts_made, const Env& env, std::string note_id) {
  if (env.tasks == nullptr || env.tasks->stop().stopped()) {
    return Status::Error(std::string(kStopping));
  }
  const bool fresh = note_id.empty();
  const size_t limit = env.settings.max_background_runs;
  size_t in_flight = env.runs_in_flight->fetch_add(1);
  if (fresh && limit > 0 && env.runs_by_leader && env.notes != nullptr) {
    // The leader runs the site's runs, each of which has its note.
    Result<size_t> noted = env.notes->Count();
    if (!noted.ok()) {
      env.runs_in_flight->fetch_sub(1);
      return noted.status();
    }
    in_flight = std::max(in_flight, *noted);
  }
  if (fresh && limit > 0 && in_flight >= limit) {
    env.runs_in_flight->fetch_sub(1);
    return Status::Error("too many background runs: " + std::to_string(in_flight) +
                         " in flight, limit " + std::to_string(limit));
  }
  RunStart start(RunNote{.id = std::move(note_id),
                         .kind = kind,
                         .ip = std::string(ip),
                         .sn = std::string(sn),
                         .attempts_made = attempts_made},
                 fresh, env);
  // A run left to the leader is noted at its launch, once its record is
  // written, so that the leader never reads the record before it is there.
  if (env.notes != nullptr && fresh && !env.runs_by_leader) {
    if (Status s = env.notes->Add(&start.note_); !s.ok()) {
      logger::Error("note background run error", s.message(),
                    {{"Ip", start.note_.ip}, {"Sn", start.note_.sn}});
      return s;  // `start` gives its place back
    }
  }
  if (!start.note_.id.empty() && !env.runs_under_way->Claim(start.note_.id)) {
    start.note_.id.clear();  // not this start's to cross out or release
    return Status::Error("background run already under way");
  }
  return start;
}

RunStart::RunStart(RunStart&& other) noexcept
    : note_(std::move(other.note_)), fresh_(other.fresh_), env_(other.env_) {
  // A null env_ means "owns nothing", so the moved-from object's destructor neither lowers the
  // count nor removes the note.
  other.env_ = nullptr;
}

RunStart::~RunStart() {
  if (env_ == nullptr) return;
  env_->runs_in_flight->fetch_sub(1);
  if (!note_.id.empty()) env_->runs_under_way->Release(note_.id);
  // A resumed run keeps its note for the next start.
  if (env_->notes != nullptr && fresh_ && !note_.id.empty()) (void)env_->notes->Remove(note_.id);
}

Status RunStart::Launch(std::unique_ptr<Task> task, BackgroundRun* view) {
  if (env_ == nullptr) return Status::Error("background run already launched");
  const Env& env = *env_;
  if (env.runs_by_leader) return HandToLeader();
  env_ = nullptr;  // the place goes with the run, whose end gives it back
  const std::string id = note_.id;
  if (env.tasks->Start(std::make_unique<NotedRun>(std::move(task), view, note_, env))) {
    return Status::Ok();
  }
  // Not started (the agent is stopping): NotedRun gave the place back. A
  // resumed run keeps its note for the next start.
  if (env.notes != nullptr && fresh_ && !id.empty()) (void)env.notes->Remove(id);
  return Status::Error(std::string(kStopping));
}

Status RunStart::HandToLeader() {
  const Env& env = *env_;
  env_ = nullptr;
  env.runs_in_flight->fetch_sub(1);
  const std::initializer_list<logger::Field> fields = {
      {"Kind", KindName(note_.kind)}, {"Ip", note_.ip}, {"Sn", note_.sn}};
  if (env.notes == nullptr) return Status::Error("background run cannot be noted");
  note_.handed = true;
  if (Status s = env.notes->Add(&note_); !s.ok()) {
    logger::Error("note background run error", s.message(), fields);
    if (!note_.id.empty()) (void)env.notes->Remove(note_.id);  // it may have landed
    return s;
  }
  logger::Info("background run noted for the site's leader", KindName(note_.kind), fields);
  return Status::Ok();
}

// Begin and Launch in one call, for a caller that has its task ready. If Begin refuses, the task
// is destroyed without having run a step.
Status StartBackgroundRun(std::unique_ptr<Task> task, BackgroundRun* view, std::string_view ip,
                          std::string_view sn, const Env& env, std::string note_id) {
  Result<RunStart> start =
      RunStart::Begin(view->kind(), ip, sn, view->attempts_made(), env, std::move(note_id));
  if (!start.ok()) return start.status();
  return start->Launch(std::move(task), view);
}

Resumed ResumeNote(const RunNote& note, const Env& env) {
  if (env.runs_under_way->Holds(note.id)) return Resumed::kUnderWay;
  std::optional<entity::ServerInfo> rec = RecordToResume(note, env);
  if (!rec) {
    (void)env.notes->Remove(note.id);
    return Resumed::kDropped;
  }
  const std::initializer_list<logger::Field> fields = {
      {"Kind", KindName(note.kind)}, {"Ip", note.ip}, {"Sn", note.sn}};
  if (note.handed) {
    // The leader's from now on: a failover resumes it like any run.
    RunNote own = note;
    own.handed = false;
    if (Status s = env.notes->Update(own); !s.ok()) {
      logger::Error("take up background run error", s.message(), fields);
      return Resumed::kStopping;
    }
    logger::Info("background run taken up", KindName(note.kind), fields);
  } else {
    logger::Info("background run resumed", KindName(note.kind), fields);
  }
  if (!Resume(note, std::move(*rec), env).ok()) return Resumed::kStopping;  // the note stays
  if (!note.handed) metrics::CountBackgroundRunResumed(KindName(note.kind));
  return Resumed::kResumed;
}

size_t ResumeBackgroundRuns(const Env& env) {
  if (env.notes == nullptr) return 0;
  size_t resumed = 0;
  for (const RunNote& note : env.notes->List()) {
    const Resumed r = ResumeNote(note, env);
    if (r == Resumed::kStopping) break;
    if (r == Resumed::kResumed) ++resumed;
  }
  return resumed;
}

}  // namespace ostrel::agent
