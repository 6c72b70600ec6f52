// A KvStore kept under one prefix of an etcd cluster, shared by the agents
// of a site.
//
//   std::shared_ptr<EtcdClient> etcd = ...;
//   EtcdKv records(etcd, "/ostrel/site-a/records/");
//   ServerStore store(records);
//
// Keys are the prefix followed by the caller's key; walks and reads answer
// the caller's key alone. Revisions are etcd's mod_revision, so a write that
// expects one is a transaction comparing it (kAbsent compares the key's
// create_revision with 0), and a Conflict when another agent wrote first.
// Every write is on the members' disks once it returns, whatever Sync says.
//
// A batch is one transaction when it fits etcd's request limits (its
// defaults: 128 operations and 1.5 MiB a request); a larger one is sent as
// several, in order, each starting where the last ended, so a failure may
// leave the earlier ones applied.
//
// A batch guarded by a Fence carries its condition in each of its
// transactions: one sent after the fence fell fails with a Fenced error
// ("etcd: this agent no longer leads the site") and writes nothing.
//
// A walk reads pages at the revision of its first page, so it sees one
// snapshot. When that revision is compacted away under it (a walk slower than
// the cluster's compaction retention), the walk goes on after the last key it
// visited at the newest revision: each key is still visited once and in
// order. A page whose answer is too large for the client is read again in
// halves.
//
// After Close every call fails with "leveldb: closed" and a walk under way
// ends at its next pair. The client is shared with the other stores of the
// site and outlives this one.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/core/status.h"
#include "internal/storage/etcd_client.h"
#include "internal/storage/kv_store.h"

namespace ostrel::storage {

struct EtcdKvOptions {
  // Keys a walk reads per request.
  int64_t page = 256;
  // What one transaction carries at most: etcd's --max-txn-ops and, under
  // its --max-request-bytes, the bytes of keys and values (leaving room for
  // a record at its 1 MiB limit with its key and the framing).
  size_t max_txn_ops = 128;
  size_t max_txn_bytes = (1 << 20) + (256 << 10);
};

class EtcdKv final : public KvStore {
 public:
  EtcdKv(std::shared_ptr<const EtcdClient> client, std::string prefix, EtcdKvOptions options = {});

  Result<std::string> Get(std::string_view key) const override;
  Result<Versioned> GetVersioned(std::string_view key) const override;
  Status Put(std::string_view key, std::string_view value, Sync sync = Sync::kNo,
             int64_t expect = kAnyRevision) override;
  Status Delete(std::string_view key, Sync sync = Sync::kNo,
                int64_t expect = kAnyRevision) override;
  Status Write(const WriteBatch& batch, Sync sync = Sync::kNo) override;
  Status Scan(const KvVisit& visit) const override;
  Status ScanAfter(std::string_view after, const KvVisit& visit) const override;
  // Counted by etcd, nothing read.
  Result<size_t> Count() const override;
  Status Close() override;
  bool shared() const override { return true; }

  const std::string& prefix() const { return prefix_; }

 private:
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Sends `ops` (all of them fit one request) as one transaction, which
  // `fence`, when set, guards.
  Status Commit(std::span<const WriteBatch::Op> ops, const std::optional<Fence>& fence) const;

  const std::shared_ptr<const EtcdClient> client_;
  const std::string prefix_;
  const std::string end_;  // the end of the prefix's range
  const EtcdKvOptions options_;
  std::atomic<bool> closed_{false};
};

}  // namespace ostrel::storage
