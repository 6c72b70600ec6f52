// The record store on a three-member etcd cluster on loopback, beside a
// minimal client sending etcd the same requests straight through its gRPC
// stub (the same reads, the same transactions with the same compares, the
// same bytes).
//
//   etcd_store [records]          (default 10,000)
//
//   put            ServerStore::Put of one record at a time: a read of the
//                  key and a transaction comparing its revision
//   batch          PutAllIfUnchanged of 256 records (a sweep's group): 256
//                  reads and two transactions of 128
//   sweep          one status sweep over the store, none due: pages of 256
//                  read at one revision, each record decoded
//   listing        GetAll: the same pages, every record built
//
// Each line gives the agent's time, the bare client's and their ratio (goal:
// within 1.3). The best of three runs of each counts.
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_records.h"
#include "common/testing/fake_time.h"
#include "internal/entity/json_codec.h"
#include "internal/entity/server_store.h"
#include "internal/protos/etcd-kv.grpc.pb.h"
#include "internal/storage/etcd_client.h"
#include "internal/storage/etcd_kv.h"
#include "pkg/logger/logger.h"
#include "service/agent/iterate_check.h"
#include "tests/etcd_cluster.h"
#include "tests/temp_dir.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 256;
constexpr int kPage = 256;
const std::string kPrefix = "/site/records/";

double Best(const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void Line(const char* what, double agent, double bare) {
  std::printf("%-10s agent %9.4f s   bare %9.4f s   ratio %.2f\n", what, agent, bare,
              bare > 0 ? agent / bare : 0);
}

class NullPublisher : public queue::Publisher {
 public:
  Status Publish(std::string_view, std::string) override { return Status::Ok(); }
};

// The minimal client: one stub on the first member.
class Bare {
 public:
  explicit Bare(const std::string& endpoint) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(64 << 20);
    stub_ = etcdserverpb::KV::NewStub(
        grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), args));
  }

  etcdserverpb::RangeResponse Range(const std::string& key, const std::string& end,
                                    int64_t revision, int64_t limit) {
    etcdserverpb::RangeRequest req;
    req.set_key(key);
    req.set_range_end(end);
    req.set_revision(revision);
    req.set_limit(limit);
    etcdserverpb::RangeResponse resp;
    grpc::ClientContext ctx;
    (void)stub_->Range(&ctx, req, &resp);
    return resp;
  }

  void Txn(const etcdserverpb::TxnRequest& req) {
    etcdserverpb::TxnResponse resp;
    grpc::ClientContext ctx;
    (void)stub_->Txn(&ctx, req, &resp);
  }

  // What Put sends: read the key, write it if still at that revision.
  void Put(const std::string& key, const std::string& value) {
    etcdserverpb::RangeResponse got = Range(key, "", 0, 1);
    etcdserverpb::TxnRequest txn;
    Expect(txn, key, got.kvs_size() > 0 ? got.kvs(0).mod_revision() : 0);
    etcdserverpb::RequestOp* op = txn.add_success();
    op->mutable_request_put()->set_key(key);
    op->mutable_request_put()->set_value(value);
    Txn(txn);
  }

  // Every key of the prefix in pages at one revision; each value visited.
  size_t Walk(const std::function<void(const std::string&)>& visit) {
    const std::string end = storage::PrefixEnd(kPrefix);
    std::string from = kPrefix;
    int64_t revision = 0;
    size_t n = 0;
    while (true) {
      etcdserverpb::RangeResponse page = Range(from, end, revision, kPage);
      if (revision == 0) revision = page.header().revision();
      for (const etcdserverpb::KeyValue& kv : page.kvs()) {
        visit(kv.value());
        ++n;
      }
      if (!page.more() || page.kvs_size() == 0) return n;
      from = page.kvs(page.kvs_size() - 1).key() + '\0';
    }
  }

  static void Expect(etcdserverpb::TxnRequest& txn, const std::string& key, int64_t revision) {
    etcdserverpb::Compare* cmp = txn.add_compare();
    cmp->set_key(key);
    cmp->set_result(etcdserverpb::Compare::EQUAL);
    if (revision == 0) {
      cmp->set_target(etcdserverpb::Compare::CREATE);
      cmp->set_create_revision(0);
    } else {
      cmp->set_target(etcdserverpb::Compare::MOD);
      cmp->set_mod_revision(revision);
    }
  }

 private:
  std::unique_ptr<etcdserverpb::KV::Stub> stub_;
};

