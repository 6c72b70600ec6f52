// The record store operations: the only way the agent reads and writes its
// task records.
//
//   ServerStore store(db);
//   Status s = store.Put(rec);
//   Result<std::optional<ServerInfo>> r = store.GetIfExist(ip, sn);
//
// Key: the record's `ip` as it is; value: the record's JSON form. `sn` is not
// part of the key; a record under the right IP with another serial number is
// a mismatch, never a match. Error texts are the agent's own and are compared
// by callers ("not found" marks a missing record).
//
// Writes are synced unless the caller says otherwise: once one returns, it
// survives a power cut, as the message published before it does.
//
// Thread safety: every method may be called from any thread. Writers of one
// record (Put, Del, PutIfUnchanged, DelIfUnchanged, PutAllIfUnchanged) exclude
// each other, so the check inside each of them and its write are one step;
// writers of different records do not, so that their synced writes reach
// LevelDB together and share one sync of its log. PutAllIfUnchanged holds
// every record it carries until its write is done. Reads take no lock beyond
// the handle's. A caller that reads, changes and writes back with Put still
// races with other writers (last write wins); PutIfUnchanged is the
// operation for writers that must not overwrite a newer result.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/status.h"
#include "internal/entity/server_agent.h"
#include "internal/entity/state_index.h"
#include "internal/storage/kv_store.h"

namespace ostrel::entity {

// What every record store offers; see ServerStore for the contract of each
// method. Code that reads and writes records takes a RecordStore, so a test
// can put a StoreWrapper in front of the real store and make one method
// fail.
// One record to write only if the stored one is still as it was read.
struct ConditionalPut {
  ServerInfo rec;
  Time read_update_at;
  std::string read_sub_status;
};

// Called by PutAllIfUnchanged, holding the locks of every record it carries,
// with the indices of the puts whose records are still as read; returns, for
// each of them, whether to write it. No other writer can change those records
// until the write is done, so what it does (publishing their outcome) cannot
// be overtaken by a newer result.
using BeforeWrite = std::function<std::vector<bool>(const std::vector<size_t>& unchanged)>;

// The log title of a stored value that no longer decodes, met while walking
// the whole store.
inline constexpr std::string_view kGetAllError = "get all server error";

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  virtual Status Put(const ServerInfo& rec, storage::Sync sync = storage::Sync::kYes) = 0;
  virtual Result<ServerInfo> Get(std::string_view ip, std::string_view sn) const = 0;
  virtual Result<std::optional<ServerInfo>> GetIfExist(std::string_view ip,
                                                       std::string_view sn) const = 0;
  virtual Result<ServerInfo> GetBySn(std::string_view sn) const = 0;
  virtual std::vector<ServerInfo> GetAll() const = 0;
  virtual Status Walk(
      const std::function<bool(std::string_view key, std::string_view value)>& visit) const = 0;
  // The state of each record that decodes (status, sub_status, update_at),
  // from memory, in key order after `after`: see ServerStore.
  virtual Status VisitStates(
      std::string_view after,
      const std::function<bool(const std::string& key, const RecordState& state)>& visit) const = 0;
  // {status: {sub_status: records}} over every record that decodes.
  virtual Result<StateIndex::Counts> CountStates() const = 0;
  // The stored value of `ip` as it is; "leveldb: not found" when there is none.
  virtual Result<std::string> GetValue(std::string_view ip) const = 0;
  // Walk from the first key after `after` on (all of them when it is empty).
  virtual Status WalkAfter(
      std::string_view after,
      const std::function<bool(std::string_view key, std::string_view value)>& visit) const = 0;
  virtual size_t Count() const = 0;
  virtual Status Del(std::string_view ip, std::string_view sn,
                     storage::Sync sync = storage::Sync::kYes) = 0;
  virtual Result<bool> PutIfUnchanged(const ServerInfo& rec, const Time& read_update_at,
                                      std::string_view read_sub_status,
                                      storage::Sync sync = storage::Sync::kYes) = 0;
  // Deletes the record of rec.ip only if it is still the one the caller
  // read: same sn, `update_at` and `sub_status`. True when deleted; false
  // when it changed or disappeared meanwhile.
  virtual Result<bool> DelIfUnchanged(const ServerInfo& rec,
                                      storage::Sync sync = storage::Sync::kYes) = 0;
  // PutIfUnchanged for each, with one write (and one sync) for all that are
  // written: one result per put, in order. With `before`, only the puts it
  // approves are written (the others: false).
  virtual std::vector<Result<bool>> PutAllIfUnchanged(const std::vector<ConditionalPut>& puts,
                                                      const BeforeWrite& before = nullptr,
                                                      storage::Sync sync = storage::Sync::kYes) = 0;
};

