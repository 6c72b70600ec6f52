// The result queue: hands the agent's outcome messages to Kafka.
//
//   Status s = InitQueProducer(options);      // once, at start
//   Status p = Publish(kTopicInit, EncodeJson(message));
//   ...
//   StopQueue();                               // at stop, after the RPC server is down
//   ...                                        // the rest of the stop sequence
//   FinishQueue();                             // just before the process exits
//
// `pool_size` workers each own a Kafka producer and two threads. The
// forwarding thread takes messages from the shared input buffer (a FIFO of
// capacity `buf_size`, see input_buffer.h) and hands them to its producer.
// The reporting thread serves the producer's delivery reports (the forwarding
// thread lends a hand between batches), one structured record per message:
// "Input queue success" (field `msg`, the value) or, once the producer has
// given up after `retry` retries spaced by QueueTuning::retry_backoff, "Input
// queue error" (detail "kafka: Failed to produce message to topic <t>: <why>",
// field `input_msg` empty). Messages carry no key, so each goes to a
// partition of the producer's choosing and their order is not kept.
//
// With a message spool (spool.h), the production set-up, no message is lost:
//   - Publish adds the message to the spool (a synced write) before it enters
//     the input buffer; an error of Publish means it is not in the spool.
//   - A confirmed message is removed from the spool.
//   - A failed one (time-out, broker refusal after the retries) stays and is
//     sent again after a back-off (QueueTuning::resend_backoff_min, doubling
//     up to resend_backoff_max while nothing gets through), for as long as
//     the queue runs.
//   - A message refused for good (too large for the broker, a topic that
//     cannot be created or may not be written) is logged whole as "Input
//     queue dropped" (fields `topic`, `msg`), counted, and removed.
//   - At start, every message the spool already holds is sent again, in the
//     order first accepted ("Input queue resend" tells how many).
//   - At stop, what no broker confirmed stays in the spool; "Input queue
//     spooled" tells how many messages wait for the next start.
// A crash between a broker's confirmation and the removal sends that message
// once more: delivery is at least once.
//
// Without a spool (tests, benchmarks), a failed message is dropped, never
// re-queued, and delivery is learned only from the structured log.
//
// Publish returns once the message is in the buffer; with `buf_size` 0, once
// a worker has taken it.
//
// Start-up refuses options that cannot serve: an empty `hosts`, `pool_size`
// below 1, or a negative `buf_size` or `retry`. It also fails when a new
// worker's producer hears from no broker within QueueTuning::connect_timeout
// (the error names the hosts); the workers started before it are then torn
// down and the queue is not running.
//
// Stop: StopQueue raises the stop signal and returns at once. From then on
// Publish fails at once with "producer is stopped" (a Publish waiting on a
// full buffer wakes with that error, so it never holds up shutdown; with a
// spool its message is already kept and it succeeds), and each forwarding
// thread writes "recv exit signal, closing producers..." to the standard
// log and sends what its worker already holds for at most
// QueueTuning::flush_timeout (serving the last reports itself). Without a
// spool, it records with logger::Error ("Input queue lost") how many
// messages it could not send; messages still in the input buffer are not
// sent, and FinishQueue counts and records them the same way.
//
// librdkafka's own diagnostics are silenced: what matters reaches the
// structured log as one record per message.
//
// Ownership: the process-wide queue lives until the process exits, so that a
// late Publish (from a sweep still running at stop) finds it and fails
// cleanly; FinishQueue releases its Kafka producers and threads. The spool
// must stay open until FinishQueue has returned.
//
// Thread safety: Publish (and ProcessQueue().Publish) may be called from any
// thread at any time. InitQueProducer, StopQueue and FinishQueue belong to
// the process entry; they are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.h"
#include "common/core/status.h"
#include "common/core/tasks.h"
#include "internal/queue/input_buffer.h"
#include "internal/queue/options.h"
#include "internal/storage/kv_store.h"

namespace ostrel::queue {

// One message for Publisher::PublishAll.
struct Message {
  std::string topic;
  std::string value;
};

// Where operations hand their messages, so tests can stand in for Kafka.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Status Publish(std::string_view topic, std::string value) = 0;
  // Publishes `messages` in order: one status per message. A publisher that
  // keeps messages durably keeps them all with one write.
  virtual std::vector<Status> PublishAll(std::vector<Message> messages) {
    std::vector<Status> results;
    results.reserve(messages.size());
    for (Message& m : messages) results.push_back(Publish(m.topic, std::move(m.value)));
    return results;
  }
  // PublishAll for the site's leader: the messages are kept, and so
  // published, only while `fence` holds (storage::Fence); otherwise each gets
  // the Fenced error and none goes out. A publisher that keeps nothing it
  // could check the fence with refuses them all.
  virtual std::vector<Status> PublishAllFenced(std::vector<Message> messages,
                                               const storage::Fence& fence) {
    (void)fence;
    return std::vector<Status>(messages.size(),
                               Status::Error("publisher cannot check the leader's fence"));
  }
};

