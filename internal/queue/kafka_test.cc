#include "internal/queue/kafka.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/fake_time.h"
#include "internal/queue/message.h"
#include "internal/queue/spool.h"
#include "pkg/logger/std_log.h"
#include "tests/scratch_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ostrel::queue {
namespace {

using nlohmann::json;

// Bounds for waiting on the broker; generous, since a passing test never
// reaches them.
constexpr auto kArrival = 10s;

// Timings short enough that a retry, a refused start or a flush costs
// milliseconds.
QueueTuning FastTuning() {
  QueueTuning t;
  t.retry_backoff = 10ms;
  t.connect_timeout = 3s;
  t.flush_timeout = 3s;
  t.message_timeout = 10s;
  t.poll_interval = 10ms;
  t.reconnect_backoff_max = 50ms;
  return t;
}

class SilentEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

// A one-broker Kafka cluster on loopback, created by librdkafka's mock
// support. One serves the whole test binary: the mock cluster of this
// librdkafka sometimes takes a second to notice a control call or to shut
// down, which one cluster per test would pay again and again. Tests keep
// out of each other's way through topics of their own and put the broker
// back up when they took it down.
class MockCluster {
 public:
  static MockCluster& Get() {
    if (!Slot()) Slot().reset(new MockCluster());
    return *Slot();
  }
  // Ends the shared cluster (after the last test); the next Get makes another.
  static void Shutdown() { Slot().reset(); }

  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }

  std::string bootstrap() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }
  rd_kafka_mock_cluster_t* get() const { return cluster_; }

  // A new topic named `prefix` and a number, with one partition so that a
  // test reads it back from a single place. Numbered because the cluster
  // outlives a test, and repeated runs of the binary.
  std::string NewTopic(const std::string& prefix) {
    const std::string topic = prefix + "_" + std::to_string(++topics_made_);
    CreateTopic(topic);
    return topic;
  }

 private:
  MockCluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (handle_ == nullptr) ADD_FAILURE() << err;
    cluster_ = rd_kafka_mock_cluster_new(handle_, 1);
    for (const char* t : {kTopicInstall, kTopicReinstall, kTopicInit, kTopicClean}) CreateTopic(t);
  }

  static std::unique_ptr<MockCluster>& Slot() {
    static std::unique_ptr<MockCluster> cluster;
    return cluster;
  }

  void CreateTopic(const std::string& topic) {
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, topic.c_str(), 1, 1),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  int topics_made_ = 0;
};

// Destroys the shared cluster after the last test, so that no librdkafka
// thread outlives the tests.
class ClusterEnvironment : public testing::Environment {
 public:
  void TearDown() override { MockCluster::Shutdown(); }
};
const testing::Environment* const kClusterEnvironment =
    testing::AddGlobalTestEnvironment(new ClusterEnvironment);

struct Received {
  std::string topic;
  std::string value;
  bool has_key = false;
};

// A real Kafka consumer reading partition 0 of `topics` from the beginning.
class Reader {
 public:
  explicit Reader(const std::string& bootstrap) {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string err;
    conf->set("bootstrap.servers", bootstrap, err);
    conf->set("group.id", "queue_test", err);
    conf->set("enable.auto.commit", "false", err);
    conf->set("fetch.wait.max.ms", "10", err);
    conf->set("topic.metadata.refresh.fast.interval.ms", "10", err);
    conf->set("event_cb", &events_, err);
    consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
    if (consumer_ == nullptr) ADD_FAILURE() << err;
  }
  ~Reader() { consumer_->close(); }

