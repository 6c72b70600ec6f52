// The message spool: every outcome message from the moment Publish accepts
// it until a broker confirms it, kept in a LevelDB directory of its own, so
// that no stop, crash or broker outage loses it.
//
//   Result<std::unique_ptr<Spool>> spool = Spool::Open(path, {.max_messages = 100000});
//   Result<uint64_t> id = (*spool)->Add({"ostrel_init", "", value});   // synced
//   ...                                                                // confirmed:
//   (*spool)->Remove(*id);
//
// Each message gets an id; ids grow strictly in the order messages are
// added, and continue after the newest entry kept at open, so the ids left
// at a start give the order in which their messages were first accepted.
// Adds are synced: once Add returns, the message survives a power cut.
// Removals are not: a removal lost in a crash only means its message is sent
// once more, which the consumers accept (delivery is at least once).
//
// The spool holds at most `max_messages` entries; an Add that would pass the
// bound fails with "message spool is full: <n> messages wait for delivery"
// and adds nothing.
//
// An entry that cannot be read back at open (a key or value this version did
// not write) is logged as "Message spool entry unreadable", with its key, and
// removed. The entries are kept in a storage::IdLog, whose keys are the ids.
//
// Thread safety: every method may be called from any thread. Concurrent
// Adds share LevelDB's synced writes. After Close, Add and Read fail with
// "leveldb: closed" and the rest do nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.h"
#include "common/core/status.h"
#include "internal/storage/agent_db.h"
#include "internal/storage/id_log.h"
#include "internal/storage/kv_store.h"

namespace ostrel::queue {

// One message as it is handed to Kafka: topic, key (empty: none) and value,
// byte for byte.
struct SpooledMessage {
  std::string topic;
  std::string key;
  std::string value;
  // When it was first added (filled in by Add, read back by Read).
  std::chrono::system_clock::time_point spooled_at{};
};

struct SpoolOptions {
  size_t max_messages = 100000;
  const Clock* clock = nullptr;  // null: the system clock
  storage::OpenOptions open;     // tests inject a file-system fault here
};

class Spool {
 public:
  static constexpr size_t kDefaultMaxMessages = 100000;

  // Opens (creating when missing) the spool at `path` and reads the ids and
  // ages of the entries it holds. Fails as AgentDb::Open does.
  static Result<std::unique_ptr<Spool>> Open(const std::string& path,
                                             const SpoolOptions& options = {});
  // The same over a store already open (`options.open` is not used): on a
  // site's etcd, a prefix of this agent's own.
  static Result<std::unique_ptr<Spool>> OpenOn(std::unique_ptr<storage::KvStore> db,
                                               const SpoolOptions& options = {});

  // Adds `messages` in one synced write: all of them or none. Their ids, in
  // the order given. A failed write: "message spool: <LevelDB's text>". With
  // `fence`, only while it holds (on a shared store; see storage::Fence).
  Result<std::vector<uint64_t>> Add(const std::vector<SpooledMessage>& messages,
                                    const std::optional<storage::Fence>& fence = std::nullopt);
  Result<uint64_t> Add(const SpooledMessage& message);

  // The message of `id`; "leveldb: not found" once removed.
  Result<SpooledMessage> Read(uint64_t id) const;

  // Forgets `id` (unsynced). Removing an id that is not there does nothing.
  Status Remove(uint64_t id);

  // Up to `limit` ids held above `after`, oldest first.
  std::vector<uint64_t> Ids(uint64_t after, size_t limit) const;
  // The newest id held; 0 when empty.
  uint64_t NewestId() const;

  size_t Count() const;
  // When the oldest entry held was added; none when empty.
  std::optional<std::chrono::system_clock::time_point> OldestAddedAt() const;

  Status Close();

 private:
  using Held = std::map<uint64_t, std::chrono::system_clock::time_point>;

  Spool(std::unique_ptr<storage::IdLog> log, Held held, const SpoolOptions& options);

  const size_t max_messages_;
  const Clock& clock_;
  const std::unique_ptr<storage::IdLog> log_;

  mutable std::mutex mu_;
  // id -> when added, for the entries written; guarded by mu_.
  Held held_;
  size_t reserved_ = 0;  // room taken by Adds whose write is under way; guarded by mu_
};

// The key of `id`: 20 decimal digits, so that key order is id order.
std::string SpoolKey(uint64_t id);

// The message a spool entry holds, as Read gives it: for a spool read by
// another than its owner (the site's leader taking over a departed agent's).
Result<SpooledMessage> DecodeSpoolEntry(std::string_view value);

}  // namespace ostrel::queue
