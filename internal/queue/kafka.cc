#include "internal/queue/kafka.h"

#include <librdkafka/rdkafkacpp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/utils/metrics.h"
#include "internal/queue/input_buffer.h"
#include "internal/queue/spool.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/std_log.h"

namespace ostrel::queue {
namespace {

constexpr std::string_view kNotInit = "producer is not init";

// How long a forwarding thread serves reports before trying again to hand a
// message to a producer that was full.
constexpr int kQueueFullPollMs = 50;

// Most messages a forwarding thread takes from the input buffer at once.
constexpr size_t kMaxBatch = 256;

std::string JoinWith(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// "[a:9092 b:9092]": the form operators know from the agent's start lines.
std::string HostList(const std::vector<std::string>& hosts) {
  return "[" + JoinWith(hosts, ' ') + "]";
}

std::string FailureText(std::string_view topic, std::string_view why) {
  std::string text = "kafka: Failed to produce message to topic ";
  text.append(topic);
  text += ": ";
  text.append(why);
  return text;
}

// What a producer adds to a value when it checks message.max.bytes: the
// record framing of the message format (at most about 40 bytes without key
// or headers), rounded up.
constexpr size_t kMessageFraming = 64;

void ReportFailure(std::string_view topic, std::string_view why) {
  logger::Error("Input queue error", FailureText(topic, why), {{"input_msg", ""}});
}

// Refusals that sending again cannot mend: the message or its topic is at
// fault, not the brokers' state.
bool RefusedForGood(RdKafka::ErrorCode code) {
  switch (code) {
    case RdKafka::ERR_MSG_SIZE_TOO_LARGE:
    case RdKafka::ERR_INVALID_MSG_SIZE:
    case RdKafka::ERR_RECORD_LIST_TOO_LARGE:
    case RdKafka::ERR_INVALID_RECORD:
    case RdKafka::ERR_TOPIC_EXCEPTION:
    case RdKafka::ERR_TOPIC_AUTHORIZATION_FAILED:
    case RdKafka::ERR_POLICY_VIOLATION:
    case RdKafka::ERR__UNKNOWN_TOPIC:
    case RdKafka::ERR_UNKNOWN_TOPIC_OR_PART:
    case RdKafka::ERR__INVALID_ARG:
      return true;
    default:
      return false;
  }
}

// The message as the producer holds it: its spool id rides in the opaque.
void* OpaqueOf(uint64_t spool_id) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(spool_id));
}
uint64_t SpoolIdOf(void* opaque) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(opaque));
}

// Most spooled messages read and handed on in one step of a resend.
constexpr size_t kResendChunk = 256;

}  // namespace

QueueTuning TuningFor(const QueOptions& options) {
  QueueTuning t;
  if (options.message_max_bytes > 0) {
    t.max_message_bytes = static_cast<size_t>(options.message_max_bytes);
  }
  if (options.message_timeout_ms > 0) {
    t.message_timeout = std::chrono::milliseconds(options.message_timeout_ms);
  }
  return t;
}

std::vector<std::string> OptionProblems(const QueOptions& o) {
  std::vector<std::string> problems;
  if (o.hosts.empty()) problems.push_back("queue.hosts must name at least one broker");
  if (o.pool_size < 1) {
    problems.push_back("queue.pool_size must be at least 1, got " + std::to_string(o.pool_size));
  }
  if (o.buf_size < 0) {
    problems.push_back("queue.buf_size must not be negative, got " + std::to_string(o.buf_size));
  }
  if (o.retry < 0) {
    problems.push_back("queue.retry must not be negative, got " + std::to_string(o.retry));
  }
  // librdkafka's own range for message.max.bytes.
  if (o.message_max_bytes != 0 &&
      (o.message_max_bytes < 1000 || o.message_max_bytes > 1000000000)) {
    problems.push_back("queue.message_max_bytes must lie between 1000 and 1000000000, got " +
                       std::to_string(o.message_max_bytes));
  }
  if (o.spool_max_messages < 0) {
    problems.push_back("queue.spool_max_messages must not be negative, got " +
                       std::to_string(o.spool_max_messages));
  }
  if (o.message_timeout_ms < 0) {
    problems.push_back("queue.message_timeout_ms must not be negative, got " +
                       std::to_string(o.message_timeout_ms));
  }
  return problems;
}

