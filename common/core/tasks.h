// Background work: the stop signal, waits that it ends, and the facility
// that runs the agent's long operations without holding a thread while they
// wait.
//
//   class Discovery : public Task {
//     Pause Step() override {
//       if (Probe()) return kDone;
//       return --left_ > 0 ? Pause(std::chrono::seconds(120)) : kDone;
//     }
//   };
//   ThreadTaskRunner tasks({.workers = 16});
//   tasks.Start(std::make_unique<Discovery>(...));
//   ...
//   tasks.Stop(std::chrono::seconds(10));  // every wait ends now; steps under way get 10 s
//
// A task is a sequence of steps. Each step runs on a worker of a bounded
// pool and returns the pause before the next step, or kDone. A pause is a
// timer on one scheduler thread; while it runs the task holds no thread, so a
// thousand waiting runs cost a thousand small objects, not a thousand
// threads. Stop ends every pause at once: the task is destroyed without
// running another step.
//
// The same steps run on a caller's thread with RunBlocking, which sleeps
// through the pauses with a Sleeper; a pause of zero does not sleep at all.
//
// Thread safety: StopSignal, StoppableSleeper and ThreadTaskRunner may be
// used from any thread. A task's steps never run at the same time as each
// other, and each step happens after the previous one has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/core/clock.h"

namespace ostrel {

// Raised once, seen by every waiter at once.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the signal; every wait ends. Later calls do nothing.
  void Stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Waits `d`, or until the signal is raised. True when all of `d` passed
  // without it.
  bool WaitFor(std::chrono::milliseconds d) const;

  // A descriptor that becomes readable when the signal is raised, for code
  // that waits in poll(2). -1 when none could be made; then only stopped()
  // tells.
  int fd() const { return fd_; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
  int fd_ = -1;  // an eventfd
};

// Sleeps until the time has passed or the signal is raised.
class StoppableSleeper final : public Sleeper {
 public:
  explicit StoppableSleeper(const StopSignal& stop) : stop_(stop) {}
  bool Sleep(std::chrono::milliseconds d) override { return stop_.WaitFor(d); }

 private:
  const StopSignal& stop_;
};

// The pause before a task's next step; kDone ends the task.
using Pause = std::optional<std::chrono::milliseconds>;
inline constexpr Pause kDone = std::nullopt;
// What a step returns once it has started work that ends elsewhere (a child
// process watched by a loop): the task holds neither a thread nor a timer
// until its Waker is called.
inline constexpr Pause kAwait = std::chrono::milliseconds::min();
inline bool IsAwait(const Pause& pause) { return pause && *pause == *kAwait; }

// Where a Waker delivers: the runner of the task. Implemented by runners.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void Wake(uint64_t task_id) = 0;
};

// Schedules the next step of a task whose step returned kAwait. Call it
// once per kAwait, from any thread, when the awaited work has ended; it may
// be called before the step has even returned. What the work produced must
// be written before the call: the next step reads it after the runner's
// lock has passed it along. A Waker outliving its runner, or a task already
// destroyed by a stop, does nothing.
class Waker {
 public:
  Waker() = default;
  void Wake() const;
  uint64_t id() const { return id_; }

 private:
  friend class WakeHub;
  struct Hub;
  Waker(std::shared_ptr<Hub> hub, uint64_t id) : hub_(std::move(hub)), id_(id) {}
  std::shared_ptr<Hub> hub_;
  uint64_t id_ = 0;
};

// A runner's end of its Wakers: hands out one per task and cuts them all
// off when the runner goes.
class WakeHub {
 public:
  explicit WakeHub(WakeTarget& target);
  ~WakeHub();  // Wakers called from now on do nothing
  WakeHub(const WakeHub&) = delete;
  WakeHub& operator=(const WakeHub&) = delete;
  Waker Make(uint64_t task_id) const { return Waker(hub_, task_id); }

 private:
  std::shared_ptr<Waker::Hub> hub_;
};

class Task {
 public:
  virtual ~Task() = default;
  // One step. An exception escaping it ends the task.
  virtual Pause Step() = 0;

  // Set by the runner before the first step.
  const Waker& waker() const { return waker_; }
  void set_waker(Waker waker) { waker_ = std::move(waker); }

