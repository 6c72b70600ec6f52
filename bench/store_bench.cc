// The record store beside the bare work it is made of.
//
// For each store size, two directories are filled once with the same records
// of about 2 KB (the JSON the agent writes for a server in the middle of an
// install): one through AgentDb/ServerStore, one as a plain leveldb::DB. Each
// store operation runs next to the raw LevelDB call on the same bytes, and
// next to the raw call plus the codec work the operation cannot avoid, so the
// overhead of the store layer reads directly off the ratios:
//
//   Store/Put     vs  Raw/Put (+ Codec/Encode), Raw/GetDecodeEncodePut
//   Store/Get     vs  Raw/Get (+ Codec/Decode), Raw/GetDecode
//   Store/GetAll  vs  Raw/Scan, Raw/ScanDecode, Raw/ScanDecodeKeep
//   Store/GetBySn vs  Raw/Scan
//
// Run a Release or RelWithDebInfo build. Writes (background compactions) and
// whole-store walks (allocation of the returned records) are sensitive to
// what ran before them in the process; for ratios, run each benchmark in a
// process of its own:
//   store_bench --benchmark_filter='^BM_Store_Get/10000$' --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_records.h"
#include "internal/entity/server_agent.h"
#include "internal/entity/server_store.h"
#include "internal/storage/agent_db.h"