namespace {

Status CheckOptions(const QueOptions& o) {
  std::vector<std::string> problems = OptionProblems(o);
  if (!problems.empty()) return Status::Error(problems.front());
  return Status::Ok();
}

// librdkafka writes its own diagnostics to standard error unless an event
// callback takes them. Its lines (reconnects, retries) would be interleaved
// with the standard log in a form nobody searches; what matters to operators
// reaches the structured log as a failure report per message.
class SilentEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

}  // namespace

// What the client and its workers share. Options and tuning are constant;
// the rest is thread-safe on its own.
struct KafkaClient::Shared {
  Shared(const QueOptions& o, const QueueTuning& t, Spool* s)
      : options(o),
        tuning(t),
        host_list(HostList(o.hosts)),
        spool(s),
        input(static_cast<size_t>(std::max<int64_t>(o.buf_size, 0))),
        backoff(t.resend_backoff_min) {}

  const QueOptions options;
  const QueueTuning tuning;
  const std::string host_list;  // "[a:9092 b:9092]", for texts
  Spool* const spool;           // null: no spool

  // A delivery report: a confirmed message leaves the spool.
  void Confirmed(uint64_t spool_id) {
    if (spool_id == 0) return;
    (void)spool->Remove(spool_id);
    delivered_since_failure.store(true, std::memory_order_relaxed);
  }

  // A delivery report of failure (or a refusal by the producer): the
  // message is dropped if it can never go, else sent again after the
  // back-off. Without a spool it is given up.
  void Failed(uint64_t spool_id, RdKafka::ErrorCode code, std::string_view topic,
              std::string_view value) {
    if (spool_id == 0 || RefusedForGood(code)) {
      failed.fetch_add(1, std::memory_order_relaxed);
      metrics::CountQueueFailed();
    }
    if (spool_id == 0) return;
    if (RefusedForGood(code)) {
      logger::Error("Input queue dropped", FailureText(topic, RdKafka::err2str(code)),
                    {{"topic", topic}, {"msg", value}});
      dropped.fetch_add(1, std::memory_order_relaxed);
      metrics::CountQueueDropped();
      (void)spool->Remove(spool_id);
      return;
    }
    ScheduleResend(spool_id);
  }

  void ScheduleResend(uint64_t spool_id) {
    std::lock_guard lock(resend_mu);
    if (resend_ids.empty()) {
      // Something got through since the last failure: the brokers are
      // back, start again from the shortest pause.
      if (delivered_since_failure.exchange(false, std::memory_order_relaxed)) {
        backoff = tuning.resend_backoff_min;
      }
      resend_at = tuning.clock->Steady() + backoff;
      backoff = std::min(backoff * 2, tuning.resend_backoff_max);
    }
    resend_ids.push_back(spool_id);
    if (!resend_armed && arm_resend) {
      resend_armed = true;
      arm_resend();
    }
  }

  // Sets the waiting gauge to the buffer's size. Reading and setting under
  // one lock makes the last update carry the latest size, so the gauge is
  // right whenever the buffer is at rest.
  void ReportWaiting() {
    std::lock_guard lock(waiting_mu);
    metrics::SetQueueWaiting(static_cast<int64_t>(input.Size()));
  }

  internal::InputBuffer input;
  std::atomic<bool> stop{false};  // raised once, never lowered
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> resent{0};
  std::mutex waiting_mu;

