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
#include "tests/agent_launch.h"
#include "tests/child_process.h"
#include "tests/temp_dir.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using ostrel::testing::AgentSite;
using ostrel::testing::BuiltPrograms;
using ostrel::testing::ChildProcess;
using ostrel::testing::Flag;
using ostrel::testing::LocalBroker;
using ostrel::testing::ProcStatus;
using ostrel::testutil::TempDir;
using ostrel::testutil::UnusedLoopbackPort;
using namespace std::chrono_literals;

namespace {

struct Figures {
  // Kilobytes as the kernel reports VmRSS; Print divides by 1024, so 51200 shows as 50.0 MB.
  long rss_kb = 0;
  int threads = 0;
};

// Two separate ProcStatus calls, so the figures are taken one just after the other and not as a
// single snapshot.
Figures Read(pid_t pid) {
  return {ProcStatus(pid, "VmRSS"), static_cast<int>(ProcStatus(pid, "Threads"))};
}

// The waiting initialisations that /metrics shows.
int WaitingInits(int http_port) {
  // Each call opens a client of its own. The result is -1 when /metrics gives no answer and 0 when
  // it answers without the line, so the printed figure tells the two apart.
  httplib::Client c("127.0.0.1", http_port);
  auto r = c.Get("/metrics");
  if (!r) return -1;
  std::smatch m;
  // Built once and kept. The labels must stand in just this order, kind before phase, for the line
  // to match.
  static const std::regex kLine(
      R"(ostrel_agent_background_runs\{kind="init",phase="waiting"\} (\d+))");
  return std::regex_search(r->body, m, kLine) ? std::stoi(m[1]) : 0;
}

// One agent process and a gRPC stub to it, started by the constructor. The channel connects only
// on use, so the stub can be made before the process listens; Up() must succeed before the first
// call. Members are destroyed in reverse order, so the stub goes before the process.
class Agent {
 public:
  Agent(const std::string& program, const fs::path& dir, const AgentSite& site)
      : process_(program, {.args = {"-c", (dir / "configuration.yaml").string()},
                           .cwd = dir.string(),
                           .stdout_path = "/dev/null",
                           .stderr_path = (dir / "stderr").string()}),
        dir_(dir),
        site_(site),
        stub_(protos::OstrelAxe::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(site.grpc_port), grpc::InsecureChannelCredentials()))) {}

  bool Up() { return ostrel::testing::WaitUntilServing(process_, site_); }
  pid_t pid() const { return process_.pid(); }
  // Reads the whole stderr file anew on each call, which lets main show why an agent did not come
  // up.
  std::string err() const {
    std::ifstream in(dir_ / "stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  protos::OstrelAxe::Stub& stub() { return *stub_; }

  // Seconds from SIGTERM to exit.
  double Stop() {
    // Lets go of the client's channel before the clock starts. From here on stub() must not be
    // called, as it would dereference a null pointer.
    stub_.reset();
    const auto asked = std::chrono::steady_clock::now();
    process_.Signal(SIGTERM);
    process_.Wait(60s);
    // The clock is steady, so a change of the system time during the wait does not alter the
    // figure.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  }

 private:
  ChildProcess process_;
  fs::path dir_;
  AgentSite site_;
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
  // Negative means no entry seen yet; a time of day is never below zero.
  double first = -1;
  double last = -1;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // The plain text search comes first, so the slower regex runs only on lines that hold the
    // message.
    if (line.find("background run resumed") == std::string::npos ||
        !std::regex_search(line, m, kTime)) {
      continue;
    }
    const double t = std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
    if (first < 0) first = t;
    last = t;
    ++n;
  }
  // With no match the span is 0, as it is with a single entry; the count tells these cases apart.
  return {n > 0 ? last - first : 0, n};
}

std::string Ip(int i) {
  return "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = Flag(argc, argv, "runs", 1000);
  const BuiltPrograms built = BuiltPrograms::BesideSelf();
  const TempDir scratch("background_runs");
  const fs::path& dir = scratch.dir();
  // Declared outside both agent blocks, so one broker serves the first agent and the restarted
  // one.
  LocalBroker broker(built.broker, scratch.Path("broker"));
  // Both agents are started from this one site. The same store path is what lets the second agent
  // find the runs the first one left waiting.
  const AgentSite site{.grpc_port = UnusedLoopbackPort(),
                       .http_port = UnusedLoopbackPort(),
                       .store_path = scratch.Path("db"),
                       .log_path = scratch.Path("agent.log"),
                       .broker = broker.address(),
                       .topic = "bench",
                       .cron_spec = "@every 1h",
                       .buf_size = 100,
                       .pool_size = 2,
                       .more = "agent_config:\n  software_server: 127.0.0.1:1\n"};
  const int http_port = site.http_port;
  std::ofstream(dir / "configuration.yaml") << ostrel::testing::ConfigDocument(site);

  // Counts failed Init calls; any failure makes the exit status 1, though the measurements still
  // go on.
  int code = 0;
  {
    // The block ends this agent's life before the second is built, since both use the same ports
    // and store.
    Agent agent(built.agent, dir, site);
    if (!agent.Up()) {
      std::fprintf(stderr, "agent did not start:\n%s\n", agent.err().c_str());
      return 1;
    }
    httplib::Client http("127.0.0.1", http_port);
    for (int i = 0; i < runs; ++i) {
      // The ip and sn must be the ones the Init loop sends for the same i, as they name the server
      // there.
      const std::string rec = R"({"ip":")" + Ip(i) + R"(","sn":"SN)" + std::to_string(i) +
                              R"(","ipmi":"10.78.0.1","status":"installing",)"
                              R"("sub_status":"install_success","install_type":"centos7"})";
      auto r = http.Post("/agent/db", rec, "application/json");
      if (!r || r->status != 200) {
        std::fprintf(stderr, "record %d not stored\n", i);
        return 1;
      }
    }
    // Taken after the records are stored, so the growth seen later comes from the runs and not
    // from loading the records.
    Print("at rest", Read(agent.pid()), WaitingInits(http_port));

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      protos::InitRequest req;
      req.set_ip(Ip(i));
      req.set_sn("SN" + std::to_string(i));
      // A ClientContext serves one call only, so each pass makes a new one, with its own 10 s
      // deadline.
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      protos::AgentResponse reply;
      // A call fails either in transport or by a code other than 200 in the reply; the reply is
      // looked at only when the transport succeeded.
      if (!agent.stub().Init(&ctx, req, &reply).ok() || reply.meta().code() != 200) ++code;
    }
    const double calls =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The calls go out one after another, so the rate is that of a single client, failed calls
    // included.
    std::printf("%d Init calls in %.2f s (%.0f/s, %d failed)\n", runs, calls, runs / calls, code);
    Print(("with " + std::to_string(runs) + " runs waiting").c_str(), Read(agent.pid()),
          WaitingInits(http_port));
    // Stop() runs while the arguments are evaluated, so the line appears only after the wait for
    // the exit.
    std::printf("SIGTERM to exit with %d runs waiting: %.2f s\n", runs, agent.Stop());
  }
  {
    Agent agent(built.agent, dir, site);
    if (!agent.Up()) {
      std::fprintf(stderr, "agent did not restart:\n%s\n", agent.err().c_str());
      return 1;
    }
    // Reads the log once the agent is serving, so the count covers the entries written up to then.
    const auto [span, resumed] = ResumeSpan(dir / "agent.log");
    std::printf("restart: %d runs taken up in %.2f s\n", resumed, span);
    Print("resumed", Read(agent.pid()), WaitingInits(http_port));
    std::printf("SIGTERM to exit with %d resumed runs waiting: %.2f s\n", runs, agent.Stop());
  }
  // Both agents have been stopped by now, so neither loses its broker while running.
  broker.Signal(SIGTERM);
  broker.Wait();
  return code == 0 ? 0 : 1;
}
