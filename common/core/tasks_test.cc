/*
 * Puts the thread runner, the stop signal, the blocking runner and the fan-out to work on real
 * threads, and the manual runner on a clock that moves without waiting. The helper tasks report
 * through atomics owned by the test, counting steps and destructions, so that a task dropped in
 * mid-pause can be told from one that ran on. Threaded tests wait until those counters show the
 * state they need, then stop the runner and check the totals. The counters must therefore stay
 * alive until the last task is destroyed, through their place outside the runner's scope or a Stop
 * before it ends.
 */
#include "common/core/tasks.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/fake_time.h"

namespace ostrel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

// Pauses for each of `pauses` in turn, noting each step; counts its own
// destruction.
class PausingTask : public Task {
 public:
  PausingTask(std::vector<milliseconds> pauses, std::atomic<int>* steps,
              std::atomic<int>* destroyed)
      : pauses_(std::move(pauses)), steps_(steps), destroyed_(destroyed) {}
  ~PausingTask() override { destroyed_->fetch_add(1); }

  Pause Step() override {
    steps_->fetch_add(1);
    // The step after the last pause ends the task, so n pauses make n + 1 steps.
    if (next_ == pauses_.size()) return kDone;
    return pauses_[next_++];
  }

 private:
  std::vector<milliseconds> pauses_;
  size_t next_ = 0;
  std::atomic<int>* steps_;
  std::atomic<int>* destroyed_;
};

TEST(ThreadTaskRunnerTest, StopEndsAThousandWaitsAtOnce) {
  // Four workers for a thousand tasks: all the first steps can only run if a paused task gives its
  // worker back.
  ThreadTaskRunner tasks({.workers = 4});
  std::atomic<int> steps{0};
  std::atomic<int> destroyed{0};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(tasks.Start(
        std::make_unique<PausingTask>(std::vector<milliseconds>{hours(1)}, &steps, &destroyed)));
  }
  // Sleepers on other threads wait for the same signal.
  std::vector<std::thread> sleepers;
  std::atomic<int> cut_short{0};
  for (int i = 0; i < 8; ++i) {
    sleepers.emplace_back([&] {
      if (!tasks.sleeper().Sleep(hours(1))) cut_short.fetch_add(1);
    });
  }
  while (steps.load() < 1000) std::this_thread::yield();  // every task waits now

  // A step is counted before it returns, so a few tasks may not be in the timer queue yet. The
  // count of destructions still holds: a step that returns after the stop has its task destroyed
  // by the worker, which Stop joins. A sleeper that arrives late finds the signal already raised
  // and is cut short too.
  EXPECT_TRUE(tasks.Stop(seconds(30)));
  for (std::thread& t : sleepers) t.join();
  EXPECT_EQ(steps.load(), 1000);  // no step after the pause
  EXPECT_EQ(destroyed.load(), 1000);
  EXPECT_EQ(tasks.active(), 0u);
  EXPECT_EQ(cut_short.load(), 8);
  EXPECT_TRUE(tasks.stop().stopped());
  EXPECT_FALSE(
      tasks.Start(std::make_unique<PausingTask>(std::vector<milliseconds>{}, &steps, &destroyed)));
  // The refused task dies within Start without a step: 1000 + 1.
  EXPECT_EQ(destroyed.load(), 1001);
}

TEST(ThreadTaskRunnerTest, RunsEveryStepInTurn) {
  ThreadTaskRunner tasks({.workers = 2});
  std::atomic<int> steps{0};
  std::atomic<int> destroyed{0};
  for (int i = 0; i < 20; ++i) {
    // The zero pause goes straight back to the ready queue, the other two pass through the timer
    // thread. Three pauses give four steps a task, 80 in all.
    tasks.Start(std::make_unique<PausingTask>(
        std::vector<milliseconds>{milliseconds(0), milliseconds(1), milliseconds(2)}, &steps,
        &destroyed));
  }
  std::atomic<bool> posted{false};
  tasks.Post([&] { posted = true; });
  while (destroyed.load() < 20 || !posted) std::this_thread::yield();
  EXPECT_EQ(steps.load(), 20 * 4);
  EXPECT_EQ(tasks.active(), 0u);
  EXPECT_TRUE(tasks.Stop(seconds(30)));
}

