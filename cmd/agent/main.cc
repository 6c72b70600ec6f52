// ostrel_agent: the site agent's process entry.
//
// Start: build strings, command line, version line, signals, environment,
// configuration, logging, record store, then the servers and workers; then
// wait on the main thread for SIGINT or SIGTERM and take everything down in
// order. A failure to start one of the parts ends the process with status 1.
//
// Stop, in this order: the HTTP and RPC servers stop taking requests at
// once; the handlers in flight get kHandlerGrace to finish, after which the
// commands still running are killed (their operations write nothing
// further); then the background tasks stop, the queue flushes within its
// bound and the store closes.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cxxopts.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/dispatcher.h"
#include "api/v1/agent_http.h"
#include "api/v1/agent_rpc.h"
#include "base/utils/metrics.h"
#include "build_info.h"
#include "cmd/agent/options/check.h"
#include "cmd/agent/options/config.h"
#include "cmd/agent/server/http.h"
#include "cmd/agent/server/listen.h"
#include "cmd/agent/server/rpc.h"
#include "common/core/clock.h"
#include "common/core/process.h"
#include "common/core/tasks.h"
#include "common/utils/child_loop.h"
#include "common/utils/cmd.h"
#include "internal/api/apollo.h"
#include "internal/entity/server_store.h"
#include "internal/queue/kafka.h"
#include "internal/queue/spool.h"
#include "internal/storage/agent_db.h"
#include "internal/storage/etcd_client.h"
#include "internal/storage/etcd_kv.h"
#include "internal/storage/kv_store.h"
#include "internal/storage/leadership.h"
#include "pkg/crontab/cron.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/std_log.h"
#include "service/agent/agent.h"
#include "service/agent/background.h"
#include "service/agent/iterate_check.h"
#include "service/agent/leader_work.h"
#include "service/agent/note_watch.h"
#include "service/agent/receiver.h"
#include "service/agent/spool_adopt.h"

namespace ostrel {
namespace {

constexpr const char* kDefaultConfigPath = "./conf/configuration.yaml";

// How long the handlers in flight at a stop may still run their commands.
constexpr std::chrono::seconds kHandlerGrace{10};
// Past the grace, how long the handlers whose commands were killed have to
// answer, and the RPC clients to hang up, before calls and connections still
// open are dropped.
constexpr std::chrono::seconds kAnswerGrace{3};
// How long the background tasks' steps under way may take to return once
// their commands are killed.
constexpr std::chrono::seconds kTaskStopBound{5};
// Workers of the background tasks. A step holds one only while it computes:
// commands and pings run on the child loop.
constexpr int kTaskWorkers = 16;
// Workers of the controller's calls that run commands (Clean, Install, ...):
// a step holds one only while it computes, so a few serve a whole site.
constexpr int kCallWorkers = 4;
// Workers of the sweep's own lane: no burst of background steps can delay a
// tick. Two, so that a tick during a long sweep is seen (and skipped by the
// sweep itself) rather than queued behind it.
constexpr int kSweepWorkers = 2;

// Counts every command by outcome and duration for /metrics.
class MeteredRunner final : public utils::RunnerWrapper {
 public:
  using CommandRunner::Run;
  using RunnerWrapper::RunnerWrapper;
  Status Run(const std::string& cmd, std::chrono::milliseconds timeout, std::string* out,
             const utils::CommandEnv& env) override {
    const auto started = std::chrono::steady_clock::now();
    Status s = target_.Run(cmd, timeout, out, env);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // The run error does not tell the time-out's kill from any other; a kill
    // at or after the deadline was the time-out's.
    const bool timed_out = s.IsKilled() && took >= timeout;
    metrics::ObserveCommand(s.ok() ? "ok" : timed_out ? "timeout" : "error", took.count());
    return s;
  }