  // Failed messages waiting for their resend.
  std::mutex resend_mu;
  std::vector<uint64_t> resend_ids;                 // guarded by resend_mu
  std::chrono::steady_clock::time_point resend_at;  // guarded by resend_mu
  std::chrono::milliseconds backoff;                // guarded by resend_mu
  // Whether a resend task is under way; it disarms itself under resend_mu
  // once nothing waits, and ScheduleResend arms a new one.
  bool resend_armed = false;  // guarded by resend_mu
  // Starts a resend task; set once by Start, before any message goes out.
  std::function<void()> arm_resend;
  std::atomic<bool> delivered_since_failure{false};
};

// One worker: a Kafka producer, a forwarding thread and a reporting thread.
// The forwarding thread owns the worker's shutdown: on the stop signal it
// waits for the reporting thread, flushes and records what was lost, so that
// only the forwarding thread has to be joined from outside.
class KafkaClient::Worker {
 public:
  static Result<std::unique_ptr<Worker>> Start(Shared& shared) {
    std::unique_ptr<Worker> w(new Worker(shared));
    if (Status s = w->CreateProducer(); !s.ok()) return s;
    w->reporter_ = std::thread([raw = w.get()] {
      pthread_setname_np(pthread_self(), "queue-report");
      raw->ReportLoop();
    });
    w->forwarder_ = std::thread([raw = w.get()] {
      pthread_setname_np(pthread_self(), "queue-forward");
      raw->ForwardLoop();
    });
    return w;
  }

  ~Worker() { Join(); }

  // Waits for the worker's shutdown; the stop signal must have been raised.
  void Join() {
    if (forwarder_.joinable()) forwarder_.join();
  }

 private:
  // Counts delivery reports and writes one structured record for each.
  class Reports final : public RdKafka::DeliveryReportCb {
   public:
    explicit Reports(Shared& shared) : shared_(shared) {}

    void dr_cb(RdKafka::Message& m) override {
      const std::string_view value(static_cast<const char*>(m.payload()), m.len());
      if (m.err() == RdKafka::ERR_NO_ERROR) {
        logger::Info("Input queue success", "", {{"msg", value}});
        shared_.delivered.fetch_add(1, std::memory_order_relaxed);
        metrics::CountQueuePublished();
        shared_.Confirmed(SpoolIdOf(m.msg_opaque()));
      } else {
        ReportFailure(m.topic_name(), m.errstr());
        shared_.Failed(SpoolIdOf(m.msg_opaque()), m.err(), m.topic_name(), value);
      }
      served.fetch_add(1, std::memory_order_release);
    }

    std::atomic<uint64_t> served{0};

   private:
    Shared& shared_;
  };

  explicit Worker(Shared& shared) : shared_(shared), reports_(shared) {}

  Status CreateProducer() {
    const QueOptions& o = shared_.options;
    const QueueTuning& t = shared_.tuning;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string err;
    auto set = [&](const std::string& key, const std::string& value) -> Status {
      if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) {
        return Status::Error("kafka: " + key + ": " + err);
      }
      return Status::Ok();
    };
    const std::pair<std::string, std::string> settings[] = {
        {"bootstrap.servers", JoinWith(o.hosts, ',')},
        {"client.id", "ostrel_agent"},
        {"acks", "1"},
        {"message.send.max.retries", std::to_string(o.retry)},
        {"retry.backoff.ms", std::to_string(t.retry_backoff.count())},
        {"message.timeout.ms", std::to_string(t.message_timeout.count())},
        {"queue.buffering.max.messages", std::to_string(t.max_held_messages)},
        {"message.max.bytes", std::to_string(t.max_message_bytes)},
        {"reconnect.backoff.ms",
         std::to_string(std::min<int64_t>(100, t.reconnect_backoff_max.count()))},
        {"reconnect.backoff.max.ms", std::to_string(t.reconnect_backoff_max.count())},
        // Brokers that answer ApiVersion requests are spoken to in their own
        // protocol; older ones are assumed to be the 2.1.0 the agent targets.
        {"api.version.request", "true"},
        {"broker.version.fallback", "2.1.0"},
    };
    for (const auto& [key, value] : settings) {
      if (Status s = set(key, value); !s.ok()) return s;
    }
    if (conf->set("dr_cb", &reports_, err) != RdKafka::Conf::CONF_OK ||
        conf->set("event_cb", &events_, err) != RdKafka::Conf::CONF_OK) {
      return Status::Error("kafka: " + err);
    }
    producer_.reset(RdKafka::Producer::create(conf.get(), err));
    if (producer_ == nullptr) return Status::Error("kafka: cannot create producer: " + err);

