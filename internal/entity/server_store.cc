#include "internal/entity/server_store.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/core/json_string.h"
#include "pkg/logger/logger.h"

namespace ostrel::entity {
namespace {

constexpr std::string_view kEmptyIpOrSn = "ip or sn should not be empty";
constexpr std::string_view kPutSnMismatch = "Put error. Same ip, different sn ";
constexpr std::string_view kGetSnMismatch = "not found, sn is not match";
constexpr std::string_view kDelSnMismatch = "not found";
constexpr std::string_view kNoSuchSn = "not fount";

constexpr std::string_view kUpdateError = "Update data error";
constexpr std::string_view kGetError = "Get data error";
constexpr std::string_view kDeleteError = "Delete data error";

Status Error(std::string_view text) { return Status::Error(std::string(text)); }
// The store's other words for "no such record": a record with another sn,
// and no record of an sn.
Status NotFound(std::string_view text) { return Status::NotFound(std::string(text)); }

std::string Detail(std::string_view before, std::string_view ip, std::string_view after) {
  std::string out;
  out.reserve(before.size() + ip.size() + after.size());
  out.append(before).append(ip).append(after);
  return out;
}

// `title` is built at the call site, so the record names the operation's line.
void LogSnMismatch(const logger::Brief& title, std::string_view detail, std::string_view stored_sn,
                   std::string_view param_sn) {
  logger::Error(title, detail, {{"SN_DB", stored_sn}, {"SN_Param", param_sn}});
}

// Refuses, and logs, a record whose JSON form `json` the store would not keep:
// a client can make a record as large as its request.
Status CheckSize(const ServerInfo& rec, std::string_view json) {
  if (json.size() <= kMaxRecordBytes) return Status::Ok();
  Status s = Status::Error("record too large: " + std::to_string(json.size()) + " bytes, limit " +
                           std::to_string(kMaxRecordBytes));
  logger::Error(kUpdateError, s.message(), {{"sn", rec.sn}, {"ip", rec.ip}});
  return s;
}

// False only when no string of the JSON text `value` can decode to `sn`: such
// a value cannot hold the record GetBySn looks for and need not be decoded.
// A string without escapes decodes to its own bytes, which a plain search
// finds; a string with escapes is decoded here. Neither an empty `sn` (a
// record without one) nor U+FFFD (which the decoder puts for invalid UTF-8)
// can be ruled out this way. A value that is not valid JSON fails to decode
// whatever this concludes, so only valid JSON needs a right answer.
bool MayHaveSn(std::string_view value, std::string_view sn) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (sn.empty() || sn.find(kReplacement) != std::string_view::npos) return true;
  // memmem, not string_view::find: find stops at every occurrence of the first
  // byte, and a serial number's leading digit is all over dates and addresses.
  if (memmem(value.data(), value.size(), sn.data(), sn.size()) != nullptr) return true;

  // Jump from backslash to backslash rather than walk every string. In valid
  // JSON a backslash lies inside a string; strings before it have been walked
  // to their ends, so it is the first of its string, and the nearest quote
  // before it opens that string.
  size_t pos = 0;
  while ((pos = value.find('\\', pos)) != std::string_view::npos) {
    const size_t open = value.rfind('"', pos);
    if (open == std::string_view::npos) return true;
    size_t close = open + 1;
    while (close < value.size() && value[close] != '"') close += value[close] == '\\' ? 2 : 1;
    if (close >= value.size()) return true;
    const std::string_view body = value.substr(open + 1, close - open - 1);
    // Escapes only ever shorten the text, so a shorter body cannot match.
    if (body.size() >= sn.size()) {
      std::optional<std::string> text = UnescapeJsonString(body);
      if (!text || *text == sn) return true;
    }
    pos = close + 1;
  }
  return false;
}

}  // namespace

Result<ServerInfo> ServerStore::Read(std::string_view ip) const {
  Result<std::string> value = db_.Get(ip);
  if (!value.ok()) return value.status();
  return DecodeServerInfo(*value);
}

