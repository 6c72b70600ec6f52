// Install-result uploads under load, beside the health route of the same
// server, both driven by wrk on loopback. Each upload of "installing" for one
// record kept in "installing" decodes the body, reads and writes the record
// and publishes to a mock Kafka cluster through the result queue. Prints both
// rates, their ratio, and where an upload's time goes: the body decoded, the
// record read and written, the message encoded and handed to the queue, each
// timed alone over the same work.
//
//   ./build/bench/install_result_load [--seconds 5] [--connections 8] [--threads 2]
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bench/in_process_agent.h"
#include "bench/quiet_agent.h"
#include "bench/wrk.h"
#include "internal/queue/kafka.h"
#include "internal/storage/agent_db.h"
#include "service/agent/exec_install.h"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

constexpr const char* kBody =
    R"({"ip":"10.0.0.7","sn":"SN7","task_id":7,"status":"installing","info":"",)"
    R"("Result":"[step 3/9] partitioning /dev/sda: done","code":0})";

// Requests per second that wrk reached, or 0 if any request failed.
double Rate(const std::string& url, const std::string& lua, int seconds, int connections,
            int threads) {
  const bench::WrkResult r = bench::Wrk(url, lua, seconds, connections, threads);
  if (r.failed == 0) return r.rps;
  std::fprintf(stderr, "%s: %ld requests failed\n%s\n", url.c_str(), r.failed, r.output.c_str());
  return 0;
}

// Microseconds per call of `fn`, over `n` calls.
double MicrosEach(int n, const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         n;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, connections = 8, threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = v;
    if (flag == "--connections") connections = v;
    if (flag == "--threads") threads = v;
  }
  if (!bench::HaveWrk()) {
    std::fprintf(stderr, "wrk is not installed (Debian package wrk)\n");
    return 1;
  }

  const auto scratch = bench::QuietAgent("install_result_load");
  if (!scratch) return 1;
  const fs::path dir = *scratch;

  auto results = bench::MockResultQueue::Start(1000);
  if (results == nullptr) return 1;

  auto db = storage::AgentDb::Open((dir / "db").string());
  if (!db.ok()) return 1;
  entity::ServerStore store(**db);
  for (int i = 0; i < 100; ++i) {
    (void)store.Put({.ip = "10.0.0." + std::to_string(i),
                     .sn = "SN" + std::to_string(i),
                     .status = "installing",
                     .sub_status = "installing"});
  }
  auto served = std::make_unique<bench::HttpAgent>(store);
  const std::string base = "http://127.0.0.1:" + std::to_string(served->port());

  {
    httplib::Client probe(base);
    auto answer = probe.Post("/agent/upload/install", kBody, "application/json");
    if (!answer || answer->body.find(R"("code":200)") == std::string::npos) {
      std::fprintf(stderr, "upload refused: %s\n", answer ? answer->body.c_str() : "no answer");
      return 1;
    }
  }
  const fs::path lua = dir / "post.lua";
  std::ofstream(lua) << bench::PostScript(kBody);

  const double health = Rate(base + "/agent/manage/healthz", "", seconds, connections, threads);
  const double upload =
      Rate(base + "/agent/upload/install", lua.string(), seconds, connections, threads);
  std::printf("%-32s %10.0f req/s\n", "healthz (100 records)", health);
  std::printf("%-32s %10.0f req/s\n", "install result (installing)", upload);
  std::printf("%-32s %10.2f\n", "ratio upload / healthz", health > 0 ? upload / health : 0);

  // One upload's parts, each alone.
  constexpr int kRounds = 20000;
  entity::ServerInfo rec = *store.Get("10.0.0.7", "SN7");
  const double decode = MicrosEach(kRounds, [] { (void)agent::DecodeInstallResult(kBody); });
  const double read = MicrosEach(kRounds, [&] { (void)store.Get("10.0.0.7", "SN7"); });
  const double write = MicrosEach(kRounds, [&] { (void)store.Put(rec); });
  queue::ResponseMessage message{.ip = "10.0.0.7",
                                 .sn = "SN7",
                                 .status = "installing",
                                 .sub_status = "installing",
                                 .data = queue::Json{{"log", "[step 3/9] partitioning"}}};
  const double encode = MicrosEach(kRounds, [&] { (void)queue::EncodeJson(message); });
  // Fewer than the queue's buffer holds, so that none is refused.
  const double publish = MicrosEach(500, [&] {
    (void)queue::ProcessQueue().Publish(queue::kTopicInstall, queue::EncodeJson(message));
  });
  std::printf("one upload's parts, microseconds each:\n");
  std::printf("  body decoded %.1f, record read %.1f, record written %.1f,\n", decode, read, write);
  std::printf("  message encoded %.1f, encoded and handed to the queue %.1f\n", encode, publish);

  served.reset();
  results.reset();
  fs::remove_all(dir);
  return health > 0 && upload > 0 ? 0 : 1;
}