    // A producer is created without contacting anyone; ask for the cluster's
    // brokers so that an unreachable cluster fails the start, not the first
    // message minutes later.
    RdKafka::Metadata* raw = nullptr;
    const RdKafka::ErrorCode code =
        producer_->metadata(false, nullptr, &raw, static_cast<int>(t.connect_timeout.count()));
    std::unique_ptr<RdKafka::Metadata> metadata(raw);
    if (code != RdKafka::ERR_NO_ERROR) {
      producer_.reset();
      return Status::Error("kafka: no broker of " + shared_.host_list + " answered within " +
                           std::to_string(t.connect_timeout.count()) +
                           " ms: " + RdKafka::err2str(code));
    }
    return Status::Ok();
  }

  void ForwardLoop() {
    std::vector<internal::Outgoing> batch;
    while (shared_.input.TakeSome(kMaxBatch, batch)) {
      shared_.ReportWaiting();
      for (const internal::Outgoing& message : batch) Produce(message);
      // Under load, serve the reports of what this thread produced here too:
      // the producer's copies are then released on the thread that made them
      // (glibc's per-thread heaps churn when another thread frees them), and
      // room comes back sooner. When idle, the reporting thread serves them.
      producer_->poll(0);
    }
    stdlog::Print("recv exit signal, closing producers...");
    reporter_.join();
    Close();
  }

  void Produce(const internal::Outgoing& m) {
    for (;;) {
      const RdKafka::ErrorCode code = producer_->produce(
          m.topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
          const_cast<char*>(m.value.data()), m.value.size(), m.key.empty() ? nullptr : m.key.data(),
          m.key.size(), 0, OpaqueOf(m.spool_id));
      if (code == RdKafka::ERR_NO_ERROR) {
        accepted_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (code != RdKafka::ERR__QUEUE_FULL) {
        // Refused outright (bad topic name, message too large): no report follows.
        ReportFailure(m.topic, RdKafka::err2str(code));
        shared_.Failed(m.spool_id, code, m.topic, m.value);
        return;
      }
      if (shared_.stop.load(std::memory_order_acquire)) {
        unsendable_ += 1;
        return;
      }
      // The producer holds all it may; serving its reports is what frees room.
      producer_->poll(kQueueFullPollMs);
    }
  }

  void ReportLoop() {
    const int wait_ms = static_cast<int>(shared_.tuning.poll_interval.count());
    while (!shared_.stop.load(std::memory_order_acquire)) producer_->poll(wait_ms);
  }

  // Sends what the producer holds for a bounded time, then records the rest.
  // Runs on the forwarding thread once the reporting thread has ended, so the
  // counts below can no longer move.
  void Close() {
    producer_->flush(static_cast<int>(shared_.tuning.flush_timeout.count()));
    const uint64_t unreported =
        accepted_.load(std::memory_order_relaxed) - reports_.served.load(std::memory_order_acquire);
    const uint64_t lost = unreported + unsendable_;
    // With a spool, what was not confirmed waits there for the next start.
    if (lost > 0 && shared_.spool == nullptr) {
      logger::Error("Input queue lost",
                    std::to_string(lost) + " messages not delivered to " + shared_.host_list +
                        " before the producer closed",
                    {{"count", std::to_string(lost)}});
      shared_.failed.fetch_add(lost, std::memory_order_relaxed);
      metrics::CountQueueFailed(lost);
    }
  }

  Shared& shared_;
  // The callbacks are referenced by the producer, so they are declared (and
  // destroyed) around it.
  Reports reports_;
  SilentEvents events_;
  std::unique_ptr<RdKafka::Producer> producer_;
  std::atomic<uint64_t> accepted_{0};  // written by the forwarding thread
  uint64_t unsendable_ = 0;            // forwarding thread only
  std::thread reporter_;               // joined by the forwarding thread
  std::thread forwarder_;              // joined by Join
};

