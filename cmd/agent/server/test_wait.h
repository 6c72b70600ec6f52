// Waiting in the server tests for what another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel::server {

// Polls `done` every millisecond until it holds (true) or `patience` has
// passed (false).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ostrel::server