  void Start(const std::string& cmd, std::chrono::milliseconds timeout,
             const utils::CommandEnv& env, utils::CommandDone done, utils::SlotHook slot) override {
    const auto started = std::chrono::steady_clock::now();
    target_.Start(
        cmd, timeout, env,
        [started, timeout, done = std::move(done)](Status s, std::string out) {
          const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
          const bool timed_out = s.IsKilled() && took >= timeout;
          metrics::ObserveCommand(s.ok() ? "ok" : timed_out ? "timeout" : "error", took.count());
          done(std::move(s), std::move(out));
        },
        std::move(slot));
  }
};

struct CommandLine {
  std::string config_path;
  std::string env;
  bool version = false;
  bool check_config = false;
  bool repair = false;
};

// Parses the options; on an error prints the parser's text and the help, then
// ends the process with status 1. `--help` prints the help and exits 0.
CommandLine ParseCommandLine(int argc, char** argv) {
  cxxopts::Options spec("ostrel_agent", "Site agent for bare-metal server provisioning.");
  spec.add_options()  //
      ("c,config", "specify config file path.",
       cxxopts::value<std::string>()->default_value(kDefaultConfigPath))  //
      ("e,env", "specify running environment, default development.",
       cxxopts::value<std::string>()->default_value(process::kDevelopment))        //
      ("t,check-config", "check the configuration and exit (0: ok, 1: problems)")  //
      ("repair",
       "rebuild the record store, the message spool and the run notes from what their "
       "files still hold, report what was kept and lost, and exit (stop the agent first)")  //
      ("v,version", "version info")                                                         //
      ("h,help", "help for ostrel_agent");
  try {
    const cxxopts::ParseResult parsed = spec.parse(argc, argv);
    if (parsed.count("help") > 0) {
      std::fputs(spec.help().c_str(), stdout);
      std::exit(0);
    }
    return CommandLine{parsed["config"].as<std::string>(), parsed["env"].as<std::string>(),
                       parsed["version"].as<bool>(), parsed["check-config"].as<bool>(),
                       parsed["repair"].as<bool>()};
  } catch (const cxxopts::exceptions::exception& e) {
    std::fprintf(stderr, "Error: %s\n%s", e.what(), spec.help().c_str());
    stdlog::Fatal(e.what());
  }
}

void PrintVersionLine() {
  const process::BuildInfo& b = process::GetBuildInfo();
  std::printf("Version: %s, Commit: %s, Compiler: %s, Date: %s\n", b.version.c_str(),
              b.commit.c_str(), b.compiler.c_str(), b.date.c_str());
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks the stop signals on this thread and every thread it starts later,
// so they are only ever taken by the sigwait on the main thread. A signal
// that arrives before the wait stays pending and ends it at once.
void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

// "production" wins from either the environment variable or the option.
void DecideEnvironment(const CommandLine& cmd) {
  const char* running_env = std::getenv("RunningEnv");
  const bool production = (running_env != nullptr && std::string(running_env) == "production") ||
                          cmd.env == process::kProduction;
  if (production) {
    process::SetRunEnvironment(process::kProduction, process::kProduction);
  } else {
    process::SetRunEnvironment(process::kDevelopment, cmd.env);
  }
  std::printf("+++ Running Environment: %s +++\n", process::RunMode().c_str());
}

options::Config LoadConfig(const CommandLine& cmd) {
  options::Config config;  // every key at its default
  if (Status s = config.Parse(process::EnvName(), cmd.config_path); !s.ok()) {
    stdlog::Fatal("Load config error, " + s.message());
  }
  return config;
}

// The HTTP access lists as the server applies them. An entry that cannot be
// read ends the start: serving a list cut short could let in more than the
// file says, or keep every script out.
options::HttpAccess LoadHttpAccess(const options::Config& config) {
  std::vector<std::string> problems;
  options::HttpAccess access = options::ReadHttpAccess(config.server.http, problems);
  if (!problems.empty()) stdlog::Fatal("Load config error, " + problems.front());
  return access;
}

// Reads the configuration as a start would and reports what a start would
// refuse or what would fail later, opening nothing. The exit status.
int CheckConfiguration(const CommandLine& cmd) {
  options::Config config;
  std::vector<std::string> problems;
  if (Status s = config.Parse(process::EnvName(), cmd.config_path); !s.ok()) {
    problems.push_back(cmd.config_path + ": " + s.message());
  } else {
    problems = options::CheckConfig(config);
  }
  for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
  if (!problems.empty()) return 1;
  std::printf("configuration ok\n");
  return 0;
}

// The three databases of the agent, as the log and the counters name them.
struct Database {
  const char* name;
  std::string path;
};

std::vector<Database> Databases(const options::Config& config) {
  return {{"store", config.DatabasePath()},
          {"spool", config.SpoolPath()},
          {"notes", config.RunNotesPath()}};
}

// Rebuilds each database from what its files still hold and says what it
// kept and lost. The exit status: 0 when all three open afterwards.
int RepairDatabases(const CommandLine& cmd) {
  const options::Config config = LoadConfig(cmd);
  logger::InitLogger(config.logger);  // what a repair drops is logged like a recovery's
  bool all_open = true;
  for (const Database& db : Databases(config)) {
    Result<storage::RepairReport> r = storage::RepairDatabase(db.path, {.name = db.name});
    if (!r.ok()) {
      std::fprintf(stderr, "%s %s: not repaired: %s\n", db.name, db.path.c_str(),
                   r.status().message().c_str());
      all_open = false;
      continue;
    }
    if (!r->existed) {
      std::printf("%s %s: not there; the next start makes it empty\n", db.name, db.path.c_str());
      continue;
    }
    std::printf(
        "%s %s: repaired; it holds %llu entries; %llu bytes of its logs could not be read"
        "; unreadable files are kept under %s/lost\n",
        db.name, db.path.c_str(), static_cast<unsigned long long>(r->entries),
        static_cast<unsigned long long>(r->dropped_bytes), db.path.c_str());
    for (const std::string& note : r->notes) std::printf("  %s\n", note.c_str());
  }
  return all_open ? 0 : 1;
}

// A damaged database does not mend itself by restarting: the line that ends
// the start says how to mend it.
std::string OpenFailure(const std::string& what, const Status& s, const CommandLine& cmd) {
  std::string line = what + s.message();
  if (s.IsCorruption()) {
    line += " (stop the agent, then run: ostrel_agent --repair -c " + cmd.config_path + " -e " +
            process::EnvName() + ")";
  }
  return line;
}

// Whatever the file says, the execution mode follows the environment.
agent::ExecSettings ExecutionSettings(options::Config& config) {
  config.agent_config.exec_mode = process::EnvName();
  return agent::MakeExecSettings(config.agent_config);
}

// What the start sequence brought up, in start order; Stop takes it down.
struct Running {
  // Raised when the handlers' grace at a stop has passed: kills the commands
  // still running and ends the waits of operations on request threads.
  StopSignal halt;
  utils::ShellRunner shell{&halt};
  MeteredRunner runner{shell};
  StoppableSleeper sleeper{halt};
  std::unique_ptr<ThreadTaskRunner> tasks;
  std::unique_ptr<ThreadTaskRunner> sweeps;
  std::unique_ptr<ThreadTaskRunner> calls;
  std::shared_ptr<storage::EtcdClient> etcd;  // with the etcd backend
  std::unique_ptr<storage::KvStore> db;
  // Who runs the site's once-per-site work; `campaign` is it on etcd.
  std::unique_ptr<storage::Leadership> leadership;
  storage::EtcdLeadership* campaign = nullptr;
  std::unique_ptr<entity::ServerStore> store;
  std::unique_ptr<agent::RunNotes> notes;
  // On etcd: the site's notes as the leader's runs write them (fenced).
  std::unique_ptr<agent::RunNotes> leader_notes;
  std::unique_ptr<agent::NoteWatcher> note_watcher;
  std::unique_ptr<agent::SpoolAdopter> spool_adopter;  // on etcd, once the queue runs
  std::unique_ptr<queue::Spool> spool;
  agent::Env env;  // what the operations and receivers work with
  // What the sweep and the background runs work with: env, its writes
  // fenced on a shared store.
  std::unique_ptr<agent::LeaderWork> leader;
  std::unique_ptr<api::v1::AgentHttp> http_handlers;
  std::unique_ptr<api::v1::StatusHttp> status_handlers;
  std::unique_ptr<api::Dispatcher> dispatcher;
  std::unique_ptr<server::HttpServer> http;
  std::unique_ptr<agent::StatusChecker> checker;
  std::unique_ptr<cron::Crontab> crontab;
  bool queue_started = false;
  std::unique_ptr<api::v1::AgentRpc> rpc_service;
  std::unique_ptr<server::RpcServer> rpc;
  std::thread rpc_thread;
};

metrics::SpoolFigures SpoolFiguresOf(const queue::Spool& spool) {
  metrics::SpoolFigures figures{.messages = spool.Count()};
  if (std::optional<std::chrono::system_clock::time_point> oldest = spool.OldestAddedAt()) {
    const std::chrono::duration<double> age = std::chrono::system_clock::now() - *oldest;
    figures.oldest_age_seconds = std::max(0.0, age.count());
  }
  return figures;
}

// The site's etcd cluster; each member is reached when first used.
std::shared_ptr<storage::EtcdClient> ConnectEtcd(const options::Config& config) {
  const options::EtcdOptions& etcd = config.database.etcd;
  Result<std::unique_ptr<storage::EtcdClient>> client =
      storage::EtcdClient::Connect({.endpoints = etcd.endpoints,
                                    .tls_cert = etcd.tls_cert,
                                    .tls_key = etcd.tls_key,
                                    .tls_ca = etcd.tls_ca});
  if (!client.ok()) stdlog::Fatal("Init DB error, " + client.status().message());
  return std::move(client).value();
}

// The records, the run notes and the spool: three LevelDB directories, or
// three prefixes of the site's etcd (the records and the notes shared by the
// site's agents, the spool this agent's own).
struct Stores {
  std::unique_ptr<storage::KvStore> records;
  std::unique_ptr<storage::KvStore> notes;  // null: RunNotes opens its own directory
  std::unique_ptr<storage::KvStore> spool;  // null: Spool opens its own directory
};

Stores OpenStores(const options::Config& config, const CommandLine& cmd, Running& running) {
  Stores out;
  if (config.database.backend == options::kBackendEtcd) {
    running.etcd = ConnectEtcd(config);
    const std::string site = config.EtcdPrefix();
    const std::string agent = config.AgentId() + "/";
    out.records = std::make_unique<storage::EtcdKv>(running.etcd, site + "records/");
    out.notes = std::make_unique<storage::EtcdKv>(running.etcd, site + "notes/");
    out.spool = std::make_unique<storage::EtcdKv>(running.etcd, site + "spool/" + agent);
    stdlog::Print("Store: etcd " + site + " as " + config.AgentId());
    return out;
  }
  Result<std::unique_ptr<storage::AgentDb>> db =
      storage::AgentDb::Open(config.DatabasePath(), {.name = "store"});
  if (!db.ok()) stdlog::Fatal(OpenFailure("Init DB error, ", db.status(), cmd));
  out.records = std::move(db).value();
  return out;
}

void OpenStore(const options::Config& config, agent::ExecSettings settings, const CommandLine& cmd,
               Running& running) {
  Stores stores = OpenStores(config, cmd, running);
  running.db = std::move(stores.records);
  if (running.etcd) {
    const int64_t ttl = config.database.etcd.lease_ttl;
    auto campaign = std::make_unique<storage::EtcdLeadership>(
        running.etcd,
        storage::LeadershipOptions{.election = config.EtcdPrefix() + "leader",
                                   .identity = config.AgentId(),
                                   .ttl_seconds = ttl > 0 ? ttl : options::kDefaultEtcdLeaseTtl,
                                   .presence = config.EtcdPrefix() + "agents/" + config.AgentId()});
    running.campaign = campaign.get();
    running.leadership = std::move(campaign);
  } else {
    running.leadership = std::make_unique<storage::SoleLeader>(config.AgentId());
  }
  running.store = std::make_unique<entity::ServerStore>(*running.db);
  // The two id-keyed logs beside the store see the same clock and file system.
  const Clock& clock = SystemClock();
  const storage::OpenOptions files;  // the real file system; each log names itself
  Result<std::unique_ptr<agent::RunNotes>> notes =
      stores.notes ? agent::RunNotes::OpenOn(std::move(stores.notes), {.clock = &clock})
                   : agent::RunNotes::Open(config.RunNotesPath(), {.clock = &clock, .open = files});
  if (!notes.ok()) {
    stdlog::Fatal(OpenFailure("Init background run notes error, ", notes.status(), cmd));
  }
  running.notes = std::move(*notes);
  const int64_t spool_max = config.queue.spool_max_messages;
  const queue::SpoolOptions spool_options{.max_messages = spool_max > 0
                                                              ? static_cast<size_t>(spool_max)
                                                              : queue::Spool::kDefaultMaxMessages,
                                          .clock = &clock,
                                          .open = files};
  Result<std::unique_ptr<queue::Spool>> spool =
      stores.spool ? queue::Spool::OpenOn(std::move(stores.spool), spool_options)
                   : queue::Spool::Open(config.SpoolPath(), spool_options);
  if (!spool.ok()) stdlog::Fatal(OpenFailure("Init message spool error, ", spool.status(), cmd));
  running.spool = std::move(*spool);
  metrics::SetSpoolSource([spool = running.spool.get()] { return SpoolFiguresOf(*spool); });
  running.tasks = std::make_unique<ThreadTaskRunner>(TaskRunnerOptions{.workers = kTaskWorkers});
  running.sweeps = std::make_unique<ThreadTaskRunner>(TaskRunnerOptions{.workers = kSweepWorkers});
  running.calls = std::make_unique<ThreadTaskRunner>(TaskRunnerOptions{.workers = kCallWorkers});
  metrics::SetBackgroundTaskSource([tasks = running.tasks.get()] { return tasks->active(); });
  running.env = agent::Env{.store = running.store.get(),
                           .publisher = &queue::ProcessQueue(),
                           .runner = &running.runner,
                           .sleeper = &running.sleeper,
                           .tasks = running.tasks.get(),
                           .notes = running.notes.get(),
                           .halt = &running.halt,
                           .settings = std::move(settings),
                           .run_mode = process::RunMode(),
                           .topic = config.queue.topic,
                           // On etcd the leader runs every background run.
                           .runs_by_leader = running.etcd != nullptr};
  if (running.etcd) {
    Result<std::unique_ptr<agent::RunNotes>> leader_notes = agent::RunNotes::OpenOn(
        std::make_unique<storage::FencedKv>(
            std::make_unique<storage::EtcdKv>(running.etcd, config.EtcdPrefix() + "notes/"),
            *running.leadership),
        {.clock = &clock});
    if (!leader_notes.ok()) {
      stdlog::Fatal(OpenFailure("Init background run notes error, ", leader_notes.status(), cmd));
    }
    running.leader_notes = std::move(*leader_notes);
  }
  running.leader = std::make_unique<agent::LeaderWork>(running.env, *running.leadership,
                                                       *running.db, running.leader_notes.get());
}

std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// The bound on child processes at once, lowered to what the descriptors left
// beside both servers' hold, set on the child loop before the first child.
void FitChildren(const options::Config& config, uint64_t open_files,
                 const server::ConnectionCaps& caps) {
  const int64_t configured = config.agent_config.max_children;
  const size_t wanted =
      configured > 0 ? static_cast<size_t>(configured) : utils::kDefaultMaxChildren;
  const uint64_t servers =
      server::HttpServer::kReservedDescriptors +
      static_cast<uint64_t>(caps.http) * server::HttpServer::kDescriptorsPerConnection +
      static_cast<uint64_t>(caps.rpc) * server::kRpcDescriptorsPerConnection;
  const size_t children = utils::ChildrenWithinDescriptors(wanted, open_files, servers);
  if (children < wanted) {
    stdlog::Print("Max children lowered from " + std::to_string(wanted) + " to " +
                  std::to_string(children) + " to fit the open files limit " +
                  std::to_string(open_files));
  }
  utils::ConfigureSharedChildLoop({.max_children = children});
}

// The connection caps of the file, lowered to what the descriptor limit can
// hold for both servers; the limits and any lowering are logged. The child
// processes get what is left.
server::ConnectionCaps FitCaps(const options::Config& config) {
  const process::OpenFilesLimit files = process::RaiseOpenFilesLimit();
  stdlog::Print("Open files limit: soft " + std::to_string(files.soft_before) + ", raised to " +
                std::to_string(files.soft) + "; hard " + std::to_string(files.hard));
  const int http = static_cast<int>(std::min<int64_t>(config.HttpMaxConnections(), 1 << 20));
  const int rpc = static_cast<int>(std::min<int64_t>(config.GrpcMaxConnections(), 1 << 20));
  const server::ConnectionCaps caps = server::FitConnectionCaps(http, rpc, files.soft);
  const std::pair<const char*, std::pair<int, int>> lowered[] = {{"Http", {http, caps.http}},
                                                                 {"Rpc", {rpc, caps.rpc}}};
  for (const auto& [name, wanted_cap] : lowered) {
    if (wanted_cap.second >= wanted_cap.first) continue;
    stdlog::Print(std::string(name) + " connection cap lowered from " +
                  std::to_string(wanted_cap.first) + " to " + std::to_string(wanted_cap.second) +
                  " to fit the open files limit " + std::to_string(files.soft));
  }
  FitChildren(config, files.soft, caps);
  return caps;
}

// The HTTP bounds of the file, with the connection cap fitted.
server::HttpServerOptions HttpBounds(const options::Config& config, int cap) {
  server::HttpServerOptions out;
  out.limits.read_timeout = Millis(config.HttpReadTimeout());
  out.limits.idle_timeout = Millis(config.HttpIdleTimeout());
  out.max_connections = cap;
  return out;
}

// Serves HTTP on a thread of its own. A failure to listen is that thread's
// to report; the agent goes on without HTTP.
void StartHttp(const options::Config& config, options::HttpAccess access, int cap,
               const Time& started_at, Running& running) {
  running.http_handlers = std::make_unique<api::v1::AgentHttp>(api::v1::AgentHttpDeps{
      .store = running.store.get(),
      .receivers = agent::MakeReceivers(running.env),
  });
  // The status page shows the sweep's thresholds and its last run, so the
  // checker exists before the first request; its schedule starts later.
  running.checker = std::make_unique<agent::StatusChecker>(
      running.leader->env(), config.running_variable.value_or(agent::RunningVariable{}));
  running.status_handlers = std::make_unique<api::v1::StatusHttp>(api::v1::StatusHttpDeps{
      .store = running.store.get(),
      .checker = running.checker.get(),
      .spool = [spool = running.spool.get()] { return SpoolFiguresOf(*spool); },
      .started_at = started_at,
      .run_mode = process::RunMode(),
      .role =
          [leadership = running.leadership.get()] {
            return api::v1::SiteRole{leadership->leading(), leadership->leader()};
          },
  });
  running.dispatcher = std::make_unique<api::Dispatcher>(
      api::NewRouter({
          .http = running.http_handlers.get(),
          .status = running.status_handlers.get(),
          .stopping = [http = &running.http] { return *http != nullptr && (*http)->closed(); },
          .operator_token = config.server.http.operator_token,
          .upload_networks = std::move(access.upload_networks),
          // Started later; until then, and after its stop, it is not ready.
          .rpc_ready =
              [rpc = &running.rpc] {
                return *rpc != nullptr ? (*rpc)->Ready() : Status::Error("rpc server not started");
              },
          .role =
              [leadership = running.leadership.get()] {
                return api::SiteRole{leadership->leading(), leadership->leader()};
              },
      }),
      std::move(access.cors));
  running.http = std::make_unique<server::HttpServer>(config.HttpListen(), running.dispatcher.get(),
                                                      HttpBounds(config, cap));
  running.http->Start();
}

// The schedule's ticker and each tick's sweep run on the sweep lane. An
// expression that cannot be parsed ends the start.
void StartSweep(const options::Config& config, Running& running) {
  // Every agent keeps the schedule; the leader alone sweeps.
  running.crontab = std::make_unique<cron::Crontab>(
      config.cron.spec,
      [checker = running.checker.get(), leadership = running.leadership.get()] {
        if (leadership->leading()) checker->IterateToCheck();
      },
      *running.sweeps);
  running.crontab->set_lateness_hook([](std::chrono::duration<double> late) {
    metrics::ObserveStepLateness("sweep", late.count());
  });
  if (Status s = running.crontab->Start(); !s.ok()) {
    stdlog::Fatal("Start check crontab error, " + s.message());
  }
}

void StartQueue(const options::Config& config, Running& running) {
  if (Status s =
          queue::InitQueProducer(config.queue, queue::TuningFor(config.queue), running.spool.get());
      !s.ok()) {
    stdlog::Fatal("Init Queue producer error, " + s.message());
  }
  running.queue_started = true;
}

// Runs cut short by the last stop go on before the controller can start new
// ones: at once with one agent. With several, the leader takes up every noted
// run whenever it comes to lead, and each run noted by any agent as it is
// noted.
void StartLeading(const options::Config& config, Running& running) {
  if (running.campaign == nullptr) {
    metrics::SetLeader(true);
    agent::ResumeBackgroundRuns(running.env);
    return;
  }
  running.campaign->OnChange([&running](bool leading) {
    metrics::SetLeader(leading);
    logger::Info(leading ? "leading the site" : "no longer leading the site",
                 running.leadership->leader());
  });
  running.note_watcher = std::make_unique<agent::NoteWatcher>(
      running.etcd, config.EtcdPrefix() + "notes/", running.leader->env());
  running.note_watcher->Start();
  running.spool_adopter = std::make_unique<agent::SpoolAdopter>(
      running.etcd,
      agent::SpoolAdopterOptions{.site = config.EtcdPrefix(), .self = config.AgentId()},
      *running.leadership, *running.leader->env().publisher);
  running.spool_adopter->Start();
  running.campaign->Start();
}

// Serves RPC on a thread of its own; a listen or serving failure ends the
// process from that thread, even while the rest is running.
void StartRpc(const options::Config& config, int cap, Running& running) {
  running.rpc_service = std::make_unique<api::v1::AgentRpc>(
      api::v1::AgentRpcDeps{.env = &running.env, .calls = running.calls.get()});
  const options::ListenOptions& grpc = config.server.grpc;
  running.rpc = std::make_unique<server::RpcServer>(
      config.GrpcListen(), running.rpc_service.get(),
      server::RpcTls{grpc.tls_cert, grpc.tls_key, grpc.tls_client_ca},
      server::RpcLimits{.max_connections = cap,
                        .handshake_timeout = Millis(config.GrpcHandshakeTimeout())});
  metrics::SetRpcSource([rpc = running.rpc.get()] {
    return metrics::RpcFigures{
        .ready = rpc->Ready().ok(), .connections = rpc->connections(), .refused = rpc->refused()};
  });
  running.rpc_thread = std::thread([rpc = running.rpc.get()] {
    if (Status s = rpc->Start(); !s.ok()) stdlog::Fatal("Start rpc server error, " + s.message());
    if (Status s = rpc->Serve(); !s.ok()) stdlog::Fatal("Failed to serve, " + s.message());
  });
}

// Stops both servers taking requests and waits for the handlers in flight;
// once kHandlerGrace has passed, their commands are killed so they end.
void StopServing(Running& running) {
  StopSignal served;
  std::thread killer([&running, &served] {
    if (!served.WaitFor(kHandlerGrace)) return;
    running.halt.Stop();
    // The calls in flight conclude with what they have, without waiting out
    // a pause between attempts.
    if (running.calls) running.calls->EndPauses();
  });
  if (running.http) {
    if (Status s = running.http->Close(); !s.ok()) {
      stdlog::Println({"Close http server failed!", s.message()});
    }
  }
  if (running.rpc) {
    metrics::SetRpcSource(nullptr);
    running.rpc->Stop(kHandlerGrace + kAnswerGrace);
    running.rpc_thread.join();
  }
  if (running.http) {
    running.http->Join();
    // The handlers still running had their commands killed at the grace; one
    // that still does not return (a disk that hangs) is left behind.
    const auto bound = std::chrono::steady_clock::now() + kHandlerGrace + kAnswerGrace;
    while (running.http->connections() > 0 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (const int left = running.http->connections(); left > 0) {
      stdlog::Print("Http handlers still running after " +
                    std::to_string((kHandlerGrace + kAnswerGrace).count()) +
                    "s: " + std::to_string(left) + "; going on without them");
    }
  }
  served.Stop();
  killer.join();
}

// Returns false when a background step outlived its bound.
bool StopBackground(Running& running) {
  if (running.crontab) running.crontab->Stop();
  if (!running.tasks) return true;
  metrics::SetBackgroundTaskSource(nullptr);
  running.halt.Stop();  // background commands are killed, not waited for
  // The RPC server has answered every call by now: the calls' lane is idle.
  const bool called = running.calls->Stop(kTaskStopBound);
  const bool swept = running.sweeps->Stop(kTaskStopBound);
  const bool ran = running.tasks->Stop(kTaskStopBound);
  // Once the runner takes no more runs, a take-up under way ends at its next
  // note rather than after all of them.
  if (running.note_watcher) running.note_watcher->Stop();
  if (ran && swept && called) return true;
  stdlog::Print("Background tasks still running after " + std::to_string(kTaskStopBound.count()) +
                "s; exiting without them");
  return false;
}

void Stop(Running& running) {
  stdlog::Print("agent exiting...\n");
  StopServing(running);
  const bool background_done = StopBackground(running);
  // Resigned once this agent's own work has stopped: the next agent leads at
  // once instead of a lease later.
  if (running.campaign) running.campaign->Stop();
  if (running.queue_started) queue::StopQueue();
  // After the queue's stop, which ends a publish waiting for room in its
  // buffer (a broker away for long).
  if (running.spool_adopter) running.spool_adopter->Stop();
  if (running.db) {
    if (Status s = running.db->Close(); !s.ok()) {
      stdlog::Println({"Close leveldb failed!", s.message()});
    }
  }
  if (running.notes) (void)running.notes->Close();
  if (running.leader_notes) (void)running.leader_notes->Close();
  // A step that outlived its bound still uses the runner: it is left for the
  // process's end to take.
  if (!background_done) {
    (void)running.tasks.release();
    (void)running.sweeps.release();
    (void)running.calls.release();
  }
  stdlog::Print("Agent EXITED!\n ---> Bye!(๑╹◡╹)/\"\"\" ");
}

// Gives the queue's workers their bounded time to deliver what they hold;
// what they could not stays in the spool for the next start.
void Finish(Running& running) {
  if (running.queue_started) queue::FinishQueue();
  metrics::SetSpoolSource(nullptr);
  if (running.spool) (void)running.spool->Close();
}

int Run(int argc, char** argv) {
  const Time started_at = Time::LocalFromSystem(std::chrono::system_clock::now());
  process::SetBuildInfo({kBuildVersion, kBuildCommit, kBuildDate, kBuildCompiler});
  const CommandLine cmd = ParseCommandLine(argc, argv);
  PrintVersionLine();
  if (cmd.version) return 0;
  BlockStopSignals();
  DecideEnvironment(cmd);
  if (cmd.check_config) return CheckConfiguration(cmd);
  if (cmd.repair) return RepairDatabases(cmd);
  std::fflush(stdout);

  options::Config config = LoadConfig(cmd);
  options::HttpAccess access = LoadHttpAccess(config);
  agent::ExecSettings settings = ExecutionSettings(config);
  api::InitAgentApiOpts(config.api);
  logger::InitLogger(config.logger);
  Running running;
  OpenStore(config, std::move(settings), cmd, running);
  const server::ConnectionCaps caps = FitCaps(config);
  StartHttp(config, std::move(access), caps.http, started_at, running);
  StartSweep(config, running);
  StartQueue(config, running);
  StartLeading(config, running);
  StartRpc(config, caps.rpc, running);

  WaitForStopSignal();
  Stop(running);
  Finish(running);
  return 0;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::Run(argc, argv); }
