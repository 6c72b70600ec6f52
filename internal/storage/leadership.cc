#include "internal/storage/leadership.h"

#include <algorithm>
#include <utility>

namespace ostrel::storage {

using std::chrono::milliseconds;

EtcdLeadership::EtcdLeadership(std::shared_ptr<const EtcdClient> etcd, LeadershipOptions options)
    : etcd_(std::move(etcd)),
      options_(std::move(options)),
      tick_(std::max<int64_t>(500, options_.ttl_seconds * 1000 / 3)) {}

EtcdLeadership::~EtcdLeadership() { Stop(); }

void EtcdLeadership::Start() {
  thread_ = std::thread([this] { Run(); });
}

void EtcdLeadership::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool EtcdLeadership::leading() const { return leading_.load(std::memory_order_acquire); }

std::string EtcdLeadership::leader() const {
  std::lock_guard lock(mu_);
  return leader_;
}

std::optional<storage::Fence> EtcdLeadership::Fence() const {
  std::lock_guard lock(mu_);
  if (!key_) return std::nullopt;
  return storage::Fence{.key = key_->key(), .created = key_->rev()};
}

Status EtcdLeadership::Confirm() const {
  const std::optional<storage::Fence> fence = Fence();
  if (!fence) return Status::Fenced(std::string(kNotLeading));
  Result<EtcdClient::Range> key = etcd_->Get(fence->key, {}, 0, 1);
  if (!key.ok()) return key.status();
  if (key->kvs.size() == 1 && key->kvs.front().create_revision() == fence->created) {
    return Status::Ok();
  }
  return Status::Fenced(std::string(kLeadLost));
}

namespace {

// `batch` guarded by the leadership's fence; a Fenced error when this agent
// does not lead. Unchanged when the leadership needs no fence.
Result<WriteBatch> Guarded(WriteBatch batch, const Leadership& leadership) {
  if (!leadership.fenced()) return batch;
  std::optional<storage::Fence> fence = leadership.Fence();
  if (!fence) return Status::Fenced(std::string(kNotLeading));
  batch.Guard(std::move(*fence));
  return batch;
}

}  // namespace

Status FencedKv::Put(std::string_view key, std::string_view value, Sync sync, int64_t expect) {
  WriteBatch one;
  one.Put(key, value, expect);
  return Write(one, sync);
}

Status FencedKv::Delete(std::string_view key, Sync sync, int64_t expect) {
  WriteBatch one;
  one.Delete(key, expect);
  return Write(one, sync);
}

Status FencedKv::Write(const WriteBatch& batch, Sync sync) {
  Result<WriteBatch> guarded = Guarded(batch, leadership_);
  if (!guarded.ok()) return guarded.status();
  return target_.Write(*guarded, sync);
}

bool EtcdLeadership::Wait(milliseconds d) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void EtcdLeadership::SetLeading(std::optional<v3electionpb::LeaderKey> key) {
  const bool now = key.has_value();
  {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
    if (now) leader_ = options_.identity;
  }
  if (leading_.exchange(now, std::memory_order_acq_rel) != now && on_change_) on_change_(now);
}

bool EtcdLeadership::Renew() {
  Result<int64_t> left = etcd_->KeepAliveOnce(lease_, tick_);
  if (left.ok() && *left == 0) lease_ = 0;  // etcd says it is gone
  // Unanswered within a tick: a leader steps down now, two ticks after its
  // last renewal, a tick before etcd could end the lease. The lease is kept:
  // while it stands, campaigning again on it leads again at once.
  return left.ok() && *left > 0;
}

void EtcdLeadership::Campaign() {
  if (lease_ == 0) {
    Result<int64_t> lease = etcd_->GrantLease(options_.ttl_seconds);
    if (!lease.ok()) {
      (void)Wait(tick_);
      return;
    }
    lease_ = *lease;
    KeepPresence();
  }
  // Who leads, for the role route, before waiting in line behind it.
  Result<etcdserverpb::KeyValue> leader = etcd_->Leader(options_.election);
  {
    std::lock_guard lock(mu_);
    if (leader.ok()) {
      leader_ = leader->value();
    } else if (leader.status().IsNotFound()) {
      leader_.clear();
    }
  }
  const Steady::time_point asked = Steady::now();
  Result<v3electionpb::LeaderKey> won =
      etcd_->Campaign(options_.election, lease_, options_.identity, tick_);
  if (won.ok()) {
    SetLeading(std::move(won).value());
    return;
  }
  // Still in line (the wait ran out) or the cluster could not be asked:
  // keep the lease.
  if (!Renew()) return;
  // A campaign that failed at once must not spin.
  if (Steady::now() - asked < tick_ / 2) (void)Wait(tick_);
}

void EtcdLeadership::KeepPresence() {
  if (options_.presence.empty() || lease_ == 0 || present_on_ == lease_) return;
  if (etcd_->Put(options_.presence, options_.identity, lease_).ok()) present_on_ = lease_;
}

bool EtcdLeadership::Hold() {
  if (!Wait(tick_)) return true;  // stopping: Run resigns
  if (!Renew()) return false;
  // The key gone while the lease stands (deleted by hand): another agent
  // may lead already.
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = key_->key();
  }
  Result<EtcdClient::Range> held = etcd_->Get(key, {}, 0, 1, tick_);
  return !held.ok() || !held->kvs.empty();
}

void EtcdLeadership::Run() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    KeepPresence();
    if (!leading()) {
      Campaign();
    } else if (!Hold()) {
      SetLeading(std::nullopt);
    }
  }
  std::optional<v3electionpb::LeaderKey> key;
  {
    std::lock_guard lock(mu_);
    key = key_;
  }
  // Stepping down first: from here on this agent writes nothing as leader.
  if (leading()) SetLeading(std::nullopt);
  if (key) (void)etcd_->Resign(*key);
  if (lease_ != 0) (void)etcd_->RevokeLease(lease_);
  lease_ = 0;
}

}  // namespace ostrel::storage
