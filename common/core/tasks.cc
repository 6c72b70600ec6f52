#include "common/core/tasks.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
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

bool RunBlocking(Task& task, Sleeper& sleeper) {
  for (Pause pause = task.Step(); pause; pause = task.Step()) {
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

std::unique_ptr<Task> ThreadTaskRunner::Reschedule(std::unique_ptr<Task> task, Pause pause) {
  if (stopping_ || !pause) {
    --active_;
    return task;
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

void ThreadTaskRunner::DropWaiting() {
  std::deque<std::unique_ptr<Task>> ready;
  std::multimap<SteadyTime, std::unique_ptr<Task>> timers;
  {
    std::lock_guard lock(mu_);
    ready.swap(ready_);
    timers.swap(timers_);
    active_ -= ready.size() + timers.size();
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

void ParallelFor(size_t n, size_t max_in_flight, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto drain = [&next, n, &fn] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  const size_t helpers = std::min(n, std::max<size_t>(1, max_in_flight)) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // fewer at once; the caller's thread still takes its share
    }
  }
  drain();
  for (std::thread& t : threads) t.join();
}

}  // namespace ostrel
