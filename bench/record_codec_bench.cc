// Cost of a task record's JSON form: encoding, decoding, and for scale a
// bare LevelDB read of a value of the same size.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/entity/server_agent.h"

namespace ostrel::entity {
namespace {

// A record about as full as the agent's are after an isolation: four switch
// ports, install details, every time set. About 2 KB of JSON.
ServerInfo TypicalRecord() {
  ServerInfo r;
  r.ip = "10.120.33.201";
  r.sn = "2102313LNB10K9000123";
  r.status = "isolating";
  r.sub_status = "send_isolate_success";
  r.ipmi = "10.121.33.201";
  r.ipmi_pass = "Passw0rd#1";
  r.dhcp_ip = "10.122.0.57";
  r.ks_ip = "10.122.0.2";
  r.task_type = "reinstall";
  r.exec_type = "auto";
  r.start_time = *ParseRFC3339("2024-01-05T10:20:30.123456789+08:00");
  r.create_at = *ParseRFC3339("2024-01-05T10:20:31.5+08:00");
  r.update_at = *ParseRFC3339("2024-01-05T10:25:02.000123+08:00");
  r.ports_info.emplace();
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    r.ports_info->push_back(PortInfo{"10.200.1." + n, "XS-B2-0" + n + "-CE6881", "CE6881-48S6CQ",
                                     "25GE1/0/" + n, "UP", "b4:05:5d:3a:1c:0" + n, "eth" + n,
                                     "1203", "2" + n + "05"});
  }
  r.info = "ssh: connect to host 10.120.33.201 port 22: Connection timed out <retry 2/3>";
  r.usage = "compute";
  r.sec_usage = "online-batch";
  r.ipmi_segment = "10.121.33.0/24";
  r.ip_segment = "10.120.33.0/24";
  r.asset_no = "ZC-2023-0045871";
  r.bond_ip = "10.123.33.201";
  r.bond_ip_segment = "10.123.33.0/24";
  r.host_name = "bj-xs-b2-compute-0451";
  r.host_nic = "bond0";
  r.rack = "B2-07";
  r.rack_type = "42U";
  r.placement = 23;
  r.os_version = "CentOS 7.9.2009";
  r.manufacture = "Huawei";
  r.manufacture_type = "2288H V5";
  r.machine_type = "2U";
  r.idc = "BJ-XS";
  r.location = "B2 hall, row 7";
  r.workflow_type = "reinstall";
  r.bond = "mode4";
  r.disk_sum = "12";
  r.mem = "384G";
  r.install_type = "nimbra";
  r.install_params = "{\"raid\":\"raid10\",\"disk\":\"sda\"}";
  return r;
}

void BM_EncodeRecord(benchmark::State& state) {
  const ServerInfo rec = TypicalRecord();
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendJson(rec, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
  const std::string json = EncodeJson(TypicalRecord());
  for (auto _ : state) {
    Result<ServerInfo> rec = DecodeServerInfo(json);
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_DecodeRecord);

// The check the full listing makes before it sends a stored record as it is,
// in place of a decode and an encode.
void BM_IsCanonicalRecord(benchmark::State& state) {
  const std::string json = EncodeJson(TypicalRecord());
  for (auto _ : state) {
    std::string_view pass;
    benchmark::DoNotOptimize(IsCanonicalJson(json, pass));
    benchmark::DoNotOptimize(pass);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_IsCanonicalRecord);

// Keys in another letter case and in reverse order: every key takes the
// slow search.
void BM_DecodeRecordUnusualKeys(benchmark::State& state) {
  std::string json = EncodeJson(TypicalRecord());
  for (size_t i = 0; i + 1 < json.size(); ++i) {
    if (json[i] == '"' && json[i + 1] >= 'a' && json[i + 1] <= 'z' && i > 0 &&
        (json[i - 1] == '{' || json[i - 1] == ',')) {
      json[i + 1] = static_cast<char>(json[i + 1] - 'a' + 'A');
    }
  }
  for (auto _ : state) {
    Result<ServerInfo> rec = DecodeServerInfo(json);
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_DecodeRecordUnusualKeys);

// The read the store does before decoding, for scale. Arg 0 reads from the
// memory table, arg 1 from a compacted table file.
void BM_LevelDbGet(benchmark::State& state) {
  char dir_template[] = "/tmp/record_codec_bench.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  leveldb::DB* raw = nullptr;
  leveldb::Options options;
  options.create_if_missing = true;
  if (!leveldb::DB::Open(options, dir, &raw).ok()) {
    state.SkipWithError("leveldb open failed");
    return;
  }
  std::unique_ptr<leveldb::DB> db(raw);
  const ServerInfo rec = TypicalRecord();
  for (int i = 0; i < 200; ++i) {
    ServerInfo other = rec;
    other.ip = "10.120.34." + std::to_string(i);
    (void)db->Put(leveldb::WriteOptions(), other.ip, EncodeJson(other));
  }
  (void)db->Put(leveldb::WriteOptions(), rec.ip, EncodeJson(rec));
  if (state.range(0) == 1) db->CompactRange(nullptr, nullptr);

  std::string value;
  for (auto _ : state) {
    leveldb::Status s = db->Get(leveldb::ReadOptions(), rec.ip, &value);
    benchmark::DoNotOptimize(s);
  }
  db.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LevelDbGet)->Arg(0)->Arg(1);

}  // namespace
}  // namespace ostrel::entity
