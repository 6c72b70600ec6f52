// The store handle: one LevelDB directory, opened once at start and closed
// once at stop.
//
//   Result<std::unique_ptr<AgentDb>> db = AgentDb::Open("/var/lib/ostrel/db");
//   if (!db.ok()) Fatal("Init DB error, " + db.status().message());
//
// Keys and values are bytes; the record layer above (entity::ServerStore)
// decides what they mean. After Close every call fails with "leveldb: closed"
// (a scan yields nothing) and never touches released state, whichever thread
// makes it. A missing key is "leveldb: not found".
//
// Thread safety: every method may be called from any thread. Single reads,
// writes and deletes are atomic. Close waits for calls in progress (a scan
// included) and then releases the database.
//
// After a failed write (a full disk, an I/O error) LevelDB's log may hold a
// torn record, and a later write appended behind it would be dropped with it
// at the next start. So once any file write of the database has failed, no
// later write on that handle is acknowledged: the next write closes and
// reopens the database (which replays the log, keeps every whole record and
// starts a new log), and a write that raced the failure answers its error.
// Until the disk has room for the reopen again, writes answer the failure and
// reads go on through the old handle; should a reopen itself fail, every call
// answers its error and the next call tries again.
//
// Recovery that drops data is loud: LevelDB's "dropping N bytes" reports
// (a damaged log, at open or at a repair) become an Error entry "store
// recovery dropped data" (store, file, bytes) and the counter
// ostrel_agent_store_recovery_dropped_bytes_total{store}. A database created
// because none was there is logged too (a deleted folder starts empty).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/status.h"
#include "internal/storage/kv_store.h"

namespace leveldb {
class DB;
class Env;
}  // namespace leveldb

namespace ostrel::storage {

struct OpenOptions {
  // Where LevelDB reads and writes its files; null: the real file system.
  // Tests put a fault-injecting environment here. Must outlive the handle.
  leveldb::Env* env = nullptr;
  // What log entries and the recovery counter call this database ("store",
  // "spool", "notes"); empty: "store".
  std::string name;
};

// What RepairDatabase did to one database.
struct RepairReport {
  bool existed = false;            // false: no database there, nothing to repair
  uint64_t dropped_bytes = 0;      // log bytes LevelDB could not read back
  std::vector<std::string> notes;  // LevelDB's own words on what it kept and lost
  uint64_t entries = 0;            // entries the database holds after the repair
};

// Rebuilds the database at `path` from the files it still has (LevelDB's
// RepairDB: unreadable files are moved to <path>/lost), then opens it to
// count what it holds. Refuses while another handle, in this process or
// another, holds the database: "<path> is in use (…); stop the agent first".
// Fails with the open's text when the repaired database still does not open.
Result<RepairReport> RepairDatabase(const std::string& path, const OpenOptions& options = {});

class AgentDb final : public KvStore {
 public:
  // Table files the store keeps open at most (LevelDB's least is 74; it
  // reserves ten of them for other files).
  static constexpr int kMaxOpenFiles = 74;

  // Opens the store at `path`, creating the directory (and its parents) and
  // the database when missing, with LevelDB's default settings (Snappy
  // blocks, unsynced writes). Fails when the directory cannot be created
  // ("create database directory <path>: <why>"), when the store is damaged,
  // or when it is held by another handle, in this process or another
  // (LevelDB's text: "IO error: lock <path>/LOCK: ...").
  static Result<std::unique_ptr<AgentDb>> Open(const std::string& path,
                                               const OpenOptions& options = {});
  // How many times the database was reopened after a failed write.
  uint64_t reopens() const { return reopens_.load(std::memory_order_relaxed); }

  ~AgentDb();
  AgentDb(const AgentDb&) = delete;
  AgentDb& operator=(const AgentDb&) = delete;

  // The value of `key`; "leveldb: not found" when there is none. Store
  // failures carry LevelDB's text. Revisions are not kept: every read
  // answers 0 and every write lands whatever it expects (this process is the
  // store's only writer).
  Result<std::string> Get(std::string_view key) const override;
  Result<Versioned> GetVersioned(std::string_view key) const override;
  Status Put(std::string_view key, std::string_view value, Sync sync = Sync::kNo,
             int64_t expect = kAnyRevision) override;
  Status Delete(std::string_view key, Sync sync = Sync::kNo,
                int64_t expect = kAnyRevision) override;
  Status Write(const WriteBatch& batch, Sync sync = Sync::kNo) override;

  // KvStore's walks over a LevelDB snapshot. The walk holds the handle's
  // shared lock, so `visit` must not call this AgentDb (collect first, write
  // afterwards). Close ends a walk under way at its next pair (with
  // "leveldb: closed") and waits for it to return.
  Status Scan(const KvVisit& visit) const override;
  Status ScanAfter(std::string_view after, const KvVisit& visit) const override;

  // Releases the database. A second Close fails with "leveldb: closed".
  Status Close() override;
  bool shared() const override { return false; }

 private:
  class WatchedEnv;
  struct Handle;

  AgentDb(std::string path, std::string name, std::unique_ptr<WatchedEnv> env);

  // Opens the database files into handle_ (held exclusively or not yet shared).
  Status OpenFiles() const;
  // Closes and reopens the database for a write when a file write failed
  // since it was opened, and for any call when the last reopen failed; but
  // only once the disk has room for the reopen. Takes mu_ exclusively.
  Status ReopenIfFailed(bool for_write) const;
  bool NeedsReopen(bool for_write) const;
  // Runs one write under the shared lock; a write that fails, or that returned
  // after any file write failed, is not acknowledged.
  template <typename WriteFn>
  Status ApplyWrite(WriteFn write);

  // Constant after construction.
  const std::string path_;
  const std::string name_;
  const std::unique_ptr<WatchedEnv> env_;

  // Held shared by every call for as long as it uses the database (a scan's
  // snapshot and iterator included); held exclusively by a reopen, Close and
  // the destructor.
  mutable std::shared_mutex mu_;
  mutable std::unique_ptr<Handle> handle_;  // guarded by mu_; null while closed or broken
  mutable bool closed_ = false;             // guarded by mu_
  // Raised by Close before it waits for the lock: walks under way end.
  std::atomic<bool> closing_{false};
  mutable Status reopen_error_;              // guarded by mu_; why handle_ is null when not closed
  mutable std::atomic<bool> broken_{false};  // the last reopen failed
  mutable std::atomic<uint64_t> reopens_{0};
};

}  // namespace ostrel::storage