TEST(ThreadTaskRunnerTest, AStepThatThrowsEndsOnlyItsTask) {
  ThreadTaskRunner tasks({.workers = 1});
  std::atomic<bool> after{false};
  // With one worker and a first-in, first-out queue, the throwing function runs first, and the
  // next one needs the same thread to have survived it.
  tasks.Post([] { throw std::runtime_error("boom"); });
  tasks.Post([&] { after = true; });
  while (!after) std::this_thread::yield();
  EXPECT_TRUE(tasks.Stop(seconds(30)));
}

TEST(ThreadTaskRunnerTest, StopGivesARunningStepItsBound) {
  ThreadTaskRunner tasks({.workers = 1});
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  // The test waits for `started` before it stops the runner; a function still queued would be
  // dropped, and the first Stop would succeed.
  tasks.Post([&] {
    started = true;
    while (!release) std::this_thread::yield();
  });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(tasks.Stop(milliseconds(1)));  // still running
  release = true;
  // A Stop that timed out has joined nothing, so a second call waits again and joins the threads
  // once the step has returned.
  EXPECT_TRUE(tasks.Stop(seconds(30)));
}

TEST(StopSignalTest, WakesWaitersAndItsDescriptor) {
  StopSignal stop;
  EXPECT_TRUE(stop.WaitFor(milliseconds(1)));
  ASSERT_GE(stop.fd(), 0);
  pollfd before{stop.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&before, 1, 0), 0);
  std::thread t([&] { stop.Stop(); });
  // Either order of the two threads works: if the signal is raised first, the wait checks it
  // before blocking and returns at once.
  EXPECT_FALSE(stop.WaitFor(hours(1)));
  // Stop wakes the waiters before it writes to the descriptor, so only the join makes sure that
  // the poll below finds it readable.
  t.join();
  pollfd after{stop.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&after, 1, 0), 1);
  stop.Stop();  // twice is harmless
  EXPECT_TRUE(stop.stopped());
}

TEST(ManualTaskRunnerTest, APauseOfFiveMinutesPassesOnTheManualClock) {
  const auto start = std::chrono::system_clock::time_point(seconds(1700000000));
  ManualClock clock(start);
  ManualTaskRunner tasks(clock);
  std::vector<std::chrono::system_clock::time_point> seen;
  struct Waiter : Task {
    Waiter(ManualClock& c, std::vector<std::chrono::system_clock::time_point>& s)
        : clock(c), seen(s) {}
    Pause Step() override {
      seen.push_back(clock.Now());
      // The step has just added its own entry, so sizes 1 and 2 ask for another pause and size 3
      // ends the task: steps at 0, 300 and 600 seconds.
      return seen.size() < 3 ? Pause(seconds(300)) : kDone;
    }
    ManualClock& clock;
    std::vector<std::chrono::system_clock::time_point>& seen;
  };
  tasks.Start(std::make_unique<Waiter>(clock, seen));
  EXPECT_EQ(tasks.RunUntilIdle(), 3u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1] - seen[0], seconds(300));
  EXPECT_EQ(seen[2], start + seconds(600));
  EXPECT_EQ(tasks.active(), 0u);
}

TEST(ManualTaskRunnerTest, StopDropsWaitingTasksAndCutsSleeps) {
  ManualClock clock;
  ManualTaskRunner tasks(clock);
  std::atomic<int> steps{0};
  std::atomic<int> destroyed{0};
  tasks.Start(
      std::make_unique<PausingTask>(std::vector<milliseconds>{hours(1)}, &steps, &destroyed));
  // One step leaves the task in its hour-long pause, which gives the stop below something to drop.
  EXPECT_EQ(tasks.RunUntilIdle(1), 1u);
  EXPECT_TRUE(tasks.sleeper().Sleep(seconds(5)));
  tasks.Stop();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(tasks.RunUntilIdle(), 0u);
  EXPECT_FALSE(tasks.sleeper().Sleep(seconds(5)));
}