bool ServerStore::Holds(std::string_view ip, std::string_view json) const {
  Result<std::string> value = db_.Get(ip);
  return value.ok() && *value == json;
}

size_t ServerStore::StripeOf(std::string_view ip) {
  return std::hash<std::string_view>{}(ip) % kWriteStripes;
}

ServerStore::IndexGate::IndexGate() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
ServerStore::IndexGate::~IndexGate() { pthread_rwlock_destroy(&rw_); }
void ServerStore::IndexGate::lock() { pthread_rwlock_wrlock(&rw_); }
void ServerStore::IndexGate::unlock() { pthread_rwlock_unlock(&rw_); }
void ServerStore::IndexGate::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void ServerStore::IndexGate::unlock_shared() { pthread_rwlock_unlock(&rw_); }

ServerStore::RecordLocks ServerStore::LockRecord(std::string_view ip) const {
  RecordLocks locks{std::shared_lock(gate_), {}};
  locks.records.emplace_back(stripes_[StripeOf(ip)].mu);
  return locks;
}

ServerStore::RecordLocks ServerStore::LockRecords(const std::vector<ConditionalPut>& puts) const {
  std::vector<size_t> stripes;
  stripes.reserve(puts.size());
  for (const ConditionalPut& put : puts) stripes.push_back(StripeOf(put.rec.ip));
  std::sort(stripes.begin(), stripes.end());
  stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
  RecordLocks locks{std::shared_lock(gate_), {}};
  locks.records.reserve(stripes.size());
  for (size_t stripe : stripes) locks.records.emplace_back(stripes_[stripe].mu);
  return locks;
}

Status ServerStore::EnsureIndex() const {
  if (db_.shared()) return Status::Ok();  // read afresh by each call
  if (index_.built()) return Status::Ok();
  std::unique_lock closed(gate_);
  if (index_.built()) return Status::Ok();
  return index_.Build([this](const StateIndex::Visit& visit) { return db_.Scan(visit); });
}

Status ServerStore::VisitStates(
    std::string_view after,
    const std::function<bool(const std::string& key, const RecordState& state)>& visit) const {
  if (db_.shared()) {
    StateIndex now;
    if (Status s = now.Build([this](const StateIndex::Visit& v) { return db_.Scan(v); }); !s.ok()) {
      return s;
    }
    now.VisitAfter(after, visit);
    return Status::Ok();
  }
  if (Status s = EnsureIndex(); !s.ok()) return s;
  index_.VisitAfter(after, visit);
  return Status::Ok();
}

Result<StateIndex::Counts> ServerStore::CountStates() const {
  if (db_.shared()) {
    StateIndex now;
    if (Status s = now.Build([this](const StateIndex::Visit& v) { return db_.Scan(v); }); !s.ok()) {
      return s;
    }
    return now.CountByState();
  }
  if (Status s = EnsureIndex(); !s.ok()) return s;
  return index_.CountByState();
}

