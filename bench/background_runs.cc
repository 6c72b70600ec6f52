// The built agent holding many waiting background runs: its resident memory
// and thread count at rest, with the runs waiting, and again after a restart
// that takes them all up; the time from SIGTERM to exit with them waiting.
//
//   ./build/bench/background_runs [--runs 1000]
//
// Starts the local broker and the agent (development configuration, a
// temporary store) from the build folder, stores one installed server per
// run, calls Init for each (each run then waits 60 s for the reboot, longer
// than this benchmark keeps it), and prints one line per phase.
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/child_process.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using ostrel::testing::ChildProcess;
using namespace std::chrono_literals;

namespace {

struct Figures {
  long rss_kb = 0;
  int threads = 0;
};

Figures Read(pid_t pid) {
  Figures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stoi(line.substr(8));
  }
  return f;
}

int Flag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "--" + name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

// The waiting initialisations that /metrics shows.
int WaitingInits(int http_port) {
  httplib::Client c("127.0.0.1", http_port);
  auto r = c.Get("/metrics");
  if (!r) return -1;
  std::smatch m;
  static const std::regex kLine(
      R"(ostrel_agent_background_runs\{kind="init",phase="waiting"\} (\d+))");
  return std::regex_search(r->body, m, kLine) ? std::stoi(m[1]) : 0;
}

class Agent {
 public:
  Agent(const fs::path& build, const fs::path& dir, int grpc_port, int http_port)
      : process_((build / "cmd/agent/ostrel_agent").string(),
                 {.args = {"-c", (dir / "configuration.yaml").string()},
                  .cwd = dir.string(),
                  .stdout_path = "/dev/null",
                  .stderr_path = (dir / "stderr").string()}),
        dir_(dir),
        http_port_(http_port),
        stub_(protos::OstrelAxe::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials()))) {}

  bool Up() {
    return process_.WaitUntil([&] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 1s);
      protos::AgentResponse reply;
      return stub_->Healthz(&ctx, protos::HealthzRequest(), &reply).ok();
    });
  }
  pid_t pid() const { return process_.pid(); }
  std::string err() const {
    std::ifstream in(dir_ / "stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  protos::OstrelAxe::Stub& stub() { return *stub_; }
  int http_port() const { return http_port_; }

  // Seconds from SIGTERM to exit.
  double Stop() {
    stub_.reset();
    const auto asked = std::chrono::steady_clock::now();
    process_.Signal(SIGTERM);
    process_.Wait(60s);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  }

 private:
  ChildProcess process_;
  fs::path dir_;
  int http_port_;
  std::unique_ptr<protos::OstrelAxe::Stub> stub_;
};

void Print(const char* phase, const Figures& f, int waiting) {
  std::printf("%-30s rss %7.1f MB  threads %4d  waiting inits (metrics) %5d\n", phase,
              f.rss_kb / 1024.0, f.threads, waiting);
}

// Seconds between the first and the last "background run resumed" entry of
// the log at `path`, and their number.
std::pair<double, int> ResumeSpan(const fs::path& path) {
  static const std::regex kTime(R"re("time":"[^"]*T(\d+):(\d+):([\d.]+)Z")re");
  std::ifstream in(path);
  double first = -1;
  double last = -1;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find("background run resumed") == std::string::npos ||
        !std::regex_search(line, m, kTime)) {
      continue;
    }
    const double t = std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
    if (first < 0) first = t;
    last = t;
    ++n;
  }
  return {n > 0 ? last - first : 0, n};
}

std::string Ip(int i) {
  return "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = Flag(argc, argv, "runs", 1000);
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  std::string tmpl = (fs::temp_directory_path() / "background_runs.XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());

  const std::string address_file = (dir / "broker").string();
  ChildProcess broker((build / "tools/local_broker/local_broker").string(),
                      {.args = {"--address-file", address_file}});
  std::string broker_address;
  broker.WaitUntil([&] {
    std::ifstream in(address_file);
    return std::getline(in, broker_address) &&
           std::regex_match(broker_address, std::regex("[0-9.]+:[0-9]+"));
  });

  const int grpc_port = ostrel::testutil::UnusedLoopbackPort();
  const int http_port = ostrel::testutil::UnusedLoopbackPort();
  std::ofstream(dir / "configuration.yaml")
      << "kind: development\nserver:\n  grpc:\n    listen: 127.0.0.1:" << grpc_port
      << "\n  http:\n    listen: 127.0.0.1:" << http_port << "\n"
      << "database:\n  path: " << (dir / "db").string()
      << "\nlogger:\n  file_path: " << (dir / "agent.log").string()
      << "\ncron:\n  spec: \"@every 1h\"\n"
      << "queue:\n  hosts: [\"" << broker_address << "\"]\n  topic: bench\n"
      << "  buf_size: 100\n  pool_size: 2\n"
      << "agent_config:\n  software_server: 127.0.0.1:1\n";

  int code = 0;
  {
    Agent agent(build, dir, grpc_port, http_port);
    if (!agent.Up()) {
      std::fprintf(stderr, "agent did not start:\n%s\n", agent.err().c_str());
      return 1;
    }
    httplib::Client http("127.0.0.1", http_port);
    for (int i = 0; i < runs; ++i) {
      const std::string rec = R"({"ip":")" + Ip(i) + R"(","sn":"SN)" + std::to_string(i) +
                              R"(","ipmi":"10.78.0.1","status":"installing",)"
                              R"("sub_status":"install_success","install_type":"centos7"})";
      auto r = http.Post("/agent/db", rec, "application/json");
      if (!r || r->status != 200) {
        std::fprintf(stderr, "record %d not stored\n", i);
        return 1;
      }
    }
    Print("at rest", Read(agent.pid()), WaitingInits(http_port));

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      protos::InitRequest req;
      req.set_ip(Ip(i));
      req.set_sn("SN" + std::to_string(i));
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      protos::AgentResponse reply;
      if (!agent.stub().Init(&ctx, req, &reply).ok() || reply.meta().code() != 200) ++code;
    }
    const double calls =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d Init calls in %.2f s (%.0f/s, %d failed)\n", runs, calls, runs / calls, code);
    Print(("with " + std::to_string(runs) + " runs waiting").c_str(), Read(agent.pid()),
          WaitingInits(http_port));
    std::printf("SIGTERM to exit with %d runs waiting: %.2f s\n", runs, agent.Stop());
  }
  {
    Agent agent(build, dir, grpc_port, http_port);
    if (!agent.Up()) {
      std::fprintf(stderr, "agent did not restart:\n%s\n", agent.err().c_str());
      return 1;
    }
    const auto [span, resumed] = ResumeSpan(dir / "agent.log");
    std::printf("restart: %d runs taken up in %.2f s\n", resumed, span);
    Print("resumed", Read(agent.pid()), WaitingInits(http_port));
    std::printf("SIGTERM to exit with %d resumed runs waiting: %.2f s\n", runs, agent.Stop());
  }
  broker.Signal(SIGTERM);
  broker.Wait();
  fs::remove_all(dir);
  return code == 0 ? 0 : 1;
}