namespace ostrel::entity {
namespace {

namespace fs = std::filesystem;

// One store size: the same records under AgentDb/ServerStore and under a
// plain leveldb::DB, built once and kept for the whole run.
struct Fixture {
  explicit Fixture(int n) : n(n) {
    std::string tmpl = (fs::temp_directory_path() / "store_bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;

    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(options, (dir / "raw").string(), &db).ok()) abort();
    raw.reset(db);

    Result<std::unique_ptr<storage::AgentDb>> opened =
        storage::AgentDb::Open((dir / "store").string());
    if (!opened.ok()) abort();
    agent_db = std::move(*opened);
    store = std::make_unique<ServerStore>(*agent_db);

    for (int i = 0; i < n; ++i) {
      ServerInfo r = MakeRecord(i);
      if (!store->Put(r).ok()) abort();
      if (!raw->Put(leveldb::WriteOptions(), r.ip, EncodeJson(r)).ok()) abort();
    }
    // Reopen both so that each starts from tables written the same way,
    // neither with a memtable the other lacks.
    raw.reset();
    if (!leveldb::DB::Open(options, (dir / "raw").string(), &db).ok()) abort();
    raw.reset(db);
    store.reset();
    agent_db.reset();
    opened = storage::AgentDb::Open((dir / "store").string());
    if (!opened.ok()) abort();
    agent_db = std::move(*opened);
    store = std::make_unique<ServerStore>(*agent_db);

    order.resize(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    sample = MakeRecord(n / 2);
    sample_json = EncodeJson(sample);
  }

  ~Fixture() {
    store.reset();
    agent_db.reset();
    raw.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  int n;
  fs::path dir;
  std::unique_ptr<leveldb::DB> raw;
  std::unique_ptr<storage::AgentDb> agent_db;
  std::unique_ptr<ServerStore> store;
  std::vector<int> order;  // a fixed random visiting order
  ServerInfo sample;
  std::string sample_json;
};

Fixture& For(int n) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  std::unique_ptr<Fixture>& f = fixtures[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(10'000)->Arg(100'000); }

void SetRecordBytes(benchmark::State& state, const Fixture& f) {
  state.counters["record_bytes"] = static_cast<double>(f.sample_json.size());
}

// ---------------------------------------------------------------------------
// Codec alone, on the sample record.

void BM_Codec_Encode(benchmark::State& state) {
  const ServerInfo rec = MakeRecord(4242);
  for (auto _ : state) {
    std::string json;
    AppendJson(rec, json);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_Codec_Encode);

void BM_Codec_Decode(benchmark::State& state) {
  const std::string json = EncodeJson(MakeRecord(4242));
  for (auto _ : state) {
    Result<ServerInfo> r = DecodeServerInfo(json);
    benchmark::DoNotOptimize(r.ok());
  }
  state.counters["record_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_Codec_Decode);

// ---------------------------------------------------------------------------
// Get: random records by ip and sn.

void BM_Store_Get(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  std::vector<std::pair<std::string, std::string>> keys;
  for (int k = 0; k < 4096; ++k) keys.emplace_back(Ip(f.order[k % f.n]), Sn(f.order[k % f.n]));
  size_t k = 0;
  for (auto _ : state) {
    const auto& [ip, sn] = keys[k++ & 4095];
    Result<ServerInfo> r = f.store->Get(ip, sn);
    if (!r.ok()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r.ok());
  }
  SetRecordBytes(state, f);
}
BENCHMARK(BM_Store_Get)->Apply(Sizes);

void BM_Raw_Get(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  std::vector<std::string> keys;
  for (int k = 0; k < 4096; ++k) keys.push_back(Ip(f.order[k % f.n]));
  size_t k = 0;
  for (auto _ : state) {
    std::string value;
    if (!f.raw->Get(leveldb::ReadOptions(), keys[k++ & 4095], &value).ok()) {
      state.SkipWithError("get failed");
    }
    benchmark::DoNotOptimize(value.data());
  }
  SetRecordBytes(state, f);
}
BENCHMARK(BM_Raw_Get)->Apply(Sizes);

void BM_Raw_GetDecode(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  std::vector<std::string> keys;
  for (int k = 0; k < 4096; ++k) keys.push_back(Ip(f.order[k % f.n]));
  size_t k = 0;
  for (auto _ : state) {
    std::string value;
    if (!f.raw->Get(leveldb::ReadOptions(), keys[k++ & 4095], &value).ok()) {
      state.SkipWithError("get failed");
    }
    Result<ServerInfo> r = DecodeServerInfo(value);
    benchmark::DoNotOptimize(r.ok());
  }
  SetRecordBytes(state, f);
}
BENCHMARK(BM_Raw_GetDecode)->Apply(Sizes);

// ---------------------------------------------------------------------------
// Whole-store walks. Times are per walk; items_per_second counts records.

void BM_Store_GetAll(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<ServerInfo> all = f.store->GetAll();
    if (static_cast<int>(all.size()) != f.n) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(all.data());
  }
  state.SetItemsProcessed(state.iterations() * f.n);
}
BENCHMARK(BM_Store_GetAll)->Apply(Sizes)->Unit(benchmark::kMillisecond);

void BM_Store_GetBySn(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  const std::string sn = Sn(f.n / 2);
  for (auto _ : state) {
    Result<ServerInfo> r = f.store->GetBySn(sn);
    if (!r.ok()) state.SkipWithError("not found");
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetItemsProcessed(state.iterations() * f.n);
}
BENCHMARK(BM_Store_GetBySn)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// The bare walk: snapshot, iterator, every value's bytes touched.
void BM_Raw_Scan(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const leveldb::Snapshot* snap = f.raw->GetSnapshot();
    leveldb::ReadOptions options;
    options.snapshot = snap;
    std::unique_ptr<leveldb::Iterator> it(f.raw->NewIterator(options));
    size_t bytes = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      leveldb::Slice v = it->value();
      bytes += v.size() + static_cast<unsigned char>(v.data()[v.size() / 2]);
    }
    it.reset();
    f.raw->ReleaseSnapshot(snap);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * f.n);
}
BENCHMARK(BM_Raw_Scan)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// The bare walk plus one decode per value, results dropped.
void BM_Raw_ScanDecode(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const leveldb::Snapshot* snap = f.raw->GetSnapshot();
    leveldb::ReadOptions options;
    options.snapshot = snap;
    std::unique_ptr<leveldb::Iterator> it(f.raw->NewIterator(options));
    size_t ok = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      leveldb::Slice v = it->value();
      ok += DecodeServerInfo(std::string_view(v.data(), v.size())).ok();
    }
    it.reset();
    f.raw->ReleaseSnapshot(snap);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * f.n);
}
BENCHMARK(BM_Raw_ScanDecode)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// What GetAll must do at the least: the walk, a decode per value, and the
// records kept in a list that is handed back, sized exactly from the start.
void BM_Raw_ScanDecodeKeep(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const leveldb::Snapshot* snap = f.raw->GetSnapshot();
    leveldb::ReadOptions options;
    options.snapshot = snap;
    std::unique_ptr<leveldb::Iterator> it(f.raw->NewIterator(options));
    std::vector<ServerInfo> all;
    all.reserve(f.n);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      leveldb::Slice v = it->value();
      Result<ServerInfo> r = DecodeServerInfo(std::string_view(v.data(), v.size()));
      if (r.ok()) all.push_back(std::move(r).value());
    }
    it.reset();
    f.raw->ReleaseSnapshot(snap);
    benchmark::DoNotOptimize(all.data());
  }
  state.SetItemsProcessed(state.iterations() * f.n);
}
BENCHMARK(BM_Raw_ScanDecodeKeep)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Put: an update of an existing record with the same sn, in random order.
// Registered last: writes reshape the tables, and every read above should
// see both stores as they were built.

void BM_Store_Put(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  std::vector<ServerInfo> recs;
  for (int k = 0; k < 1024; ++k) recs.push_back(MakeRecord(f.order[k % f.n]));
  size_t k = 0;
  for (auto _ : state) {
    if (!f.store->Put(recs[k++ & 1023]).ok()) state.SkipWithError("put failed");
  }
  SetRecordBytes(state, f);
}
BENCHMARK(BM_Store_Put)->Apply(Sizes);

void BM_Raw_Put(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int k = 0; k < 1024; ++k) {
    ServerInfo r = MakeRecord(f.order[k % f.n]);
    kvs.emplace_back(r.ip, EncodeJson(r));
  }
  size_t k = 0;
  for (auto _ : state) {
    const auto& [key, value] = kvs[k++ & 1023];
    if (!f.raw->Put(leveldb::WriteOptions(), key, value).ok()) state.SkipWithError("put failed");
  }
  SetRecordBytes(state, f);
}
BENCHMARK(BM_Raw_Put)->Apply(Sizes);

// Everything Put must do, with nothing of the store's own: read and decode
// the stored record for the sn check, encode, write.
void BM_Raw_GetDecodeEncodePut(benchmark::State& state) {
  Fixture& f = For(static_cast<int>(state.range(0)));
  std::vector<ServerInfo> recs;
  for (int k = 0; k < 1024; ++k) recs.push_back(MakeRecord(f.order[k % f.n]));
  size_t k = 0;
  std::string stored;
  for (auto _ : state) {
    const ServerInfo& r = recs[k++ & 1023];
    if (!f.raw->Get(leveldb::ReadOptions(), r.ip, &stored).ok()) state.SkipWithError("get failed");
    Result<ServerInfo> old = DecodeServerInfo(stored);
    benchmark::DoNotOptimize(old.ok() && old->sn == r.sn);
    std::string json;
    AppendJson(r, json);
    if (!f.raw->Put(leveldb::WriteOptions(), r.ip, json).ok()) state.SkipWithError("put failed");
  }
  SetRecordBytes(state, f);
}
BENCHMARK(BM_Raw_GetDecodeEncodePut)->Apply(Sizes);

}  // namespace
}  // namespace ostrel::entity