TEST(RunBlockingTest, SleepsThroughPausesAndStopsWithTheSleeper) {
  ManualClock clock;
  StopSignal stop;
  RecordingSleeper sleeper(&clock, &stop);
  std::atomic<int> steps{0};
  std::atomic<int> destroyed{0};
  PausingTask task({seconds(0), seconds(120), seconds(120)}, &steps, &destroyed);
  EXPECT_TRUE(RunBlocking(task, sleeper));
  EXPECT_EQ(steps.load(), 4);
  EXPECT_EQ(sleeper.calls(), 2);  // a zero pause does not sleep
  EXPECT_EQ(clock.Now().time_since_epoch(), seconds(240));

  PausingTask stopped({seconds(1), seconds(1)}, &steps, &destroyed);
  stop.Stop();
  // The first step runs before the sleeper is asked for the first time, hence one more step, 4 +
  // 1, even though the signal was already raised.
  EXPECT_FALSE(RunBlocking(stopped, sleeper));
  EXPECT_EQ(steps.load(), 5);
}

// Awaits `rounds` times; each await is ended by a thread of its own, at once
// (often before the step has returned) or after a while.
class AwaitingTask : public Task {
 public:
  AwaitingTask(int rounds, std::atomic<int>* steps, std::atomic<int>* destroyed,
               std::vector<std::thread>* wakers, std::mutex* wakers_mu)
      : rounds_(rounds),
        steps_(steps),
        destroyed_(destroyed),
        wakers_(wakers),
        wakers_mu_(wakers_mu) {}
  ~AwaitingTask() override { destroyed_->fetch_add(1); }

  Pause Step() override {
    steps_->fetch_add(1);
    // The count drops even on the last step; six rounds make seven steps.
    if (rounds_-- == 0) return kDone;
    // Tests the count after the drop: six rounds leave 5, 4, 3, 2, 1, 0 and so alternate between 5
    // ms and no delay.
    const milliseconds delay(rounds_ % 2 == 0 ? 0 : 5);
    std::lock_guard lock(*wakers_mu_);
    // The thread keeps its own copy of the waker, since the task may be run to its end and
    // destroyed as soon as the wake is delivered.
    wakers_->emplace_back([w = waker(), delay] {
      std::this_thread::sleep_for(delay);
      w.Wake();
    });
    return kAwait;
  }

 private:
  int rounds_;
  std::atomic<int>* steps_;
  std::atomic<int>* destroyed_;
  std::vector<std::thread>* wakers_;
  std::mutex* wakers_mu_;
};