KafkaClient::KafkaClient(const QueOptions& options, const QueueTuning& tuning, Spool* spool)
    : shared_(std::make_shared<Shared>(options, tuning, spool)) {}

// The resend: at start, sends again what the spool held up to id
// `backlog`, oldest first; then, each time something failed, what failed
// once its back-off has passed on the clock. A step that resends waits for
// room in the input buffer (its lane is its own); the stop closes the buffer.
class KafkaClient::ResendTask final : public Task {
 public:
  ResendTask(std::shared_ptr<Shared> shared, uint64_t backlog)
      : shared_(std::move(shared)), backlog_(backlog) {}

  Pause Step() override {
    Shared& shared = *shared_;
    if (shared.stop.load(std::memory_order_acquire)) return kDone;
    if (after_ < backlog_) return ResendBacklog();
    std::vector<uint64_t> ids;
    {
      std::lock_guard lock(shared.resend_mu);
      if (shared.resend_ids.empty()) {
        shared.resend_armed = false;
        return kDone;
      }
      const auto now = shared.tuning.clock->Steady();
      if (now < shared.resend_at) {
        return std::chrono::ceil<std::chrono::milliseconds>(shared.resend_at - now);
      }
      ids.swap(shared.resend_ids);
    }
    std::sort(ids.begin(), ids.end());
    (void)Resend(ids);
    return std::chrono::milliseconds(0);
  }

 private:
  // One chunk of what the spool held at start.
  Pause ResendBacklog() {
    std::vector<uint64_t> ids = shared_->spool->Ids(after_, kResendChunk);
    std::erase_if(ids, [&](uint64_t id) { return id > backlog_; });
    if (ids.empty()) {
      after_ = backlog_;
    } else {
      after_ = ids.back();
      backlog_sent_ += ids.size();
      if (!Resend(ids)) return kDone;
    }
    if (after_ >= backlog_ && backlog_sent_ > 0) {
      logger::Info("Input queue resend",
                   std::to_string(backlog_sent_) + " messages left in the spool are sent again",
                   {{"count", std::to_string(backlog_sent_)}});
    }
    return std::chrono::milliseconds(0);
  }

  // False once the queue stops.
  bool Resend(const std::vector<uint64_t>& ids) {
    Shared& shared = *shared_;
    for (uint64_t id : ids) {
      Result<SpooledMessage> m = shared.spool->Read(id);
      if (!m.ok()) continue;  // confirmed or dropped meanwhile
      if (shared.stop.load(std::memory_order_acquire)) return false;
      Status put = shared.input.Put(
          internal::Outgoing{std::move(m->topic), std::move(m->value), std::move(m->key), id});
      shared.ReportWaiting();
      if (!put.ok()) return false;
      shared.resent.fetch_add(1, std::memory_order_relaxed);
      metrics::CountQueueResent();
    }
    return true;
  }

  const std::shared_ptr<Shared> shared_;
  const uint64_t backlog_;
  uint64_t after_ = 0;
  size_t backlog_sent_ = 0;
};

KafkaClient::~KafkaClient() { Finish(); }

