// local_broker: a Kafka-protocol broker on loopback for running the agent on
// a development machine. Not for production use.
//
//   local_broker [--print] [--address-file F] [--topic T]...
//
// Starts librdkafka's built-in mock cluster (one broker, listening on a free
// loopback port), creates the agent's fixed topics and any --topic given
// (others are created when first produced to), prints the bootstrap address
// as one line on standard output ("127.0.0.1:NNNNN") and, with
// --address-file, writes it to F as well. The port is chosen by the system:
// this librdkafka cannot pin it, so scripts read the address from the file.
//
// With --print, every message produced to any topic is printed on standard
// output as "topic<TAB>value". SIGUSR1 takes the broker down (its
// connections are closed and new ones refused) and SIGUSR2 brings it back
// with what it held, so that a broker outage can be played through. Runs
// until SIGINT or SIGTERM; state is kept in memory only.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* kFixedTopics[] = {"ostrel_install", "ostrel_reinstall", "ostrel_init",
                                        "ostrel_clean"};

struct Args {
  bool print = false;
  std::string address_file;
  std::vector<std::string> topics;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: local_broker [--print] [--address-file FILE] [--topic NAME]...\n"
               "  --print              print every message as topic<TAB>value\n"
               "  --address-file FILE  also write the bootstrap address to FILE\n"
               "  --topic NAME         create NAME at start (repeatable)\n");
}

// Returns false after printing why the command line is wrong.
bool Parse(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "local_broker: %s needs a value\n", argv[i]);
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (arg == "--print") {
      args.print = true;
    } else if (arg == "--address-file") {
      if (!value(args.address_file)) return false;
    } else if (arg == "--topic") {
      if (!value(args.topics.emplace_back())) return false;
    } else if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "local_broker: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

// Written whole under a temporary name and renamed, so a script polling for
// the file never reads half an address.
bool WriteAddressFile(const std::string& path, const std::string& address) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << address << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

class QuietEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

// Prints every message of every topic until `stop` is raised. Partitions are
// assigned by hand from the cluster's topic list, read again every second:
// the mock cluster's consumer groups stall when topics appear during a join.
void PrintMessages(const std::string& bootstrap, const std::atomic<bool>& stop) {
  QuietEvents events;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstrap, err);
  conf->set("group.id", "local_broker", err);
  conf->set("enable.auto.commit", "false", err);
  conf->set("fetch.wait.max.ms", "100", err);
  conf->set("event_cb", &events, err);
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (consumer == nullptr) {
    std::fprintf(stderr, "local_broker: cannot create consumer: %s\n", err.c_str());
    return;
  }

  std::set<std::pair<std::string, int32_t>> assigned;
  auto next_scan = std::chrono::steady_clock::now();
  while (!stop.load()) {
    if (std::chrono::steady_clock::now() >= next_scan) {
      next_scan += std::chrono::seconds(1);
      RdKafka::Metadata* raw = nullptr;
      if (consumer->metadata(true, nullptr, &raw, 1000) == RdKafka::ERR_NO_ERROR) {
        std::unique_ptr<RdKafka::Metadata> metadata(raw);
        std::vector<RdKafka::TopicPartition*> fresh;
        for (const RdKafka::TopicMetadata* t : *metadata->topics()) {
          for (const RdKafka::PartitionMetadata* p : *t->partitions()) {
            if (assigned.emplace(t->topic(), p->id()).second) {
              // Offset 0 names the start without an offset query.
              fresh.push_back(RdKafka::TopicPartition::create(t->topic(), p->id(), 0));
            }
          }
        }
        if (!fresh.empty()) consumer->incremental_assign(fresh);
        RdKafka::TopicPartition::destroy(fresh);
      }
    }
    std::unique_ptr<RdKafka::Message> m(consumer->consume(200));
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    std::string line = m->topic_name();
    line += '\t';
    line.append(static_cast<const char*>(m->payload()), m->len());
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  consumer->close();
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!Parse(argc, argv, args)) {
    Usage(stderr);
    return 2;
  }

  // Blocked before librdkafka starts its threads, so that they inherit the
  // mask and the signals reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  // The cluster needs a client handle of its own; this one never sends.
  rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (handle == nullptr) {
    std::fprintf(stderr, "local_broker: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(handle, 1);
  if (cluster == nullptr) {
    std::fprintf(stderr, "local_broker: cannot start the mock cluster\n");
    rd_kafka_destroy(handle);
    return 1;
  }

  std::vector<std::string> topics(std::begin(kFixedTopics), std::end(kFixedTopics));
  topics.insert(topics.end(), args.topics.begin(), args.topics.end());
  for (const std::string& t : topics) {
    if (rd_kafka_resp_err_t code = rd_kafka_mock_topic_create(cluster, t.c_str(), 1, 1)) {
      std::fprintf(stderr, "local_broker: cannot create topic %s: %s\n", t.c_str(),
                   rd_kafka_err2str(code));
    }
  }

  const std::string address = rd_kafka_mock_cluster_bootstraps(cluster);
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
  int status = 0;
  if (!args.address_file.empty() && !WriteAddressFile(args.address_file, address)) {
    std::fprintf(stderr, "local_broker: cannot write %s: %s\n", args.address_file.c_str(),
                 std::strerror(errno));
    status = 1;
  }

  std::atomic<bool> stop{false};
  std::thread printer;
  if (status == 0 && args.print) printer = std::thread(PrintMessages, address, std::cref(stop));

  for (int sig = 0; status == 0 && sig != SIGINT && sig != SIGTERM;) {
    sigwait(&signals, &sig);
    if (sig == SIGUSR1) rd_kafka_mock_broker_set_down(cluster, 1);
    if (sig == SIGUSR2) rd_kafka_mock_broker_set_up(cluster, 1);
  }
  stop.store(true);
  if (printer.joinable()) printer.join();
  if (!args.address_file.empty()) std::remove(args.address_file.c_str());
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(handle);
  return status;
}
