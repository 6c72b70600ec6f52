#include "cmd/agent/server/accept_door.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/server/listen.h"
#include "cmd/agent/server/test_wait.h"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

// Polls `done` until it holds or kPatience has passed.
bool Eventually(const std::function<bool()>& done) { return server::Eventually(done, kPatience); }

// Fills every free descriptor number below the highest one in use, so that
// with the limit at the returned value no descriptor can be opened (the
// limit bounds numbers, not counts). The fillers go into `fillers`.
rlim_t FillDescriptorTable(std::vector<int>& fillers) {
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fd >= highest) {
      if (fd >= 0) ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  return static_cast<rlim_t>(highest);
}

// A door on a loopback port whose hand-off keeps the sockets for the test.
class DoorTest : public ::testing::Test {
 protected:
  void Open(int cap) {
    const int fd = BindTcp("127.0.0.1:0", port_);
    ASSERT_GE(fd, 0);
    door_ =
        std::make_unique<AcceptDoor>(AcceptDoor::Options{.max_connections = cap}, [this](int fd) {
          std::lock_guard<std::mutex> lock(mu_);
          taken_.push_back(fd);
        });
    door_->Start(fd);
  }
  void TearDown() override {
    door_.reset();
    for (int fd : taken_) ::close(fd);
    for (int fd : clients_) ::close(fd);
  }

  // A connected client socket (made beforehand with Socket() when given).
  int Client(int fd = -1) {
    if (fd < 0) fd = Socket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  int Socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    clients_.push_back(fd);
    return fd;
  }
  // The door closed the client's connection (end of input, or a reset).
  static bool ClosedByDoor(int client) {
    char byte;
    const ssize_t n = ::recv(client, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  size_t Taken() {
    std::lock_guard<std::mutex> lock(mu_);
    return taken_.size();
  }
  // Closes a handed-over socket, as the library does when a connection ends.
  void EndOne() {
    std::lock_guard<std::mutex> lock(mu_);
    ::close(taken_.back());
    taken_.pop_back();
  }

  int port_ = 0;
  std::unique_ptr<AcceptDoor> door_;
  std::mutex mu_;
  std::vector<int> taken_;  // guarded by mu_
  std::vector<int> clients_;
};

TEST_F(DoorTest, BeyondTheCapConnectionsAreClosedUntilOneEnds) {
  Open(/*cap=*/3);
  for (int i = 0; i < 3; ++i) Client();
  ASSERT_TRUE(Eventually([&] { return Taken() == 3; }));
  EXPECT_EQ(door_->connections(), 3);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(ClosedByDoor(Client()));
  EXPECT_EQ(door_->refused(), 2u);
  EXPECT_EQ(Taken(), 3u);

  // The door learns of an end only by looking; a connection at the cap
  // makes it look.
  EndOne();
  ASSERT_TRUE(Eventually([&] {
    pollfd p{Client(), POLLIN, 0};
    ::poll(&p, 1, 200);  // a refused one is closed at once; a taken one stays open
    return Taken() == 3;
  }));
  EXPECT_EQ(door_->connections(), 3);
}

// Out of descriptors, the door still takes every waiting connection off the
// backlog and closes it, so clients learn at once; once descriptors are
// free again, connections are handed over as before.
TEST_F(DoorTest, OutOfDescriptorsWaitingConnectionsAreShedNotLeftQueued) {
  Open(/*cap=*/100);
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(Socket());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> fillers;
  rlimit tight = before;
  tight.rlim_cur = FillDescriptorTable(fillers);  // nothing new opens
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (const int fd : waiting) Client(fd);
  int shed = 0;
  for (const int fd : waiting) shed += ClosedByDoor(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  for (const int fd : fillers) ::close(fd);
  EXPECT_EQ(shed, 20);
  EXPECT_EQ(door_->refused(), 20u);
  EXPECT_EQ(Taken(), 0u);

  Client();
  EXPECT_TRUE(Eventually([&] { return Taken() == 1; }));
}

TEST_F(DoorTest, CloseEndsTheDoorAndThePort) {
  Open(/*cap=*/3);
  Client();
  ASSERT_TRUE(Eventually([&] { return Taken() == 1; }));
  door_->Close();
  door_->Close();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(Taken(), 1u);  // handed over, never taken back
}

TEST(FitConnectionCapsTest, BothServersFitBesideTheReserve) {
  const struct {
    int http, rpc;
    uint64_t open_files;
    ConnectionCaps want;
  } cases[] = {
      {1024, 1024, 1 << 20, {1024, 1024}},
      {1024, 1024, 256 + 1024 * 4 + 1024, {1024, 1024}},
      // Short of that, both shrink in proportion to what they would take.
      {1024, 1024, 2048, {358, 359}},
      {1024, 1024, 320, {12, 13}},
      {1024, 1024, 100, {1, 1}},
      {16, 4096, 2048, {6, 1765}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open_files);
    const ConnectionCaps got = FitConnectionCaps(c.http, c.rpc, c.open_files);
    EXPECT_EQ(got.http, c.want.http);
    EXPECT_EQ(got.rpc, c.want.rpc);
    if (c.open_files > 256 + 5) {
      EXPECT_LE(256 + got.http * 4 + got.rpc, c.open_files);
    }
  }
}

}  // namespace
}  // namespace ostrel::server
