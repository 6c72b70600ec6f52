// HTTP load on loopback with wrk: three of the agent's routes, each beside a
// bare cpp-httplib server that answers a fixed JSON of the same size, in the
// same run. Prints requests per second, the ratio agent / bare and any failed
// requests.
//
//   ./build/bench/http_load [--seconds 5] [--connections 4] [--threads 2]
//
// The agent side is the real router and server over a real store of 100
// records; its access log goes to /dev/null (one write per request, as in
// production).
#include <httplib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "api/dispatcher.h"
#include "bench/quiet_agent.h"
#include "bench/wrk.h"
#include "cmd/agent/server/http.h"
#include "internal/storage/agent_db.h"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

std::string WritePostScript(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / (name + ".lua");
  std::ofstream(path) << bench::PostScript(body);
  return path.string();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, connections = 4, threads = 2;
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

  const auto scratch = bench::QuietAgent("http_load");
  if (!scratch) return 1;
  const fs::path dir = *scratch;

  auto db = storage::AgentDb::Open((dir / "db").string());
  if (!db.ok()) return 1;
  entity::ServerStore store(**db);
  for (int i = 0; i < 100; ++i) {
    entity::ServerInfo rec{.ip = "10.0.0." + std::to_string(i),
                           .sn = "SN" + std::to_string(i),
                           .status = "preConfiging",
                           .sub_status = "get_lldp_success"};
    (void)store.Put(rec);
  }

  // The LLDP receiver looks the record up and, for a record in a state that
  // takes no report, does nothing, as the real one does.
  agent::Receivers receivers;
  receivers.lldp = [&store](const agent::LLDPInfo& report) {
    Result<entity::ServerInfo> rec = store.Get(report.ip, report.sn);
    if (!rec.ok()) return agent::UploadReply{500, rec.status(), ""};
    return agent::UploadReply{};
  };
  api::v1::AgentHttp handlers({.store = &store, .receivers = receivers});
  api::Dispatcher dispatcher(api::NewRouter({.http = &handlers}));
  server::HttpServer agent("127.0.0.1:0", &dispatcher);
  agent.Start();
  const int agent_port = agent.WaitListening();

  const std::string lldp_body =
      R"({"ip":"10.0.0.7","sn":"SN7","ipmi":"10.1.0.7","port_info":[{"switch_ip":"10.2.0.1",)"
      R"("switch_name":"sw1","port_name":"Eth1/1","mac":"aa:bb:cc:dd:ee:ff","nic":"eth0"}]})";
  struct Case {
    std::string name;
    std::string path;
    std::string post_body;  // empty: GET
  };
  const std::array<Case, 3> cases = {{
      {"healthz (100 records)", "/agent/manage/healthz", ""},
      {"db lookup ip+sn", "/agent/db?ip=10.0.0.42&sn=SN42", ""},
      {"upload lldp (ignored)", "/agent/upload/lldp", lldp_body},
  }};

  std::printf("%-24s %12s %12s %7s %8s\n", "route", "agent req/s", "bare req/s", "ratio", "failed");
  bool ok = true;
  for (const Case& c : cases) {
    // The agent's answer, which the bare server repeats byte for byte in size.
    httplib::Client probe("127.0.0.1", agent_port);
    auto answer = c.post_body.empty() ? probe.Get(c.path)
                                      : probe.Post(c.path, c.post_body, "application/json");
    if (!answer || answer->status != 200) return 1;
    const std::string fixed_json =
        "{\"data\":\"" + std::string(answer->body.size() - 11, 'x') + "\"}";

    httplib::Server bare;
    // Tuned as the agent's server is, so that the ratio measures the agent's
    // own work: no Nagle delay, no limit on keep-alive requests.
    bare.set_keep_alive_max_count(1u << 30);
    bare.set_tcp_nodelay(true);
    auto handler = [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(fixed_json, "application/json; charset=utf-8");
    };
    bare.Get(".*", handler);
    bare.Post(".*", handler);
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_thread([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::string lua = c.post_body.empty() ? "" : WritePostScript(dir, "post", c.post_body);
    const bench::WrkResult a = bench::Wrk("http://127.0.0.1:" + std::to_string(agent_port) + c.path,
                                          lua, seconds, connections, threads);
    const bench::WrkResult b = bench::Wrk("http://127.0.0.1:" + std::to_string(bare_port) + c.path,
                                          lua, seconds, connections, threads);
    bare.stop();
    bare_thread.join();
    const double ratio = b.rps > 0 ? a.rps / b.rps : 0;
    ok = ok && ratio >= 0.7 && a.failed == 0;
    std::printf("%-24s %12.0f %12.0f %7.2f %8ld\n", c.name.c_str(), a.rps, b.rps, ratio, a.failed);
    std::fflush(stdout);
  }
  (void)agent.Close();
  agent.Join();
  fs::remove_all(dir);
  std::printf("target: ratio >= 0.70 and no failed requests: %s\n", ok ? "met" : "NOT met");
  return 0;
}
