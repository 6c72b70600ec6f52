#include "common/core/clock.h"

#include <thread>

namespace ostrel {
namespace {

class OsClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

class OsSleeper final : public Sleeper {
 public:
  bool Sleep(std::chrono::milliseconds d) override {
    std::this_thread::sleep_for(d);
    return true;
  }
};

}  // namespace

Sleeper& RealSleeper() {
  static OsSleeper* const sleeper = new OsSleeper();
  return *sleeper;
}

const Clock& SystemClock() {
  // Never destroyed, so threads still running at exit may keep using it.
  static const OsClock* const clock = new OsClock();
  return *clock;
}

}  // namespace ostrel
