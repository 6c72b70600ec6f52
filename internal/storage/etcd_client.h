// A client of an etcd cluster's v3 gRPC API: keys and values, transactions,
// leases, watches and elections, each call bounded by a deadline.
//
//   Result<std::unique_ptr<EtcdClient>> etcd = EtcdClient::Connect(settings);
//   Result<EtcdClient::Range> page = (*etcd)->Get("/site/records/", "/site/records0",
//                                                 /*revision=*/0, /*limit=*/500);
//
// Every member of the cluster serves every call, so the client keeps one
// channel per endpoint and moves to the next one when a member cannot be
// reached (or has lost its cluster's leader); a call that may have been
// applied (its deadline passed after it was sent) is not sent again but
// answered with its error, whose outcome the caller must treat as unknown.
//
// Errors are "etcd: " and the server's or gRPC's words; a read at a revision
// the cluster has compacted is IsCompacted(), a write refused because the
// cluster is out of its space quota IsNoSpace(), an answer over 64 MiB
// IsTooLarge().
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/status.h"
#include "internal/protos/etcd-election.grpc.pb.h"
#include "internal/protos/etcd-kv.grpc.pb.h"

namespace ostrel::storage {

struct EtcdSettings {
  // host:port of each member.
  std::vector<std::string> endpoints;
  // PEM files; all empty is plain TCP. The CA alone checks the members'
  // certificates; the certificate and key add the client's own.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_ca;
  // The bound of each unary call.
  std::chrono::milliseconds call_timeout{5000};
};

// The end of the range of every key that starts with `prefix`.
std::string PrefixEnd(std::string_view prefix);

class EtcdClient {
 public:
  struct Range {
    std::vector<etcdserverpb::KeyValue> kvs;
    bool more = false;
    // The revision the range was read at.
    int64_t revision = 0;
  };

  static Result<std::unique_ptr<EtcdClient>> Connect(const EtcdSettings& settings);

  // Keys in [key, range_end) (just `key` when range_end is empty) at
  // `revision` (0: the newest), in key order, at most `limit` (0: all).
  // Bounded by `timeout` when given, else by the call time-out.
  Result<Range> Get(std::string_view key, std::string_view range_end, int64_t revision,
                    int64_t limit,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const;
  // How many keys [key, range_end) holds now, without reading them.
  Result<int64_t> Count(std::string_view key, std::string_view range_end) const;
  // The revision the write was applied at.
  Result<int64_t> Put(std::string_view key, std::string_view value, int64_t lease = 0) const;
  // The number of keys deleted.
  Result<int64_t> Delete(std::string_view key, std::string_view range_end = {}) const;
  Result<etcdserverpb::TxnResponse> Txn(const etcdserverpb::TxnRequest& txn) const;
  // Drops the history before `revision` (the cluster's own auto-compaction
  // does this in production).
  Status Compact(int64_t revision) const;

  // A lease of `ttl_seconds`; its id.
  Result<int64_t> GrantLease(int64_t ttl_seconds) const;
  Status RevokeLease(int64_t id) const;
  // Renews the lease once: the seconds it now has, 0 when it is gone.
  // Bounded by `timeout` when given (a leader renewing must hear back well
  // within its lease), else by the call time-out.
  Result<int64_t> KeepAliveOnce(
      int64_t id, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const;

  // Waits, up to `wait`, to lead the election `name` on `lease`, as `value`.
  Result<v3electionpb::LeaderKey> Campaign(std::string_view name, int64_t lease,
                                           std::string_view value,
                                           std::chrono::milliseconds wait) const;
  // The leader's key and value; NotFound when no one leads.
  Result<etcdserverpb::KeyValue> Leader(std::string_view name) const;
  Status Resign(const v3electionpb::LeaderKey& leader) const;

  // A watch of the keys in [key, range_end) from `start_revision` on.
  class Watch {
   public:
    ~Watch();
    // The next batch of events, waiting up to `wait`; an empty batch when
    // none came in time. After an error the watch is over.
    Result<std::vector<etcdserverpb::Event>> Next(std::chrono::milliseconds wait);
    // Ends a Next waiting in another thread.
    void Cancel();

   private:
    friend class EtcdClient;
    struct Stream;
    explicit Watch(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
  };
  // A watch whose reader holds more than `max_waiting` events not yet taken
  // by Next ends with "etcd: watch fell behind": its owner reads the keys
  // again and watches from there, rather than the queue growing without end.
  Result<std::unique_ptr<Watch>> WatchRange(std::string_view key, std::string_view range_end,
                                            int64_t start_revision,
                                            size_t max_waiting = 10000) const;

 private:
  struct Member {
    std::string endpoint;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<etcdserverpb::KV::Stub> kv;
    std::unique_ptr<etcdserverpb::Lease::Stub> lease;
    std::unique_ptr<etcdserverpb::Watch::Stub> watch;
    std::unique_ptr<v3electionpb::Election::Stub> election;
  };

  explicit EtcdClient(EtcdSettings settings) : settings_(std::move(settings)) {}

  // Runs `call` on a member, moving on to the next on an error that says
  // the request was not applied, at most once round the members.
  template <class Call>
  Status OnSomeMember(std::chrono::milliseconds timeout, Call call) const;
  // A range request on some member.
  Status RangeOn(const etcdserverpb::RangeRequest& req, std::chrono::milliseconds timeout,
                 etcdserverpb::RangeResponse* resp) const;

  EtcdSettings settings_;
  std::vector<Member> members_;
  // The member calls go to first.
  mutable std::atomic<size_t> current_{0};
};

}  // namespace ostrel::storage
