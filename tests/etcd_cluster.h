// A real etcd cluster on loopback for tests and benchmarks: `members` etcd
// processes (Debian's etcd-server), each with its own data folder, client and
// peer ports, started together and waited for until every member answers.
//
//   EtcdCluster etcd(dir.Path("etcd"), 3);
//   if (!etcd.ready()) GTEST_SKIP() << ...;
//   settings.endpoints = etcd.Endpoints();
//   etcd.member(0).Signal(SIGKILL);
//
// No GoogleTest here, so benchmarks may use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/test_util.h"

namespace ostrel::testing {

// Construction does all the work: it picks the ports, spawns one process per member, then polls
// each member's health over plain HTTP and stores the result once. Callers check that result
// before using endpoints or members. Each process is held by a ChildProcess, so destroying the
// cluster kills whatever still runs. The data folders stay on disk for the caller to remove.
inline constexpr const char* kEtcdProgram = "/usr/bin/etcd";

class EtcdCluster {
 public:
  // `extra` goes on every member's command line (a space quota, say). A
  // start that fails (a port taken by another test between its choice and
  // etcd's bind, a member that exits) is made again on fresh ports, a few
  // times.
  EtcdCluster(const std::string& dir, int members, std::vector<std::string> extra = {}) {
    if (!std::filesystem::exists(kEtcdProgram)) return;
    constexpr int kStarts = 3;
    for (int start = 0; start < kStarts && !ready_; ++start) {
      processes_.clear();  // each killed and waited for
      client_ports_.clear();
      peer_ports_.clear();
      for (int i = 0; i < members; ++i) std::filesystem::remove_all(dir + "/" + Name(i));
      Launch(dir, members, extra);
      ready_ = WaitUntilServing(std::chrono::seconds(30));
    }
  }

  // Tells how the start went; it does not change when a member is killed later, and size() still
  // counts that member.
  bool ready() const { return ready_; }
  int size() const { return static_cast<int>(processes_.size()); }
  ChildProcess& member(int i) { return *processes_[i]; }
  std::string Endpoint(int i) const { return "127.0.0.1:" + std::to_string(client_ports_[i]); }
  std::vector<std::string> Endpoints() const {
    std::vector<std::string> out;
    for (int i = 0; i < size(); ++i) out.push_back(Endpoint(i));
    return out;
  }

 private:
  void Launch(const std::string& dir, int members, const std::vector<std::string>& extra) {
    std::string initial;
    for (int i = 0; i < members; ++i) {
      client_ports_.push_back(testutil::UnusedLoopbackPort());
      peer_ports_.push_back(testutil::UnusedLoopbackPort());
      if (i > 0) initial += ",";
      initial += Name(i) + "=" + PeerUrl(i);
    }
    for (int i = 0; i < members; ++i) {
      const std::string data = dir + "/" + Name(i);
      std::filesystem::create_directories(data);
      std::vector<std::string> args = {
          "--name", Name(i), "--data-dir", data, "--listen-client-urls", ClientUrl(i),
          "--advertise-client-urls", ClientUrl(i), "--listen-peer-urls", PeerUrl(i),
          "--initial-advertise-peer-urls", PeerUrl(i), "--initial-cluster", initial,
          "--initial-cluster-state", "new", "--initial-cluster-token", "ostrel-test",
          // Quick elections: the tests kill members on purpose.
          "--heartbeat-interval", "50", "--election-timeout", "500", "--logger", "zap",
          "--log-outputs", data + ".log"};
      args.insert(args.end(), extra.begin(), extra.end());
      processes_.push_back(
          std::make_unique<ChildProcess>(kEtcdProgram, ChildProcess::Options{.args = args}));
    }
  }

  static std::string Name(int i) { return "m" + std::to_string(i); }
  std::string ClientUrl(int i) const {
    return "http://127.0.0.1:" + std::to_string(client_ports_[i]);
  }
  std::string PeerUrl(int i) const { return "http://127.0.0.1:" + std::to_string(peer_ports_[i]); }

  // Every member answers its health check (which needs a cluster leader).
  bool WaitUntilServing(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      bool all = true;
      for (int i = 0; i < size() && all; ++i) {
        if (processes_[i]->Wait(std::chrono::milliseconds(0)) >= 0) return false;  // it exited
        all = Healthy(i);
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  bool Healthy(int i) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Limits each read to two seconds, so a member that accepts but stays silent counts as
    // unhealthy instead of hanging the poll.
    const timeval guard{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(client_ports_[i]));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    // With HTTP/1.0 the server closes the connection after its answer, which ends the read loop
    // below.
    const std::string ask = "GET /health HTTP/1.0\r\n\r\n";
    std::string got;
    if (::write(fd, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size())) {
      char buf[512];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
    }
    ::close(fd);
    return got.find("\"health\":\"true\"") != std::string::npos;
  }

  std::vector<int> client_ports_;
  std::vector<int> peer_ports_;
  // Held by pointer because ChildProcess kills its process on destruction: copies made as the
  // vector grows would take running members down.
  std::vector<std::unique_ptr<ChildProcess>> processes_;
  bool ready_ = false;
};

}  // namespace ostrel::testing
