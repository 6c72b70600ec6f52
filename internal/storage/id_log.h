// An id-keyed log: entries kept in a LevelDB directory of their own under
// ids that grow strictly, so that listing them in id order lists them in the
// order they were first added, across restarts too. The message spool and
// the background-run notes are kept this way.
//
//   Result<std::unique_ptr<IdLog>> log = IdLog::Open(path, {
//       .open = {.name = "spool"},
//       .readable = [](uint64_t, std::string_view value) { return Decode(value).ok(); },
//       .dropped = [](std::string_view key) { logger::Error("unreadable", "", {{"key", key}}); },
//   });
//   Result<uint64_t> id = (*log)->Add(value);   // synced
//   ...
//   (*log)->Remove(*id, Sync::kNo);
//
// Keys are the ids written as 20 decimal digits, zero-padded ("00000000000000000042"), so key
// order is id order. Id 0 is never used.
//
// Ids: each Add takes ids above every id handed out, written or kept at open, and at least the
// `min_id` it is given (a caller whose ids carry a time passes the time). Ids taken by an Add
// that failed are not handed out again.
//
// Open reads every entry. One whose key is not an id, or whose value the caller's `readable`
// refuses (a value this version did not write), is reported to the caller's `dropped` with its
// key and deleted with a synced write; the ids continue after the newest entry kept.
//
// Adds and Puts are synced: once they return, the entry survives a power cut. A Remove is
// synced or not as its caller asks. Failed writes carry AgentDb's text unchanged; after Close
// reads and writes fail with "leveldb: closed" and List visits nothing.
//
// Thread safety: every method may be called from any thread. Concurrent Adds take their ids
// without a lock and share LevelDB's synced writes, so the order in which their writes land
// may differ from the order of their ids.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/status.h"
#include "internal/storage/agent_db.h"

namespace ostrel::storage {

struct IdLogOptions {
  // Where the files are and what the log lines call the database; tests
  // inject a file-system fault here.
  OpenOptions open;
  // Whether the caller can read the entry of `id`; called during Open, in id order, once per
  // entry whose key is an id, so the caller may keep what it needs of each. It must not call the
  // log. Null: every entry is readable.
  std::function<bool(uint64_t id, std::string_view value)> readable;
  // Writes the log line of an entry dropped at open, given its key as stored (any bytes).
  // Null: dropped without a line.
  std::function<void(std::string_view key)> dropped;
};

class IdLog {
 public:
  static constexpr size_t kKeyDigits = 20;

  // The key of `id`.
  static std::string Key(uint64_t id);
  // The id a key names: 20 decimal digits, not all zero; none for any other key.
  static std::optional<uint64_t> IdOf(std::string_view key);

  // Opens (creating when missing) the log at `path` and drops what cannot be
  // read (above). Fails as AgentDb::Open does.
  static Result<std::unique_ptr<IdLog>> Open(const std::string& path,
                                             const IdLogOptions& options = {});
  // The same over a store already open (`options.open` is not used): an etcd
  // prefix of this agent's own. A shared store that cannot be read at open
  // fails it (ids could repeat).
  static Result<std::unique_ptr<IdLog>> OpenOn(std::unique_ptr<KvStore> db,
                                               const IdLogOptions& options = {});

  ~IdLog();
  IdLog(const IdLog&) = delete;
  IdLog& operator=(const IdLog&) = delete;

  // Writes `values` under new ids in one synced write: after a crash all of
  // them are there or none. Their ids, in the order given. Fails when no ids
  // are left below the largest one ("no ids left after <id>"), writing nothing.
  // With `fence`, the write lands only while it holds (a Fenced error).
  Result<std::vector<uint64_t>> Add(std::span<const std::string> values, uint64_t min_id = 0,
                                    const std::optional<Fence>& fence = std::nullopt);
  Result<uint64_t> Add(std::string value, uint64_t min_id = 0);

  // Takes `count` (at least one) consecutive ids above every id taken so far,
  // the first at least `min_id`, for entries the caller writes with Put; the
  // first of them. For a caller that must know an entry's id before its write
  // is done (a write that failed may still have reached the disk).
  Result<uint64_t> TakeIds(size_t count, uint64_t min_id = 0);

  // The value of `id`; "leveldb: not found" when there is none.
  Result<std::string> Get(uint64_t id) const;
  // Writes `value` under `id` (synced), replacing what is there; later Adds
  // take ids above it. Id 0 is refused.
  Status Put(uint64_t id, std::string_view value);
  // Writes `value` under `id` (synced) only if no entry has it: on a shared
  // store a Conflict error when another writer took it first. Later Adds
  // take ids above it. Id 0 is refused.
  Status Create(uint64_t id, std::string_view value);
  // Deletes the entry of `id`; nothing happens when there is none.
  Status Remove(uint64_t id, Sync sync);

  // Calls `visit` for every entry in id order, over a snapshot taken at the
  // start. `visit` returns false to stop, and must not call the log (see
  // AgentDb::Scan).
  void List(const std::function<bool(uint64_t id, std::string_view value)>& visit) const;

  // The number of entries.
  Result<size_t> Count() const;

  Status Close();

 private:
  IdLog(std::unique_ptr<KvStore> db, uint64_t newest);

  // Makes later ids pass `id`.
  void Passed(uint64_t id);

  const std::unique_ptr<KvStore> db_;
  // The largest id taken or held; ids are taken by compare-and-swap.
  std::atomic<uint64_t> last_id_;
};

}  // namespace ostrel::storage