 private:
  Waker waker_;
};

// Runs `task` to its end on the calling thread, sleeping through its pauses
// and blocking through its awaits. False when the sleeper was stopped before
// the task ended (no further step ran).
bool RunBlocking(Task& task, Sleeper& sleeper);

// Where background tasks run. Production uses ThreadTaskRunner; tests use a
// runner that moves a manual clock instead of waiting.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;

  // Starts `task`: its first step runs as soon as a worker is free. False
  // after Stop; the task is then destroyed without a step.
  virtual bool Start(std::unique_ptr<Task> task) = 0;

  // Runs `fn` once, as a task of one step.
  bool Post(std::function<void()> fn);

  // Raised when the runner stops; background code checks it between steps
  // of its own.
  virtual const StopSignal& stop() const = 0;

  // A wait that the stop signal ends at once.
  virtual Sleeper& sleeper() = 0;

  // Tasks started and not yet ended.
  virtual size_t active() const = 0;
};

struct TaskRunnerOptions {
  // Workers that run steps: this bounds the commands that background work
  // runs at once.
  int workers = 16;
};

class ThreadTaskRunner final : public TaskRunner, private WakeTarget {
 public:
  explicit ThreadTaskRunner(TaskRunnerOptions options = {});
  // Stops with a bound of ten seconds unless Stop ran already; when a step
  // outlives that, waits for it.
  ~ThreadTaskRunner() override;
  ThreadTaskRunner(const ThreadTaskRunner&) = delete;
  ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

  bool Start(std::unique_ptr<Task> task) override;
  const StopSignal& stop() const override { return stop_; }
  Sleeper& sleeper() override { return sleeper_; }
  size_t active() const override;

  // Raises the stop signal, takes no further task, destroys every task that
  // waits (pausing, awaiting or queued) and gives the steps under way up to `bound` to
  // return. True when they all did and the threads were joined; false when a
  // step still runs, whose threads then go on until the process ends: the
  // runner must then be left undestroyed.
  bool Stop(std::chrono::milliseconds bound);

  // Ends every pause under way now: those tasks take their next step as
  // soon as a worker is free. For a runner whose tasks look at a stop of
  // their own (the agent's halt) and must not wait out a pause once it is
  // raised.
  void EndPauses();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  void Work();
  void Time();
  void Wake(uint64_t task_id) override;
  // Called with mu_ held; a task that is done is handed back for
  // destruction outside the lock.
  std::unique_ptr<Task> Reschedule(std::unique_ptr<Task> task, Pause pause);
  void DropWaiting();

  StopSignal stop_;
  StoppableSleeper sleeper_{stop_};

  mutable std::mutex mu_;
  std::condition_variable work_cv_;          // a task is ready, or stopping
  std::condition_variable timer_cv_;         // the earliest pause changed, or stopping
  std::condition_variable idle_cv_;          // a step ended
  std::deque<std::unique_ptr<Task>> ready_;  // guarded by mu_
  std::multimap<SteadyTime, std::unique_ptr<Task>> timers_;  // guarded by mu_
  // Tasks whose step returned kAwait, by id, until woken; and the ids woken
  // while their step still ran.
  std::unordered_map<uint64_t, std::unique_ptr<Task>> parked_;  // guarded by mu_
  std::unordered_set<uint64_t> woken_early_;                    // guarded by mu_
  uint64_t next_id_ = 1;                                        // guarded by mu_
  size_t active_ = 0;                                           // guarded by mu_
  size_t running_ = 0;                                          // guarded by mu_
  bool stopping_ = false;                                       // guarded by mu_

  WakeHub wakes_{*this};
  std::mutex life_mu_;  // serialises Stop
  bool joined_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_thread_;
};

// A fan-out of work that ends elsewhere: calls start(i, finished)
// for every i below `n`, at most `max_in_flight` unfinished at once, and
// all_done() once every one has called its `finished`. Holds no thread: a
// further start runs on the thread whose `finished` made room (possibly
// inside a start that finished at once). With n == 0, all_done runs here.
using FinishFn = std::function<void()>;
void StartEach(size_t n, size_t max_in_flight, std::function<void(size_t, FinishFn)> start,
               std::function<void()> all_done);

}  // namespace ostrel
