// Durable install-result uploads from concurrent clients, beside bare LevelDB
// doing the same two synced writes per operation.
//
//   ./build/bench/upload_rate [--clients 1,8,32] [--seconds 3]
//
// The agent side is the production set-up in process: the HTTP server, the
// result queue with its message spool (each upload's message is added to the
// spool by a synced write before it is queued) over a mock Kafka cluster, and
// the record store (each upload's record written and synced). Each client is
// one keep-alive connection posting "installing" for a record of its own, one
// request at a time, as fast as answers come.
//
// The bare side: the same number of threads, each writing a message-sized
// value under a new key to one LevelDB and then a record-sized value under
// its own key to another, both synced, with nothing else around them. Its
// rate is what the disk allows for the agent's two writes per upload; the
// ratio says how much of it the agent reaches.
#include <httplib.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/in_process_agent.h"
#include "bench/quiet_agent.h"
#include "internal/entity/server_store.h"
#include "internal/queue/spool.h"
#include "internal/storage/agent_db.h"

namespace fs = std::filesystem;
using namespace ostrel;
using Steady = std::chrono::steady_clock;

namespace {

std::string Ip(int client) {
  return "10.9." + std::to_string(client / 250) + "." + std::to_string(client % 250);
}
std::string Sn(int client) { return "SN-UP-" + std::to_string(client); }

std::string Body(int client) {
  return R"({"ip":")" + Ip(client) + R"(","sn":")" + Sn(client) +
         R"(","task_id":7,"status":"installing","info":"",)"
         R"("Result":"[step 3/9] partitioning /dev/sda: done","code":0})";
}

// Runs `op(thread)` from `threads` threads for `seconds`; operations per
// second, or 0 when one failed.
template <class Op>
double RateOf(int threads, int seconds, Op op) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long> done{0};
  std::vector<std::thread> workers;
  const auto start = Steady::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(t)) {
          failed.store(true);
          break;
        }
        ++mine;
      }
      done.fetch_add(mine);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop.store(true);
  for (std::thread& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  return failed.load() ? 0 : static_cast<double>(done.load()) / elapsed;
}

// Two LevelDB directories written as the agent writes its spool and its
// store: a new key per message, one key per record, every write synced.
double BareRate(const fs::path& dir, int threads, int seconds, size_t message_bytes,
                size_t record_bytes) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw_messages = nullptr;
  leveldb::DB* raw_records = nullptr;
  if (!leveldb::DB::Open(options, (dir / "messages").string(), &raw_messages).ok() ||
      !leveldb::DB::Open(options, (dir / "records").string(), &raw_records).ok()) {
    return 0;
  }
  std::unique_ptr<leveldb::DB> messages(raw_messages);
  std::unique_ptr<leveldb::DB> records(raw_records);
  leveldb::WriteOptions synced;
  synced.sync = true;
  const std::string message(message_bytes, 'm');
  const std::string record(record_bytes, 'r');
  std::atomic<uint64_t> next_id{0};
  return RateOf(threads, seconds, [&](int t) {
    char key[24];
    std::snprintf(key, sizeof key, "%020llu", static_cast<unsigned long long>(++next_id));
    leveldb::WriteBatch batch;  // the spool writes its messages as a batch
    batch.Put(key, message);
    return messages->Write(synced, &batch).ok() && records->Put(synced, Ip(t), record).ok();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> client_counts = {1, 8, 32};
  int seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--clients") {
      client_counts.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');)
        client_counts.push_back(std::atoi(n.c_str()));
    }
  }
  int most = 0;
  for (int n : client_counts) most = std::max(most, n);

  const auto scratch = bench::QuietAgent("upload_rate");
  if (!scratch) return 1;
  const fs::path dir = *scratch;

  auto spool = queue::Spool::Open((dir / "spool").string());
  if (!spool.ok()) return 1;
  auto results = bench::MockResultQueue::Start(10000, spool->get());
  if (results == nullptr) return 1;

  auto db = storage::AgentDb::Open((dir / "db").string());
  if (!db.ok()) return 1;
  entity::ServerStore store(**db);
  for (int c = 0; c < most; ++c) {
    (void)store.Put({.ip = Ip(c), .sn = Sn(c), .status = "installing", .sub_status = "installing"});
  }
  auto served = std::make_unique<bench::HttpAgent>(store);
  const int port = served->port();

  // The sizes the agent writes per upload, for the bare side.
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int c = 0; c < most; ++c) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    clients.back()->set_keep_alive(true);
    clients.back()->set_tcp_nodelay(true);  // a request goes out as head and body
  }
  auto post = [&](int c) {
    auto answer = clients[c]->Post("/agent/upload/install", Body(c), "application/json");
    return answer && answer->status == 200 &&
           answer->body.find(R"("code":200)") != std::string::npos;
  };
  if (!post(0)) {
    std::fprintf(stderr, "upload refused\n");
    return 1;
  }
  const size_t record_bytes = (*db)->Get(Ip(0)).value().size();
  size_t message_bytes = 0;
  for (uint64_t id : (*spool)->Ids(0, 1)) {
    // As the spool stores it: a 17-byte header (format, time, two lengths),
    // topic, key and value.
    if (auto m = (*spool)->Read(id); m.ok()) {
      message_bytes = 17 + m->topic.size() + m->key.size() + m->value.size();
    }
  }
  if (message_bytes == 0) message_bytes = 320;  // confirmed already: about what one holds

  std::printf("install-result uploads, message spooled and record written, both synced\n");
  std::printf("record %zu bytes, message %zu bytes, %d s per figure\n", record_bytes, message_bytes,
              seconds);
  std::printf("%8s %14s %14s %8s\n", "clients", "agent /s", "bare /s", "ratio");
  bool ok = true;
  for (int n : client_counts) {
    const double uploads = RateOf(n, seconds, post);
    const double bare = BareRate(dir / "bare", n, seconds, message_bytes, record_bytes);
    ok = ok && uploads > 0 && bare > 0;
    std::printf("%8d %14.0f %14.0f %8.2f\n", n, uploads, bare, bare > 0 ? uploads / bare : 0);
  }

  clients.clear();
  served.reset();
  results.reset();  // the queue, before the spool it writes to
  spool->reset();
  db->reset();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
