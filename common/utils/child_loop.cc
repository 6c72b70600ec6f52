#include "common/utils/child_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/core/text.h"
#include "common/utils/spawn.h"

namespace ostrel::utils {
namespace {

using Steady = std::chrono::steady_clock::time_point;

// Without a process descriptor the child's exit cannot be watched, so the
// loop asks waitpid this often.
constexpr std::chrono::milliseconds kReapInterval{10};

// What an epoll event names: a child's stream or exit, the loop's own wake,
// or a stop signal (by descriptor).
enum Source : uint64_t { kOut = 0, kErr = 1, kExit = 2, kSpecial = 3 };
constexpr uint64_t kWakeToken = kSpecial;          // id 0, special
constexpr uint64_t kStopFlag = uint64_t{1} << 63;  // | the stop's descriptor
uint64_t Token(uint64_t id, Source s) { return id << 2 | s; }

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Reads what is there without blocking. True at end of file (or an error
// that will not go away): the stream is done.
bool ReadAvailable(int fd, std::string* sink) {
  char buf[64 * 1024];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink->append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return false;
    } else {
      return true;
    }
  }
  return false;
}

int MillisUntil(Steady now, Steady t) {
  if (t <= now) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
  auto ms = (us + 999) / 1000;  // rounded up: epoll must not wake a moment early and spin
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

struct Pending {
  ChildRequest request;
  ChildDone done;
  SlotHook slot;
};

// A start that holds its slot, spawned on the caller's thread.
struct Launched {
  Pending p;
  Result<internal::Spawned> spawned = Status::Error("not started");
  int pidfd = -1;
};

struct Child {
  Pending p;
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int pidfd = -1;
  ChildOutcome outcome;
  std::optional<int> wait_status;
  int wait_error = 0;
  bool killed = false;
  std::optional<Steady> deadline;
  std::optional<Steady> grace_end;
};

}  // namespace

class ChildLoop::Impl {
 public:
  Impl(size_t max_children, const Clock& clock) : max_(max_children), clock_(clock) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = kWakeToken}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread(&Impl::Loop, this);
  }

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      quitting_ = true;
    }
    Poke();
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
  }

  void Start(Pending p) {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      // The slot is taken here, so the caller hears at once whether it
      // waits: under the lock, before the loop can hand it a slot.
      now = slots_taken_ < max_;
      if (now) {
        ++slots_taken_;
      } else {
        ++waiting_;
        if (p.slot) p.slot(true);
        queued_.push_back(std::move(p));
      }
    }
    if (now) {
      // Spawned on the caller's thread, so the child starts in the caller's
      // namespaces, as a child started by the caller itself would.
      Launched launched = Spawn(std::move(p));
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(launched));
    }
    Poke();
  }

  void Poke() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  size_t running() const {
    std::lock_guard lock(mu_);
    return slots_taken_;
  }
  size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  void Loop() {
    std::array<epoll_event, 64> events;
    for (;;) {
      const int timeout = NextTimeout();
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) Dispatch(events[i]);
      if (TakeInbox()) break;
      RunTimers();
      Deliver();
    }
    KillAll();
    Deliver();
  }

  // Moves new starts in. True when the loop is to end.
  bool TakeInbox() {
    std::deque<Launched> starts;
    bool quitting = false;
    {
      std::lock_guard lock(mu_);
      starts.swap(inbox_);
      quitting = quitting_;
    }
    for (Launched& l : starts) Adopt(std::move(l));
    return quitting;
  }

  void Dispatch(const epoll_event& ev) {
    const uint64_t token = ev.data.u64;
    if (token == kWakeToken) {
      uint64_t value;
      (void)!::read(wake_, &value, sizeof value);
      return;
    }
    if (token & kStopFlag) {
      StopRaised(static_cast<int>(token & ~kStopFlag));
      return;
    }
    auto it = children_.find(token >> 2);
    if (it == children_.end()) return;
    Child& c = it->second;
    switch (static_cast<Source>(token & 3)) {
      case kOut:
        Read(&c.out, &c.outcome.out);
        break;
      case kErr:
        Read(&c.err, &c.outcome.err);
        break;
      case kExit:
        Reap(c, /*block=*/false);
        break;
      default:
        break;
    }
    Advance(it->first);
  }

  // Spawns the child of a start that holds its slot; any thread.
  static Launched Spawn(Pending p) {
    Launched l{.p = std::move(p)};
    if (l.p.request.stop != nullptr && l.p.request.stop->stopped()) {
      l.spawned = Status::Killed("signal: killed");
    } else {
      l.spawned = internal::SpawnChild(l.p.request);
      if (l.spawned.ok() && l.p.request.use_pidfd) l.pidfd = internal::PidfdOpen(l.spawned->pid);
    }
    return l;
  }

  // Watches a spawned child, or ends one that never ran; the loop's thread.
  void Adopt(Launched l) {
    if (!l.spawned.ok()) {
      Finish(std::move(l.p), l.spawned.status());
      return;
    }
    const uint64_t id = next_id_++;
    Child& c = children_[id];
    c.p = std::move(l.p);
    c.pid = l.spawned->pid;
    c.out = l.spawned->out;
    c.err = l.spawned->err;
    c.pidfd = l.pidfd;
    Watch(c.out, Token(id, kOut));
    Watch(c.err, Token(id, kErr));
    Watch(c.pidfd, Token(id, kExit));
    const Steady now = clock_.Steady();
    const std::optional<std::chrono::milliseconds>& timeout = c.p.request.timeout;
    // A time-out too long for the clock is as good as none; compared in
    // milliseconds, as the clock's nanoseconds would overflow.
    if (timeout &&
        *timeout < std::chrono::duration_cast<std::chrono::milliseconds>(Steady::max() - now)) {
      c.deadline = now + *timeout;
      Arm(*c.deadline, id);
    }
    if (c.pidfd < 0) Arm(now + kReapInterval, id);
    if (const StopSignal* stop = c.p.request.stop) WatchStop(*stop);
  }

  // Reads a stream; at its end it is watched no further and closed (in this
  // order: a descriptor closed while a concurrent spawn briefly holds a copy
  // would otherwise stay in the epoll set, ready for ever).
  void Read(int* fd, std::string* sink) {
    if (*fd >= 0 && ReadAvailable(*fd, sink)) {
      Unwatch(*fd);
      CloseFd(fd);
    }
  }

  void Watch(int fd, uint64_t token) {
    if (fd < 0) return;
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = token}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  void Unwatch(int fd) {
    if (fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }

  // A stop is watched while a child under it runs.
  void WatchStop(const StopSignal& stop) {
    if (stop.fd() < 0) {
      // No descriptor to wait on: the flag is looked at every so often.
      Arm(clock_.Steady() + kReapInterval, 0);
      return;
    }
    if (stops_[&stop]++ == 0) Watch(stop.fd(), kStopFlag | static_cast<uint64_t>(stop.fd()));
  }

  void UnwatchStop(const StopSignal* stop) {
    if (stop == nullptr || stop->fd() < 0) return;
    auto it = stops_.find(stop);
    if (it == stops_.end() || --it->second > 0) return;
    Unwatch(stop->fd());
    stops_.erase(it);
  }

  // A raised stop stays readable: every child under it is killed, and its
  // descriptor is watched no further.
  void StopRaised(int fd) {
    const StopSignal* stop = nullptr;
    for (const auto& [s, count] : stops_) {
      if (s->fd() == fd) stop = s;
    }
    if (stop == nullptr) return;
    Unwatch(fd);
    for (auto& [id, c] : children_) {
      if (c.p.request.stop == stop) KillGroup(c);
    }
    AdvanceAll();
  }

  void Arm(Steady at, uint64_t id) { timers_.emplace(at, id); }

  int NextTimeout() const {
    if (!finished_.empty()) return 0;
    if (timers_.empty()) return -1;
    return MillisUntil(clock_.Steady(), timers_.begin()->first);
  }

  void RunTimers() {
    const Steady now = clock_.Steady();
    std::vector<uint64_t> due;
    while (!timers_.empty() && timers_.begin()->first <= now) {
      due.push_back(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
    for (uint64_t id : due) {
      if (id == 0) {
        PollStops();
        continue;
      }
      auto it = children_.find(id);
      if (it == children_.end()) continue;
      Child& c = it->second;
      if (!c.wait_status && c.pidfd < 0) {
        Reap(c, /*block=*/false);
        if (!c.wait_status) Arm(now + kReapInterval, id);
      }
      Advance(id);
    }
  }

  // Stops without a descriptor, looked at on a timer.
  void PollStops() {
    bool watching = false;
    for (auto& [id, c] : children_) {
      const StopSignal* stop = c.p.request.stop;
      if (stop == nullptr || stop->fd() >= 0) continue;
      if (stop->stopped()) {
        KillGroup(c);
      } else {
        watching = true;
      }
    }
    if (watching) Arm(clock_.Steady() + kReapInterval, 0);
    AdvanceAll();
  }

  void Reap(Child& c, bool block) {
    if (c.wait_status) return;
    for (;;) {
      int ws = 0;
      pid_t r = ::waitpid(c.pid, &ws, block ? 0 : WNOHANG);
      if (r == c.pid) {
        c.wait_status = ws;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0) {
        c.wait_error = errno;
        c.wait_status = 0;
      }
      break;
    }
    if (c.wait_status) {
      Unwatch(c.pidfd);
      CloseFd(&c.pidfd);
    }
  }

  // The group, not just the child: a grandchild would otherwise live on and
  // hold the pipes. The child is not reaped yet, so its pid still names the
  // group.
  void KillGroup(Child& c) {
    if (c.killed || c.wait_status) return;
    // A child that ended just now has finished in time; killing its group
    // would take its background jobs along.
    Reap(c, /*block=*/false);
    if (c.wait_status) return;
    ::kill(-c.pid, SIGKILL);
    c.killed = true;
  }

  void AdvanceAll() {
    std::vector<uint64_t> ids;
    ids.reserve(children_.size());
    for (const auto& [id, c] : children_) ids.push_back(id);
    for (uint64_t id : ids) Advance(id);
  }

  // Moves one child on after anything happened to it: its deadline, its exit,
  // the end of its output.
  void Advance(uint64_t id) {
    auto it = children_.find(id);
    if (it == children_.end()) return;
    Child& c = it->second;
    const Steady now = clock_.Steady();
    if (!c.wait_status) {
      if (!c.killed && c.deadline && now >= *c.deadline) KillGroup(c);
      if (!c.wait_status) return;
    }
    const bool output_done = c.out < 0 && c.err < 0;
    if (!output_done) {
      if (!c.grace_end) {
        // Nobody of the group is left to write, so whatever is still to come
        // is already in the pipes (or comes from a process that left the
        // group, which is not waited for).
        if (!internal::GroupGone(c.pid)) {
          c.grace_end = now + internal::kPipeGrace;
          Arm(*c.grace_end, id);
          return;
        }
      } else if (now < *c.grace_end) {
        return;
      }
      Read(&c.out, &c.outcome.out);
      Read(&c.err, &c.outcome.err);
    }
    Unwatch(c.out);
    Unwatch(c.err);
    CloseFd(&c.out);
    CloseFd(&c.err);
    Status status = c.wait_error != 0 ? Status::Error("wait: " + ErrnoText(c.wait_error))
                                      : internal::OutcomeOf(*c.wait_status);
    c.outcome.status = std::move(status);
    finished_.push_back(Done{std::move(c.p.done), std::move(c.outcome)});
    UnwatchStop(c.p.request.stop);
    children_.erase(it);
    FreeSlot();
  }

  // A child that never ran (refused or failed to start) ends here.
  void Finish(Pending p, Status status) {
    finished_.push_back(Done{std::move(p.done), ChildOutcome{.status = std::move(status)}});
    FreeSlot();
  }

  // Hands the slot to the first start that waits for one.
  void FreeSlot() {
    std::optional<Pending> next;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) {
        --slots_taken_;
        return;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
      --waiting_;
    }
    if (next->slot) granted_.push_back(std::move(next->slot));
    Adopt(Spawn(std::move(*next)));
  }

  // Calls the callbacks, outside every lock.
  void Deliver() {
    while (!granted_.empty() || !finished_.empty()) {
      std::vector<SlotHook> granted;
      granted.swap(granted_);
      for (SlotHook& hook : granted) hook(false);
      std::vector<Done> finished;
      finished.swap(finished_);
      for (Done& d : finished) {
        if (d.done) d.done(std::move(d.outcome));
      }
    }
  }

  // The loop ends: every running child is killed and reaped, every waiting
  // start refused.
  void KillAll() {
    for (auto& [id, c] : children_) KillGroup(c);
    for (auto& [id, c] : children_) {
      Reap(c, /*block=*/true);
      Read(&c.out, &c.outcome.out);
      Read(&c.err, &c.outcome.err);
      CloseFd(&c.out);
      CloseFd(&c.err);
      CloseFd(&c.pidfd);
      c.outcome.status = Status::Killed("signal: killed");
      finished_.push_back(Done{std::move(c.p.done), std::move(c.outcome)});
    }
    children_.clear();
    std::deque<Pending> left;
    {
      std::lock_guard lock(mu_);
      left.swap(queued_);
      for (Launched& l : inbox_) {
        if (l.spawned.ok()) {
          // Spawned but not yet watched: killed and reaped like the rest.
          ::kill(-l.spawned->pid, SIGKILL);
          int ws = 0;
          while (::waitpid(l.spawned->pid, &ws, 0) < 0 && errno == EINTR) {
          }
          CloseFd(&l.spawned->out);
          CloseFd(&l.spawned->err);
          CloseFd(&l.pidfd);
        }
        left.push_back(std::move(l.p));
      }
      inbox_.clear();
      slots_taken_ = 0;
      waiting_ = 0;
    }
    for (Pending& p : left) {
      finished_.push_back(
          Done{std::move(p.done), ChildOutcome{.status = Status::Killed("signal: killed")}});
    }
  }

  struct Done {
    ChildDone done;
    ChildOutcome outcome;
  };

  const size_t max_;
  const Clock& clock_;
  int epoll_ = -1;
  int wake_ = -1;

  mutable std::mutex mu_;
  std::deque<Launched> inbox_;  // guarded by mu_: spawned (or failed), not yet watched
  std::deque<Pending> queued_;  // guarded by mu_: waiting for a slot
  size_t slots_taken_ = 0;      // guarded by mu_
  size_t waiting_ = 0;          // guarded by mu_
  bool quitting_ = false;       // guarded by mu_

  // The loop thread's own.
  std::unordered_map<uint64_t, Child> children_;
  std::multimap<Steady, uint64_t> timers_;  // id 0: look at the stops without descriptor
  std::unordered_map<const StopSignal*, size_t> stops_;  // children under each
  std::vector<Done> finished_;
  std::vector<SlotHook> granted_;
  uint64_t next_id_ = 1;

  std::thread thread_;
};

ChildLoop::ChildLoop(ChildLoopOptions options)
    : max_children_(options.max_children == 0 ? kDefaultMaxChildren : options.max_children),
      impl_(std::make_unique<Impl>(max_children_,
                                   options.clock != nullptr ? *options.clock : SystemClock())) {}

ChildLoop::~ChildLoop() = default;

void ChildLoop::Start(ChildRequest request, ChildDone done, SlotHook slot) {
  impl_->Start(Pending{std::move(request), std::move(done), std::move(slot)});
}

void ChildLoop::Poke() { impl_->Poke(); }
size_t ChildLoop::running() const { return impl_->running(); }
size_t ChildLoop::waiting() const { return impl_->waiting(); }

namespace {

std::mutex shared_mu;
ChildLoopOptions shared_options;  // guarded by shared_mu until the loop exists
bool shared_made = false;         // guarded by shared_mu

}  // namespace

void ConfigureSharedChildLoop(ChildLoopOptions options) {
  std::lock_guard lock(shared_mu);
  if (!shared_made) shared_options = options;
}

ChildLoop& SharedChildLoop() {
  // Never destroyed: children may still be reported to callers during the
  // process's exit.
  static ChildLoop* loop = [] {
    std::lock_guard lock(shared_mu);
    shared_made = true;
    return new ChildLoop(shared_options);
  }();
  return *loop;
}

size_t ChildrenWithinDescriptors(size_t wanted, size_t nofile, size_t reserve) {
  if (nofile <= reserve) return 1;
  return std::max<size_t>(1, std::min(wanted, (nofile - reserve) / 3));
}

}  // namespace ostrel::utils
