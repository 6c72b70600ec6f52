// The status sweep over a large store.
//
//   Sweep/NoneDue/100000   one sweep over 100,000 records of which none is
//                          due, beside Bare/Scan, a plain snapshot iteration
//                          touching every value of the same store. Target:
//                          within 3 times.
//   Sweep/AllDue/10000/spool:S
//                          one sweep over 10,000 due records publishing to a
//                          mock broker through the result queue, with its
//                          message spool (S=1) or without (S=0); reports
//                          records per second and checks that every record's
//                          message reached the broker. The records' writes
//                          are synced either way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_records.h"
#include "common/testing/fake_time.h"
#include "internal/entity/server_store.h"
#include "internal/queue/kafka.h"
#include "internal/queue/spool.h"
#include "internal/storage/agent_db.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/std_log.h"
#include "service/agent/iterate_check.h"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;

// Times the agent's status sweep over temporary databases filled with made-up records. Both sweep
// benchmarks fill a Store, hand it to a StatusChecker through an Env and time IterateToCheck under
// a ManualClock standing at kNow, so the age given to the Store settles what is due. The none-due
// case discards messages, while the all-due case sends them through a real Kafka client to an
// in-process mock cluster and compares the broker's count with the records swept. The bare scan
// gives the cost of plain iteration to compare with.
constexpr const char* kTopic = "ostrel_install";

// A store of `n` records in "installing" / "send_install_success", last
// updated `age` before `now`.
struct Store {
  Store(int n, std::chrono::minutes age, std::chrono::system_clock::time_point now) {
    std::string tmpl = (fs::temp_directory_path() / "sweep_bench.XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the writable tmpl; dir takes its own copy of
    // the resulting path.
    dir = mkdtemp(tmpl.data());
    db = std::move(storage::AgentDb::Open((dir / "db").string()).value());
    store = std::make_unique<entity::ServerStore>(*db);
    for (int i = 0; i < n; ++i) {
      entity::ServerInfo r = entity::MakeRecord(i);
      // With kNow at 1,800,000,000 s and an age of 20 minutes, each record is stamped
      // 1,799,998,800 s.
      r.update_at = Time::LocalFromSystem(now - age);
      (void)store->Put(r, storage::Sync::kNo);  // the set-up is not what is measured
    }
  }
  // The store works on *db, so it goes first; the database must be gone before its directory is
  // deleted.
  ~Store() {
    store.reset();
    db.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::unique_ptr<storage::AgentDb> db;
  std::unique_ptr<entity::ServerStore> store;
};

class NullPublisher : public queue::Publisher {
 public:
  Status Publish(std::string_view, std::string) override { return Status::Ok(); }
};

void Quiet() {
  // The library may call a benchmark function several times; the static's initializer runs once,
  // so the logger is set once per process.
  static bool done = [] {
    logger::LoggerConfig cfg;
    cfg.file_path = (fs::temp_directory_path() / "sweep_bench.log").string();
    logger::SetLogger(std::make_unique<logger::Logger>(cfg));
    return true;
  }();
  (void)done;
}

// A fixed instant shared by records and clock keeps every age exact, however long filling the
// store takes.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

void BM_Sweep_NoneDue(benchmark::State& state) {
  Quiet();
  Store s(static_cast<int>(state.range(0)), std::chrono::minutes(1), kNow);
  ManualClock clock(kNow);
  NullPublisher publisher;
  Env env{.store = s.store.get(), .publisher = &publisher, .clock = &clock};
  StatusChecker checker(env, RunningVariable{});
  // One store serves all iterations: the clock never moves, so records one minute old do not
  // become due between sweeps.
  for (auto _ : state) checker.IterateToCheck();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sweep_NoneDue)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Bare_Scan(benchmark::State& state) {
  Store s(static_cast<int>(state.range(0)), std::chrono::minutes(1), kNow);
  for (auto _ : state) {
    size_t bytes = 0;
    (void)s.db->Scan([&](std::string_view, std::string_view value) {
      bytes += value.size();
      // Makes the pointer count as used, so the compiler cannot drop the access as dead code.
      benchmark::DoNotOptimize(value.data());
      return true;
    });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Bare_Scan)->Arg(100000)->Unit(benchmark::kMillisecond);

// Counts the messages of a topic on the mock broker.
int64_t MessagesOn(const std::string& bootstrap, const std::string& topic) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstrap, err);
  // librdkafka refuses to create a KafkaConsumer without a group id, even though this one never
  // subscribes.
  conf->set("group.id", "sweep_bench", err);
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  int64_t low = 0, high = 0;
  consumer->query_watermark_offsets(topic, 0, &low, &high, 10000);
  consumer->close();
  // The high watermark is the offset the next message would get, so offsets 0 to 19,999 give
  // 20,000 - 0 = 20,000.
  return high - low;
}

void BM_Sweep_AllDue(benchmark::State& state) {
  Quiet();
  stdlog::SetOutputFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // This handle produces nothing; the mock cluster needs a client instance to live in. On success
  // rd_kafka_new takes ownership of conf.
  rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(handle, 1);
  // One partition, because MessagesOn reads the watermarks of partition 0 alone.
  rd_kafka_mock_topic_create(cluster, kTopic, 1, 1);
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
  std::string tmpl = (fs::temp_directory_path() / "sweep_bench_spool.XXXXXX").string();
  const fs::path spool_dir = mkdtemp(tmpl.data());
  std::unique_ptr<queue::Spool> spool;
  if (state.range(1) != 0) spool = queue::Spool::Open((spool_dir / "spool").string()).value();
  queue::QueOptions options{
      .hosts = {bootstrap}, .topic = kTopic, .buf_size = 1000, .pool_size = 2, .retry = 3};
  Result<std::unique_ptr<queue::KafkaClient>> client =
      queue::KafkaClient::Start(options, {}, spool.get());
  if (!client.ok()) {
    state.SkipWithError(client.status().message().c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  int64_t published = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a fresh store: the sweep turns due records into "install_fail", leaving
    // a second sweep nothing to do. Filling it is kept out of the timing.
    Store s(n, std::chrono::minutes(20), kNow);
    ManualClock clock(kNow);
    Env env{.store = s.store.get(), .publisher = client->get(), .clock = &clock};
    StatusChecker checker(env, RunningVariable{});
    state.ResumeTiming();
    checker.IterateToCheck();
    state.PauseTiming();
    published += n;
    // Samples ten records: 10,000 gives a step of 1,000 and indexes 0 to 9,000. n must be at least
    // 10, or the step would be 0.
    for (int i = 0; i < n; i += n / 10) {
      if (s.store->Get(entity::Ip(i), entity::Sn(i))->sub_status != "install_fail") {
        state.SkipWithError("a due record was not failed");
      }
    }
    state.ResumeTiming();
  }
  (*client)->Finish();
  // Counted after Finish, since messages may still be queued when a sweep returns.
  const int64_t on_broker = MessagesOn(bootstrap, kTopic);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
  state.counters["published"] = static_cast<double>(published);
  state.counters["on_broker"] = static_cast<double>(on_broker);
  if (on_broker != published) state.SkipWithError("messages lost on the way to the broker");
  // The client was given a raw pointer to the spool, so it goes first. The cluster likewise goes
  // before the handle it was created on.
  client->reset();
  spool.reset();
  fs::remove_all(spool_dir);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(handle);
}
// The second argument is the spool switch read as range(1). Two fixed iterations keep the slow
// refilling bounded and make 20,000 messages the expected count per run.
BENCHMARK(BM_Sweep_AllDue)
    ->ArgNames({"records", "spool"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
}  // namespace ostrel::agent
