// A bounded queue between two threads of a pipeline.
//
//   HandOff<std::string> pieces(4);
//   std::thread producer([&] {
//     bool handed = true;
//     for (...) if (!(handed = pieces.Put(Next()))) break;
//     pieces.Finish(handed && all_read);
//   });
//   while (std::optional<std::string> piece = pieces.Take()) {
//     if (!Write(*piece)) pieces.Cancel();
//   }
//   producer.join();
//   if (!pieces.whole()) ...  // the producer stopped short, or was cancelled
//
// The producer puts items, waiting while the queue is full, then finishes,
// saying whether what it put is all there was. The consumer takes them until
// none is left. Either side may cancel: every wait ends at once and later
// puts and takes fail, so neither side waits for one that has gone.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel {

template <typename T>
class HandOff {
 public:
  explicit HandOff(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Waits for room, then queues `item`. False, dropping it, once cancelled.
  bool Put(T item) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return cancelled_ || items_.size() < capacity_; });
    if (cancelled_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // The next item, waiting for one; nullopt once cancelled, or once the
  // producer has finished and every item has been taken.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return cancelled_ || finished_ || !items_.empty(); });
    if (cancelled_ || items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    room_.notify_one();
    return item;
  }

  // The producer's end: nothing more comes. `whole` says whether what was put
  // is all there was.
  void Finish(bool whole) {
    std::lock_guard lock(mu_);
    finished_ = true;
    whole_ = whole;
    ready_.notify_all();
  }

  // Ends every wait and every later put and take; what is queued is dropped.
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    items_.clear();
    room_.notify_all();
    ready_.notify_all();
  }

  // Whether the producer finished whole and nobody cancelled.
  bool whole() const {
    std::lock_guard lock(mu_);
    return finished_ && whole_ && !cancelled_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<T> items_;  // guarded by mu_
  bool finished_ = false;
  bool whole_ = false;
  bool cancelled_ = false;
};

}  // namespace ostrel