// Forwards every call to another store; a test derives from it and
// overrides what it wants to change.
class StoreWrapper : public RecordStore {
 public:
  explicit StoreWrapper(RecordStore& target) : target_(target) {}
  Status Put(const ServerInfo& rec, storage::Sync sync) override { return target_.Put(rec, sync); }
  Result<ServerInfo> Get(std::string_view ip, std::string_view sn) const override {
    return target_.Get(ip, sn);
  }
  Result<std::optional<ServerInfo>> GetIfExist(std::string_view ip,
                                               std::string_view sn) const override {
    return target_.GetIfExist(ip, sn);
  }
  Result<ServerInfo> GetBySn(std::string_view sn) const override { return target_.GetBySn(sn); }
  std::vector<ServerInfo> GetAll() const override { return target_.GetAll(); }
  Status Walk(const std::function<bool(std::string_view, std::string_view)>& visit) const override {
    return target_.Walk(visit);
  }
  Status WalkAfter(
      std::string_view after,
      const std::function<bool(std::string_view, std::string_view)>& visit) const override {
    return target_.WalkAfter(after, visit);
  }
  Status VisitStates(
      std::string_view after,
      const std::function<bool(const std::string&, const RecordState&)>& visit) const override {
    return target_.VisitStates(after, visit);
  }
  Result<StateIndex::Counts> CountStates() const override { return target_.CountStates(); }
  Result<std::string> GetValue(std::string_view ip) const override { return target_.GetValue(ip); }
  size_t Count() const override { return target_.Count(); }
  Status Del(std::string_view ip, std::string_view sn, storage::Sync sync) override {
    return target_.Del(ip, sn, sync);
  }
  Result<bool> PutIfUnchanged(const ServerInfo& rec, const Time& read_update_at,
                              std::string_view read_sub_status, storage::Sync sync) override {
    return target_.PutIfUnchanged(rec, read_update_at, read_sub_status, sync);
  }
  Result<bool> DelIfUnchanged(const ServerInfo& rec, storage::Sync sync) override {
    return target_.DelIfUnchanged(rec, sync);
  }
  std::vector<Result<bool>> PutAllIfUnchanged(const std::vector<ConditionalPut>& puts,
                                              const BeforeWrite& before,
                                              storage::Sync sync) override {
    return target_.PutAllIfUnchanged(puts, before, sync);
  }

 protected:
  RecordStore& target_;
};

class ServerStore final : public RecordStore {
 public:
  // `db` must outlive the store. Make one ServerStore per store in a process:
  // the record locks belong to the ServerStore, so two of them would not
  // exclude each other's writers. On a shared store (etcd) the agents of a
  // site exclude each other through the key's revision instead: each check
  // is followed by a write that expects the revision checked.
  explicit ServerStore(storage::KvStore& db) : db_(db) {}

  // Writes the whole record under its ip, replacing whatever is there
  // (a stored value that does not decode included). Refuses an empty ip or sn
  // ("ip or sn should not be empty"), a record whose JSON form is longer than
  // kMaxRecordBytes ("record too large: 1234567 bytes, limit 1048576", logged
  // as "Update data error") and a stored record of the same ip with another
  // sn ("Put error. Same ip, different sn ", logged as "Update data error"
  // with SN_DB and SN_Param). A failed write is logged and returned.
  Status Put(const ServerInfo& rec, storage::Sync sync = storage::Sync::kYes) override;

