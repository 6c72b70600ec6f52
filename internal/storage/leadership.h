// Which agent of a site runs the work that must run once per site (the
// sweep, the background runs, draining the spool to the broker), and the
// fence that keeps a deposed leader from writing.
//
//   EtcdLeadership leadership(etcd, {.election = prefix + "leader", .identity = id,
//                                    .ttl_seconds = 10});
//   leadership.OnChange([&](bool leading) { ... });
//   leadership.Start();
//   ...
//   if (leadership.leading()) Sweep();
//
// With one agent on its own disk, SoleLeader: it always leads.
//
// On etcd, the agents campaign in etcd's election `election`, each on a lease
// of `ttl_seconds` that it renews every third of it; the first in line leads
// until it resigns (at its stop) or its lease ends (it died, paused or lost
// the cluster), and the next in line then leads. A leader that cannot renew
// its lease steps down by itself a third of the lease before etcd would end
// it (one renewal unanswered within a tick), so that a partitioned leader
// stops its work before another starts. A
// leader paused past its lease (SIGSTOP, a frozen VM) cannot step down in
// time; its writes carry Fence(), which etcd checks in the same transaction,
// so none of them lands once its leadership key is gone.
//
// Thread safety: every method may be called from any thread; OnChange is
// called on the leadership's own thread, before Start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/storage/etcd_client.h"
#include "internal/storage/kv_store.h"

namespace ostrel::storage {

class Leadership {
 public:
  virtual ~Leadership() = default;
  // Whether this agent leads now.
  virtual bool leading() const = 0;
  // The leader's identity as last learnt; empty when none is known.
  virtual std::string leader() const = 0;
  // The condition a leader's write carries: true while this agent's
  // leadership stands. None when it does not lead (the write must not be
  // sent) or when there is nothing to check (a sole agent).
  virtual std::optional<storage::Fence> Fence() const = 0;
  // Whether writes must carry Fence().
  virtual bool fenced() const = 0;
  // OK when this agent leads at the moment of the call, asked of the store
  // itself rather than of what this agent last learnt (a leader paused past
  // its lease still believes it leads); a Fenced error when it does not, or
  // the store's error when it cannot tell. For work that is no write but
  // must not start on a stale leader: a command sent to a server.
  virtual Status Confirm() const = 0;
};

// The only agent of a site, on its own disk.
class SoleLeader final : public Leadership {
 public:
  explicit SoleLeader(std::string identity) : identity_(std::move(identity)) {}
  bool leading() const override { return true; }
  std::string leader() const override { return identity_; }
  std::optional<storage::Fence> Fence() const override { return std::nullopt; }
  bool fenced() const override { return false; }
  Status Confirm() const override { return Status::Ok(); }

 private:
  const std::string identity_;
};

struct LeadershipOptions {
  std::string election;  // the election's name (a key prefix of the site's)
  std::string identity;  // this agent's: the leadership key's value
  int64_t ttl_seconds = 10;
  // A key kept on this agent's lease, with its identity as the value, for as
  // long as the agent lives and reaches etcd, whether it leads or not, so
  // that the site can tell which agents are gone (empty: none). Written
  // again whenever the lease is.
  std::string presence;
};

class EtcdLeadership final : public Leadership {
 public:
  EtcdLeadership(std::shared_ptr<const EtcdClient> etcd, LeadershipOptions options);
  // Stops.
  ~EtcdLeadership() override;
  EtcdLeadership(const EtcdLeadership&) = delete;
  EtcdLeadership& operator=(const EtcdLeadership&) = delete;

  // Called with true when this agent starts leading and false when it stops
  // (Stop included). Set before Start.
  void OnChange(std::function<void(bool leading)> change) { on_change_ = std::move(change); }
  // Starts campaigning on a thread of its own.
  void Start();
  // Resigns when leading (the next agent leads at once), gives the lease
  // back and ends the thread. Bounded by the client's call time-out.
  void Stop();

  bool leading() const override;
  std::string leader() const override;
  std::optional<storage::Fence> Fence() const override;
  bool fenced() const override { return true; }
  Status Confirm() const override;

 private:
  using Steady = std::chrono::steady_clock;

  void Run();
  // One step while not leading: campaign for a tick, renew the lease, learn
  // the leader.
  void Campaign();
  // One step while leading: renew the lease; false when leadership is lost.
  bool Hold();
  // Renews the lease; false when etcd did not answer within a tick or said
  // it is gone (then lease_ is 0).
  bool Renew();
  void SetLeading(std::optional<v3electionpb::LeaderKey> key);
  // Waits `d` or until Stop; false when stopping.
  bool Wait(std::chrono::milliseconds d);

  const std::shared_ptr<const EtcdClient> etcd_;
  const LeadershipOptions options_;
  const std::chrono::milliseconds tick_;
  std::function<void(bool)> on_change_;

  // Puts the presence key on the lease, once per lease.
  void KeepPresence();

  // The loop's own.
  int64_t lease_ = 0;
  int64_t present_on_ = 0;  // the lease the presence key was put on

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;                       // guarded by mu_
  std::optional<v3electionpb::LeaderKey> key_;  // guarded by mu_: set while leading
  std::string leader_;                          // guarded by mu_
  std::atomic<bool> leading_{false};
  std::thread thread_;
};

// A store as the leader's once-per-site work writes it (the records, the run
// notes, a departed agent's spool): every write carries the leadership's fence, and none is sent
// while this agent does not lead ("not the site's leader", a Fenced error). Reads go to the store
// as they are. With a leadership that needs no fence (a sole agent) every call goes through
// unchanged.
//
// Thread safety: as the store it wraps; `target` and `leadership` outlive it.
class FencedKv final : public KvStore {
 public:
  FencedKv(KvStore& target, const Leadership& leadership)
      : target_(target), leadership_(leadership) {}
  // The same owning `target`, which Close closes.
  FencedKv(std::unique_ptr<KvStore> target, const Leadership& leadership)
      : owned_(std::move(target)), target_(*owned_), leadership_(leadership) {}

  Result<std::string> Get(std::string_view key) const override { return target_.Get(key); }
  Result<Versioned> GetVersioned(std::string_view key) const override {
    return target_.GetVersioned(key);
  }
  Status Put(std::string_view key, std::string_view value, Sync sync = Sync::kNo,
             int64_t expect = kAnyRevision) override;
  Status Delete(std::string_view key, Sync sync = Sync::kNo,
                int64_t expect = kAnyRevision) override;
  Status Write(const WriteBatch& batch, Sync sync = Sync::kNo) override;
  Status Scan(const KvVisit& visit) const override { return target_.Scan(visit); }
  Status ScanAfter(std::string_view after, const KvVisit& visit) const override {
    return target_.ScanAfter(after, visit);
  }
  Result<size_t> Count() const override { return target_.Count(); }
  // A store not owned is closed by its owner.
  Status Close() override { return owned_ ? owned_->Close() : Status::Ok(); }
  bool shared() const override { return target_.shared(); }

 private:
  const std::unique_ptr<KvStore> owned_;
  KvStore& target_;
  const Leadership& leadership_;
};

}  // namespace ostrel::storage
