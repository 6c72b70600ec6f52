#include "common/core/clock.h"

namespace ostrel {
namespace {

class OsClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  // Never destroyed, so threads still running at exit may keep using it.
  static const OsClock* const clock = new OsClock();
  return *clock;
}

}  // namespace ostrel
