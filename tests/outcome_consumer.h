// A real Kafka consumer of the agent's outcome messages, for the
// whole-system tests: it reads the agent's topics from their start and tells
// which outcomes have come.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace ostrel::testing {

// What identifies an outcome: topic, record, new state and the log it carried.
using Outcome = std::tuple<std::string, std::string, std::string, std::string>;

class QuietEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

// Reads the agent's topics (the four fixed ones and the configured one, one
// partition each) from their start.
class Consumer {
 public:
  Consumer(const std::string& bootstrap, const std::string& group) {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string err;
    conf->set("bootstrap.servers", bootstrap, err);
    conf->set("group.id", group, err);
    conf->set("enable.auto.commit", "false", err);
    conf->set("fetch.wait.max.ms", "50", err);
    conf->set("event_cb", &events_, err);
    consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
    std::vector<RdKafka::TopicPartition*> parts;
    for (const char* t :
         {"ostrel_install", "ostrel_reinstall", "ostrel_init", "ostrel_clean", "agent_result"}) {
      parts.push_back(RdKafka::TopicPartition::create(t, 0, 0));
    }
    consumer_->assign(parts);
    RdKafka::TopicPartition::destroy(parts);
  }
  ~Consumer() { consumer_->close(); }

  // Reads until every outcome of `want` has come or `within` passed; returns
  // the distinct outcomes read, and counts every message in `read`.
  std::set<Outcome> ReadUntil(const std::set<Outcome>& want, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!std::includes(seen_.begin(), seen_.end(), want.begin(), want.end()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::unique_ptr<RdKafka::Message> m(consumer_->consume(100));
      if (m->err() != RdKafka::ERR_NO_ERROR) continue;
      ++read;
      const nlohmann::json doc = nlohmann::json::parse(
          std::string(static_cast<const char*>(m->payload()), m->len()), nullptr,
          /*allow_exceptions=*/false);
      if (!doc.is_object()) continue;
      std::string log;
      if (doc["data"].is_object() && doc["data"]["log"].is_string()) log = doc["data"]["log"];
      seen_.insert({m->topic_name(), doc.value("ip", ""), doc.value("sub_status", ""), log});
    }
    return seen_;
  }

  size_t read = 0;

 private:
  QuietEvents events_;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  std::set<Outcome> seen_;
};

}  // namespace ostrel::testing
