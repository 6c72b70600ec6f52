// Throughput and latency of the result queue against a bare librdkafka
// producer sending the same messages, both to one mock broker on loopback.
//
// The bare loop is the floor: one producer, produce() with a copy of the
// value, delivery reports served by poll(). The queue adds the input buffer
// hand-off, a forwarding thread, the reporting thread's structured record per
// delivered message and, with /log:1, the write of that record to a file.
// Target: the queue sustains at least 0.8 of the bare loop's message rate.
//
// Both start each message from a fresh string, as a caller does with the
// output of EncodeJson. One iteration of the rate benchmarks is a batch of
// kBatch messages, timed until the last one is acknowledged (so one linger
// period of the producer per batch is included); latency is one message from
// hand-off to its delivery report. cpu_us_per_msg is the CPU time of the whole
// process, broker included, per message: steadier than the rate when the
// machine is shared.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/queue/kafka.h"
#include "internal/queue/message.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/std_log.h"

namespace fs = std::filesystem;

namespace ostrel::queue {
namespace {

constexpr int kBatch = 50000;
constexpr const char* kBenchTopic = "bench_results";

// One broker for the whole run; its control calls are slow to be noticed.
class Broker {
 public:
  static Broker& Get() {
    static Broker* broker = new Broker();  // lives until exit, like the producers' brokers
    return *broker;
  }
  const std::string& bootstrap() const { return bootstrap_; }

 private:
  Broker() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(handle_, 1);
    rd_kafka_mock_topic_create(cluster_, kBenchTopic, 1, 1);
    bootstrap_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  rd_kafka_t* handle_;
  rd_kafka_mock_cluster_t* cluster_;
  std::string bootstrap_;
};

std::string Value() {
  ResponseMessage m{.ip = "10.20.30.40",
                    .sn = "SN0123456789",
                    .status = "osCleaning",
                    .sub_status = "osclean_success",
                    .task_type = "reinstall",
                    .data = nlohmann::json{{"port", "Eth1/12"}, {"switch_ip", "10.1.1.1"}}};
  return EncodeJson(m);
}

class Silent final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

class Counter final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message&) override { done.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<uint64_t> done{0};
};

// A producer set up as the queue's workers set theirs up.
std::unique_ptr<RdKafka::Producer> BareProducer(Counter& counter, Silent& silent) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  conf->set("bootstrap.servers", Broker::Get().bootstrap(), err);
  conf->set("acks", "1", err);
  conf->set("message.send.max.retries", "3", err);
  conf->set("broker.version.fallback", "2.1.0", err);
  conf->set("dr_cb", &counter, err);
  conf->set("event_cb", &silent, err);
  return std::unique_ptr<RdKafka::Producer>(RdKafka::Producer::create(conf.get(), err));
}

void Produce(RdKafka::Producer& p, const std::string& value) {
  while (p.produce(kBenchTopic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                   const_cast<char*>(value.data()), value.size(), nullptr, 0, 0,
                   nullptr) == RdKafka::ERR__QUEUE_FULL) {
    p.poll(1);
  }
}

// CPU time of the whole process (every thread, the mock broker's included)
// per message: steadier than the rate on a shared machine.
class CpuPerMessage {
 public:
  CpuPerMessage() : start_(Now()) {}
  void Report(benchmark::State& state, uint64_t messages) const {
    if (messages == 0) return;
    state.counters["cpu_us_per_msg"] =
        std::chrono::duration<double, std::micro>(Now() - start_).count() /
        static_cast<double>(messages);
  }

 private:
  static std::chrono::microseconds Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  }
  std::chrono::microseconds start_;
};

// Sends the structured log to a scratch file, or nowhere.
class LogTo {
 public:
  explicit LogTo(bool file) {
    if (!file) return;
    std::string tmpl = (fs::temp_directory_path() / "queue_bench.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    logger::LoggerConfig config;
    config.file_path = dir_ + "/agent.log";
    logger::SetLogger(std::make_unique<logger::Logger>(config));
  }
  ~LogTo() {
    logger::SetLogger(nullptr);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

 private:
  std::string dir_;
};

std::unique_ptr<KafkaClient> StartQueue() {
  // The start lines are not what is measured.
  stdlog::SetOutputFd(-1);
  Result<std::unique_ptr<KafkaClient>> client =
      KafkaClient::Start(QueOptions{.hosts = {Broker::Get().bootstrap()},
                                    .topic = kBenchTopic,
                                    .buf_size = 1000,
                                    .pool_size = 1,
                                    .retry = 3});
  stdlog::SetOutputFd(2);
  return client.ok() ? std::move(*client) : nullptr;
}

void Finish(KafkaClient& client) {
  stdlog::SetOutputFd(-1);
  client.Finish();
  stdlog::SetOutputFd(2);
}

void BM_BareRate(benchmark::State& state) {
  Silent silent;
  Counter counter;
  auto producer = BareProducer(counter, silent);
  const std::string value = Value();
  uint64_t sent = 0;
  CpuPerMessage cpu;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const std::string fresh = value;  // what a caller's EncodeJson hands over
      Produce(*producer, fresh);
      producer->poll(0);
    }
    sent += kBatch;
    while (counter.done.load(std::memory_order_relaxed) < sent) producer->poll(1);
  }
  cpu.Report(state, sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  producer->flush(10000);
}
BENCHMARK(BM_BareRate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueueRate(benchmark::State& state) {
  LogTo log(state.range(0) != 0);
  auto client = StartQueue();
  if (client == nullptr) {
    state.SkipWithError("queue did not start");
    return;
  }
  const std::string value = Value();
  uint64_t sent = 0;
  CpuPerMessage cpu;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      std::string fresh = value;  // what a caller's EncodeJson hands over
      if (!client->Publish(kBenchTopic, std::move(fresh)).ok()) {
        state.SkipWithError("publish failed");
      }
    }
    sent += kBatch;
    while (client->counts().delivered < sent)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  cpu.Report(state, sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  Finish(*client);
}
BENCHMARK(BM_QueueRate)
    ->ArgName("log")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BareLatency(benchmark::State& state) {
  Silent silent;
  Counter counter;
  auto producer = BareProducer(counter, silent);
  const std::string value = Value();
  uint64_t sent = 0;
  for (auto _ : state) {
    Produce(*producer, value);
    ++sent;
    while (counter.done.load(std::memory_order_relaxed) < sent) producer->poll(1);
  }
}
BENCHMARK(BM_BareLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QueueLatency(benchmark::State& state) {
  LogTo log(true);
  auto client = StartQueue();
  if (client == nullptr) {
    state.SkipWithError("queue did not start");
    return;
  }
  const std::string value = Value();
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!client->Publish(kBenchTopic, value).ok()) state.SkipWithError("publish failed");
    ++sent;
    while (client->counts().delivered < sent)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  Finish(*client);
}
BENCHMARK(BM_QueueLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ostrel::queue
