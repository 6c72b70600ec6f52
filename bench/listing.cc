// The full listing, GET /agent/db with no parameters, beside a raw LevelDB
// scan of the same store in the same run: time from the request to the last
// byte on loopback, and how much the process's anonymous resident memory
// grows while one listing, then two at once, are in flight.
//
//   ./build/bench/listing [--records 100000] [--rounds 3]
//
// The store is filled once with records of about 2.3 KB (what an install
// leaves behind). The raw scan is a snapshot iterator reading every key and
// value, nothing decoded, on the same directory. The listing goes through
// the agent's real router and server; the client counts the bytes as they
// arrive and keeps none, so the memory figure is the agent's. Each figure is
// the best of --rounds.
#include <httplib.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/dispatcher.h"
#include "api/v1/agent_http.h"
#include "bench/bench_records.h"
#include "bench/memory.h"
#include "bench/quiet_agent.h"
#include "cmd/agent/server/http.h"
#include "internal/entity/server_store.h"
#include "internal/storage/agent_db.h"

namespace fs = std::filesystem;
using namespace ostrel;
using Steady = std::chrono::steady_clock;

namespace {

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// A snapshot iterator over every key and value; the bytes are summed so the
// reads cannot be skipped.
double RawScanSeconds(const std::string& path, size_t* bytes) {
  leveldb::DB* raw = nullptr;
  leveldb::Options options;
  if (!leveldb::DB::Open(options, path, &raw).ok()) return -1;
  std::unique_ptr<leveldb::DB> db(raw);
  const auto start = Steady::now();
  const leveldb::Snapshot* snapshot = db->GetSnapshot();
  leveldb::ReadOptions read;
  read.snapshot = snapshot;
  size_t total = 0;
  {
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(read));
    for (it->SeekToFirst(); it->Valid(); it->Next()) total += it->key().size() + it->value().size();
  }
  db->ReleaseSnapshot(snapshot);
  *bytes = total;
  return Seconds(Steady::now() - start);
}

struct Listing {
  double seconds = -1;
  size_t bytes = 0;
  int status = 0;
};

Listing List(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(120));
  Listing out;
  const auto start = Steady::now();
  auto answer = client.Get("/agent/db", [&](const char*, size_t n) {
    out.bytes += n;
    return true;
  });
  out.seconds = Seconds(Steady::now() - start);
  out.status = answer ? answer->status : -1;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int records = 100000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--records") records = v;
    if (flag == "--rounds") rounds = std::max(1, v);
  }

  const auto scratch = bench::QuietAgent("listing_bench");
  if (!scratch) return 1;
  const fs::path dir = *scratch;
  const std::string db_path = (dir / "db").string();

  size_t stored_bytes = 0;
  {
    auto db = storage::AgentDb::Open(db_path);
    if (!db.ok()) return 1;
    entity::ServerStore store(**db);
    for (int i = 0; i < records; ++i) {
      if (!store.Put(entity::MakeRecord(i), storage::Sync::kNo).ok()) return 1;
    }
    (void)(*db)->Close();
  }

  double raw = -1;
  for (int r = 0; r < rounds; ++r) {
    const double s = RawScanSeconds(db_path, &stored_bytes);
    if (s >= 0 && (raw < 0 || s < raw)) raw = s;
  }

  auto db = storage::AgentDb::Open(db_path);
  if (!db.ok()) return 1;
  entity::ServerStore store(**db);
  api::v1::AgentHttp handlers({.store = &store});
  api::Dispatcher dispatcher(api::NewRouter({.http = &handlers}));
  server::HttpServer agent("127.0.0.1:0", &dispatcher);
  agent.Start();
  const int port = agent.WaitListening();

  Listing best;
  long one_growth_kb = 0;
  long two_growth_kb = 0;
  for (int r = 0; r < rounds; ++r) {
    const long before = bench::RssKb();
    Listing got;
    const long peak = bench::PeakRssKbDuring([&] { got = List(port); });
    if (got.status != 200) {
      std::fprintf(stderr, "listing answered %d\n", got.status);
      return 1;
    }
    if (best.seconds < 0 || got.seconds < best.seconds) best = got;
    one_growth_kb = std::max(one_growth_kb, peak - before);

    const long before_two = bench::RssKb();
    const long peak_two = bench::PeakRssKbDuring([&] {
      std::thread other([&] { (void)List(port); });
      (void)List(port);
      other.join();
    });
    two_growth_kb = std::max(two_growth_kb, peak_two - before_two);
  }

  std::printf("records %d, stored %.1f MB (%.0f bytes each), answer %.1f MB\n", records,
              stored_bytes / 1e6, records > 0 ? double(stored_bytes) / records : 0.0,
              best.bytes / 1e6);
  std::printf("raw LevelDB scan:       %.3f s\n", raw);
  std::printf("GET /agent/db:          %.3f s  (%.2fx the raw scan; goal within 2x)\n",
              best.seconds, raw > 0 ? best.seconds / raw : 0.0);
  std::printf("memory growth, 1 listing:  %.1f MB  (goal under 16 MB per listing in flight)\n",
              one_growth_kb / 1024.0);
  std::printf("memory growth, 2 at once:  %.1f MB\n", two_growth_kb / 1024.0);
  (void)agent.Close();
  agent.Join();
  (void)(*db)->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
