// Settings of the result queue: the `queue` block of the configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::queue {

struct QueOptions {
  std::vector<std::string> hosts;  // broker addresses, host:port
  std::string topic;               // the configured topic
  int64_t buf_size = 0;            // capacity of the hand-off buffer, in messages
  int64_t pool_size = 0;           // producer instances
  int64_t retry = 0;               // most times a refused message is sent again
  // Largest message a producer takes, framing included (librdkafka's
  // message.max.bytes); 0: librdkafka's default, 1000000.
  int64_t message_max_bytes = 0;
  // Milliseconds a message may stay unsent, retries included, before it is
  // given up (librdkafka's message.timeout.ms); 0: 300000.
  int64_t message_timeout_ms = 0;
  // Most messages the spool keeps while no broker confirms them; 0: 100000.
  int64_t spool_max_messages = 0;
};

}  // namespace ostrel::queue
