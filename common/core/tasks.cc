#include "common/core/tasks.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace ostrel {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  }
  cv_.notify_all();
  if (fd_ >= 0) {
    const uint64_t one = 1;
    // Readable from now on; the value is never read back.
    (void)!::write(fd_, &one, sizeof one);
  }
}

bool StopSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopped(); });
}

struct Waker::Hub {
  std::mutex mu;
  WakeTarget* target = nullptr;  // guarded by mu; null once the runner is gone
};

void Waker::Wake() const {
  if (!hub_) return;
  std::lock_guard lock(hub_->mu);
  if (hub_->target != nullptr) hub_->target->Wake(id_);
}

WakeHub::WakeHub(WakeTarget& target) : hub_(std::make_shared<Waker::Hub>()) {
  hub_->target = &target;
}

WakeHub::~WakeHub() {
  std::lock_guard lock(hub_->mu);
  hub_->target = nullptr;
}

namespace {

// RunBlocking's runner: an await blocks the caller until the wake comes.
class BlockingWaits final : public WakeTarget {
 public:
  void Wake(uint64_t) override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  void Await() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

bool RunBlocking(Task& task, Sleeper& sleeper) {
  BlockingWaits waits;
  WakeHub hub(waits);
  task.set_waker(hub.Make(1));
  for (Pause pause = task.Step(); pause; pause = task.Step()) {
    // The awaited work (a child process) is bounded by its own deadline and
    // killed by the stop, so this wait ends.
    if (IsAwait(pause)) {
      waits.Await();
      continue;
    }
    if (pause->count() > 0 && !sleeper.Sleep(*pause)) return false;
  }
  return true;
}

namespace {

class FunctionTask final : public Task {
 public:
  explicit FunctionTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  Pause Step() override {
    fn_();
    return kDone;
  }

 private:
  std::function<void()> fn_;
};

Pause StepOf(Task& task) {
  try {
    return task.Step();
  } catch (...) {
    return kDone;  // the task reports its own failures; the worker lives on
  }
}

}  // namespace

bool TaskRunner::Post(std::function<void()> fn) {
  return Start(std::make_unique<FunctionTask>(std::move(fn)));
}

ThreadTaskRunner::ThreadTaskRunner(TaskRunnerOptions options) {
  const int workers = std::max(1, options.workers);
  // A runner without its threads cannot work: failing to start them is as
  // fatal as running out of memory.
  timer_thread_ = std::thread(&ThreadTaskRunner::Time, this);
  workers_.reserve(workers);
  for (int i = 0; i < workers; ++i) workers_.emplace_back(&ThreadTaskRunner::Work, this);
}

ThreadTaskRunner::~ThreadTaskRunner() {
  if (Stop(std::chrono::seconds(10))) return;
  // A step outlived the bound; the threads still use this object, so they
  // are waited for whatever it takes.
  std::lock_guard life(life_mu_);
  for (std::thread& t : workers_) t.join();
  timer_thread_.join();
  joined_ = true;
}

bool ThreadTaskRunner::Start(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      task->set_waker(wakes_.Make(next_id_++));
      ready_.push_back(std::move(task));
      ++active_;
    }
  }
  if (task) return false;  // refused; destroyed here, outside the lock
  work_cv_.notify_one();
  return true;
}

size_t ThreadTaskRunner::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void ThreadTaskRunner::Wake(uint64_t task_id) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    auto it = parked_.find(task_id);
    if (it == parked_.end()) {
      woken_early_.insert(task_id);  // its step has not returned yet
      return;
    }
    ready_.push_back(std::move(it->second));
    parked_.erase(it);
  }
  work_cv_.notify_one();
}

std::unique_ptr<Task> ThreadTaskRunner::Reschedule(std::unique_ptr<Task> task, Pause pause) {
  if (stopping_ || !pause) {
    --active_;
    return task;
  }
  if (IsAwait(pause)) {
    const uint64_t id = task->waker().id();
    if (woken_early_.erase(id) == 0) {
      parked_.emplace(id, std::move(task));
      return nullptr;
    }
    pause = std::chrono::milliseconds(0);  // the work ended before the step did
  }
  if (pause->count() <= 0) {
    ready_.push_back(std::move(task));
    work_cv_.notify_one();
    return nullptr;
  }
  const bool earliest =
      timers_.empty() || std::chrono::steady_clock::now() + *pause < timers_.begin()->first;
  timers_.emplace(std::chrono::steady_clock::now() + *pause, std::move(task));
  if (earliest) timer_cv_.notify_one();
  return nullptr;
}