  // Reads until `want` messages came or `within` passed, each topic from
  // its offset in `from` (0 when absent).
  std::vector<Received> Read(const std::vector<std::string>& topics, size_t want,
                             const std::map<std::string, int64_t>& from = {},
                             std::chrono::milliseconds within = kArrival) {
    std::vector<RdKafka::TopicPartition*> parts;
    for (const auto& t : topics) {
      // An explicit offset rather than "beginning": no offset query, which
      // this librdkafka delays by half a second.
      auto it = from.find(t);
      parts.push_back(RdKafka::TopicPartition::create(t, 0, it == from.end() ? 0 : it->second));
    }
    consumer_->assign(parts);
    RdKafka::TopicPartition::destroy(parts);
    std::vector<Received> got;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      std::unique_ptr<RdKafka::Message> m(consumer_->consume(50));
      if (m->err() != RdKafka::ERR_NO_ERROR) continue;
      got.push_back({m->topic_name(), std::string(static_cast<const char*>(m->payload()), m->len()),
                     m->key_pointer() != nullptr});
    }
    consumer_->unassign();
    return got;
  }

  // The offset the next message of `topic` will get.
  int64_t End(const std::string& topic) {
    int64_t low = 0;
    int64_t high = 0;
    EXPECT_EQ(consumer_->query_watermark_offsets(topic, 0, &low, &high, 5000),
              RdKafka::ERR_NO_ERROR);
    return high;
  }

 private:
  SilentEvents events_;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until `done` holds or `within` passes; returns `done()`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds within = kArrival) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  return done();
}

