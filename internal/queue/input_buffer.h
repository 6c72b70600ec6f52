// The result queue's input buffer: a bounded FIFO of outgoing messages shared
// by every publisher and every worker of one KafkaClient.
//
//   InputBuffer buffer(100);
//   Status s = buffer.Put({"ostrel_init", value});   // a publisher
//   while (auto m = buffer.Take()) Send(*m);          // a worker (or TakeSome)
//   buffer.Close();                                   // the stop signal
//
// Holds at most `capacity` messages; Put waits while it is full. With
// capacity 0 a Put returns only once a worker has taken its message: the
// hand-off itself is the only buffer. Close is final and wakes every waiter:
// Put fails with "producer is stopped" (also for a Put that was waiting, whose
// message is then not left behind), and Take returns nothing even when
// messages remain, so after the stop no worker takes anything more.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/core/status.h"

namespace ostrel::queue::internal {

// One message on its way: a topic, the encoded value and the key (empty:
// none). No headers, no partition.
struct Outgoing {
  std::string topic;
  std::string value;
  std::string key;
  // Its id in the message spool; 0 when the queue keeps no spool.
  uint64_t spool_id = 0;
};

inline constexpr const char* kStoppedText = "producer is stopped";

class InputBuffer {
 public:
  explicit InputBuffer(size_t capacity) : capacity_(capacity) {}
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  Status Put(Outgoing message) {
    std::unique_lock lock(mu_);
    const size_t slots = std::max<size_t>(capacity_, 1);
    has_room_.wait(lock, [&] { return closed_ || items_.size() < slots; });
    if (closed_) return Status::Error(kStoppedText);
    items_.push_back(std::move(message));
    const uint64_t ticket = put_count_++;
    has_item_.notify_one();
    if (capacity_ > 0) return Status::Ok();

    has_room_.wait(lock, [&] { return closed_ || taken_count_ > ticket; });
    if (taken_count_ > ticket) return Status::Ok();
    // Closed before any worker took it. With no capacity ours is the only
    // message inside; take it back, since the caller is told it was not sent.
    items_.pop_back();
    return Status::Error(kStoppedText);
  }

  // Waits for a message; nullopt once closed.
  std::optional<Outgoing> Take() {
    std::vector<Outgoing> one;
    if (!TakeSome(1, one)) return std::nullopt;
    return std::move(one.front());
  }

  // Waits for at least one message, then moves up to `max` of the oldest
  // into `out` (which it clears first). False once closed. Taking several
  // at once spares a wake-up per message when publishers are busy; the
  // bound leaves work for the other workers.
  bool TakeSome(size_t max, std::vector<Outgoing>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    has_item_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return false;
    const size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    taken_count_ += n;
    // With capacity 0 one publisher waits for its message to be taken and
    // others for the room, on the same condition; wake them all.
    if (capacity_ == 0 || n > 1) {
      has_room_.notify_all();
    } else {
      has_room_.notify_one();
    }
    // Others may find work in what is left.
    if (!items_.empty()) has_item_.notify_one();
    return true;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    has_item_.notify_all();
    has_room_.notify_all();
  }

  // Messages inside (after Close: those no worker will send).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable has_item_;  // workers wait here
  std::condition_variable has_room_;  // publishers wait here
  std::deque<Outgoing> items_;        // guarded by mu_
  uint64_t put_count_ = 0;            // guarded by mu_
  uint64_t taken_count_ = 0;          // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace ostrel::queue::internal