Result<std::unique_ptr<KafkaClient>> KafkaClient::Start(const QueOptions& options,
                                                        const QueueTuning& tuning, Spool* spool) {
  stdlog::Print("---> queue producer:\n    hosts: " + HostList(options.hosts) +
                "\n    topic: " + options.topic + "\n    ");
  stdlog::Println({"Kafka hosts: ", HostList(options.hosts)});
  if (Status s = CheckOptions(options); !s.ok()) return s;

  std::unique_ptr<KafkaClient> client(new KafkaClient(options, tuning, spool));
  // What the spool holds now is left from before; later ids are new.
  const uint64_t backlog = spool != nullptr ? spool->NewestId() : 0;
  for (int64_t i = 0; i < options.pool_size; ++i) {
    Result<std::unique_ptr<Worker>> worker = Worker::Start(*client->shared_);
    // The client's destructor stops and joins the workers already running.
    if (!worker.ok()) return worker.status();
    client->workers_.push_back(std::move(*worker));
  }
  if (spool != nullptr) {
    TaskRunner* runner = tuning.resend_runner;
    if (runner == nullptr) {
      client->resend_lane_ = std::make_unique<ThreadTaskRunner>(TaskRunnerOptions{.workers = 1});
      runner = client->resend_lane_.get();
    }
    Shared& shared = *client->shared_;
    std::lock_guard lock(shared.resend_mu);
    // The first task takes the backlog, then whatever failed meanwhile.
    shared.resend_armed = true;
    shared.arm_resend = [runner, weak = std::weak_ptr<Shared>(client->shared_)] {
      if (std::shared_ptr<Shared> s = weak.lock()) {
        (void)runner->Start(std::make_unique<ResendTask>(std::move(s), 0));
      }
    };
    (void)runner->Start(std::make_unique<ResendTask>(client->shared_, backlog));
  }
  return client;
}

namespace {

Status CheckSize(std::string_view topic, size_t size, const QueueTuning& tuning) {
  if (size + kMessageFraming <= tuning.max_message_bytes) return Status::Ok();
  return Status::Error(FailureText(topic, "message of " + std::to_string(size) +
                                              " bytes is larger than the producer accepts "
                                              "(message.max.bytes " +
                                              std::to_string(tuning.max_message_bytes) + ")"));
}

}  // namespace

Status KafkaClient::Publish(std::string_view topic, std::string value) {
  std::vector<Message> one;
  one.push_back(Message{std::string(topic), std::move(value)});
  return PublishAll(std::move(one)).front();
}

std::vector<Status> KafkaClient::PublishAll(std::vector<Message> messages) {
  return PublishGuarded(std::move(messages), std::nullopt);
}

std::vector<Status> KafkaClient::PublishAllFenced(std::vector<Message> messages,
                                                  const storage::Fence& fence) {
  if (shared_->spool == nullptr) return Publisher::PublishAllFenced(std::move(messages), fence);
  return PublishGuarded(std::move(messages), fence);
}

std::vector<Status> KafkaClient::PublishGuarded(std::vector<Message> messages,
                                                const std::optional<storage::Fence>& fence) {
  std::vector<Status> results(messages.size(), Status::Ok());
  // Fail fast after the stop, even when the buffer has room.
  if (shared_->stop.load(std::memory_order_acquire)) {
    std::fill(results.begin(), results.end(), Status::Error(internal::kStoppedText));
    return results;
  }
  std::vector<size_t> accepted;
  for (size_t i = 0; i < messages.size(); ++i) {
    results[i] = CheckSize(messages[i].topic, messages[i].value.size(), shared_->tuning);
    if (results[i].ok()) accepted.push_back(i);
  }
  std::vector<uint64_t> ids(messages.size(), 0);
  if (shared_->spool != nullptr && !accepted.empty()) {
    std::vector<SpooledMessage> kept;
    kept.reserve(accepted.size());
    for (size_t i : accepted) kept.push_back({messages[i].topic, "", messages[i].value});
    Result<std::vector<uint64_t>> added = shared_->spool->Add(kept, fence);
    if (!added.ok()) {
      for (size_t i : accepted) results[i] = added.status();
      return results;
    }
    for (size_t k = 0; k < accepted.size(); ++k) ids[accepted[k]] = (*added)[k];
  }
  for (size_t i : accepted) {
    results[i] = Enqueue(
        internal::Outgoing{std::move(messages[i].topic), std::move(messages[i].value), "", ids[i]});
  }
  return results;
}

