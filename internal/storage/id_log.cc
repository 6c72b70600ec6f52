/*
 * Hands out strictly growing ids from one atomic counter and stores each entry in a KvStore under
 * its id as a fixed-width key. Opening walks the store once: the newest readable entry seeds the
 * counter, and entries that cannot be read are deleted. From then on the counter lives in memory
 * alone. Add reserves its ids before it writes, and Put and Create raise the counter before they
 * write, so no lock has to join the two steps.
 */
#include "internal/storage/id_log.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace ostrel::storage {
namespace {

constexpr uint64_t kLargestId = std::numeric_limits<uint64_t>::max();

}  // namespace

// The digits are written from the left of a buffer, then copied against the right end of a string
// of zeros: 42 gives n = 2 and lands at offset 18. The largest uint64_t has exactly 20 digits, so
// to_chars cannot run out of room.
std::string IdLog::Key(uint64_t id) {
  std::string key(kKeyDigits, '0');
  char digits[kKeyDigits];
  auto [end, ec] = std::to_chars(digits, digits + kKeyDigits, id);
  const size_t n = static_cast<size_t>(end - digits);
  std::memcpy(key.data() + kKeyDigits - n, digits, n);
  return key;
}

std::optional<uint64_t> IdLog::IdOf(std::string_view key) {
  if (key.size() != kKeyDigits) return std::nullopt;
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  // from_chars takes no plus sign, reports overflow and stops at the first non-digit, hence the
  // check that it consumed the whole key.
  if (ec != std::errc() || end != key.data() + key.size() || id == 0) return std::nullopt;
  return id;
}

Result<std::unique_ptr<IdLog>> IdLog::Open(const std::string& path, const IdLogOptions& options) {
  Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path, options.open);
  if (!db.ok()) return db.status();
  return OpenOn(std::move(db).value(), options);
}

Result<std::unique_ptr<IdLog>> IdLog::OpenOn(std::unique_ptr<KvStore> db,
                                             const IdLogOptions& options) {
  std::vector<std::string> unreadable;
  uint64_t newest = 0;
  Status walked = db->Scan([&](std::string_view key, std::string_view value) {
    const std::optional<uint64_t> id = IdOf(key);
    if (!id || (options.readable && !options.readable(*id, value))) {
      // Copied, because the view is valid only during this call.
      unreadable.emplace_back(key);
    } else {
      // Only kept entries count, so the id of a dropped one may be given out again.
      newest = std::max(newest, *id);
    }
    return true;
  });
  // A shared store that cannot be read gives no ids to start from.
  if (!walked.ok() && db->shared()) return walked;
  // Deleted only after the walk, which holds the database's lock; synced, so
  // that a crash does not bring the entry and its log line back.
  for (const std::string& key : unreadable) {
    if (options.dropped) options.dropped(key);
    (void)db->Delete(key, Sync::kYes);
  }
  return std::unique_ptr<IdLog>(new IdLog(std::move(db), newest));
}

IdLog::IdLog(std::unique_ptr<KvStore> db, uint64_t newest) : db_(std::move(db)), last_id_(newest) {}

IdLog::~IdLog() = default;

Result<uint64_t> IdLog::TakeIds(size_t count, uint64_t min_id) {
  uint64_t last = last_id_.load();
  uint64_t first = 0;
  do {
    // The largest id is tested first because last + 1 would wrap to 0. The room left is then
    // compared by subtraction, which cannot overflow as first + count could.
    if (last == kLargestId || count - 1 > kLargestId - std::max(last + 1, min_id)) {
      return Status::Error("no ids left after " + std::to_string(last));
    }
    first = std::max(last + 1, min_id);
  } while (!last_id_.compare_exchange_weak(last, first + (count - 1)));
  return first;
}

void IdLog::Passed(uint64_t id) {
  uint64_t last = last_id_.load();
  // The counter is only ever raised: the loop ends once this thread, or another one, has brought
  // it to id or beyond.
  while (last < id && !last_id_.compare_exchange_weak(last, id)) {
  }
}

Result<std::vector<uint64_t>> IdLog::Add(std::span<const std::string> values, uint64_t min_id,
                                         const std::optional<Fence>& fence) {
  std::vector<uint64_t> ids;
  if (values.empty()) return ids;
  Result<uint64_t> first = TakeIds(values.size(), min_id);
  if (!first.ok()) return first.status();
  ids.reserve(values.size());
  WriteBatch batch;
  for (size_t i = 0; i < values.size(); ++i) {
    ids.push_back(*first + i);
    // Create-only: a second writer of the same keys (two agents given one
    // identity) fails rather than overwrites.
    batch.Put(Key(ids.back()), values[i], kAbsent);
  }
  if (fence) batch.Guard(*fence);
  if (Status s = db_->Write(batch, Sync::kYes); !s.ok()) return s;
  return ids;
}

Result<uint64_t> IdLog::Add(std::string value, uint64_t min_id) {
  Result<std::vector<uint64_t>> ids = Add(std::span<const std::string>(&value, 1), min_id);
  if (!ids.ok()) return ids.status();
  return ids->front();
}

Result<std::string> IdLog::Get(uint64_t id) const { return db_->Get(Key(id)); }

Status IdLog::Put(uint64_t id, std::string_view value) {
  // Open would drop it as a key that names no id.
  if (id == 0) return Status::Error("id log: 0 is not an id");
  // Before the write, so that a concurrent Add cannot be given this id meanwhile. It stays passed
  // even if the write fails.
  Passed(id);
  return db_->Put(Key(id), value, Sync::kYes);
}

Status IdLog::Create(uint64_t id, std::string_view value) {
  if (id == 0) return Status::Error("id log: 0 is not an id");
  Passed(id);
  return db_->Put(Key(id), value, Sync::kYes, kAbsent);
}

Status IdLog::Remove(uint64_t id, Sync sync) { return db_->Delete(Key(id), sync); }

void IdLog::List(const std::function<bool(uint64_t id, std::string_view value)>& visit) const {
  (void)db_->Scan([&](std::string_view key, std::string_view value) {
    // Every key is an id once Open has dropped the rest.
    const std::optional<uint64_t> id = IdOf(key);
    // A key that names no id is skipped and the walk goes on.
    return !id || visit(*id, value);
  });
}

Result<size_t> IdLog::Count() const { return db_->Count(); }

Status IdLog::Close() { return db_->Close(); }

}  // namespace ostrel::storage
