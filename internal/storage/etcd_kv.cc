/*
 * Keeps a key-value store under one prefix of an etcd cluster. Put and Delete build a batch of one
 * and go through Write, which cuts a batch into transactions that Commit sends one by one, each
 * with the batch's fence and the expected revisions as conditions. Reads add the prefix on the way
 * out, and scans strip it again before handing a key to the visitor. A batch is atomic only within
 * one transaction: when a later one fails, those before it stay applied.
 */
#include "internal/storage/etcd_kv.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/utils/metrics.h"

namespace ostrel::storage {
namespace {

Status Closed() { return Status::Closed(std::string(kClosed)); }

// Counts a failed call by kind and hands its error on.
Status Counted(Status s) {
  if (s.ok()) return s;
  metrics::CountStoreBackendError(s.IsNoSpace()     ? "no_space"
                                  : s.IsCompacted() ? "compacted"
                                  : s.IsTooLarge()  ? "too_large"
                                  : s.IsFenced()    ? "fenced"
                                                    : "other");
  return s;
}

constexpr std::string_view kConflictText = "etcd: the key changed before the write";

// The fence's condition, and a read of its key on the failure branch, so that
// a transaction that did not apply tells a lost lead from a changed key.
void AddFence(etcdserverpb::TxnRequest& txn, const Fence& fence) {
  // The create revision stays the same while the key's value is rewritten, and changes once the
  // key is deleted and made again. Equality therefore means that the key is still the one the
  // fence was taken on.
  etcdserverpb::Compare* cmp = txn.add_compare();
  cmp->set_key(fence.key);
  cmp->set_target(etcdserverpb::Compare::CREATE);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_create_revision(fence.created);
  txn.add_failure()->mutable_request_range()->set_key(fence.key);
}

// Reads the first response, which is the fence's range because AddFence puts the only operation on
// the failure branch. With created at 40, a missing key or one made again at 55 both give false.
bool FenceStood(const etcdserverpb::TxnResponse& done, const Fence& fence) {
  if (done.responses_size() == 0 || !done.responses(0).has_response_range()) return false;
  const etcdserverpb::RangeResponse& range = done.responses(0).response_range();
  return range.kvs_size() == 1 && range.kvs(0).create_revision() == fence.created;
}

void AddExpectation(etcdserverpb::TxnRequest& txn, const std::string& key, int64_t expect) {
  if (expect == kAnyRevision) return;
  etcdserverpb::Compare* cmp = txn.add_compare();
  cmp->set_key(key);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  // etcd gives a missing key a create revision of 0, so this condition holds only while the key
  // does not exist.
  if (expect == kAbsent) {
    cmp->set_target(etcdserverpb::Compare::CREATE);
    cmp->set_create_revision(0);
  } else {
    cmp->set_target(etcdserverpb::Compare::MOD);
    cmp->set_mod_revision(expect);
  }
}

void AddWrite(etcdserverpb::TxnRequest& txn, const std::string& key,
              const std::optional<std::string>& value) {
  etcdserverpb::RequestOp* op = txn.add_success();
  // An empty string is still a value and is stored; only an absent one deletes.
  if (value) {
    op->mutable_request_put()->set_key(key);
    op->mutable_request_put()->set_value(*value);
  } else {
    op->mutable_request_delete_range()->set_key(key);
  }
}

}  // namespace

// end_ is computed from the member, as the parameter has been moved from by then; prefix_ must
// stay declared before end_ for this to hold.
EtcdKv::EtcdKv(std::shared_ptr<const EtcdClient> client, std::string prefix, EtcdKvOptions options)
    : client_(std::move(client)),
      prefix_(std::move(prefix)),
      end_(PrefixEnd(prefix_)),
      options_(options) {}

Result<std::string> EtcdKv::Get(std::string_view key) const {
  Result<Versioned> v = GetVersioned(key);
  if (!v.ok()) return v.status();
  return std::move(v->value);
}

Result<Versioned> EtcdKv::GetVersioned(std::string_view key) const {
  if (closed()) return Closed();
  Result<EtcdClient::Range> got = client_->Get(prefix_ + std::string(key), {}, 0, 1);
  if (!got.ok()) return Counted(got.status());
  if (got->kvs.empty()) return Status::NotFound(std::string(kNotFound));
  etcdserverpb::KeyValue& kv = got->kvs.front();
  // The revision returned is the key's last change, the number a later write can pass as its
  // expectation.
  return Versioned{std::move(*kv.mutable_value()), kv.mod_revision()};
}

Status EtcdKv::Put(std::string_view key, std::string_view value, Sync, int64_t expect) {
  WriteBatch one;
  one.Put(key, value, expect);
  return Write(one);
}

Status EtcdKv::Delete(std::string_view key, Sync, int64_t expect) {
  WriteBatch one;
  one.Delete(key, expect);
  return Write(one);
}

Status EtcdKv::Commit(std::span<const WriteBatch::Op> ops,
                      const std::optional<Fence>& fence) const {
  etcdserverpb::TxnRequest txn;
  if (fence) AddFence(txn, *fence);
  for (const WriteBatch::Op& op : ops) {
    const std::string key = prefix_ + op.key;
    AddExpectation(txn, key, op.expect);
    AddWrite(txn, key, op.value);
  }
  Result<etcdserverpb::TxnResponse> done = client_->Txn(txn);
  if (!done.ok()) return Counted(done.status());
  if (done->succeeded()) return Status::Ok();
  // The fence is looked at first, so when both the lead and a key's expectation are lost the
  // caller gets Fenced. If the fence stood, a key's expectation must have failed.
  if (fence && !FenceStood(*done, *fence)) return Counted(Status::Fenced(std::string(kLeadLost)));
  return Status::Conflict(std::string(kConflictText));
}

Status EtcdKv::Write(const WriteBatch& batch, Sync) {
  if (closed()) return Closed();
  const std::vector<WriteBatch::Op>& ops = batch.ops();
  // etcd refuses a transaction that writes one key twice, so a key met again
  // starts the next transaction, as does one that would pass either limit.
  size_t begin = 0;
  size_t bytes = 0;
  std::unordered_set<std::string_view> keys;
  // Runs one step past the last operation to send what is still gathered. With at most two
  // operations per transaction, a, b, c go out as [a, b] at i = 2 and [c] at i = 3. An empty batch
  // sends nothing and is Ok.
  for (size_t i = 0; i <= ops.size(); ++i) {
    const bool last = i == ops.size();
    const size_t op_bytes =
        last ? 0 : prefix_.size() + ops[i].key.size() + (ops[i].value ? ops[i].value->size() : 0);
    // Needs at least one gathered operation, so a single one over the byte limit still goes out,
    // alone in its transaction.
    const bool full = !last && i > begin &&
                      (i - begin >= options_.max_txn_ops ||
                       bytes + op_bytes > options_.max_txn_bytes || keys.contains(ops[i].key));
    if ((last || full) && i > begin) {
      if (Status s = Commit(std::span(ops).subspan(begin, i - begin), batch.fence()); !s.ok()) {
        return s;
      }
      begin = i;
      bytes = 0;
      keys.clear();
    }
    if (last) break;
    bytes += op_bytes;
    // The set holds views into the batch's own keys, which stay in place for the whole call.
    keys.insert(ops[i].key);
  }
  return Status::Ok();
}

Status EtcdKv::Scan(const KvVisit& visit) const { return ScanAfter({}, visit); }

Status EtcdKv::ScanAfter(std::string_view after, const KvVisit& visit) const {
  // The zero byte makes the start exclusive: it gives the smallest key that sorts after the given
  // one.
  std::string from = after.empty() ? prefix_ : prefix_ + std::string(after) + '\0';
  int64_t revision = 0;  // the walk's snapshot, once its first page is read
  int64_t page = options_.page;
  while (true) {
    if (closed()) return Closed();
    Result<EtcdClient::Range> got = client_->Get(from, end_, revision, page);
    if (!got.ok()) {
      (void)Counted(got.status());
      // The snapshot was compacted during the walk. It goes on from the same key at the newest
      // revision, so no key is visited twice, but the rest may reflect later writes than the part
      // already visited.
      if (got.status().IsCompacted() && revision != 0) {
        revision = 0;
        continue;
      }
      // Asks again from the same key with half the page, 500 then 250 and so on, and keeps the
      // smaller size for the rest of the walk. Too large an answer for a single key is returned as
      // the error.
      if (got.status().IsTooLarge() && page > 1) {
        page = std::max<int64_t>(1, page / 2);
        continue;
      }
      return got.status();
    }
    // Pins the pages that follow to the revision of this one, so that writes made meanwhile do not
    // show.
    if (revision == 0) revision = got->revision;
    for (const etcdserverpb::KeyValue& kv : got->kvs) {
      if (closed()) return Closed();
      const std::string_view key = std::string_view(kv.key()).substr(prefix_.size());
      // A visitor that returns false ends the walk early, and that counts as success.
      if (!visit(key, kv.value())) return Status::Ok();
    }
    if (!got->more || got->kvs.empty()) return Status::Ok();
    from = got->kvs.back().key() + '\0';
  }
}

Result<size_t> EtcdKv::Count() const {
  if (closed()) return Closed();
  Result<int64_t> n = client_->Count(prefix_, end_);
  if (!n.ok()) return Counted(n.status());
  return static_cast<size_t>(*n);
}

Status EtcdKv::Close() {
  // The exchange lets exactly one caller see Ok, even when several close at once; later ones get
  // Closed. It only sets the flag, which the other methods check before calling the client.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Closed();
  return Status::Ok();
}

}  // namespace ostrel::storage
