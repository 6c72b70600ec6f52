/*
 * Keeps a bounded, persistent list of messages in a storage::IdLog and mirrors their ids and times
 * in the map held_, so that counts, listings and ages need no read of the store. Opening decodes
 * what the log holds to fill the map; Add writes to the log first and enters the ids afterwards,
 * while Remove drops the id from the map first. mu_ guards the map and the reservation count but
 * is not held across a log call, so a slow synced write does not block the readers. Encode and
 * Decode must agree, since entries outlive the process that wrote them.
 */
#include "internal/queue/spool.h"

#include <utility>

#include "pkg/logger/logger.h"

namespace ostrel::queue {
namespace {

using std::chrono::system_clock;

// Value layout, version 1: the version byte, the time added (milliseconds
// since the epoch, 8 bytes little-endian), the topic and the key (each a
// 4-byte little-endian length and the bytes), then the value to its end.
constexpr char kFormat = 1;
constexpr size_t kHeader = 1 + 8;

void AppendFixed(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// `in` must hold at least `bytes` bytes; the callers check. The cast through uint8_t matters where
// char is signed: 0xff would otherwise widen to all ones and overwrite the higher bytes.
uint64_t ReadFixed(std::string_view in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  return v;
}

// Topic "t", an empty key and value "ab" take 1 + 8 + 4 + 1 + 4 + 0 + 2 = 20 bytes. The time comes
// from `spooled_at`; the one inside `m` is ignored.
std::string Encode(const SpooledMessage& m, system_clock::time_point spooled_at) {
  std::string out;
  out.reserve(kHeader + 8 + m.topic.size() + m.key.size() + m.value.size());
  out.push_back(kFormat);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(spooled_at.time_since_epoch()).count();
  AppendFixed(out, static_cast<uint64_t>(ms), 8);
  AppendFixed(out, m.topic.size(), 4);
  out += m.topic;
  AppendFixed(out, m.key.size(), 4);
  out += m.key;
  out += m.value;
  return out;
}

// Takes a 4-byte length and that many bytes off the front of `in`.
bool TakeField(std::string_view& in, std::string& field) {
  if (in.size() < 4) return false;
  const uint64_t n = ReadFixed(in, 4);
  in.remove_prefix(4);
  // Checked against what is left after the length itself; substr would otherwise clip a damaged
  // field silently.
  if (n > in.size()) return false;
  field.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

Result<SpooledMessage> Decode(std::string_view in) {
  const Status bad = Status::Error("message spool entry is damaged");
  if (in.size() < kHeader || in[0] != kFormat) return bad;
  // A time the clock cannot hold (it counts nanoseconds in 64 bits, about
  // 292 years either side of 1970) was not written by Add.
  const uint64_t ms = ReadFixed(in.substr(1), 8);
  constexpr uint64_t kLatestMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration::max()).count();
  // Compared unsigned, so a negative time, stored as a huge number, is refused too. It must
  // precede the conversion below, which would overflow on larger values.
  if (ms > kLatestMs) return bad;
  SpooledMessage m;
  m.spooled_at = system_clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(ms)));
  in.remove_prefix(kHeader);
  if (!TakeField(in, m.topic) || !TakeField(in, m.key)) return bad;
  m.value.assign(in);
  return m;
}

}  // namespace

std::string SpoolKey(uint64_t id) { return storage::IdLog::Key(id); }

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& path, const SpoolOptions& options) {
  storage::OpenOptions open = options.open;
  if (open.name.empty()) open.name = "spool";
  Result<std::unique_ptr<storage::AgentDb>> db = storage::AgentDb::Open(path, open);
  if (!db.ok()) return db.status();
  return OpenOn(std::move(db).value(), options);
}

