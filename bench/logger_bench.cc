// Cost of one structured record against a bare write(2) of the same line.
//
// Both write to a file in a fresh temporary directory. The record carries a
// typical title, detail and two fields; the bare write sends the very line the
// logger produced, so the difference is the logger's own work: the time
// text, the caller name, JSON escaping and the writer's lock. Target: a
// record costs at most twice the bare write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/logger/logger.h"

namespace fs = std::filesystem;

namespace ostrel::logger {
namespace {

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "logger_bench.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~BenchDir() { fs::remove_all(path_); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

constexpr std::string_view kDetail =
    "ssh -i key root@10.0.0.1 \"wget -q http://scripts/clean_os.sh\"";

void WriteOne(Logger& logger) {
  logger.Write(Level::kInfo, "命令下发", kDetail, {{"Ip", "10.0.0.1"}, {"Sn", "SN0001"}});
}

void BM_StructuredRecord(benchmark::State& state) {
  BenchDir dir;
  LoggerConfig config;
  config.file_path = dir.File("agent.log");
  Logger logger(config);
  for (auto _ : state) WriteOne(logger);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StructuredRecord);

void BM_BareWrite(benchmark::State& state) {
  BenchDir dir;
  // The line the logger writes, taken from a record it wrote.
  std::string line;
  {
    LoggerConfig config;
    config.file_path = dir.File("sample.log");
    Logger logger(config);
    WriteOne(logger);
    std::ifstream in(config.file_path);
    std::getline(in, line);
    line += '\n';
  }
  const std::string path = dir.File("bare.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot open the bare file");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_BareWrite);

// The logger's work without the system call, to see where time goes.
void BM_EncodeOnly(benchmark::State& state) {
  std::string out;
  std::string scratch;
  const std::source_location where = std::source_location::current();
  for (auto _ : state) {
    out.clear();
    AppendTime(std::chrono::system_clock::now(), out);
    AppendJsonString(kDetail, out);
    AppendJsonString(CallerName(where.function_name(), scratch), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeOnly);

}  // namespace
}  // namespace ostrel::logger
