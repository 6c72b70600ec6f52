// Reading the fields the sweep decides on, from 100,000 stored records:
//
//   Facts/Table      the record decoder with a table of those fields (what
//                    the sweep uses)
//   Facts/OnDemand   simdjson's On-Demand API over a padded copy of each
//                    value, exact keys only (no case-folded fallback, no
//                    duplicate-key check), for comparison
//   Facts/Copy       only the padded copy, the floor of the On-Demand read
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "bench/bench_records.h"
#include "common/core/time.h"
#include "internal/entity/server_agent.h"
#include "service/agent/iterate_check.h"

namespace ostrel {
namespace {

using Facts = agent::StatusChecker::Facts;

constexpr int kRecords = 100000;

// Encodes the records on the first call and keeps them for the whole process. Each benchmark calls
// this before its timed loop, so encoding is never measured and all three read the same bytes.
const std::vector<std::string>& Values() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> v;
    v.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) v.push_back(entity::EncodeJson(entity::MakeRecord(i)));
    return v;
  }();
  return values;
}

void BM_Table(benchmark::State& state) {
  const std::vector<std::string>& values = Values();
  // Reused for every record, so its strings can keep their capacity between reads.
  Facts facts;
  for (auto _ : state) {
    for (const std::string& v : values) {
      if (!agent::StatusChecker::ReadFacts(v, facts).ok()) state.SkipWithError("decode");
      benchmark::DoNotOptimize(facts);
    }
  }
  // One iteration covers all the records, so the reported rate is records per second and not
  // passes per second.
  state.SetItemsProcessed(state.iterations() * values.size());
}

// Copies `v` into `buf` with simdjson's padding after it.
void Pad(const std::string& v, std::string& buf) {
  // Assigning into the same buffer reuses its capacity. The padding is needed because simdjson may
  // read past the end of the JSON.
  buf.assign(v);
  buf.append(simdjson::SIMDJSON_PADDING, '\0');
}

// The view points into memory the parser reuses for the next document, so the text is copied out.
// A value that is not a string, null included, gives false.
bool ReadString(simdjson::ondemand::value value, std::string& out) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

// Walks the object once in stored order, as On-Demand reads forward only. `size` is the JSON's
// length without padding, while buf.size() tells the parser how far it may read. A key that is
// absent leaves its field in `f` as it was.
bool ReadFacts(simdjson::ondemand::parser& parser, std::string& buf, size_t size, Facts& f) {
  simdjson::ondemand::document doc;
  if (parser.iterate(buf.data(), size, buf.size()).get(doc) != simdjson::SUCCESS) return false;
  simdjson::ondemand::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return false;
  for (auto field : object) {
    std::string_view key;
    // Unescaping makes a key written with escapes compare equal to its plain name.
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    simdjson::ondemand::value value = field.value();
    // Stays true for keys not listed below; their values are left unread and the iterator skips
    // them.
    bool ok = true;
    if (key == "ip") {
      ok = ReadString(value, f.ip);
    } else if (key == "sn") {
      ok = ReadString(value, f.sn);
    } else if (key == "status") {
      ok = ReadString(value, f.status);
    } else if (key == "sub_status") {
      ok = ReadString(value, f.sub_status);
    } else if (key == "task_type") {
      ok = ReadString(value, f.task_type);
    } else if (key == "info") {
      ok = ReadString(value, f.info);
    } else if (key == "is_emergency") {
      ok = value.get_bool().get(f.is_emergency) == simdjson::SUCCESS;
    } else if (key == "update_at") {
      std::string_view s;
      ok = value.get_string().get(s) == simdjson::SUCCESS;
      if (ok) {
        // The time is parsed straight from the view, with no string copy; the result is
        // dereferenced only after ok().
        Result<Time> t = ParseRFC3339(s);
        ok = t.ok();
        if (ok) f.update_at = *t;
      }
    }
    if (!ok) return false;
  }
  return true;
}

void BM_OnDemand(benchmark::State& state) {
  const std::vector<std::string>& values = Values();
  // Parser and buffer live across all iterations, so their memory is allocated early and then
  // reused.
  simdjson::ondemand::parser parser;
  std::string buf;
  Facts facts;
  for (auto _ : state) {
    for (const std::string& v : values) {
      Pad(v, buf);
      // Passes the length of the value itself, since buf is longer by the padding.
      if (!ReadFacts(parser, buf, v.size(), facts)) state.SkipWithError("decode");
      benchmark::DoNotOptimize(facts);
    }
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}

// Does the same Pad as BM_OnDemand and nothing more, so the difference between the two is the cost
// of parsing and copying out the fields.
void BM_Copy(benchmark::State& state) {
  const std::vector<std::string>& values = Values();
  std::string buf;
  for (auto _ : state) {
    for (const std::string& v : values) {
      Pad(v, buf);
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}

BENCHMARK(BM_Table)->Name("Facts/Table")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnDemand)->Name("Facts/OnDemand")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Name("Facts/Copy")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel
