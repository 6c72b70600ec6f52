#include "api/v1/listing.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/v1/agent_http.h"
#include "common/core/hand_off.h"
#include "pkg/logger/logger.h"

namespace ostrel::api::v1 {
namespace {

// A listing goes out in pieces of about this size; the reader hands batches
// of about the same size to the encoder.
constexpr size_t kPieceBytes = 64u << 10;
// Batches and pieces waiting between the threads of one listing.
constexpr size_t kWaitingAhead = 4;

// Turns stored entries into the pieces of the answer, the head in the first.
class PieceEncoder {
 public:
  explicit PieceEncoder(const std::string& head) {
    piece_.reserve(kPieceBytes * 2);
    piece_ = head;
  }

  // Adds one stored entry; true once the piece is full.
  bool Add(std::string_view key, std::string_view value) {
    if (AppendListedRecord(key, value, first_ ? "" : ",", piece_)) first_ = false;
    return piece_.size() >= kPieceBytes;
  }

  // The piece so far; the next one starts empty.
  std::string Take() {
    std::string next;
    next.reserve(kPieceBytes * 2);
    return std::exchange(piece_, std::move(next));
  }

  // The last piece: what is left, then `tail`.
  std::string Last(std::string_view tail) {
    piece_ += tail;
    return std::move(piece_);
  }

 private:
  std::string piece_;
  bool first_ = true;
};

void LogWalkError(const Status& walked) {
  if (!walked.ok()) logger::Error(entity::kGetAllError, walked.message());
}

bool StreamOnOneThread(const entity::RecordStore& store, const ListingFrame& frame,
                       const ListingWrite& write) {
  PieceEncoder encoder(frame.head);
  bool sent = true;
  const Status walked = store.Walk([&](std::string_view key, std::string_view value) {
    if (!encoder.Add(key, value)) return true;
    sent = write(encoder.Take());
    return sent;
  });
  LogWalkError(walked);
  // A listing cut short by a read error, or by the store closing, must not
  // end as if it were whole.
  return sent && walked.ok() && write(encoder.Last(frame.tail));
}

// Stored entries copied out of the walk, whose views last only for its
// callback: each key, then its value.
class EntryBatch {
 public:
  void Add(std::string_view key, std::string_view value) {
    bytes_.append(key);
    bytes_.append(value);
    sizes_.emplace_back(key.size(), value.size());
  }
  size_t bytes() const { return bytes_.size(); }
  bool empty() const { return sizes_.empty(); }

  // Visits every entry in order until `visit` returns false.
  template <typename Visit>
  bool Each(Visit&& visit) const {
    const std::string_view all = bytes_;
    size_t at = 0;
    for (const auto& [key_size, value_size] : sizes_) {
      if (!visit(all.substr(at, key_size), all.substr(at + key_size, value_size))) return false;
      at += key_size + value_size;
    }
    return true;
  }

 private:
  std::string bytes_;
  std::vector<std::pair<size_t, size_t>> sizes_;
};

// The reader and the encoder of one listing, on threads of their own; the
// caller takes the pieces. Destroying it ends both threads.
class ListingPipeline {
 public:
  ListingPipeline(const entity::RecordStore& store, const ListingFrame& frame)
      : store_(store), frame_(frame) {}
  ~ListingPipeline() { Stop(); }
  ListingPipeline(const ListingPipeline&) = delete;
  ListingPipeline& operator=(const ListingPipeline&) = delete;

  // False when a thread could not be started; then nothing is left running
  // and no piece is handed out.
  bool Start() {
    try {
      reader_ = std::thread([this] { Read(); });
      encoder_ = std::thread([this] { Encode(); });
      return true;
    } catch (const std::system_error&) {
      Stop();
      return false;
    }
  }

  // The next piece; nullopt once all were taken or the listing broke off.
  std::optional<std::string> Next() { return pieces_.Take(); }
  // Whether every piece, the last included, was handed out.
  bool whole() const { return pieces_.whole(); }

 private:
  void Read() {
    EntryBatch batch;
    bool handed = true;
    const Status walked = store_.Walk([&](std::string_view key, std::string_view value) {
      batch.Add(key, value);
      if (batch.bytes() < kPieceBytes) return true;
      handed = entries_.Put(std::exchange(batch, {}));
      return handed;
    });
    LogWalkError(walked);
    entries_.Finish(handed && walked.ok() && (batch.empty() || entries_.Put(std::move(batch))));
  }

  void Encode() {
    PieceEncoder encoder(frame_.head);
    while (std::optional<EntryBatch> batch = entries_.Take()) {
      const bool handed = batch->Each([&](std::string_view key, std::string_view value) {
        return !encoder.Add(key, value) || pieces_.Put(encoder.Take());
      });
      if (!handed) {
        entries_.Cancel();
        return;
      }
    }
    pieces_.Finish(entries_.whole() && pieces_.Put(encoder.Last(frame_.tail)));
  }

  void Stop() {
    entries_.Cancel();
    pieces_.Cancel();
    if (reader_.joinable()) reader_.join();
    if (encoder_.joinable()) encoder_.join();
  }

  const entity::RecordStore& store_;
  const ListingFrame& frame_;
  HandOff<EntryBatch> entries_{kWaitingAhead};
  HandOff<std::string> pieces_{kWaitingAhead};
  std::thread reader_;
  std::thread encoder_;
};

bool StreamOnThreeThreads(ListingPipeline& pipeline, const ListingWrite& write) {
  while (std::optional<std::string> piece = pipeline.Next()) {
    if (!write(*piece)) return false;
  }
  return pipeline.whole();
}

}  // namespace

bool ListingSlots::TryTake() {
  int used = used_.load(std::memory_order_acquire);
  while (used < limit_) {
    if (used_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool StreamListing(const entity::RecordStore& store, const ListingFrame& frame, ListingSlots& slots,
                   const ListingWrite& write) {
  if (slots.TryTake()) {
    struct Slot {
      ListingSlots& slots;
      ~Slot() { slots.Give(); }
    } slot{slots};
    ListingPipeline pipeline(store, frame);
    if (pipeline.Start()) return StreamOnThreeThreads(pipeline, write);
  }
  return StreamOnOneThread(store, frame, write);
}

}  // namespace ostrel::api::v1
