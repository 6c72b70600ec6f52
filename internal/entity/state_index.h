// The state of every stored record, in memory: what the status views filter,
// count and order by, so that they read the store only for the records they
// show.
//
//   StateIndex index;
//   index.Build([&](auto visit) { return db.Scan(visit); });   // once, no writer running
//   index.Set(rec.ip, json);                                     // after each write lands
//   StateIndex::Counts counts = index.CountByState();
//
// A record's state is what the record reader reads from its stored value
// (status, sub_status, update_at); a value that does not decode has none and
// is not held, as the status views leave it out. A write whose outcome is not
// known (it failed: its bytes may or may not have landed) drops the index, and
// the next reader builds it again.
//
// Thread safety: every method may be called from any thread; the index is
// locked. The writer that keeps it must make its write and its Set or Erase
// one step against Build (the record store's writers pass a gate that Build
// closes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/core/status.h"
#include "common/core/time.h"

namespace ostrel::entity {

struct RecordState {
  std::string status;
  std::string sub_status;
  Time update_at;
};

// Reads the state of a stored value; false when it does not decode.
bool ReadRecordState(std::string_view value, RecordState& state);

class StateIndex {
 public:
  using Visit = std::function<bool(std::string_view key, std::string_view value)>;
  // Walks the store, calling its argument for every stored pair in key order.
  using Walk = std::function<Status(const Visit&)>;
  // {status: {sub_status: records}}
  using Counts = std::map<std::string, std::map<std::string, int64_t>>;

  bool built() const;
  // Fills the index from a walk of the whole store; on a failed walk it stays
  // unbuilt and the walk's error is returned.
  Status Build(const Walk& walk);
  // Drops everything held; the next reader builds it again.
  void Drop();

  // After a write of `value` under `key` landed (nothing while unbuilt).
  void Set(std::string_view key, std::string_view value);
  // After `key` was deleted (nothing while unbuilt).
  void Erase(std::string_view key);

  Counts CountByState() const;
  // Calls `visit` with each held key after `after` (every key when it is
  // empty) and its state, in key order, until it returns false. `visit` runs
  // under the index's lock: it must not call the index or the store.
  void VisitAfter(
      std::string_view after,
      const std::function<bool(const std::string& key, const RecordState&)>& visit) const;

 private:
  void Count(const RecordState& s, int64_t delta);  // with mu_ held

  mutable std::mutex mu_;
  bool built_ = false;                                      // guarded by mu_
  std::map<std::string, RecordState, std::less<>> states_;  // guarded by mu_
  Counts counts_;                                           // guarded by mu_
};

}  // namespace ostrel::entity