// Timing of the workers. Production uses the defaults; tests shorten them so
// that a retry, a refused start or a flush at stop takes milliseconds.
struct QueueTuning {
  // Pause before a refused message is sent again (up to QueOptions::retry times).
  std::chrono::milliseconds retry_backoff{5000};
  // How long a new worker waits for some broker to answer before start-up fails.
  std::chrono::milliseconds connect_timeout{10000};
  // How long a stopping worker keeps sending what its producer already holds.
  std::chrono::milliseconds flush_timeout{10000};
  // How long one message may stay unsent in a producer, retries included,
  // before it is reported as failed (brokers down, for instance).
  std::chrono::milliseconds message_timeout{300000};
  // Longest pause between two attempts to reach a broker that went away.
  std::chrono::milliseconds reconnect_backoff_max{10000};
  // Most messages one producer holds (waiting, in flight or unreported)
  // before its forwarding thread waits for room.
  int max_held_messages = 100000;
  // Largest message a producer takes (librdkafka's message.max.bytes, whose
  // default this is), its framing included.
  size_t max_message_bytes = 1000000;
  // Longest wait of a reporting thread between two looks at the stop signal.
  std::chrono::milliseconds poll_interval{100};
  // With a spool: the pause before failed messages are sent again, doubled
  // after each round in which nothing was delivered, up to the maximum.
  std::chrono::milliseconds resend_backoff_min{1000};
  std::chrono::milliseconds resend_backoff_max{60000};
  // Where the resend's pauses are read from (its monotonic reading), and
  // where the resend runs: armed when something failed, it takes steps on
  // that runner until nothing waits. Null: a lane of the client's own, one
  // worker, since a resend waits for room in the input buffer. Tests hand in
  // a manual clock and runner, so the back-off passes in simulated time.
  const Clock* clock = &SystemClock();
  TaskRunner* resend_runner = nullptr;
};

// What start-up would refuse in `options`, one text per problem (the first
// is the start's error); empty when it would start.
std::vector<std::string> OptionProblems(const QueOptions& options);

// The production tuning with the file's message size and time-out
// (QueOptions::message_max_bytes, message_timeout_ms) where they are set.
QueueTuning TuningFor(const QueOptions& options);

// What became of the messages so far.
struct QueueCounts {
  uint64_t delivered = 0;  // acknowledged by a broker
  uint64_t failed = 0;     // given up on, refused by the producer, or lost at stop
  uint64_t dropped = 0;    // with a spool: refused for good and removed from it
  uint64_t resent = 0;     // with a spool: sent again from it
};

class Spool;

// One queue: the input buffer and its workers. The process uses one through
// the functions below; tests and benchmarks build their own.
//
// Thread safety: every method may be called from any thread; a Finish that
// meets another one in progress waits for it.
class KafkaClient final : public Publisher {
 public:
  // Writes the two start lines to the standard log, checks the options and
  // starts the workers one after the other. On error nothing keeps running.
  // With `spool` (which must outlive the client) messages are kept there
  // until confirmed, and what it already holds is sent again.
  static Result<std::unique_ptr<KafkaClient>> Start(const QueOptions& options,
                                                    const QueueTuning& tuning = {},
                                                    Spool* spool = nullptr);

  // Stops and finishes (see Finish).
  ~KafkaClient() override;
  KafkaClient(const KafkaClient&) = delete;
  KafkaClient& operator=(const KafkaClient&) = delete;

  // Puts one message into the input buffer, waiting while it is full.
  // "producer is stopped" once Stop has been called, also for a call that was
  // waiting. With `buf_size` 0, returns once a worker has taken the message.
  // A message the producers would refuse for its size fails at once, so the
  // caller learns it instead of the message being lost later.
  Status Publish(std::string_view topic, std::string value) override;
  // As Publish for each; with a spool, the messages it accepts are added in
  // one synced write.
  std::vector<Status> PublishAll(std::vector<Message> messages) override;
  // With a spool, the fence guards the spool's write; without one (tests,
  // benchmarks) nothing is kept, so nothing is published.
  std::vector<Status> PublishAllFenced(std::vector<Message> messages,
                                       const storage::Fence& fence) override;

  // Raises the stop signal and returns at once. Idempotent.
  void Stop();

  // Stops, waits for every worker to flush (each bounded by flush_timeout),
  // records the messages left in the input buffer as lost, and destroys the
  // Kafka producers. Idempotent; Publish keeps failing cleanly afterwards.
  void Finish();

  QueueCounts counts() const;

 private:
  class Worker;
  struct Shared;

  KafkaClient(const QueOptions& options, const QueueTuning& tuning, Spool* spool);
  // PublishAll, with the spool's write guarded by `fence` when it is set.
  std::vector<Status> PublishGuarded(std::vector<Message> messages,
                                     const std::optional<storage::Fence>& fence);
  // Puts a message into the input buffer. One kept in the spool counts as
  // published even when the buffer closed before taking it: it waits there
  // for the next start.
  Status Enqueue(internal::Outgoing message);
  class ResendTask;

  // Constant after construction; read by the workers and the resend, which
  // may outlive the client on a runner of the caller's.
  std::shared_ptr<Shared> shared_;
  std::mutex finish_mu_;
  // Filled by Start before the client is handed out; emptied by Finish.
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by finish_mu_ after Start
  // With a spool and no runner handed in: the resend's own lane, stopped by
  // Finish.
  std::unique_ptr<ThreadTaskRunner> resend_lane_;
  bool finished_ = false;  // guarded by finish_mu_
};

// Starts the process-wide queue (see KafkaClient::Start). A second call fails.
Status InitQueProducer(const QueOptions& options, const QueueTuning& tuning = {},
                       Spool* spool = nullptr);

// Hands one message to the process-wide queue. "producer is not init" before
// InitQueProducer has succeeded.
Status Publish(std::string_view topic, std::string value);

// The process-wide queue as a Publisher, forwarding to Publish above.
Publisher& ProcessQueue();

// Raises the stop signal of the process-wide queue and returns at once
// (stop step 3 of the process entry). Nothing if it never started.
void StopQueue();

// Waits for the process-wide queue's workers to flush (about flush_timeout
// at most) and releases its producers. Called once, just before the process
// exits, after StopQueue; stops first if StopQueue was not called.
void FinishQueue();

}  // namespace ostrel::queue