  // The record of `ip` if its sn is `sn`. Missing: "leveldb: not found"; a
  // value that does not decode: the decoder's error; another sn: "not found,
  // sn is not match" (logged as "Get data error"). Both "not found" texts are
  // of kind NotFound.
  Result<ServerInfo> Get(std::string_view ip, std::string_view sn) const override;

  // As Get, but a missing record is no record and no error. The sn mismatch
  // stays an error (of kind NotFound).
  Result<std::optional<ServerInfo>> GetIfExist(std::string_view ip,
                                               std::string_view sn) const override;

  // The one record whose sn is `sn` (exact, any ip), from one snapshot. None:
  // "not fount" (NotFound); two or more: "[SN=<sn>]数据不唯一，请检查". Values that do not
  // decode are skipped; only those that could hold `sn` are decoded, so only
  // those are logged ("get all server error"), and the walk stops at the
  // second match.
  Result<ServerInfo> GetBySn(std::string_view sn) const override;

  // Every record that decodes, in key order, from one snapshot. Each value
  // that does not decode is skipped and logged as "get all server error" with
  // its key in Ip@Sn. Never an error: a closed store gives an empty list.
  std::vector<ServerInfo> GetAll() const override;
  // Every stored entry, raw, in key order, from one snapshot: `visit` gets the
  // key and the value and returns false to stop. It must not call this store
  // (collect first, write afterwards). Returns the walk's end as
  // AgentDb::Scan does: a read error that cut it short, or "leveldb: closed".
  Status Walk(const std::function<bool(std::string_view key, std::string_view value)>& visit)
      const override {
    return db_.Scan(visit);
  }
  Status WalkAfter(std::string_view after,
                   const std::function<bool(std::string_view key, std::string_view value)>& visit)
      const override {
    return db_.ScanAfter(after, visit);
  }

  // The states are kept in memory (about 150 bytes a record): read from the
  // whole store at the first call, then kept by every write through this
  // store under the written record's lock, so they are always those of the
  // stored values. A write whose outcome is unknown (it failed) drops them
  // and the next call reads the store again. `visit` runs under the index's
  // lock: it must not call this store. A walk error: the index is not built
  // and the error is returned. A shared store, which other agents write
  // too, is read afresh for each call.
  Status VisitStates(std::string_view after,
                     const std::function<bool(const std::string& key, const RecordState& state)>&
                         visit) const override;
  Result<StateIndex::Counts> CountStates() const override;
  Result<std::string> GetValue(std::string_view ip) const override { return db_.Get(ip); }

  // How many records GetAll would return, without building them. The count
  // is kept until the next write through this store (the store's directory
  // is locked to this process, so there are no others; a shared store is
  // counted afresh each time); a value that does not decode is logged when
  // the records are counted again.
  size_t Count() const override;

  // Deletes the record of `ip` if its sn is `sn`. Missing or undecodable: as
  // Get; another sn: "not found" (logged as "Delete data error"), nothing
  // deleted.
  Status Del(std::string_view ip, std::string_view sn,
             storage::Sync sync = storage::Sync::kYes) override;

  // Writes `rec` only if the stored record of rec.ip still has rec.sn and the
  // `update_at` (same instant) and `sub_status` it had when the caller read
  // it, e.g. from GetAll. Returns true when written; false when the stored
  // record changed, stopped decoding or disappeared since (nothing written);
  // an error for an empty ip or sn, a record too large (as Put) and for store
  // failures.
  Result<bool> PutIfUnchanged(const ServerInfo& rec, const Time& read_update_at,
                              std::string_view read_sub_status,
                              storage::Sync sync = storage::Sync::kYes) override;
  Result<bool> DelIfUnchanged(const ServerInfo& rec,
                              storage::Sync sync = storage::Sync::kYes) override;
  // A put refused by its checks gets that error (as PutIfUnchanged); a
  // failed write gives its error to every put it carried.
  std::vector<Result<bool>> PutAllIfUnchanged(const std::vector<ConditionalPut>& puts,
                                              const BeforeWrite& before = nullptr,
                                              storage::Sync sync = storage::Sync::kYes) override;