// A loopback port with nothing listening on it.
int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each test gets a topic, a structured log and a standard log of its own; the
// broker is shared (see MockCluster).
class QueueTest : public testing::Test {
 protected:
  void SetUp() override {
    std_fd_ = ::open(scratch_.Path("stderr").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    stdlog::SetOutputFd(std_fd_);
    // A topic of the test's own, since the broker outlives the test.
    topic_ = broker_.NewTopic(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    if (broker_down_) SetBrokerDown(false);
    stdlog::SetOutputFd(STDERR_FILENO);
    ::close(std_fd_);
  }

  QueOptions Options(int64_t pool_size = 1, int64_t buf_size = 10, int64_t retry = 3) const {
    return QueOptions{.hosts = {broker_.bootstrap()},
                      .topic = topic_,
                      .buf_size = buf_size,
                      .pool_size = pool_size,
                      .retry = retry};
  }

  std::unique_ptr<KafkaClient> StartClient(const QueOptions& options,
                                           const QueueTuning& tuning = FastTuning(),
                                           Spool* spool = nullptr) {
    Result<std::unique_ptr<KafkaClient>> client = KafkaClient::Start(options, tuning, spool);
    EXPECT_TRUE(client.ok()) << client.status().message();
    return client.ok() ? std::move(*client) : nullptr;
  }

  std::string StdLog() const { return ReadFile(scratch_.dir() / "stderr"); }

  // The structured records whose message is `brief`.
  std::vector<json> Records(const std::string& brief) const {
    std::vector<json> out;
    std::istringstream lines(scratch_.Log());
    for (std::string line; std::getline(lines, line);) {
      json record = json::parse(line);
      if (record["message"] == brief) out.push_back(record);
    }
    return out;
  }

  void SetBrokerDown(bool down) {
    if (down) {
      rd_kafka_mock_broker_set_down(broker_.get(), 1);
    } else {
      rd_kafka_mock_broker_set_up(broker_.get(), 1);
    }
    broker_down_ = down;
  }

  testutil::ScratchDir scratch_{"queue_test"};
  int std_fd_ = -1;
  MockCluster& broker_ = MockCluster::Get();
  std::string topic_;
  bool broker_down_ = false;
};

// Whether `line` opens with a standard-log time stamp, "2024/01/05 10:20:30 ".
bool HasStamp(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// The standard log with the stamps taken off the lines that open with one
// (the continuation lines of a multi-line text have none); `stamped` counts them.
std::string Unstamped(std::string_view log, int* stamped = nullptr) {
  std::string out;
  int n = 0;
  while (!log.empty()) {
    const size_t end = log.find('\n');
    std::string_view line = log.substr(0, end == std::string_view::npos ? log.size() : end + 1);
    log.remove_prefix(line.size());
    if (HasStamp(line)) {
      line.remove_prefix(20);
      ++n;
    }
    out.append(line);
  }
  if (stamped != nullptr) *stamped = n;
  return out;
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(QueueTest, DeliversToEveryTopicWithExactBytesAndNoKey) {
  auto client = StartClient(Options(/*pool_size=*/2));
  ASSERT_NE(client, nullptr);
  ResponseMessage m{.ip = "10.0.0.1", .sn = "SN<1>", .status = "isolating", .info = "出错 & \"x\""};
  const std::string value = EncodeJson(m);
  std::vector<std::pair<std::string, std::string>> sent = {
      {topic_, value},
      {kTopicInstall, "install"},
      {kTopicReinstall, std::string("with\0nul", 8)},
      {kTopicInit, ""},
      {kTopicClean, std::string(64 * 1024, 'x')},
  };
  // The fixed topics outlive the test; read only what it adds.
  Reader reader(broker_.bootstrap());
  std::vector<std::string> topics;
  std::map<std::string, int64_t> ends;
  for (const auto& [topic, v] : sent) {
    topics.push_back(topic);
    ends[topic] = reader.End(topic);
  }
  for (const auto& [topic, v] : sent) ASSERT_TRUE(client->Publish(topic, v).ok());

  std::vector<Received> got = reader.Read(topics, sent.size(), ends);
  ASSERT_EQ(got.size(), sent.size());
  for (const auto& [topic, v] : sent) {
    auto it =
        std::find_if(got.begin(), got.end(), [&](const Received& r) { return r.topic == topic; });
    ASSERT_NE(it, got.end()) << topic;
    EXPECT_EQ(it->value, v) << topic;
    EXPECT_FALSE(it->has_key) << topic;
  }
  ASSERT_TRUE(WaitUntil([&] { return client->counts().delivered == sent.size(); }));
  client->Finish();

  // One success record per message, carrying its value.
  std::vector<json> ok = Records("Input queue success");
  ASSERT_EQ(ok.size(), sent.size());
  std::vector<std::string> logged;
  for (const json& r : ok) {
    EXPECT_EQ(r["level"], "INFO");
    EXPECT_EQ(r["detail"], "");
    logged.push_back(r["msg"]);
  }
  EXPECT_NE(std::find(logged.begin(), logged.end(), value), logged.end());
  EXPECT_TRUE(Records("Input queue lost").empty());
}

TEST(QueueTuningTest, TheFileSetsMessageSizeAndTimeOut) {
  QueOptions o;
  EXPECT_EQ(TuningFor(o).max_message_bytes, 1000000u);
  EXPECT_EQ(TuningFor(o).message_timeout, std::chrono::milliseconds(300000));
  o.message_max_bytes = 2000;
  o.message_timeout_ms = 1500;
  EXPECT_EQ(TuningFor(o).max_message_bytes, 2000u);
  EXPECT_EQ(TuningFor(o).message_timeout, std::chrono::milliseconds(1500));
}

// The producer would refuse it in the background and the message would be
// lost; the caller learns it instead.
TEST_F(QueueTest, MessageLargerThanTheProducerAcceptsFailsAtOnce) {
  auto client = StartClient(Options());
  ASSERT_NE(client, nullptr);
  Reader reader(broker_.bootstrap());
  const int64_t end = reader.End(topic_);
  const Status refused = client->Publish(topic_, std::string(1000000, 'x'));
  EXPECT_EQ(refused.message(), "kafka: Failed to produce message to topic " + topic_ +
                                   ": message of 1000000 bytes is larger than the producer "
                                   "accepts (message.max.bytes 1000000)");
  const std::string fits(1000000 - 64, 'y');
  ASSERT_TRUE(client->Publish(topic_, fits).ok());
  std::vector<Received> got = reader.Read({topic_}, 1, {{topic_, end}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, fits);
  client->Finish();
  EXPECT_EQ(client->counts().failed, 0u);
}

TEST_F(QueueTest, StartWritesTheHostsAndTopicLines) {
  QueOptions o = Options();
  o.hosts = {broker_.bootstrap(), broker_.bootstrap()};
  auto client = StartClient(o);
  ASSERT_NE(client, nullptr);
  const std::string hosts = "[" + broker_.bootstrap() + " " + broker_.bootstrap() + "]";
  const std::string want = "---> queue producer:\n    hosts: " + hosts + "\n    topic: " + topic_ +
                           "\n    \n" + "Kafka hosts:  " + hosts + "\n";
  int stamped = 0;
  EXPECT_EQ(Unstamped(StdLog(), &stamped), want);
  EXPECT_EQ(stamped, 2);
}

TEST_F(QueueTest, RefusesOptionsThatCannotServe) {
  struct Case {
    const char* name;
    std::function<void(QueOptions&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"no workers", [](QueOptions& o) { o.pool_size = 0; },
       "queue.pool_size must be at least 1, got 0"},
      {"negative workers", [](QueOptions& o) { o.pool_size = -2; },
       "queue.pool_size must be at least 1, got -2"},
      {"negative buffer", [](QueOptions& o) { o.buf_size = -1; },
       "queue.buf_size must not be negative, got -1"},
      {"negative retry", [](QueOptions& o) { o.retry = -1; },
       "queue.retry must not be negative, got -1"},
      {"no hosts", [](QueOptions& o) { o.hosts.clear(); },
       "queue.hosts must name at least one broker"},
      {"tiny messages", [](QueOptions& o) { o.message_max_bytes = 999; },
       "queue.message_max_bytes must lie between 1000 and 1000000000, got 999"},
      {"huge messages", [](QueOptions& o) { o.message_max_bytes = 1000000001; },
       "queue.message_max_bytes must lie between 1000 and 1000000000, got 1000000001"},
      {"negative time-out", [](QueOptions& o) { o.message_timeout_ms = -1; },
       "queue.message_timeout_ms must not be negative, got -1"},
      {"negative spool bound", [](QueOptions& o) { o.spool_max_messages = -5; },
       "queue.spool_max_messages must not be negative, got -5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueOptions o = Options();
    c.change(o);
    Result<std::unique_ptr<KafkaClient>> client = KafkaClient::Start(o, FastTuning());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.status().message(), c.error);
  }
}

TEST_F(QueueTest, StartFailsWhenNoBrokerAnswers) {
  QueOptions o = Options(/*pool_size=*/2);
  const std::string host = "127.0.0.1:" + std::to_string(UnusedPort());
  o.hosts = {host};
  QueueTuning t = FastTuning();
  t.connect_timeout = 300ms;
  const auto began = std::chrono::steady_clock::now();
  Result<std::unique_ptr<KafkaClient>> client = KafkaClient::Start(o, t);
  // Not a speed check: the start must give up rather than wait on for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.status().message().find("[" + host + "]"), std::string::npos)
      << client.status().message();
  EXPECT_NE(client.status().message().find("300 ms"), std::string::npos)
      << client.status().message();
  // No worker ran, so none said goodbye.
  EXPECT_EQ(CountOf(StdLog(), "recv exit signal"), 0);
}

TEST_F(QueueTest, StopWithIdleWorkersWritesOneExitLineEach) {
  auto client = StartClient(Options(/*pool_size=*/2));
  ASSERT_NE(client, nullptr);
  client->Stop();
  client->Finish();
  int stamped = 0;
  const std::string log = Unstamped(StdLog(), &stamped);
  EXPECT_EQ(CountOf(log, "\nrecv exit signal, closing producers...\n"), 2) << log;
  EXPECT_EQ(stamped, 2 + 2);  // the two start lines, then one line per worker
  EXPECT_TRUE(Records("Input queue lost").empty());
}

TEST_F(QueueTest, PublishAfterStopFailsAtOnceAndSendsNothing) {
  auto client = StartClient(Options());
  ASSERT_NE(client, nullptr);
  client->Stop();
  Status s = client->Publish(topic_, "late");
  EXPECT_EQ(s.message(), "producer is stopped");
  client->Finish();
  EXPECT_EQ(client->Publish(topic_, "later").message(), "producer is stopped");
  EXPECT_EQ(Reader(broker_.bootstrap()).End(topic_), 0);
}

// A message whose Publish returned before the stop is already in a worker's
// hands (buf_size 0): the stop flushes it out instead of dropping it.
TEST_F(QueueTest, MessageHandedOverJustBeforeStopIsDelivered) {
  auto client = StartClient(Options(/*pool_size=*/1, /*buf_size=*/0));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Publish(topic_, "last words").ok());
  client->Stop();
  client->Finish();
  EXPECT_EQ(client->counts().delivered, 1u);
  std::vector<Received> got = Reader(broker_.bootstrap()).Read({topic_}, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "last words");
  EXPECT_TRUE(Records("Input queue lost").empty());
}

// The broker goes away and the one worker's producer may hold one message:
// the worker stalls, the buffer fills and publishers wait, as they do in
// production when Kafka is unreachable.
class StalledQueueTest : public QueueTest {
 protected:
  std::unique_ptr<KafkaClient> StartStalled(int64_t buf_size) {
    QueueTuning t = FastTuning();
    t.max_held_messages = 1;
    t.message_timeout = 60s;  // nothing times out while the test looks
    t.flush_timeout = 200ms;
    auto client = StartClient(Options(/*pool_size=*/1, buf_size), t);
    SetBrokerDown(true);
    return client;
  }
};

TEST_F(StalledQueueTest, ZeroBufferPublishWaitsUntilAWorkerTakesTheMessage) {
  auto client = StartStalled(/*buf_size=*/0);
  ASSERT_NE(client, nullptr);
  // The first fills the producer; the worker takes the second and waits for room.
  ASSERT_TRUE(client->Publish(topic_, "1").ok());
  ASSERT_TRUE(client->Publish(topic_, "2").ok());
  auto third = std::async(std::launch::async, [&] { return client->Publish(topic_, "3"); });
  ASSERT_EQ(third.wait_for(100ms), std::future_status::timeout);

  SetBrokerDown(false);
  EXPECT_TRUE(third.get().ok());
  std::vector<Received> got = Reader(broker_.bootstrap()).Read({topic_}, 3);
  std::vector<std::string> values;
  for (const auto& r : got) values.push_back(r.value);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(StalledQueueTest, StopReleasesABlockedPublishAndReportsWhatIsLost) {
  auto client = StartStalled(/*buf_size=*/1);
  ASSERT_NE(client, nullptr);
  // "1" sits in the producer, "2" in the worker's hands, "3" in the buffer.
  for (const char* v : {"1", "2", "3"}) ASSERT_TRUE(client->Publish(topic_, v).ok());
  auto blocked = std::async(std::launch::async, [&] { return client->Publish(topic_, "4"); });
  ASSERT_EQ(blocked.wait_for(100ms), std::future_status::timeout);

  client->Stop();
  EXPECT_EQ(blocked.get().message(), "producer is stopped");
  client->Finish();

  std::vector<json> lost = Records("Input queue lost");
  ASSERT_EQ(lost.size(), 2u);
  // The worker's share (in its producer and in its hands), then the buffer's.
  EXPECT_EQ(lost[0]["count"], "2");
  EXPECT_EQ(lost[0]["level"], "ERROR");
  EXPECT_NE(lost[0]["detail"].get<std::string>().find(broker_.bootstrap()), std::string::npos);
  EXPECT_EQ(lost[1]["count"], "1");
  EXPECT_EQ(lost[1]["detail"], "1 messages left in the input buffer at stop");
  EXPECT_EQ(client->counts().failed, 3u);
  EXPECT_EQ(client->counts().delivered, 0u);
}

// Produce requests refused `errors` times in a row; the worker retries
// `retry` times, so the message goes out exactly when errors <= retry.
TEST_F(QueueTest, RetriesARefusedMessageUpToTheRetryCount) {
  struct Case {
    int retry;
    int errors;
    bool delivered;
  };
  for (const Case& c : {Case{0, 0, true}, Case{0, 1, false}, Case{2, 2, true}, Case{2, 3, false}}) {
    SCOPED_TRACE("retry " + std::to_string(c.retry) + ", errors " + std::to_string(c.errors));
    const std::string topic = broker_.NewTopic("retry");
    auto client = StartClient(Options(/*pool_size=*/1, /*buf_size=*/10, c.retry));
    ASSERT_NE(client, nullptr);
    const std::vector<rd_kafka_resp_err_t> errs(c.errors, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
    rd_kafka_mock_push_request_errors_array(broker_.get(), /*Produce*/ 0, errs.size(), errs.data());

    ASSERT_TRUE(client->Publish(topic, "refused?").ok());
    ASSERT_TRUE(
        WaitUntil([&] { return client->counts().delivered + client->counts().failed == 1; }));
    EXPECT_EQ(client->counts().delivered, c.delivered ? 1u : 0u);

    // Whatever happened to that one, the next message goes out.
    ASSERT_TRUE(client->Publish(topic, "next").ok());
    ASSERT_TRUE(
        WaitUntil([&] { return client->counts().delivered + client->counts().failed == 2; }));
    client->Finish();
    EXPECT_EQ(client->counts().failed, c.delivered ? 0u : 1u);
    std::vector<Received> got = Reader(broker_.bootstrap()).Read({topic}, c.delivered ? 2 : 1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().value, "next");
    EXPECT_EQ(got.size(), c.delivered ? 2u : 1u);

    std::vector<json> errors = Records("Input queue error");
    if (!c.delivered) {
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back()["detail"], "kafka: Failed to produce message to topic " + topic +
                                             ": Broker: Not enough in-sync replicas");
    }
  }
}

TEST_F(QueueTest, TopicThatCannotBeCreatedIsReportedAndTheNextMessageStillGoes) {
  auto client = StartClient(Options());
  ASSERT_NE(client, nullptr);
  rd_kafka_mock_topic_set_error(broker_.get(), "forbidden", RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION);
  ASSERT_TRUE(client->Publish("forbidden", "nope").ok());
  ASSERT_TRUE(WaitUntil([&] { return client->counts().failed == 1; }));
  ASSERT_TRUE(client->Publish(topic_, "fine").ok());
  ASSERT_TRUE(WaitUntil([&] { return client->counts().delivered == 1; }));
  client->Finish();

  std::vector<json> errors = Records("Input queue error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "ERROR");
  EXPECT_EQ(errors[0]["detail"],
            "kafka: Failed to produce message to topic forbidden: Broker: Invalid topic");
  EXPECT_EQ(errors[0]["input_msg"], "");
  std::vector<Received> got = Reader(broker_.bootstrap()).Read({topic_}, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "fine");
}

TEST_F(QueueTest, BrokerDownFailsTheMessageAndTheNextGoesOnceItIsBack) {
  QueueTuning t = FastTuning();
  t.message_timeout = 300ms;
  auto client = StartClient(Options(), t);
  ASSERT_NE(client, nullptr);
  SetBrokerDown(true);
  ASSERT_TRUE(client->Publish(topic_, "while down").ok());
  ASSERT_TRUE(WaitUntil([&] { return client->counts().failed == 1; }));

  SetBrokerDown(false);
  ASSERT_TRUE(client->Publish(topic_, "back up").ok());
  ASSERT_TRUE(WaitUntil([&] { return client->counts().delivered == 1; }));
  client->Finish();

  std::vector<json> errors = Records("Input queue error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["detail"],
            "kafka: Failed to produce message to topic " + topic_ + ": Local: Message timed out");
  std::vector<Received> got = Reader(broker_.bootstrap()).Read({topic_}, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "back up");
}

// The queue with its message spool in the test's folder.
class SpooledQueueTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    spool_ = OpenSpool();
  }
  std::unique_ptr<Spool> OpenSpool(size_t max_messages = Spool::kDefaultMaxMessages) {
    spool_.reset();  // one handle at a time
    Result<std::unique_ptr<Spool>> spool =
        Spool::Open(scratch_.Path("spool"), {.max_messages = max_messages});
    EXPECT_TRUE(spool.ok()) << spool.status().message();
    return spool.ok() ? std::move(*spool) : nullptr;
  }
  static QueueTuning Tuning() {
    QueueTuning t = FastTuning();
    t.resend_backoff_min = 50ms;
    t.resend_backoff_max = 200ms;
    return t;
  }
  std::unique_ptr<KafkaClient> StartSpooled(const QueueTuning& tuning = Tuning()) {
    return StartClient(Options(), tuning, spool_.get());
  }
  static std::vector<std::string> Values(const std::vector<Received>& got) {
    std::vector<std::string> values;
    for (const Received& r : got) values.push_back(r.value);
    return values;
  }

  std::unique_ptr<Spool> spool_;
};

TEST_F(SpooledQueueTest, AConfirmedMessageLeavesTheSpool) {
  auto client = StartSpooled();
  ASSERT_NE(client, nullptr);
  std::vector<Status> results =
      client->PublishAll({{topic_, "one"}, {topic_, std::string(2000000, 'x')}, {topic_, "two"}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].ok());
  EXPECT_NE(results[1].message().find("larger than the producer accepts"), std::string::npos);
  EXPECT_TRUE(results[2].ok());
  ASSERT_TRUE(client->Publish(topic_, "three").ok());
  ASSERT_TRUE(WaitUntil([&] { return client->counts().delivered == 3; }));
  EXPECT_TRUE(WaitUntil([&] { return spool_->Count() == 0; }));
  client->Finish();
  EXPECT_EQ(Values(Reader(broker_.bootstrap()).Read({topic_}, 3)),
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(Records("Input queue spooled").empty());
}

TEST_F(SpooledQueueTest, AMessageThatTimedOutInAnOutageIsSentAgainOnceTheBrokerIsBack) {
  QueueTuning t = Tuning();
  t.message_timeout = 300ms;
  auto client = StartSpooled(t);
  ASSERT_NE(client, nullptr);
  SetBrokerDown(true);
  ASSERT_TRUE(client->Publish(topic_, "while down").ok());
  // It fails, stays, and fails again on each resend while the broker is away.
  ASSERT_TRUE(WaitUntil([&] { return Records("Input queue error").size() >= 2; }));
  EXPECT_EQ(spool_->Count(), 1u);
  EXPECT_EQ(client->counts().failed, 0u);

  SetBrokerDown(false);
  ASSERT_TRUE(WaitUntil([&] { return client->counts().delivered == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return spool_->Count() == 0; }));
  client->Finish();
  EXPECT_GE(client->counts().resent, 1u);
  EXPECT_EQ(Values(Reader(broker_.bootstrap()).Read({topic_}, 1)),
            std::vector<std::string>{"while down"});
}

TEST_F(SpooledQueueTest, TheResendWaitsOutItsBackOffOnTheClockItIsGiven) {
  ManualClock clock;
  ManualTaskRunner runner(clock);
  QueueTuning t = Tuning();
  t.message_timeout = 300ms;
  t.resend_backoff_min = 60s;
  t.resend_backoff_max = 600s;
  t.clock = &clock;
  t.resend_runner = &runner;
  auto client = StartSpooled(t);
  ASSERT_NE(client, nullptr);
  runner.RunUntilIdle();  // an empty spool: nothing to resend, nothing armed
  ASSERT_EQ(runner.active(), 0u);
  SetBrokerDown(true);
  ASSERT_TRUE(client->Publish(topic_, "while down").ok());
  // The producer gives the message up in real time, which arms the resend,
  // due a minute later on the manual clock.
  ASSERT_TRUE(WaitUntil([&] { return runner.active() == 1; }));
  SetBrokerDown(false);
  runner.RunUntil(clock.Now() + 59s);
  EXPECT_EQ(client->counts().resent, 0u);
  runner.RunUntil(clock.Now() + 1s);
  EXPECT_EQ(client->counts().resent, 1u);
  ASSERT_TRUE(WaitUntil([&] { return client->counts().delivered == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return spool_->Count() == 0; }));
  client->Finish();
  EXPECT_EQ(runner.active(), 0u);  // the resend disarmed itself
}

TEST_F(SpooledQueueTest, AMessageRefusedForGoodIsLoggedWholeAndDropped) {
  auto client = StartSpooled();
  ASSERT_NE(client, nullptr);
  rd_kafka_mock_topic_set_error(broker_.get(), "forbidden", RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION);
  const std::string value = R"({"ip":"10.0.0.9","sub_status":"isolate_complete"})";
  ASSERT_TRUE(client->Publish("forbidden", value).ok());
  ASSERT_TRUE(WaitUntil([&] { return client->counts().dropped == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return spool_->Count() == 0; }));
  client->Finish();
  std::vector<json> dropped = Records("Input queue dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "ERROR");
  EXPECT_EQ(dropped[0]["topic"], "forbidden");
  EXPECT_EQ(dropped[0]["msg"], value);
  EXPECT_EQ(dropped[0]["detail"],
            "kafka: Failed to produce message to topic forbidden: Broker: Invalid topic");
  EXPECT_EQ(client->counts().resent, 0u);
}

TEST_F(SpooledQueueTest, WhatStopLeavesWaitsInTheSpoolAndGoesFirstAtTheNextStart) {
  {
    QueueTuning t = Tuning();
    t.message_timeout = 60s;  // nothing times out while the broker is down
    t.flush_timeout = 200ms;
    auto client = StartSpooled(t);
    ASSERT_NE(client, nullptr);
    SetBrokerDown(true);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->Publish(topic_, "m" + std::to_string(i)).ok());
    client->Stop();
    EXPECT_EQ(client->Publish(topic_, "late").message(), "producer is stopped");
    client->Finish();
  }
  EXPECT_TRUE(Records("Input queue lost").empty());
  std::vector<json> spooled = Records("Input queue spooled");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0]["detail"], "5 messages wait in the spool for the next start");
  EXPECT_EQ(spooled[0]["count"], "5");

  SetBrokerDown(false);
  spool_ = OpenSpool();
  EXPECT_EQ(spool_->Count(), 5u);
  auto client = StartSpooled();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Publish(topic_, "new").ok());
  ASSERT_TRUE(WaitUntil([&] { return client->counts().delivered == 6; }));
  EXPECT_TRUE(WaitUntil([&] { return spool_->Count() == 0; }));
  client->Finish();
  EXPECT_EQ(client->counts().resent, 5u);
  std::vector<json> resend = Records("Input queue resend");
  ASSERT_EQ(resend.size(), 1u);
  EXPECT_EQ(resend[0]["count"], "5");
  // The ones left go out in the order they were first accepted.
  std::vector<std::string> values = Values(Reader(broker_.bootstrap()).Read({topic_}, 6));
  std::erase(values, "new");
  EXPECT_EQ(values, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
}

TEST_F(SpooledQueueTest, AFullSpoolFailsPublishWithoutLosingWhatItHolds) {
  spool_ = OpenSpool(/*max_messages=*/2);
  QueueTuning t = Tuning();
  t.message_timeout = 60s;
  t.flush_timeout = 200ms;
  auto client = StartSpooled(t);
  ASSERT_NE(client, nullptr);
  SetBrokerDown(true);
  ASSERT_TRUE(client->Publish(topic_, "a").ok());
  ASSERT_TRUE(client->Publish(topic_, "b").ok());
  EXPECT_EQ(client->Publish(topic_, "c").message(),
            "message spool is full: 2 messages wait for delivery");
  SetBrokerDown(false);
  ASSERT_TRUE(WaitUntil([&] { return spool_->Count() == 0; }));
  EXPECT_TRUE(client->Publish(topic_, "c").ok());
  ASSERT_TRUE(WaitUntil([&] { return client->counts().delivered == 3; }));
  client->Finish();
}

// The process-wide queue; one test, since it can be started only once.
TEST_F(QueueTest, ProcessWideQueueLifecycle) {
  if (Publish(topic_, "probe").message() == "producer is stopped") {
    GTEST_SKIP() << "the process-wide queue ran in an earlier repetition";
  }
  EXPECT_EQ(Publish(topic_, "early").message(), "producer is not init");
  EXPECT_EQ(ProcessQueue().Publish(topic_, "early").message(), "producer is not init");
  StopQueue();  // harmless before the start

  QueOptions bad = Options();
  bad.pool_size = 0;
  EXPECT_FALSE(InitQueProducer(bad, FastTuning()).ok());
  EXPECT_EQ(Publish(topic_, "still early").message(), "producer is not init");

  ASSERT_TRUE(InitQueProducer(Options(), FastTuning()).ok());
  EXPECT_FALSE(InitQueProducer(Options(), FastTuning()).ok());
  ASSERT_TRUE(ProcessQueue().Publish(topic_, "via publisher").ok());
  ASSERT_TRUE(Publish(topic_, "via function").ok());
  std::vector<Received> got = Reader(broker_.bootstrap()).Read({topic_}, 2);
  EXPECT_EQ(got.size(), 2u);

  StopQueue();
  EXPECT_EQ(Publish(topic_, "late").message(), "producer is stopped");
  FinishQueue();
  FinishQueue();
  EXPECT_EQ(Publish(topic_, "later").message(), "producer is stopped");
  EXPECT_EQ(CountOf(StdLog(), "recv exit signal, closing producers..."), 1);
}

}  // namespace
}  // namespace ostrel::queue
