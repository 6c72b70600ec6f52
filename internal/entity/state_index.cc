/*
 * Keeps two maps in step under one mutex: the decoded state of each key, and the number of keys
 * per status and sub-status. Build fills both from a walk and swaps them in; Set and Erase then
 * adjust both through Count, and do nothing until a Build has succeeded. Readers get a copy of the
 * counts or walk the states under the lock.
 */
#include "internal/entity/state_index.h"

#include <utility>

#include "internal/entity/json_codec.h"

namespace ostrel::entity {
namespace {

constexpr json::Field kStateFields[] = {
    json::StringField<&RecordState::status>("status", "Status"),
    json::StringField<&RecordState::sub_status>("sub_status", "SubStatus"),
    json::TimeField<&RecordState::update_at>("update_at", "UpdateAt"),
};
constexpr json::Table kStateTable = json::MakeTable<RecordState>("ServerInfo", kStateFields);

}  // namespace

bool ReadRecordState(std::string_view value, RecordState& state) {
  return json::DecodeInto(value, kStateTable, state).ok();
}

bool StateIndex::built() const {
  std::lock_guard lock(mu_);
  return built_;
}

Status StateIndex::Build(const Walk& walk) {
  std::map<std::string, RecordState, std::less<>> states;
  Counts counts;
  // Fills locals without the lock, so readers are not held up by a long walk and a failed one
  // leaves the members untouched.
  const Status walked = walk([&](std::string_view key, std::string_view value) {
    RecordState s;
    if (!ReadRecordState(value, s)) return true;
    ++counts[s.status][s.sub_status];
    // The end hint makes each insert constant time because keys arrive in ascending order.
    states.emplace_hint(states.end(), std::string(key), std::move(s));
    return true;
  });
  if (!walked.ok()) return walked;
  std::lock_guard lock(mu_);
  states_ = std::move(states);
  counts_ = std::move(counts);
  built_ = true;
  return Status::Ok();
}

void StateIndex::Drop() {
  std::lock_guard lock(mu_);
  built_ = false;
  states_.clear();
  counts_.clear();
}

void StateIndex::Count(const RecordState& s, int64_t delta) {
  auto by_status = counts_.find(s.status);
  if (by_status == counts_.end())
    by_status = counts_.emplace(s.status, Counts::mapped_type()).first;
  // A new pair starts at 0. Going from 1 to 0 removes the pair, and its status once empty, so
  // CountByState lists no zero entries.
  int64_t& n = by_status->second[s.sub_status];
  n += delta;
  if (n != 0) return;
  by_status->second.erase(s.sub_status);
  if (by_status->second.empty()) counts_.erase(by_status);
}

void StateIndex::Set(std::string_view key, std::string_view value) {
  // Every record write comes here: while no one has asked for the states,
  // the value is not read. (A build cannot start meanwhile: the store's
  // writers hold its gate.)
  if (!built()) return;
  RecordState s;
  const bool readable = ReadRecordState(value, s);
  std::lock_guard lock(mu_);
  // Checked again because Drop may have run since the unlocked check.
  if (!built_) return;
  auto it = states_.find(key);
  if (it != states_.end()) {
    // Must precede the overwrite or erase below: the old state names the pair to decrement.
    Count(it->second, -1);
    if (!readable) {
      states_.erase(it);
      return;
    }
    it->second = std::move(s);
  } else {
    if (!readable) return;
    it = states_.emplace(std::string(key), std::move(s)).first;
  }
  Count(it->second, +1);
}

void StateIndex::Erase(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!built_) return;
  auto it = states_.find(key);
  if (it == states_.end()) return;
  Count(it->second, -1);
  states_.erase(it);
}

StateIndex::Counts StateIndex::CountByState() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void StateIndex::VisitAfter(
    std::string_view after,
    const std::function<bool(const std::string& key, const RecordState&)>& visit) const {
  std::lock_guard lock(mu_);
  // upper_bound skips `after` itself, so a caller can resume from the last key it saw, even if
  // that key has since been erased.
  auto it = after.empty() ? states_.begin() : states_.upper_bound(after);
  for (; it != states_.end(); ++it) {
    if (!visit(it->first, it->second)) return;
  }
}

}  // namespace ostrel::entity
