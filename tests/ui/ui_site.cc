// A running agent with a record store of known content and an operator
// token, for the status page's browser test (status_page_test.py):
//
//   ui_site            prints {"http": <port>, "token": "<operator token>"}
//                      once the agent serves, then runs until its standard
//                      input closes (or SIGTERM / SIGINT), stops the agent
//                      and removes its folder.
//
// The records are written into the store before the agent opens it, with
// update times chosen so that some are past the sweep's time-outs. The
// sweep itself runs only once an hour here, so it does not turn those
// records into failures while the page is being looked at.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/core/time.h"
#include "internal/entity/server_agent.h"
#include "internal/entity/server_store.h"
#include "internal/storage/agent_db.h"
#include "tests/agent_launch.h"
#include "tests/child_process.h"
#include "tests/scratch_dir.h"
#include "tests/test_util.h"

namespace ostrel {
namespace {

volatile sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

// One seeded record. status_page_test.py expects exactly these, by IP:
// change both together.
struct Seed {
  std::string ip;
  std::string sn;
  std::string_view status;
  std::string_view sub_status;
  std::string task_type;
  std::chrono::minutes in_state;
  std::string info;
};

std::vector<Seed> Seeds() {
  using std::chrono::minutes;
  namespace st = entity::status;
  return {
      // Past the 15 minutes an install may take: overdue by 25 min.
      {"10.1.3.21", "210235A2DSH19C000141", st::kInstalling, "installing", "install", minutes(40),
       "PXE 引导成功，正在安装操作系统"},
      // Past it by 5 min.
      {"10.1.3.22", "210235A2DSH19C000142", st::kInstalling, "send_install_success", "install",
       minutes(20), "装机任务已下发"},
      // Failed: no longer watched, so never overdue however old.
      {"10.1.3.23", "210235A2DSH19C000143", st::kInstalling, "install_fail", "install",
       minutes(125), "装机失败：磁盘未找到"},
      // Well within its time.
      {"10.1.4.10", "9800-4471-0012", st::kIniting, "initing", "install", minutes(5),
       "初始化进行中"},
      {"10.1.4.11", "9800-4471-0013", st::kIniting, "init_success", "install", minutes(50),
       "init ok"},
      {"10.1.4.12", "9800-4471-0014", st::kDelivering, "deliver_success", "install", minutes(190),
       "交付检测通过"},
      {"10.1.5.7", "J3X9KQ2", st::kOsCleaning, "osclean_success", "clean", minutes(75),
       "系统清洗完成"},
      // An upload's text is anyone's: it must show as text.
      {"10.1.2.99", "CN7016SX40", st::kReinstalling, "reinstall_fail", "reinstall", minutes(8),
       "<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script>"},
  };
}

// Enough delivered servers after those (in key order) that the list takes
// three pages of 100.
constexpr int kDelivered = 240;

std::vector<Seed> DeliveredSeeds() {
  std::vector<Seed> out;
  for (int i = 0; i < kDelivered; ++i) {
    char sn[32];
    std::snprintf(sn, sizeof sn, "2102-3117-%04d", 5000 + i);
    out.push_back({"10.1." + std::to_string(60 + i / 200) + "." + std::to_string(10 + i % 200), sn,
                   entity::status::kDelivering, "deliver_success", "install",
                   std::chrono::minutes(26 * 60 + 7 * i), "交付检测通过"});
  }
  return out;
}

std::string RandomToken() {
  std::random_device rd;
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += kHex[rd() % 16];
  return out;
}

// Writes the seeds into a fresh store at `path` and closes it again.
bool SeedStore(const std::string& path) {
  Result<std::unique_ptr<storage::AgentDb>> db = storage::AgentDb::Open(path);
  if (!db.ok()) {
    std::cerr << "ui_site: cannot open the store: " << db.status().message() << "\n";
    return false;
  }
  entity::ServerStore store(**db);
  const auto now = std::chrono::system_clock::now();
  int n = 0;
  std::vector<Seed> seeds = Seeds();
  for (Seed& s : DeliveredSeeds()) seeds.push_back(std::move(s));
  for (const Seed& s : seeds) {
    entity::ServerInfo rec;
    rec.ip = s.ip;
    rec.sn = s.sn;
    rec.status = std::string(s.status);
    rec.sub_status = std::string(s.sub_status);
    rec.task_type = s.task_type;
    rec.info = s.info;
    rec.ipmi = "10.2." + s.ip.substr(s.ip.find('.', 3) + 1);
    rec.ipmi_pass = "Adm1n@bmc";
    rec.rack = "A03-" + std::to_string(10 + n % 40);
    rec.host_name = "bj-a03-" + std::to_string(10 + n % 40) + "-" + std::to_string(n / 40);
    rec.idc = "bj-yz-01";
    // The site writes its times with the +08:00 offset; the page shows them
    // in the browser's own zone.
    rec.create_at = Time::FromSystem(now - s.in_state - std::chrono::hours(1), 8 * 3600);
    rec.start_time = rec.create_at;
    rec.update_at = Time::FromSystem(now - s.in_state, 8 * 3600);
    if (Status put = store.Put(rec); !put.ok()) {
      std::cerr << "ui_site: cannot seed " << s.ip << ": " << put.message() << "\n";
      return false;
    }
    ++n;
  }
  return true;
}

std::string Tail(const std::string& path, size_t bytes) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

int Run() {
  const testing::BuiltPrograms built{OSTREL_AGENT_BIN, OSTREL_BROKER_BIN};
  testutil::ScratchDir dir("ui_site");
  if (!SeedStore(dir.Path("db"))) return 1;

  testing::LocalBroker broker(built.broker, dir.Path("broker"));
  if (broker.address().empty()) {
    std::cerr << "ui_site: the local broker did not start: " << broker.err() << "\n";
    return 1;
  }
  const std::string token = RandomToken();
  testing::AgentSite site{.grpc_port = testutil::UnusedLoopbackPort(),
                          .http_port = testutil::UnusedLoopbackPort(),
                          .store_path = dir.Path("db"),
                          .log_path = dir.Path("agent_process.log"),
                          .broker = broker.address(),
                          .cron_spec = "@every 1h",
                          .http_extra = "    operator_token: \"" + token + "\"\n"};
  const std::string config = dir.Path("configuration.yaml");
  std::ofstream(config) << testing::ConfigDocument(site);
  // The access log goes to standard output, a line a request: into files,
  // so that a full pipe never stalls the agent.
  testing::ChildProcess agent(built.agent, {.args = {"-c", config},
                                            .stdout_path = dir.Path("agent.out"),
                                            .stderr_path = dir.Path("agent.err")});
  if (!testing::WaitUntilServing(agent, site)) {
    std::cerr << "ui_site: the agent did not start serving\n"
              << Tail(dir.Path("agent.err"), 4000) << "\n";
    return 1;
  }

  std::cout << "{\"http\": " << site.http_port << ", \"token\": \"" << token << "\"}" << std::endl;

  while (!g_stop) {
    pollfd in{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&in, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;  // closed: the test is done
    }
  }

  agent.Signal(SIGTERM);
  const int code = agent.Wait(std::chrono::seconds(15));
  if (code != 0) {
    std::cerr << "ui_site: the agent stopped with " << code << "\n"
              << Tail(dir.Path("agent.err"), 4000) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ostrel

int main() {
  struct sigaction stop = {};
  stop.sa_handler = ostrel::OnStopSignal;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGHUP, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return ostrel::Run();
}