Result<std::unique_ptr<Spool>> Spool::OpenOn(std::unique_ptr<storage::KvStore> db,
                                             const SpoolOptions& options) {
  // Filled as a side effect of `readable` while IdLog::OpenOn runs, so one pass both checks the
  // entries and collects their times. The callback refers to this local, which is moved into the
  // Spool afterwards.
  Held held;
  storage::IdLogOptions log_options{
      .readable =
          [&held](uint64_t id, std::string_view value) {
            Result<SpooledMessage> m = Decode(value);
            if (m.ok()) held.emplace(id, m->spooled_at);
            return m.ok();
          },
      .dropped =
          [](std::string_view key) {
            logger::Error("Message spool entry unreadable", "removed from the spool",
                          {{"key", key}});
          },
  };
  Result<std::unique_ptr<storage::IdLog>> log = storage::IdLog::OpenOn(std::move(db), log_options);
  if (!log.ok()) return log.status();
  return std::unique_ptr<Spool>(new Spool(std::move(*log), std::move(held), options));
}

// The clock is kept by reference and must outlive the spool. `held` may already exceed
// max_messages; Adds are then refused until removals make room.
Spool::Spool(std::unique_ptr<storage::IdLog> log, Held held, const SpoolOptions& options)
    : max_messages_(options.max_messages),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      log_(std::move(log)),
      held_(std::move(held)) {}

Result<std::vector<uint64_t>> Spool::Add(const std::vector<SpooledMessage>& messages,
                                         const std::optional<storage::Fence>& fence) {
  if (messages.empty()) return std::vector<uint64_t>();
  const system_clock::time_point now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    const size_t held = held_.size() + reserved_;
    // Counts writes still under way, so two concurrent Adds cannot both take the last room. With a
    // bound of 3 and 2 held, a batch of 2 gives 4 > 3 and is refused whole.
    if (held + messages.size() > max_messages_) {
      return Status::Error("message spool is full: " + std::to_string(held) +
                           " messages wait for delivery");
    }
    reserved_ += messages.size();
  }
  // Written outside the lock, so that concurrent Adds share LevelDB's sync.
  std::vector<std::string> values;
  values.reserve(messages.size());
  for (const SpooledMessage& m : messages) values.push_back(Encode(m, now));
  Result<std::vector<uint64_t>> ids = log_->Add(values, 0, fence);
  std::lock_guard lock(mu_);
  // Given back on failure as well as success. On success the ids enter held_ under this same lock,
  // so no other Add sees the room as free in between.
  reserved_ -= messages.size();
  if (!ids.ok()) return ids.status().WithText("message spool: " + ids.status().message());
  for (uint64_t id : *ids) held_.emplace(id, now);
  return ids;
}

Result<uint64_t> Spool::Add(const SpooledMessage& message) {
  Result<std::vector<uint64_t>> ids = Add(std::vector<SpooledMessage>{message});
  if (!ids.ok()) return ids.status();
  return ids->front();
}

Result<SpooledMessage> Spool::Read(uint64_t id) const {
  Result<std::string> value = log_->Get(id);
  if (!value.ok()) return value.status();
  return Decode(*value);
}

Status Spool::Remove(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    // Whoever erases the id goes on to the log; a repeated or concurrent Remove returns Ok here.
    // The room is free from this point, before the log is touched.
    if (held_.erase(id) == 0) return Status::Ok();
  }
  return log_->Remove(id, storage::Sync::kNo);
}

std::vector<uint64_t> Spool::Ids(uint64_t after, size_t limit) const {
  std::vector<uint64_t> ids;
  std::lock_guard lock(mu_);
  // upper_bound excludes `after` itself, so passing the last id received fetches the next page:
  // with 4, 5 and 9 held, Ids(4, 1) gives 5.
  for (auto it = held_.upper_bound(after); it != held_.end() && ids.size() < limit; ++it) {
    ids.push_back(it->first);
  }
  return ids;
}

uint64_t Spool::NewestId() const {
  std::lock_guard lock(mu_);
  return held_.empty() ? 0 : held_.rbegin()->first;
}

size_t Spool::Count() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::optional<system_clock::time_point> Spool::OldestAddedAt() const {
  std::lock_guard lock(mu_);
  if (held_.empty()) return std::nullopt;
  // The time of the lowest id, which is not the earliest time if the clock was set back between
  // Adds.
  return held_.begin()->second;
}

Status Spool::Close() { return log_->Close(); }

Result<SpooledMessage> DecodeSpoolEntry(std::string_view value) { return Decode(value); }

}  // namespace ostrel::queue