Status ServerStore::Put(const ServerInfo& rec, storage::Sync sync) {
  if (rec.ip.empty() || rec.sn.empty()) return Error(kEmptyIpOrSn);

  // Encoded before the lock: the only work the lock must cover is the check
  // and the write.
  std::string json;
  AppendJson(rec, json);
  if (Status s = CheckSize(rec, json); !s.ok()) return s;

  const auto lock = LockRecord(rec.ip);
  Status s;
  // On a shared store another agent may write the record between the check
  // and the write; the write then finds it changed and the check runs again.
  for (int attempt = 1;; ++attempt) {
    // A stored value that cannot be read or decoded does not block the
    // write: the new record replaces it.
    Result<storage::Versioned> stored = db_.GetVersioned(rec.ip);
    int64_t expect = storage::kAnyRevision;
    if (stored.ok()) {
      expect = stored->revision;
      Result<ServerInfo> old = DecodeServerInfo(stored->value);
      if (old.ok() && old->sn != rec.sn) {
        LogSnMismatch(kUpdateError, Detail("has ip:[", rec.ip, "], bu sn is not match"), old->sn,
                      rec.sn);
        return Error(kPutSnMismatch);
      }
    } else if (stored.status().IsNotFound()) {
      expect = storage::kAbsent;
    }
    s = db_.Put(rec.ip, json, sync, expect);
    if (!s.IsConflict() || attempt == kPutAttempts) break;
    // The client sends a write again when a member's answer was lost, and
    // then finds its own write there.
    if (Holds(rec.ip, json)) {
      s = Status::Ok();
      break;
    }
  }
  AfterWrite(s, [&] { index_.Set(rec.ip, json); });
  if (!s.ok()) logger::Error(kUpdateError, s.message(), {{"sn", rec.sn}, {"ip", rec.ip}});
  return s;
}

Result<ServerInfo> ServerStore::Get(std::string_view ip, std::string_view sn) const {
  Result<std::optional<ServerInfo>> found = GetIfExist(ip, sn);
  if (!found.ok()) return found.status();
  if (!*found) return Status::NotFound(std::string(storage::kNotFound));
  return std::move(**found);
}

Result<std::optional<ServerInfo>> ServerStore::GetIfExist(std::string_view ip,
                                                          std::string_view sn) const {
  if (ip.empty() || sn.empty()) return Error(kEmptyIpOrSn);
  Result<ServerInfo> stored = Read(ip);
  if (!stored.ok()) {
    if (stored.status().IsNotFound()) return std::optional<ServerInfo>();
    return stored.status();
  }
  // A record with another sn is not "no record" here: Get's callers may take
  // it as one (it is NotFound), callers of GetIfExist get the error.
  if (stored->sn != sn) {
    LogSnMismatch(kGetError, Detail("has ip:[", ip, "], but sn is not match"), stored->sn, sn);
    return NotFound(kGetSnMismatch);
  }
  return std::optional<ServerInfo>(std::move(stored).value());
}

Result<ServerInfo> ServerStore::GetBySn(std::string_view sn) const {
  std::optional<ServerInfo> found;
  bool duplicate = false;
  (void)db_.Scan([&](std::string_view key, std::string_view value) {
    if (!MayHaveSn(value, sn)) return true;
    Result<ServerInfo> rec = DecodeServerInfo(value);
    if (!rec.ok()) {
      logger::Error(kGetAllError, rec.status().message(), {{"Ip@Sn", key}});
      return true;
    }
    if (rec->sn != sn) return true;
    if (found) {
      duplicate = true;
      return false;  // the answer cannot change any more
    }
    found = std::move(rec).value();
    return true;
  });
  if (duplicate) return Status::Error("[SN=" + std::string(sn) + "]数据不唯一，请检查");
  if (!found) return NotFound(kNoSuchSn);
  return std::move(*found);
}

std::vector<ServerInfo> ServerStore::GetAll() const {
  std::vector<ServerInfo> all;
  // The store changes slowly; a little room covers a few new records.
  const size_t expected = last_count_.load(std::memory_order_relaxed);
  all.reserve(expected + expected / 16);
  (void)db_.Scan([&](std::string_view key, std::string_view value) {
    // Decoded in place: a record is too large to move twice per scan.
    if (Status s = DecodeServerInfoInto(value, all.emplace_back()); !s.ok()) {
      all.pop_back();
      logger::Error(kGetAllError, s.message(), {{"Ip@Sn", key}});
    }
    return true;
  });
  last_count_.store(all.size(), std::memory_order_relaxed);
  return all;
}