int Main(int argc, char** argv) {
  const int records = argc > 1 ? std::max(kBatch, std::atoi(argv[1])) : 10000;
  testutil::TempDir dir("etcd_store_bench");
  logger::LoggerConfig log;
  log.file_path = dir.Path("agent.log");
  logger::SetLogger(std::make_unique<logger::Logger>(log));
  testing::EtcdCluster cluster(dir.Path("etcd"), 3);
  if (!cluster.ready()) {
    std::fprintf(stderr, "etcd did not come up (is etcd-server installed?)\n");
    return 1;
  }
  storage::EtcdSettings settings;
  settings.endpoints = cluster.Endpoints();
  std::shared_ptr<storage::EtcdClient> etcd = storage::EtcdClient::Connect(settings).value();
  storage::EtcdKv kv(etcd, kPrefix);
  entity::ServerStore store(kv);
  Bare bare(cluster.Endpoint(0));
  std::printf("%d records on 3 etcd members (loopback)\n", records);

  std::vector<entity::ServerInfo> recs;
  std::vector<std::string> jsons;
  for (int i = 0; i < records; ++i) {
    recs.push_back(entity::MakeRecord(i));
    jsons.push_back(entity::EncodeJson(recs.back()));
  }
  // The store filled once; the writes below rewrite what is there.
  for (int i = 0; i < records; i += 128) {
    storage::WriteBatch fill;
    for (int j = i; j < std::min(records, i + 128); ++j) fill.Put(recs[j].ip, jsons[j]);
    if (Status s = kv.Write(fill); !s.ok()) {
      std::fprintf(stderr, "fill: %s\n", s.message().c_str());
      return 1;
    }
  }

  constexpr int kPuts = 500;
  Line("put", Best([&] {
                for (int i = 0; i < kPuts; ++i) (void)store.Put(recs[i]);
              }) / kPuts,
       Best([&] {
         for (int i = 0; i < kPuts; ++i) bare.Put(kPrefix + recs[i].ip, jsons[i]);
       }) / kPuts);

  Line("batch", Best([&] {
         std::vector<entity::ConditionalPut> puts;
         for (int i = 0; i < kBatch; ++i) {
           const entity::ServerInfo now = store.Get(recs[i].ip, recs[i].sn).value();
           puts.push_back({now, now.update_at, now.sub_status});
         }
         (void)store.PutAllIfUnchanged(puts);
       }),
       Best([&] {
         std::vector<int64_t> revisions;
         for (int i = 0; i < kBatch; ++i) {
           // The caller's read, then the batch's own check.
           (void)bare.Range(kPrefix + recs[i].ip, "", 0, 1);
           etcdserverpb::RangeResponse got = bare.Range(kPrefix + recs[i].ip, "", 0, 1);
           revisions.push_back(got.kvs(0).mod_revision());
         }
         for (int part = 0; part < kBatch; part += 128) {
           etcdserverpb::TxnRequest txn;
           for (int i = part; i < part + 128; ++i) {
             Bare::Expect(txn, kPrefix + recs[i].ip, revisions[i]);
             etcdserverpb::RequestOp* op = txn.add_success();
             op->mutable_request_put()->set_key(kPrefix + recs[i].ip);
             op->mutable_request_put()->set_value(jsons[i]);
           }
           bare.Txn(txn);
         }
       }));

  NullPublisher publisher;
  ManualClock clock(std::chrono::system_clock::now());
  agent::Env env{.store = &store, .publisher = &publisher, .clock = &clock};
  agent::StatusChecker checker(env, agent::RunningVariable{});
  entity::ServerInfo scratch;
  Line("sweep", Best([&] { checker.IterateToCheck(); }), Best([&] {
         bare.Walk([&](const std::string& v) { (void)entity::DecodeServerInfoInto(v, scratch); });
       }));
  size_t listed = 0;
  Line("listing", Best([&] { listed = store.GetAll().size(); }), Best([&] {
         std::vector<entity::ServerInfo> all;
         bare.Walk([&](const std::string& v) {
           if (!entity::DecodeServerInfoInto(v, all.emplace_back()).ok()) all.pop_back();
         });
       }));
  if (listed != static_cast<size_t>(records)) {
    std::fprintf(stderr, "listing: %zu records, expected %d\n", listed, records);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::Main(argc, argv); }