void ThreadTaskRunner::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    work_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    std::unique_ptr<Task> task = std::move(ready_.front());
    ready_.pop_front();
    ++running_;
    lock.unlock();
    const Pause pause = StepOf(*task);
    lock.lock();
    --running_;
    std::unique_ptr<Task> done = Reschedule(std::move(task), pause);
    idle_cv_.notify_all();
    if (done) {
      lock.unlock();
      done.reset();
      lock.lock();
    }
  }
}

void ThreadTaskRunner::Time() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    const SteadyTime due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      timer_cv_.wait_until(lock, due);
      continue;
    }
    // Every pause that has ended moves to the ready queue, in order.
    const SteadyTime now = std::chrono::steady_clock::now();
    size_t moved = 0;
    while (!timers_.empty() && timers_.begin()->first <= now) {
      ready_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
      ++moved;
    }
    if (moved == 1) {
      work_cv_.notify_one();
    } else {
      work_cv_.notify_all();
    }
  }
}

void ThreadTaskRunner::EndPauses() {
  {
    std::lock_guard lock(mu_);
    if (timers_.empty()) return;
    for (auto& [due, task] : timers_) ready_.push_back(std::move(task));
    timers_.clear();
  }
  work_cv_.notify_all();
}

void ThreadTaskRunner::DropWaiting() {
  std::deque<std::unique_ptr<Task>> ready;
  std::multimap<SteadyTime, std::unique_ptr<Task>> timers;
  std::unordered_map<uint64_t, std::unique_ptr<Task>> parked;
  {
    std::lock_guard lock(mu_);
    ready.swap(ready_);
    timers.swap(timers_);
    parked.swap(parked_);
    woken_early_.clear();
    active_ -= ready.size() + timers.size() + parked.size();
  }
  // The tasks' destructors run here, outside the lock.
}

bool ThreadTaskRunner::Stop(std::chrono::milliseconds bound) {
  std::lock_guard life(life_mu_);
  if (joined_) return true;
  stop_.Stop();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  timer_cv_.notify_all();
  DropWaiting();
  bool idle = false;
  {
    std::unique_lock lock(mu_);
    idle = idle_cv_.wait_for(lock, bound, [this] { return running_ == 0; });
  }
  if (!idle) return false;
  for (std::thread& t : workers_) t.join();
  timer_thread_.join();
  joined_ = true;
  return true;
}

namespace {

struct FanOut {
  std::mutex mu;
  size_t n = 0;
  size_t max_in_flight = 1;
  size_t next = 0;         // guarded by mu
  size_t in_flight = 0;    // guarded by mu
  size_t finished = 0;     // guarded by mu
  bool launching = false;  // guarded by mu: one thread starts at a time
  std::function<void(size_t, FinishFn)> start;
  std::function<void()> all_done;
};

void Finish(const std::shared_ptr<FanOut>& f);

// Starts what there is room for. A start that finishes at once makes room
// again; the loop (not a recursion) takes that up.
void Launch(const std::shared_ptr<FanOut>& f) {
  std::unique_lock lock(f->mu);
  if (f->launching) return;  // the launching thread sees the room made
  f->launching = true;
  while (f->next < f->n && f->in_flight < f->max_in_flight) {
    const size_t i = f->next++;
    ++f->in_flight;
    lock.unlock();
    f->start(i, [f] { Finish(f); });
    lock.lock();
  }
  f->launching = false;
}

void Finish(const std::shared_ptr<FanOut>& f) {
  bool all = false;
  {
    std::lock_guard lock(f->mu);
    --f->in_flight;
    all = ++f->finished == f->n;
  }
  if (all) {
    f->all_done();
  } else {
    Launch(f);
  }
}

}  // namespace

void StartEach(size_t n, size_t max_in_flight, std::function<void(size_t, FinishFn)> start,
               std::function<void()> all_done) {
  if (n == 0) {
    all_done();
    return;
  }
  auto f = std::make_shared<FanOut>();
  f->n = n;
  f->max_in_flight = std::max<size_t>(1, max_in_flight);
  f->start = std::move(start);
  f->all_done = std::move(all_done);
  Launch(f);
}

}  // namespace ostrel
