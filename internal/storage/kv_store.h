// What the record store needs of the place its records are kept: keys and
// values as bytes, single and batched writes, walks in key order over one
// snapshot. Two kinds implement it:
//
//   - AgentDb, a LevelDB directory on the agent's own disk, written by this
//     process alone;
//   - EtcdKv, a prefix of an etcd cluster that the agents of one site share.
//
// On a shared store another agent may write a key between this process's read
// and its write, so every read answers the key's revision (the store's count
// of writes when the key was last written) and every write may say which
// revision it expects: the write lands only if the key is still at it, and
// otherwise fails with a Conflict error and writes nothing. A store no other
// process writes keeps no revisions (it answers 0) and does not check them:
// its callers' own locks already make a check and its write one step.
//
// A missing key is "leveldb: not found" and a call after Close fails with
// "leveldb: closed" whichever kind answers: callers and the controller have
// always been given these texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/status.h"

namespace ostrel::storage {

inline constexpr std::string_view kNotFound = "leveldb: not found";
inline constexpr std::string_view kClosed = "leveldb: closed";

// Whether a write waits until the data has reached the disk. kNo survives a
// crash of the process, not of the machine; kYes also survives a power cut,
// at the cost of a flush per write. (A shared store's writes are always on
// its members' disks once they return.)
enum class Sync : bool { kNo = false, kYes = true };

// What a write expects of its key's revision.
inline constexpr int64_t kAnyRevision = -1;  // nothing: the write always lands
inline constexpr int64_t kAbsent = 0;        // that the key does not exist

// A value and the revision it was last written at (0 where none are kept).
struct Versioned {
  std::string value;
  int64_t revision = 0;
};

// What a write of the site's leader carries on a shared store: the leader's
// key, `key` as the cluster names it (not under a store's prefix), created at
// revision `created`, still stands. While it does, the leader's lease lives
// and no other agent leads; a write carrying a fence that no longer holds
// fails with a Fenced error and writes nothing, so an agent that lost its
// lead without knowing it (a pause, a partition) cannot write. A store no
// other process writes has no leader to check and ignores it.
struct Fence {
  std::string key;
  int64_t created = 0;
};

// What a fenced write gets: sent by an agent that does not lead, and sent
// after the fence fell.
inline constexpr std::string_view kNotLeading = "not the site's leader";
inline constexpr std::string_view kLeadLost = "etcd: this agent no longer leads the site";

// Writes applied together: after a crash either all of them are there or
// none. On a shared store a batch larger than one request of the store is
// sent as several, in order; then a failure may leave the earlier ones
// applied, which the writer sees by reading its keys back.
class WriteBatch {
 public:
  struct Op {
    std::string key;
    std::optional<std::string> value;  // none: the key is deleted
    int64_t expect = kAnyRevision;
  };

  void Put(std::string_view key, std::string_view value, int64_t expect = kAnyRevision) {
    ops_.push_back({std::string(key), std::string(value), expect});
  }
  void Delete(std::string_view key, int64_t expect = kAnyRevision) {
    ops_.push_back({std::string(key), std::nullopt, expect});
  }
  // Every write of the batch (each of its requests, when it is sent as
  // several) lands only while `fence` holds.
  void Guard(Fence fence) { fence_ = std::move(fence); }
  bool empty() const { return ops_.empty(); }
  size_t size() const { return ops_.size(); }
  const std::vector<Op>& ops() const { return ops_; }
  const std::optional<Fence>& fence() const { return fence_; }

 private:
  std::vector<Op> ops_;
  std::optional<Fence> fence_;
};

using KvVisit = std::function<bool(std::string_view key, std::string_view value)>;

class KvStore {
 public:
  virtual ~KvStore() = default;

  // The value of `key`; "leveldb: not found" when there is none.
  virtual Result<std::string> Get(std::string_view key) const = 0;
  // The same with the key's revision.
  virtual Result<Versioned> GetVersioned(std::string_view key) const = 0;
  // Writes or deletes `key`; with `expect` other than kAnyRevision, only if
  // the key is still at that revision (kAbsent: still missing), else a
  // Conflict error. Deleting a missing key is not an error.
  virtual Status Put(std::string_view key, std::string_view value, Sync sync = Sync::kNo,
                     int64_t expect = kAnyRevision) = 0;
  virtual Status Delete(std::string_view key, Sync sync = Sync::kNo,
                        int64_t expect = kAnyRevision) = 0;
  // Applies every write of `batch` at once (nothing for an empty batch); a
  // Conflict error when one of its expectations failed.
  virtual Status Write(const WriteBatch& batch, Sync sync = Sync::kNo) = 0;

  // Calls `visit` for every pair in key order over one snapshot taken at the
  // start, until it returns false; the views are valid only during the call,
  // and `visit` must not call this store. Returns OK when the walk reached
  // the end or the visitor stopped it; a read error ends it early and is
  // returned, so a partial walk is never taken for a whole one. After Close
  // it visits nothing ("leveldb: closed").
  virtual Status Scan(const KvVisit& visit) const = 0;
  // The same, from the first key after `after` on (from the first key when
  // `after` is empty).
  virtual Status ScanAfter(std::string_view after, const KvVisit& visit) const = 0;

  // How many keys the store holds (walking them, unless the store can count
  // them itself).
  virtual Result<size_t> Count() const {
    size_t n = 0;
    if (Status s = Scan([&n](std::string_view, std::string_view) {
          ++n;
          return true;
        });
        !s.ok()) {
      return s;
    }
    return n;
  }

  // Ends the store's use; a second Close fails with "leveldb: closed".
  virtual Status Close() = 0;

  // Whether other processes write these keys too, so that what this process
  // last wrote or counted may already be stale.
  virtual bool shared() const = 0;
};

}  // namespace ostrel::storage
