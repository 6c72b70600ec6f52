// ostrel_agent: the site agent's process entry.
//
// Start: build strings, command line, version line, signals, environment,
// configuration, logging, record store, then the servers and workers; then
// wait on the main thread for SIGINT or SIGTERM and take everything down in
// order. A failure to start one of the parts ends the process with status 1.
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

#include "api/dispatcher.h"
#include "api/v1/agent_http.h"
#include "api/v1/agent_rpc.h"
#include "build_info.h"
#include "cmd/agent/options/config.h"
#include "cmd/agent/server/http.h"
#include "cmd/agent/server/rpc.h"
#include "common/core/process.h"
#include "common/utils/cmd.h"
#include "internal/api/apollo.h"
#include "internal/entity/server_store.h"
#include "internal/queue/kafka.h"
#include "internal/storage/agent_db.h"
#include "pkg/crontab/cron.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/std_log.h"
#include "service/agent/agent.h"
#include "service/agent/iterate_check.h"
#include "service/agent/receiver.h"

namespace ostrel {
namespace {

constexpr const char* kDefaultConfigPath = "./conf/configuration.yaml";

struct CommandLine {
  std::string config_path;
  std::string env;
  bool version = false;
};

// Parses the options; on an error prints the parser's text and the help, then
// ends the process with status 1. `--help` prints the help and exits 0.
CommandLine ParseCommandLine(int argc, char** argv) {
  cxxopts::Options spec("ostrel_agent", "Site agent for bare-metal server provisioning.");
  spec.add_options()  //
      ("c,config", "specify config file path.",
       cxxopts::value<std::string>()->default_value(kDefaultConfigPath))  //
      ("e,env", "specify running environment, default development.",
       cxxopts::value<std::string>()->default_value(process::kDevelopment))  //
      ("v,version", "version info")                                          //
      ("h,help", "help for ostrel_agent");
  try {
    const cxxopts::ParseResult parsed = spec.parse(argc, argv);
    if (parsed.count("help") > 0) {
      std::fputs(spec.help().c_str(), stdout);
      std::exit(0);
    }
    return CommandLine{parsed["config"].as<std::string>(), parsed["env"].as<std::string>(),
                       parsed["version"].as<bool>()};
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

// Whatever the file says, the execution mode follows the environment.
void SetExecutionSettings(options::Config& config) {
  config.agent_config.exec_mode = process::EnvName();
  agent::SetExecMode(config.agent_config);
}

// What the start sequence brought up, in start order; Stop takes it down.
struct Running {
  std::unique_ptr<storage::AgentDb> db;
  std::unique_ptr<entity::ServerStore> store;
  agent::Env env;  // what the operations, receivers and the sweep work with
  std::unique_ptr<api::v1::AgentHttp> http_handlers;
  std::unique_ptr<api::Dispatcher> dispatcher;
  std::unique_ptr<server::HttpServer> http;
  std::unique_ptr<agent::StatusChecker> checker;
  std::unique_ptr<cron::Crontab> crontab;
  bool queue_started = false;
  std::unique_ptr<api::v1::AgentRpc> rpc_service;
  std::unique_ptr<server::RpcServer> rpc;
  std::thread rpc_thread;
};

void OpenStore(const options::Config& config, Running& running) {
  Result<std::unique_ptr<storage::AgentDb>> db = storage::AgentDb::Open(config.DatabasePath());
  if (!db.ok()) stdlog::Fatal("Init DB error, " + db.status().message());
  running.db = std::move(*db);
  running.store = std::make_unique<entity::ServerStore>(*running.db);
  running.env = agent::Env{.store = running.store.get(),
                           .publisher = &queue::ProcessQueue(),
                           .runner = &utils::ShellRunner(),
                           .topic = config.queue.topic};
}

std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// The HTTP bounds of the file, with the connection cap lowered to what the
// descriptor limit can hold; both limits are logged.
server::HttpServerOptions HttpBounds(const options::Config& config) {
  const process::OpenFilesLimit files = process::RaiseOpenFilesLimit();
  stdlog::Print("Open files limit: soft " + std::to_string(files.soft_before) + ", raised to " +
                std::to_string(files.soft) + "; hard " + std::to_string(files.hard));
  const int wanted = static_cast<int>(std::min<int64_t>(config.HttpMaxConnections(), 1 << 20));
  const int cap = server::HttpServer::ConnectionCap(wanted, files.soft);
  if (cap < wanted) {
    stdlog::Print("Http connection cap lowered from " + std::to_string(wanted) + " to " +
                  std::to_string(cap) + " to fit the open files limit " +
                  std::to_string(files.soft));
  }
  server::HttpServerOptions out;
  out.limits.read_timeout = Millis(config.HttpReadTimeout());
  out.limits.idle_timeout = Millis(config.HttpIdleTimeout());
  out.max_connections = cap;
  return out;
}

// Serves HTTP on a thread of its own. A failure to listen is that thread's
// to report; the agent goes on without HTTP.
void StartHttp(const options::Config& config, Running& running) {
  running.http_handlers = std::make_unique<api::v1::AgentHttp>(api::v1::AgentHttpDeps{
      .store = running.store.get(),
      .receivers = agent::MakeReceivers(running.env),
  });
  running.dispatcher = std::make_unique<api::Dispatcher>(api::NewRouter({
      .http = running.http_handlers.get(),
      .stopping = [http = &running.http] { return *http != nullptr && (*http)->closed(); },
  }));
  running.http = std::make_unique<server::HttpServer>(config.HttpListen(), running.dispatcher.get(),
                                                      HttpBounds(config));
  running.http->Start();
}

// Each tick sweeps on a thread of its own. An expression that cannot be
// parsed ends the start.
void StartSweep(const options::Config& config, Running& running) {
  running.checker = std::make_unique<agent::StatusChecker>(
      running.env, config.running_variable.value_or(agent::RunningVariable{}));
  running.crontab = std::make_unique<cron::Crontab>(
      config.cron.spec, [checker = running.checker.get()] { checker->IterateToCheck(); });
  if (Status s = running.crontab->Start(); !s.ok()) {
    stdlog::Fatal("Start check crontab error, " + s.message());
  }
}

void StartQueue(const options::Config& config, Running& running) {
  if (Status s = queue::InitQueProducer(config.queue); !s.ok()) {
    stdlog::Fatal("Init Queue producer error, " + s.message());
  }
  running.queue_started = true;
}

// Serves RPC on a thread of its own; a listen or serving failure ends the
// process from that thread, even while the rest is running.
void StartRpc(const options::Config& config, Running& running) {
  running.rpc_service =
      std::make_unique<api::v1::AgentRpc>(api::v1::AgentRpcDeps{.env = &running.env});
  running.rpc = std::make_unique<server::RpcServer>(config.GrpcListen(), running.rpc_service.get());
  running.rpc_thread = std::thread([rpc = running.rpc.get()] {
    if (Status s = rpc->Start(); !s.ok()) stdlog::Fatal("Start rpc server error, " + s.message());
    if (Status s = rpc->Serve(); !s.ok()) stdlog::Fatal("Failed to serve, " + s.message());
  });
}

void Stop(Running& running) {
  stdlog::Print("agent exiting...\n");
  if (running.rpc) {
    running.rpc->Stop();  // calls in progress finish first
    running.rpc_thread.join();
  }
  if (running.queue_started) queue::StopQueue();
  if (running.http) {
    if (Status s = running.http->Close(); !s.ok()) {
      stdlog::Println({"Close http server failed!", s.message()});
    }
    running.http->Join();
  }
  if (running.db) {
    if (Status s = running.db->Close(); !s.ok()) {
      stdlog::Println({"Close leveldb failed!", s.message()});
    }
  }
  stdlog::Print("Agent EXITED!\n ---> Bye!(๑╹◡╹)/\"\"\" ");
  if (running.crontab) running.crontab->Stop();  // a sweep under way is not waited for
}

// Gives the queue's workers their bounded time to deliver what they hold.
void Finish(Running& running) {
  if (running.queue_started) queue::FinishQueue();
}

int Run(int argc, char** argv) {
  process::SetBuildInfo({kBuildVersion, kBuildCommit, kBuildDate, kBuildCompiler});
  const CommandLine cmd = ParseCommandLine(argc, argv);
  PrintVersionLine();
  if (cmd.version) return 0;
  BlockStopSignals();
  DecideEnvironment(cmd);
  std::fflush(stdout);

  options::Config config = LoadConfig(cmd);
  SetExecutionSettings(config);
  api::InitAgentApiOpts(config.api);
  logger::InitLogger(config.logger);
  // Never destroyed: a sweep still running when the process ends keeps
  // using what it refers to (it finds the store closed and ends quietly).
  // Held by a global so that leak checkers see it as live.
  static Running* const g_running = new Running;
  Running& running = *g_running;
  OpenStore(config, running);
  StartHttp(config, running);
  StartSweep(config, running);
  StartQueue(config, running);
  StartRpc(config, running);

  WaitForStopSignal();
  Stop(running);
  Finish(running);
  return 0;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::Run(argc, argv); }
