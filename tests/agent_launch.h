// The built agent beside the local broker, as child processes on loopback,
// for the whole-system tests (tests/agent_harness.h builds its fixture on
// this) and the benchmarks that measure the running agent. No GoogleTest
// here: benchmarks include it too.
//
//   const testing::BuiltPrograms built = testing::BuiltPrograms::BesideSelf();
//   testutil::TempDir dir("agent_conns");
//   testing::LocalBroker broker(built.broker, dir.Path("broker"));
//   testing::AgentSite site{.grpc_port = testutil::UnusedLoopbackPort(),
//                           .http_port = testutil::UnusedLoopbackPort(),
//                           .store_path = dir.Path("db"), .log_path = dir.Path("agent.log"),
//                           .broker = broker.address()};
//   std::ofstream(dir.Path("configuration.yaml")) << testing::ConfigDocument(site);
//   testing::ChildProcess agent(built.agent, {.args = {"-c", dir.Path("configuration.yaml")}});
//   if (!testing::WaitUntilServing(agent, site)) ...
//
// Every wait is bounded. Thread safety: none; one thread drives a launch.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/child_process.h"

namespace ostrel::testing {

// Where the agent and the local broker were built.
struct BuiltPrograms {
  std::string agent;
  std::string broker;

  // The programs of the build folder that holds the running program one
  // folder down (build/bench/agent_conns).
  static BuiltPrograms BesideSelf() {
    const std::filesystem::path build =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    return {(build / "cmd/agent/ostrel_agent").string(),
            (build / "tools/local_broker/local_broker").string()};
  }
};

// The local broker (tools/local_broker), which writes its loopback address to
// `address_file` once it listens; `topic`, when given, is created at start
// with one partition beside the agent's fixed topics.
class LocalBroker : public ChildProcess {
 public:
  LocalBroker(const std::string& program, const std::string& address_file,
              const std::string& topic = "")
      : ChildProcess(program, Options{.args = Args(address_file, topic)}) {
    WaitUntil([&] {
      std::ifstream in(address_file);
      std::string line;
      if (!std::getline(in, line) || !std::regex_match(line, std::regex("[0-9.]+:[0-9]+"))) {
        return false;
      }
      address_ = line;
      return true;
    });
  }

  // "127.0.0.1:<port>"; empty when the broker did not come up in time.
  const std::string& address() const { return address_; }

 private:
  static std::vector<std::string> Args(const std::string& address_file, const std::string& topic) {
    std::vector<std::string> args = {"--address-file", address_file};
    if (!topic.empty()) args.insert(args.end(), {"--topic", topic});
    return args;
  }

  std::string address_;
};

// One document of the agent's configuration, both servers on 127.0.0.1.
struct AgentSite {
  std::string kind = "development";
  int grpc_port = 0;
  int http_port = 0;
  std::string store_path;
  std::string log_path;
  std::string broker;  // host:port
  std::string topic = "agent_result";
  std::string cron_spec = "@every 1m";
  int buf_size = 10;
  int pool_size = 1;
  std::string grpc_extra;      // further lines of the grpc block, indented by four
  std::string http_extra;      // further lines of the http block, indented by four
  std::string queue_extra;     // further lines of the queue block, indented by two
  std::string database_extra;  // further lines of the database block, indented by two
  std::string more;            // further blocks at the top level
};

inline std::string ConfigDocument(const AgentSite& s) {
  return "kind: " + s.kind + "\n" +
         "server:\n  grpc:\n    listen: 127.0.0.1:" + std::to_string(s.grpc_port) + "\n" +
         s.grpc_extra + "  http:\n    listen: 127.0.0.1:" + std::to_string(s.http_port) + "\n" +
         s.http_extra + "database:\n  path: " + s.store_path + "\n" + s.database_extra +
         "logger:\n  file_path: " + s.log_path + "\n" + "cron:\n  spec: \"" + s.cron_spec + "\"\n" +
         "queue:\n  hosts: [\"" + s.broker + "\"]\n  topic: " + s.topic + "\n" +
         "  buf_size: " + std::to_string(s.buf_size) +
         "\n  pool_size: " + std::to_string(s.pool_size) + "\n" + s.queue_extra + s.more;
}

// The lines of the database block that put an agent on a site's etcd.
inline std::string EtcdDatabase(const std::vector<std::string>& endpoints,
                                const std::string& prefix, int lease_ttl,
                                const std::string& agent_id) {
  std::string list;
  for (const std::string& e : endpoints) list += (list.empty() ? "\"" : ", \"") + e + "\"";
  return "  backend: etcd\n  etcd:\n    endpoints: [" + list + "]\n    prefix: " + prefix +
         "\n    lease_ttl: " + std::to_string(lease_ttl) + "\n    agent_id: " + agent_id + "\n";
}

// The agent's Healthz over RPC on 127.0.0.1:`grpc_port`, within a second.
inline grpc::Status RpcHealthz(int grpc_port, protos::AgentResponse* reply = nullptr) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port),
                                     grpc::InsecureChannelCredentials());
  auto stub = protos::OstrelAxe::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  protos::AgentResponse local;
  return stub->Healthz(&ctx, protos::HealthzRequest(), reply ? reply : &local);
}

// Init over RPC for the server `ip` / `sn`, within 10 s; an error also when
// the agent answered with another code than 200 (its text then).
inline grpc::Status RpcInit(int grpc_port, const std::string& ip, const std::string& sn) {
  auto stub = protos::OstrelAxe::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  protos::InitRequest request;
  request.set_ip(ip);
  request.set_sn(sn);
  protos::AgentResponse reply;
  grpc::Status s = stub->Init(&ctx, request, &reply);
  if (s.ok() && reply.meta().code() != 200)
    return grpc::Status(grpc::UNKNOWN, reply.meta().error());
  return s;
}

// True while another process holds the store's lock file.
inline bool StoreHeld(const std::string& store) {
  const int fd = open((store + "/LOCK").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

// Waits until the agent holds its store and answers Healthz over RPC, which
// it does once every part has started; false when `bound` passed first.
inline bool WaitUntilServing(ChildProcess& agent, int grpc_port, const std::string& store_path,
                             std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  return agent.WaitUntil([&] { return StoreHeld(store_path) && RpcHealthz(grpc_port).ok(); },
                         bound);
}
inline bool WaitUntilServing(ChildProcess& agent, const AgentSite& site,
                             std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  return WaitUntilServing(agent, site.grpc_port, site.store_path, bound);
}

// A bench's option "--<name> <value>", or `fallback` when it is not given.
inline std::string Flag(int argc, char** argv, const std::string& name,
                        const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "--" + name) return argv[i + 1];
  }
  return fallback;
}
inline int Flag(int argc, char** argv, const std::string& name, int fallback) {
  const std::string text = Flag(argc, argv, name, std::string());
  return text.empty() ? fallback : std::atoi(text.c_str());
}

// A number from a line of /proc/<pid>/status: "Threads", or "VmRSS" and
// "VmHWM" in kB; -1 when there is no such line.
inline long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Clients that hold thousands of sockets at once need this process's soft
// limit on descriptors raised to its hard one. False when it could not be.
inline bool RaiseOwnFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// A plain TCP connection to 127.0.0.1:`port`, or -1. Reads on it time out
// after `read_guard`, so a hung agent fails a test instead of hanging it.
inline int ConnectLoopback(int port, std::chrono::seconds read_guard = std::chrono::seconds(20)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(read_guard.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

}  // namespace ostrel::testing
