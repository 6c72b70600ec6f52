// The status page's data routes beside a raw LevelDB scan of the same store:
// the summary, the first page in key order, filtered pages and the
// oldest-first page, at each store size. The records' states, which the
// store reads once at the first call and then keeps as records change, are
// timed apart, with the memory they take.
//
//   ./build/bench/status_routes [--records 10000,100000] [--rounds 5]
//
// Records are what an install leaves behind (about 2.3 KB), spread over ten
// states and over the last forty minutes, so some are overdue. The handlers
// are called in process, as the router calls them, so what is timed is the
// route's reading and writing, not loopback HTTP. Each figure is the best of
// --rounds.
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/v1/agent_status.h"
#include "bench/bench_records.h"
#include "bench/memory.h"
#include "bench/quiet_agent.h"
#include "internal/entity/server_store.h"
#include "internal/storage/agent_db.h"
#include "service/agent/iterate_check.h"

namespace fs = std::filesystem;
using namespace ostrel;
using Steady = std::chrono::steady_clock;

namespace {

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double Best(int rounds, const std::function<void()>& work) {
  double best = -1;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Steady::now();
    work();
    const double s = Seconds(Steady::now() - start);
    if (best < 0 || s < best) best = s;
  }
  return best;
}

void RawScan(leveldb::DB& db) {
  const leveldb::Snapshot* snapshot = db.GetSnapshot();
  leveldb::ReadOptions read;
  read.snapshot = snapshot;
  size_t total = 0;
  {
    std::unique_ptr<leveldb::Iterator> it(db.NewIterator(read));
    for (it->SeekToFirst(); it->Valid(); it->Next()) total += it->key().size() + it->value().size();
  }
  db.ReleaseSnapshot(snapshot);
  if (total == 0) std::fprintf(stderr, "empty store\n");
}

const std::pair<const char*, const char*> kStates[] = {
    {"installing", "send_install_success"},
    {"installing", "installing"},
    {"installing", "install_fail"},
    {"initing", "initing"},
    {"initing", "init_success"},
    {"delivering", "delivering"},
    {"osCleaning", "osclean_send_success"},
    {"reinstalling", "send_reinstall_success"},
    {"isolating", "send_isolate_success"},
    {"preConfiging", "waiting_upload"},
};

bool Fill(const std::string& path, int records) {
  auto db = storage::AgentDb::Open(path);
  if (!db.ok()) return false;
  entity::ServerStore store(**db);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < records; ++i) {
    entity::ServerInfo rec = entity::MakeRecord(i);
    rec.status = kStates[i % 10].first;
    rec.sub_status = kStates[i % 10].second;
    rec.update_at = Time::LocalFromSystem(now - std::chrono::seconds(i * 7 % 2400));
    if (!store.Put(rec, storage::Sync::kNo).ok()) return false;
  }
  return (*db)->Close().ok();
}

// Calls a route as the router would; the answer's size, or -1 when it failed.
long Call(const api::v1::StatusHttp& status,
          void (api::v1::StatusHttp::*route)(uniform::Gin&) const,
          const std::multimap<std::string, std::string>& query) {
  httplib::Request req;
  for (const auto& [k, v] : query) req.params.emplace(k, v);
  httplib::Response res;
  uniform::Gin c(req, res);
  (status.*route)(c);
  if (res.body.find(R"("code":200)") == std::string::npos) return -1;
  return static_cast<long>(res.body.size());
}

std::vector<int> Sizes(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 100000};
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--records") sizes = Sizes(argv[i + 1]);
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const auto scratch = bench::QuietAgent("status_routes_bench");
  if (!scratch) return 1;

  bool ok = true;
  for (int records : sizes) {
    const std::string path = (*scratch / ("db" + std::to_string(records))).string();
    if (!Fill(path, records)) return 1;

    double raw = -1;
    {
      leveldb::DB* db = nullptr;
      if (!leveldb::DB::Open(leveldb::Options(), path, &db).ok()) return 1;
      std::unique_ptr<leveldb::DB> owned(db);
      raw = Best(rounds, [&] { RawScan(*owned); });
    }

    auto db = storage::AgentDb::Open(path);
    if (!db.ok()) return 1;
    entity::ServerStore store(**db);
    agent::Env env{.store = &store};
    const agent::StatusChecker checker(env, agent::RunningVariable{});
    const api::v1::StatusHttp status({.store = &store, .checker = &checker});
    // The records' states are read from the store at the first call.
    const long rss_before = bench::RssKb();
    const auto indexing = Steady::now();
    if (!store.CountStates().ok()) return 1;
    const double index_seconds = Seconds(Steady::now() - indexing);
    const long index_kb = bench::RssKb() - rss_before;
    using S = api::v1::StatusHttp;
    struct Figure {
      const char* name;
      const S* handlers;
      void (S::*route)(uniform::Gin&) const;
      std::multimap<std::string, std::string> query;
      const char* goal;
    };
    const Figure figures[] = {
        {"summary", &status, &S::Summary, {}, "within 1.5x, far below when repeated"},
        {"servers, first page (ip)", &status, &S::Servers, {}, "within 0.2x"},
        {"servers, page after the middle",
         &status,
         &S::Servers,
         {{"cursor", entity::Ip(records / 2)}},
         "within 0.2x"},
        {"servers, overdue installs",
         &status,
         &S::Servers,
         {{"status", "installing"}, {"overdue", "1"}},
         "within 1.5x"},
        {"servers, search one sn",
         &status,
         &S::Servers,
         {{"q", entity::Sn(records - 1)}},
         "within 1.5x"},
        {"servers, oldest first (age)", &status, &S::Servers, {{"sort", "age"}}, "within 1.5x"},
    };
    std::printf(
        "%d records; raw LevelDB scan %.4f s; states read at the first call in %.4f s, "
        "%.1f MB\n",
        records, raw, index_seconds, index_kb / 1024.0);
    std::printf("  %-34s %10s %8s %12s  %s\n", "route", "seconds", "x scan", "answer", "goal");
    for (const Figure& f : figures) {
      long bytes = Call(*f.handlers, f.route, f.query);  // warms the summary's counts
      const double s = Best(rounds, [&] { bytes = Call(*f.handlers, f.route, f.query); });
      ok = ok && bytes > 0;
      std::printf("  %-34s %10.5f %8.3f %10ld B  %s\n", f.name, s, raw > 0 ? s / raw : 0.0, bytes,
                  f.goal);
    }
    (void)(*db)->Close();
  }
  std::error_code ec;
  fs::remove_all(*scratch, ec);
  return ok ? 0 : 1;
}