TEST(AwaitTest, AwaitingTasksHoldNoWorkerAndWakeInAnyOrder) {
  std::atomic<int> steps{0}, destroyed{0};
  std::vector<std::thread> wakers;
  std::mutex wakers_mu;
  {
    // One worker: a task that held it while awaiting would stall the rest.
    ThreadTaskRunner tasks({.workers = 1});
    for (int i = 0; i < 50; ++i) {
      tasks.Start(std::make_unique<AwaitingTask>(6, &steps, &destroyed, &wakers, &wakers_mu));
    }
    // Gives up after 2000 sleeps of 5 ms, about ten seconds, so a lost wake fails the test instead
    // of hanging it.
    for (int i = 0; i < 2000 && destroyed.load() < 50; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(destroyed.load(), 50);
    EXPECT_EQ(steps.load(), 50 * 7);
    // The worker lowers the active count before it destroys a finished task, so 50 destructions
    // imply zero here.
    EXPECT_EQ(tasks.active(), 0u);
  }
  for (std::thread& t : wakers) t.join();
}

TEST(AwaitTest, StopDestroysAwaitingTasksAndLateWakesDoNothing) {
  std::atomic<int> destroyed{0};
  Waker kept;
  std::atomic<bool> awaiting{false};
  {
    ThreadTaskRunner tasks({.workers = 2});
    class Forever : public Task {
     public:
      Forever(Waker* out, std::atomic<bool>* awaiting, std::atomic<int>* destroyed)
          : out_(out), awaiting_(awaiting), destroyed_(destroyed) {}
      ~Forever() override { destroyed_->fetch_add(1); }
      Pause Step() override {
        *out_ = waker();
        awaiting_->store(true);
        return kAwait;
      }

     private:
      Waker* out_;
      std::atomic<bool>* awaiting_;
      std::atomic<int>* destroyed_;
    };
    tasks.Start(std::make_unique<Forever>(&kept, &awaiting, &destroyed));
    for (int i = 0; i < 1000 && !awaiting.load(); ++i) std::this_thread::sleep_for(1ms);
    // Holds whether the step is still returning or the task is already parked; both count as
    // active.
    EXPECT_EQ(tasks.active(), 1u);
    EXPECT_TRUE(tasks.Stop(seconds(1)));
    EXPECT_EQ(destroyed.load(), 1);
    kept.Wake();  // its task is gone
  }
  // The waker shares ownership of the hub, which outlives the runner and has had its target
  // cleared.
  kept.Wake();  // its runner is gone
}

TEST(AwaitTest, RunBlockingAndManualRunnerWaitForTheWake) {
  std::atomic<int> steps{0}, destroyed{0};
  std::vector<std::thread> wakers;
  std::mutex wakers_mu;
  {
    AwaitingTask task(4, &steps, &destroyed, &wakers, &wakers_mu);
    RecordingSleeper sleeper;
    EXPECT_TRUE(RunBlocking(task, sleeper));
    EXPECT_EQ(steps.load(), 5);
  }
  ManualClock clock;
  ManualTaskRunner tasks(clock);
  tasks.Start(std::make_unique<AwaitingTask>(4, &steps, &destroyed, &wakers, &wakers_mu));
  tasks.RunUntilIdle();
  // Five steps from each of the two tasks; the first task was destroyed at the end of its block.
  EXPECT_EQ(steps.load(), 10);
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(clock.Now(), ManualClock().Now());  // awaiting moves no simulated time
  for (std::thread& t : wakers) t.join();
}

TEST(StartEachTest, KeepsTheBoundAndEndsOnceWhateverThreadFinishes) {
  for (size_t bound : {size_t{1}, size_t{3}, size_t{64}}) {
    for (bool at_once : {true, false}) {
      std::mutex mu;
      std::vector<std::thread> threads;
      std::atomic<int> in_flight{0}, most{0}, started{0}, all_done{0};
      std::vector<int> seen(100, 0);
      StartEach(
          seen.size(), bound,
          [&](size_t i, FinishFn finished) {
            ++seen[i];
            started.fetch_add(1);
            const int now = in_flight.fetch_add(1) + 1;
            // A failed exchange reloads `m`, so the loop ends once this value is stored or another
            // thread has recorded one at least as high.
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            // The count must drop before `finished` is called, because that call may start the
            // next item on this same thread; the other way round, a bound of 1 would show 2 in
            // flight.
            auto finish = [&in_flight, finished = std::move(finished)] {
              in_flight.fetch_sub(1);
              finished();
            };
            if (at_once) {
              finish();  // ends inside its start, as a scripted runner does
            } else {
              std::lock_guard lock(mu);
              threads.emplace_back(finish);
            }
          },
          [&] { all_done.fetch_add(1); });
      for (int i = 0; i < 2000 && all_done.load() == 0; ++i) std::this_thread::sleep_for(1ms);
      {
        // Once all_done has run, each start has already added its thread, so no thread being
        // joined still needs this lock.
        std::lock_guard lock(mu);
        for (std::thread& t : threads) t.join();
      }
      EXPECT_EQ(all_done.load(), 1) << bound;
      EXPECT_EQ(started.load(), 100);
      for (int n : seen) EXPECT_EQ(n, 1);
      EXPECT_LE(most.load(), static_cast<int>(bound));
    }
  }
  // With no items all_done runs inside the call itself, so a plain int will do.
  int none = 0;
  StartEach(
      0, 4, [](size_t, FinishFn) { FAIL(); }, [&] { ++none; });
  EXPECT_EQ(none, 1);
}

}  // namespace
}  // namespace ostrel
