// Cost of finding the candidate addresses in a large DHCP lease file: a
// generated ISC dhcpd file of 100,000 lease blocks (half still valid, half of
// them inside the /16 asked for) read through DhcpdLeaseParser::Parse. The
// target is under 0.2 s a read. The counters give the memory: the growth of
// the process's peak resident set during the reads (the reader keeps one
// line and the candidates, not the file) and the peak itself.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "service/agent/parse_dhcp.h"

namespace {

using ostrel::agent::DhcpdLeaseParser;

constexpr int kBlocks = 100000;
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1798761600));  // 2027

long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Writes the lease file block by block, so that making it does not raise the
// peak that the benchmark measures.
std::string WriteLeaseFile() {
  char path[] = "/tmp/ostrel-lease-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  std::FILE* f = fdopen(fd, "w");
  std::fputs(
      "# The format of this file is documented in the dhcpd.leases(5) manual page.\n"
      "# This lease file was written by isc-dhcp-4.4.3\n\n"
      "# authoring-byte-order entry is generated, DO NOT DELETE\n"
      "authoring-byte-order little-endian;\n\n",
      f);
  for (int i = 0; i < kBlocks; ++i) {
    const int net = i % 4 < 2 ? 20 : 21;  // half inside 10.20.0.0/16
    const bool valid = i % 2 == 0;
    std::fprintf(f,
                 "lease 10.%d.%d.%d {\n"
                 "  starts 3 2026/12/30 08:00:00;\n"
                 "  ends %s;\n"
                 "  tstp 4 2027/12/30 08:00:00;\n"
                 "  cltt 3 2026/12/30 08:00:00;\n"
                 "  binding state %s;\n"
                 "  next binding state free;\n"
                 "  rewind binding state free;\n"
                 "  hardware ethernet 52:54:00:%02x:%02x:%02x;\n"
                 "  uid \"\\001RT\\000\\022\\064V\";\n"
                 "  set vendor-class-identifier = \"udhcp 1.30.1\";\n"
                 "  client-hostname \"bmc-%06d\";\n"
                 "}\n",
                 net, (i / 250) % 256, i % 250 + 1,
                 valid ? "4 2027/12/30 08:00:00" : "2 2026/12/29 08:00:00",
                 valid ? "active" : "free", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i);
  }
  if (std::fclose(f) != 0) std::abort();
  return path;
}

void BM_ParseLeaseFile(benchmark::State& state) {
  const std::string path = WriteLeaseFile();
  const long peak_before = PeakRssKb();
  DhcpdLeaseParser parser;
  size_t candidates = 0;
  for (auto _ : state) {
    auto r = parser.Parse(path, "10.20.0.0/16", kNow);
    if (!r.ok()) {
      state.SkipWithError(r.status().message().c_str());
      break;
    }
    candidates = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["peak_rss_growth_kb"] = static_cast<double>(PeakRssKb() - peak_before);
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
  unlink(path.c_str());
}
BENCHMARK(BM_ParseLeaseFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