Status KafkaClient::Enqueue(internal::Outgoing message) {
  const bool kept = message.spool_id != 0;
  Status s = shared_->input.Put(std::move(message));
  shared_->ReportWaiting();
  if (!s.ok() && kept) return Status::Ok();
  return s;
}

void KafkaClient::Stop() {
  shared_->stop.store(true, std::memory_order_release);
  shared_->input.Close();
}

void KafkaClient::Finish() {
  Stop();
  std::lock_guard lock(finish_mu_);
  if (finished_) return;
  finished_ = true;
  // A resend step under way returns once the buffer has closed.
  resend_lane_.reset();
  for (auto& worker : workers_) worker->Join();
  if (shared_->spool != nullptr) {
    metrics::SetQueueWaiting(0);
    if (const size_t left = shared_->spool->Count(); left > 0) {
      logger::Warn("Input queue spooled",
                   std::to_string(left) + " messages wait in the spool for the next start",
                   {{"count", std::to_string(left)}});
    }
  } else if (const size_t left = shared_->input.Size(); left > 0) {
    logger::Error("Input queue lost",
                  std::to_string(left) + " messages left in the input buffer at stop",
                  {{"count", std::to_string(left)}});
    shared_->failed.fetch_add(left, std::memory_order_relaxed);
    metrics::CountQueueFailed(left);
    metrics::SetQueueWaiting(0);  // no longer waiting: counted as failed
  }
  workers_.clear();
}

QueueCounts KafkaClient::counts() const {
  return QueueCounts{shared_->delivered.load(std::memory_order_relaxed),
                     shared_->failed.load(std::memory_order_relaxed),
                     shared_->dropped.load(std::memory_order_relaxed),
                     shared_->resent.load(std::memory_order_relaxed)};
}

namespace {

std::mutex g_lifecycle_mu;
// Set once by InitQueProducer and never released, so a late Publish from a
// thread still running at exit always finds a live (stopped) client.
std::atomic<KafkaClient*> g_client{nullptr};

class ProcessPublisher final : public Publisher {
 public:
  Status Publish(std::string_view topic, std::string value) override {
    return queue::Publish(topic, std::move(value));
  }
  std::vector<Status> PublishAll(std::vector<Message> messages) override {
    KafkaClient* client = g_client.load(std::memory_order_acquire);
    if (client == nullptr) {
      return std::vector<Status>(messages.size(), Status::Error(std::string(kNotInit)));
    }
    return client->PublishAll(std::move(messages));
  }
  std::vector<Status> PublishAllFenced(std::vector<Message> messages,
                                       const storage::Fence& fence) override {
    KafkaClient* client = g_client.load(std::memory_order_acquire);
    if (client == nullptr) {
      return std::vector<Status>(messages.size(), Status::Error(std::string(kNotInit)));
    }
    return client->PublishAllFenced(std::move(messages), fence);
  }
};

}  // namespace

Status InitQueProducer(const QueOptions& options, const QueueTuning& tuning, Spool* spool) {
  std::lock_guard lock(g_lifecycle_mu);
  if (g_client.load(std::memory_order_acquire) != nullptr) {
    return Status::Error("queue producer is already started");
  }
  Result<std::unique_ptr<KafkaClient>> client = KafkaClient::Start(options, tuning, spool);
  if (!client.ok()) return client.status();
  g_client.store(client->release(), std::memory_order_release);
  return Status::Ok();
}

Status Publish(std::string_view topic, std::string value) {
  KafkaClient* client = g_client.load(std::memory_order_acquire);
  if (client == nullptr) return Status::Error(std::string(kNotInit));
  return client->Publish(topic, std::move(value));
}

Publisher& ProcessQueue() {
  static ProcessPublisher publisher;
  return publisher;
}

void StopQueue() {
  if (KafkaClient* client = g_client.load(std::memory_order_acquire)) client->Stop();
}

void FinishQueue() {
  std::lock_guard lock(g_lifecycle_mu);
  if (KafkaClient* client = g_client.load(std::memory_order_acquire)) client->Finish();
}

}  // namespace ostrel::queue
