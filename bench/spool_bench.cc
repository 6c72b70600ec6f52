// What durability costs.
//
//   Publish/Spooled        one Publish through a queue with its message
//                          spool: a synced spool write, then the hand-off.
//   Publish/Bare           the floor: a synced LevelDB write of the same bytes
//                          plus a bare librdkafka produce() of them.
//                          Target: Spooled within 1.5 times Bare.
//   Rate/Spooled/threads:T messages per second end to end (accepted, delivered
//                          to the mock broker, removed from the spool) with T
//                          threads publishing at once.
//   Put/Store              a synced ServerStore::Put of a record.
//   Put/Raw                a synced LevelDB write of the same bytes.
//                          Target: Store within 1.2 times Raw.
//
// The synced writes wait for the disk of the temporary folder, so the
// figures belong to the machine they ran on; compare the pairs, not the
// absolute times.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_records.h"
#include "internal/entity/server_store.h"
#include "internal/queue/kafka.h"
#include "internal/queue/message.h"
#include "internal/queue/spool.h"
#include "internal/storage/agent_db.h"
#include "pkg/logger/std_log.h"
#include "tests/scratch_dir.h"

namespace ostrel {
namespace {

constexpr const char* kTopic = "bench_results";

// One mock broker for the whole run.
const std::string& Bootstrap() {
  static const std::string bootstrap = [] {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(handle, 1);
    rd_kafka_mock_topic_create(cluster, kTopic, 1, 1);
    return std::string(rd_kafka_mock_cluster_bootstraps(cluster));
  }();
  return bootstrap;
}

std::string Value() {
  queue::ResponseMessage m{.ip = "10.20.30.40",
                           .sn = "SN0123456789",
                           .status = "osCleaning",
                           .sub_status = "osclean_success",
                           .task_type = "reinstall",
                           .data = nlohmann::json{{"port", "Eth1/12"}, {"switch_ip", "10.1.1.1"}}};
  return queue::EncodeJson(m);
}

// A scratch folder for the structured log and the stores, with the standard
// log silenced.
class Scratch : public testutil::ScratchDir {
 public:
  Scratch() : ScratchDir("spool_bench") { stdlog::SetOutputFd(-1); }
  ~Scratch() { stdlog::SetOutputFd(2); }
};

struct SpooledQueue {
  explicit SpooledQueue(const Scratch& scratch) {
    spool = queue::Spool::Open(scratch.Path("spool")).value();
    client =
        queue::KafkaClient::Start(
            {.hosts = {Bootstrap()}, .topic = kTopic, .buf_size = 1000, .pool_size = 1, .retry = 3},
            {}, spool.get())
            .value();
  }
  ~SpooledQueue() { client->Finish(); }
  std::unique_ptr<queue::Spool> spool;
  std::unique_ptr<queue::KafkaClient> client;
};

void BM_Publish_Spooled(benchmark::State& state) {
  Scratch scratch;
  SpooledQueue q(scratch);
  const std::string value = Value();
  for (auto _ : state) {
    if (!q.client->Publish(kTopic, value).ok()) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish_Spooled)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A bare LevelDB with its default settings, as the agent opens its own.
std::unique_ptr<leveldb::DB> OpenRaw(const std::string& path) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, path, &raw).ok()) return nullptr;
  return std::unique_ptr<leveldb::DB>(raw);
}

class Silent final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

void BM_Publish_Bare(benchmark::State& state) {
  Scratch scratch;
  std::unique_ptr<leveldb::DB> db = OpenRaw(scratch.Path("raw"));
  if (db == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  Silent silent;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  conf->set("bootstrap.servers", Bootstrap(), err);
  conf->set("event_cb", &silent, err);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  const std::string value = Value();
  leveldb::WriteOptions synced;
  synced.sync = true;
  uint64_t id = 0;
  for (auto _ : state) {
    if (!db->Put(synced, queue::SpoolKey(++id), value).ok()) state.SkipWithError("put failed");
    while (producer->produce(kTopic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                             const_cast<char*>(value.data()), value.size(), nullptr, 0, 0,
                             nullptr) == RdKafka::ERR__QUEUE_FULL) {
      producer->poll(1);
    }
    producer->poll(0);
  }
  producer->flush(10000);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish_Bare)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Rate_Spooled(benchmark::State& state) {
  Scratch scratch;
  SpooledQueue q(scratch);
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 2000;
  const std::string value = Value();
  uint64_t sent = 0;
  for (auto _ : state) {
    std::vector<std::thread> publishers;
    std::atomic<int> failed{0};
    for (int t = 0; t < threads; ++t) {
      publishers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          if (!q.client->Publish(kTopic, value).ok()) ++failed;
        }
      });
    }
    for (auto& p : publishers) p.join();
    if (failed > 0) state.SkipWithError("publish failed");
    sent += static_cast<uint64_t>(threads) * kPerThread;
    while (q.client->counts().delivered < sent || q.spool->Count() > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_Rate_Spooled)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Put_Store(benchmark::State& state) {
  Scratch scratch;
  auto db = storage::AgentDb::Open(scratch.Path("db")).value();
  entity::ServerStore store(*db);
  std::vector<entity::ServerInfo> recs;
  for (int i = 0; i < 1024; ++i) recs.push_back(entity::MakeRecord(i));
  size_t k = 0;
  for (auto _ : state) {
    if (!store.Put(recs[k++ & 1023]).ok()) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Put_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Put_Raw(benchmark::State& state) {
  Scratch scratch;
  std::unique_ptr<leveldb::DB> db = OpenRaw(scratch.Path("raw"));
  if (db == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < 1024; ++i) {
    entity::ServerInfo r = entity::MakeRecord(i);
    kvs.emplace_back(r.ip, entity::EncodeJson(r));
  }
  leveldb::WriteOptions synced;
  synced.sync = true;
  size_t k = 0;
  for (auto _ : state) {
    const auto& [key, value] = kvs[k++ & 1023];
    if (!db->Put(synced, key, value).ok()) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Put_Raw)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
