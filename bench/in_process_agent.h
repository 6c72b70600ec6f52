// The agent's upload side in this process, for the benchmarks that drive it:
// a mock Kafka cluster holding the install topic with the process's result
// queue publishing to it, and the HTTP server with the agent's routes over a
// record store.
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdio>
#include <memory>

#include "api/dispatcher.h"
#include "api/v1/agent_http.h"
#include "cmd/agent/server/http.h"
#include "common/core/clock.h"
#include "internal/entity/server_store.h"
#include "internal/queue/kafka.h"
#include "internal/queue/spool.h"
#include "service/agent/agent.h"
#include "service/agent/receiver.h"

namespace ostrel::bench {

class MockResultQueue {
 public:
  // Null when the queue does not start (said on stderr). With `spool`, every
  // message is added to it before it is queued, as in production.
  static std::unique_ptr<MockResultQueue> Start(int buf_size, queue::Spool* spool = nullptr) {
    std::unique_ptr<MockResultQueue> q(new MockResultQueue());
    const queue::QueOptions options{.hosts = {rd_kafka_mock_cluster_bootstraps(q->cluster_)},
                                    .topic = queue::kTopicInstall,
                                    .buf_size = buf_size,
                                    .pool_size = 2,
                                    .retry = 3};
    if (Status s = queue::InitQueProducer(options, queue::TuningFor(options), spool); !s.ok()) {
      std::fprintf(stderr, "queue: %s\n", s.message().c_str());
      q->started_ = false;
      return nullptr;
    }
    return q;
  }
  ~MockResultQueue() {
    if (started_) {
      queue::StopQueue();
      queue::FinishQueue();
    }
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }
  MockResultQueue(const MockResultQueue&) = delete;
  MockResultQueue& operator=(const MockResultQueue&) = delete;

 private:
  MockResultQueue() {
    char err[256];
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(handle_, 1);
    rd_kafka_mock_topic_create(cluster_, queue::kTopicInstall, 1, 1);
  }

  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  bool started_ = true;
};

// Serves on a loopback port from construction to destruction; publishes
// through the process's queue.
class HttpAgent {
 public:
  explicit HttpAgent(entity::ServerStore& store)
      : env_{.store = &store, .publisher = &queue::ProcessQueue(), .clock = &SystemClock()},
        receivers_(agent::MakeReceivers(env_)),
        handlers_({.store = &store, .receivers = receivers_}),
        dispatcher_(api::NewRouter({.http = &handlers_})),
        server_("127.0.0.1:0", &dispatcher_) {
    server_.Start();
    port_ = server_.WaitListening();
  }
  ~HttpAgent() {
    (void)server_.Close();
    server_.Join();
  }
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  int port() const { return port_; }

 private:
  agent::Env env_;
  agent::Receivers receivers_;
  api::v1::AgentHttp handlers_;
  api::Dispatcher dispatcher_;
  server::HttpServer server_;
  int port_ = 0;
};

}  // namespace ostrel::bench