size_t ServerStore::Count() const {
  // Writes bump the generation after they land, so a count taken at the same
  // generation saw every write up to it.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (!db_.shared()) {
    std::lock_guard lock(count_mu_);
    if (counted_generation_ == generation) return counted_;
  }
  // Only whether each value decodes matters: one scratch record per thread
  // is decoded over and over, so its strings keep their room.
  thread_local ServerInfo scratch;
  size_t count = 0;
  (void)db_.Scan([&](std::string_view key, std::string_view value) {
    if (Status s = DecodeServerInfoInto(value, scratch); s.ok()) {
      ++count;
    } else {
      logger::Error(kGetAllError, s.message(), {{"Ip@Sn", key}});
    }
    return true;
  });
  std::lock_guard lock(count_mu_);
  counted_generation_ = generation;
  counted_ = count;
  return count;
}

Status ServerStore::Del(std::string_view ip, std::string_view sn, storage::Sync sync) {
  const auto lock = LockRecord(ip);
  Result<storage::Versioned> value = db_.GetVersioned(ip);
  if (!value.ok()) return value.status();
  Result<ServerInfo> stored = DecodeServerInfo(value->value);
  if (!stored.ok()) return stored.status();
  if (stored->sn != sn) {
    LogSnMismatch(kDeleteError, Detail("has ip:[", ip, "], but not sn is not match"), stored->sn,
                  sn);
    return NotFound(kDelSnMismatch);
  }
  // Another agent's write since the check (a shared store) keeps the record:
  // the controller deletes what it read, not what came after.
  Status s = db_.Delete(ip, sync, value->revision);
  AfterWrite(s, [&] { index_.Erase(ip); });
  return s;
}

Result<bool> ServerStore::Unchanged(const ServerInfo& rec, const Time& read_update_at,
                                    std::string_view read_sub_status, int64_t& revision) const {
  Result<storage::Versioned> value = db_.GetVersioned(rec.ip);
  if (!value.ok()) {
    if (value.status().IsNotFound()) return false;  // deleted meanwhile
    return value.status();
  }
  revision = value->revision;
  Result<ServerInfo> stored = DecodeServerInfo(value->value);
  return stored.ok() && stored->sn == rec.sn && stored->update_at.SameInstant(read_update_at) &&
         stored->sub_status == read_sub_status;
}

Result<bool> ServerStore::DelIfUnchanged(const ServerInfo& rec, storage::Sync sync) {
  if (rec.ip.empty() || rec.sn.empty()) return Error(kEmptyIpOrSn);
  const auto lock = LockRecord(rec.ip);
  int64_t revision = 0;
  Result<bool> same = Unchanged(rec, rec.update_at, rec.sub_status, revision);
  if (!same.ok() || !*same) return same;
  Status s = db_.Delete(rec.ip, sync, revision);
  // Changed by another agent since the check: not deleted.
  if (s.IsConflict()) return false;
  AfterWrite(s, [&] { index_.Erase(rec.ip); });
  if (!s.ok()) return s;
  return true;
}

Result<bool> ServerStore::PutIfUnchanged(const ServerInfo& rec, const Time& read_update_at,
                                         std::string_view read_sub_status, storage::Sync sync) {
  if (rec.ip.empty() || rec.sn.empty()) return Error(kEmptyIpOrSn);
  std::string json;
  AppendJson(rec, json);
  if (Status s = CheckSize(rec, json); !s.ok()) return s;

  const auto lock = LockRecord(rec.ip);
  int64_t revision = 0;
  Result<bool> same = Unchanged(rec, read_update_at, read_sub_status, revision);
  if (!same.ok() || !*same) return same;
  Status s = db_.Put(rec.ip, json, sync, revision);
  if (s.IsConflict()) return Holds(rec.ip, json);  // another agent's write, or our own sent twice
  AfterWrite(s, [&] { index_.Set(rec.ip, json); });
  if (!s.ok()) {
    logger::Error(kUpdateError, s.message(), {{"sn", rec.sn}, {"ip", rec.ip}});
    return s;
  }
  return true;
}