 private:
  Result<ServerInfo> Read(std::string_view ip) const;
  // The stored record of rec.ip when it is still the one with rec.sn,
  // `update_at` and `sub_status` as given; false when it changed or went.
  // Called with the record's lock held.
  // `revision` is set to the stored record's.
  Result<bool> Unchanged(const ServerInfo& rec, const Time& read_update_at,
                         std::string_view read_sub_status, int64_t& revision) const;
  // Whether the key of `ip` holds `json` now.
  bool Holds(std::string_view ip, std::string_view json) const;
  // What a failed batch on a shared store wrote: see the .cc.
  void SettleShared(const std::vector<ConditionalPut>& puts, const std::vector<std::string>& jsons,
                    const std::vector<int64_t>& revisions, std::vector<size_t> left, Status s,
                    storage::Sync sync, std::vector<Result<bool>>& results);
  // How many times Put checks and writes while other agents keep writing
  // the record first.
  static constexpr int kPutAttempts = 8;

  // Held shared by every writer across its check, its write and its index
  // update, and exclusively while the state index is read from the store, so
  // that no write lands between that walk and the index. It prefers the
  // index's reader: under a steady flow of writes the build still gets its
  // turn, and the writes wait for the one walk.
  class IndexGate {
   public:
    IndexGate();
    ~IndexGate();
    IndexGate(const IndexGate&) = delete;
    IndexGate& operator=(const IndexGate&) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

   private:
    pthread_rwlock_t rw_;
  };
  // The locks of the writers, one per stripe of keys: a writer holds its
  // record's for the check and the write (and so for the sync). Taken in
  // ascending order when a writer needs more than one, always after the
  // gate. A sweep's group may hold every stripe at once, with the gate and
  // LevelDB's own lock on top: ThreadSanitizer follows at most 64 locks held
  // by one thread, and 32 stripes leave room under that while still letting
  // dozens of writers of different records sync together.
  static constexpr size_t kWriteStripes = 32;
  struct alignas(64) Stripe {
    std::mutex mu;
  };
  struct RecordLocks {
    std::shared_lock<IndexGate> gate;
    std::vector<std::unique_lock<std::mutex>> records;
  };
  static size_t StripeOf(std::string_view ip);
  RecordLocks LockRecord(std::string_view ip) const;
  RecordLocks LockRecords(const std::vector<ConditionalPut>& puts) const;
  // Builds the state index when it is not, with the gate closed.
  Status EnsureIndex() const;

  storage::KvStore& db_;
  mutable IndexGate gate_;
  mutable std::array<Stripe, kWriteStripes> stripes_;
  mutable StateIndex index_;
  // Records the last GetAll returned: the next one reserves about that many,
  // so that a large list is not moved and refaulted through every doubling.
  mutable std::atomic<size_t> last_count_{0};

  // Bumped after every write; Count's cache is valid for one generation.
  void Changed() { generation_.fetch_add(1, std::memory_order_release); }
  // After every write, with its outcome: Count's cache goes, and the states
  // in memory follow a write that landed (`keep` updates them) or are dropped
  // after one that failed, whose bytes may or may not have landed.
  template <class Keep>
  void AfterWrite(const Status& s, Keep keep) {
    Changed();
    if (s.ok()) {
      keep();
    } else {
      index_.Drop();
    }
  }
  std::atomic<uint64_t> generation_{0};
  mutable std::mutex count_mu_;
  mutable uint64_t counted_generation_ = UINT64_MAX;  // guarded by count_mu_
  mutable size_t counted_ = 0;                        // guarded by count_mu_
};

}  // namespace ostrel::entity
