// The process's own memory, for the benchmarks that report what a call holds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace ostrel::bench {

// The process's anonymous resident memory, in KB: the heap and the stacks,
// not the mapped files (LevelDB's tables) that the page cache holds anyway.
inline long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return 0;
}

// The highest RssKb seen while `work` runs, sampled every 2 ms.
template <class Work>
long PeakRssKbDuring(Work work) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{RssKb()};
  std::thread sampler([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), RssKb()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done.store(true);
  sampler.join();
  return std::max(peak.load(), RssKb());
}

}  // namespace ostrel::bench
