// The full listing of the record store (GET /agent/db with no parameters),
// streamed from one snapshot: the envelope's head, each record as
// AppendListedRecord writes it, then the tail, in pieces of about 64 KiB.
//
//   ListingSlots slots(4);
//   const bool whole = StreamListing(store, {head, tail}, slots, [&](std::string_view piece) {
//     return sink.write(piece.data(), piece.size());
//   });
//
// Reading the store, encoding the records and writing them out take about
// the same time each, so a listing that gets a slot runs them on three
// threads at once: a reader copies the walk's entries out in batches, an
// encoder turns them into pieces, and the caller writes the pieces. At most
// a few batches and pieces wait between them, so a listing holds well under
// a megabyte whatever the store's size. A listing without a slot (or one
// whose helper threads could not be started) does the three steps in turn on
// the caller's thread; the bytes are the same either way.
//
// A write that fails (the client went, or was slower than the write
// time-out) ends the walk at its next entry, which releases the snapshot;
// the store closing ends it likewise. Neither returns before its helpers
// have ended.
//
// Thread safety: listings may run at once, each on its own caller's thread;
// ListingSlots may be shared by them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/entity/server_store.h"

namespace ostrel::api::v1 {

// The answer around the records: the head ends with "[", the tail is "]}".
struct ListingFrame {
  std::string head;
  std::string tail;
};

// How many listings may use helper threads at once.
class ListingSlots {
 public:
  explicit ListingSlots(int limit) : limit_(limit) {}
  ListingSlots(const ListingSlots&) = delete;
  ListingSlots& operator=(const ListingSlots&) = delete;

  // Takes a slot; false when all are taken.
  bool TryTake();
  void Give() { used_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  const int limit_;
  std::atomic<int> used_{0};
};

// Writes one piece; false when it could not be written.
using ListingWrite = std::function<bool(std::string_view piece)>;

// Streams the listing of `store` through `write`. True when the whole answer
// was written, tail included. False when it must be left broken: a read error
// (logged as "get all server error"), the store closing, or a failed write.
// Each value that no longer decodes is skipped and logged.
bool StreamListing(const entity::RecordStore& store, const ListingFrame& frame, ListingSlots& slots,
                   const ListingWrite& write);

}  // namespace ostrel::api::v1