std::vector<Result<bool>> ServerStore::PutAllIfUnchanged(const std::vector<ConditionalPut>& puts,
                                                         const BeforeWrite& before,
                                                         storage::Sync sync) {
  std::vector<Result<bool>> results(puts.size(), false);
  std::vector<std::string> jsons(puts.size());
  for (size_t i = 0; i < puts.size(); ++i) {
    const ServerInfo& rec = puts[i].rec;
    if (rec.ip.empty() || rec.sn.empty()) {
      results[i] = Error(kEmptyIpOrSn);
      continue;
    }
    AppendJson(rec, jsons[i]);
    if (Status s = CheckSize(rec, jsons[i]); !s.ok()) results[i] = s;
  }

  // Every record carried stays locked through `before` and the write, so
  // that no result for one of them lands in between.
  const auto locks = LockRecords(puts);
  std::vector<size_t> carried;
  std::vector<int64_t> revisions(puts.size(), 0);
  for (size_t i = 0; i < puts.size(); ++i) {
    if (!results[i].ok()) continue;
    results[i] =
        Unchanged(puts[i].rec, puts[i].read_update_at, puts[i].read_sub_status, revisions[i]);
    if (results[i].ok() && *results[i]) carried.push_back(i);
  }
  if (before && !carried.empty()) {
    const std::vector<bool> approved = before(carried);
    std::vector<size_t> kept;
    for (size_t k = 0; k < carried.size(); ++k) {
      if (k < approved.size() && approved[k]) {
        kept.push_back(carried[k]);
      } else {
        results[carried[k]] = false;
      }
    }
    carried.swap(kept);
  }
  if (carried.empty()) return results;
  storage::WriteBatch batch;
  for (size_t i : carried) batch.Put(puts[i].rec.ip, jsons[i], revisions[i]);
  Status s = db_.Write(batch, sync);
  AfterWrite(s, [&] {
    for (size_t i : carried) index_.Set(puts[i].rec.ip, jsons[i]);
  });
  if (!s.ok() && db_.shared()) {
    SettleShared(puts, jsons, revisions, std::move(carried), s, sync, results);
    return results;
  }
  if (!s.ok()) {
    for (size_t i : carried) {
      logger::Error(kUpdateError, s.message(), {{"sn", puts[i].rec.sn}, {"ip", puts[i].rec.ip}});
      results[i] = s;
    }
  }
  return results;
}

void ServerStore::SettleShared(const std::vector<ConditionalPut>& puts,
                               const std::vector<std::string>& jsons,
                               const std::vector<int64_t>& revisions, std::vector<size_t> left,
                               Status s, storage::Sync sync, std::vector<Result<bool>>& results) {
  // A shared store's batch may have landed in part: it went as several
  // transactions, or one of them stopped at a record another agent wrote
  // and so left the others of its part unwritten. Each record is settled by
  // what its key holds now; those still as read are written again (`before`
  // approved them already). Each round drops at least the record that
  // changed, so the rounds end.
  while (true) {
    std::vector<size_t> again;
    for (size_t i : left) {
      const ServerInfo& rec = puts[i].rec;
      Result<storage::Versioned> now = db_.GetVersioned(rec.ip);
      if (now.ok() && now->value == jsons[i]) {
        results[i] = true;
      } else if (s.IsConflict() && now.ok() && now->revision == revisions[i]) {
        again.push_back(i);
      } else if (s.IsConflict()) {
        results[i] = false;
      } else {
        logger::Error(kUpdateError, s.message(), {{"sn", rec.sn}, {"ip", rec.ip}});
        results[i] = s;
      }
    }
    if (again.empty()) return;
    storage::WriteBatch batch;
    for (size_t i : again) batch.Put(puts[i].rec.ip, jsons[i], revisions[i]);
    s = db_.Write(batch, sync);
    if (s.ok()) {
      for (size_t i : again) results[i] = true;
      return;
    }
    left = std::move(again);
  }
}

}  // namespace ostrel::entity
