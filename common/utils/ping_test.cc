#include "common/utils/ping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/cmd.h"

namespace ostrel::utils {
namespace {

using std::chrono::seconds;

TEST(PingArgvTest, BuildsTheThreeArguments) {
  struct Case {
    int count;
    int timeout;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, 3, {"/bin/ping", "-c1", "-W3", "10.0.0.1"}},
      {1, 0, {"/bin/ping", "-c1", "-W5", "10.0.0.1"}},  // 0 or less means 5 seconds
      {1, -2, {"/bin/ping", "-c1", "-W5", "10.0.0.1"}},
      {4, 12, {"/bin/ping", "-c4", "-W12", "10.0.0.1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::PingArgv("10.0.0.1", c.count, c.timeout), c.want);
  }
}

TEST(PingWithTimeoutTest, EmptyListGivesNoEntries) { EXPECT_TRUE(PingWithTimeout(1, {}).empty()); }

TEST(PingWithTimeoutTest, LoopbackAnswersAndDuplicatesMerge) {
  std::map<std::string, Status> r = PingWithTimeout(2, {"127.0.0.1", "127.0.0.1"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r["127.0.0.1"].ok()) << r["127.0.0.1"].message();
}

TEST(PingWithTimeoutTest, HyphenAddressIsNeverPassedToPing) {
  // "-V" would make ping print its version and exit 0, i.e. "answered".
  std::map<std::string, Status> r = PingWithTimeout(1, {"-V", "127.0.0.1"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r["-V"].message(), "invalid address \"-V\": must not begin with a hyphen");
  EXPECT_TRUE(r["127.0.0.1"].ok()) << r["127.0.0.1"].message();
}

// Two network namespaces of the test's own, joined by a veth pair:
//
//   client  10.213.7.1/24 --- 10.213.7.2/24  peer (router; ignores echo requests)
//   route 10.213.9.0/24 via the peer            unreachable 10.213.9.0/24
//
// Checks run on a thread that has joined the client namespace; the ping
// processes it starts inherit that namespace. No packet leaves the two.
class PingNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const std::string tag = std::to_string(::getpid());
    client_ = "ostrel_ut_c" + tag;
    peer_ = "ostrel_ut_p" + tag;
    if (!Sh("ip netns add " + client_).ok()) GTEST_SKIP() << "ip netns is unavailable";
    created_ = true;
    const std::string c = "ip -n " + client_ + " ";
    const std::string p = "ip -n " + peer_ + " ";
    const std::string setup[] = {
        "ip netns add " + peer_,
        c + "link set lo up",
        p + "link set lo up",
        c + "link add ut0 type veth peer name ut1 netns " + peer_,
        c + "addr add 10.213.7.1/24 dev ut0",
        p + "addr add 10.213.7.2/24 dev ut1",
        c + "link set ut0 up",
        p + "link set ut1 up",
        "ip netns exec " + peer_ +
            " sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_echo_ignore_all=1",
        p + "route add unreachable 10.213.9.0/24",
        c + "route add 10.213.9.0/24 via 10.213.7.2",
    };
    for (const std::string& cmd : setup) {
      Status s = Sh(cmd);
      if (!s.ok()) GTEST_SKIP() << "cannot build the test network: " << cmd << ": " << s.message();
    }
  }

  void TearDown() override {
    if (!created_) return;
    (void)Sh("ip netns del " + client_);
    (void)Sh("ip netns del " + peer_);
  }

  // Runs `fn` on a thread inside the client namespace.
  void InClient(const std::function<void()>& fn) {
    std::thread t([&] {
      const int ns = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(ns, 0);
      const int rc = ::setns(ns, CLONE_NEWNET);
      ::close(ns);
      ASSERT_EQ(rc, 0);
      fn();
    });
    t.join();
  }

  static Status Sh(const std::string& cmd) {
    CommandExecutorWithTimeout run{.cmd = cmd + " 2>&1", .timeout = seconds(10)};
    Status s = run.Execute();
    return s.ok() ? s : Status::Error(s.message() + ": " + run.Stdout());
  }

  std::string client_;
  std::string peer_;
  bool created_ = false;
};

TEST_F(PingNamespaceTest, ResultsByKindOfFailure) {
  struct Case {
    const char* address;
    const char* want;  // empty: answered
  };
  const Case cases[] = {
      {"127.0.0.1", ""},
      // The peer is there but ignores echo requests: no reply at all.
      {"10.213.7.2", "exit status 1"},
      // The peer answers with ICMP host unreachable, which ping prints as
      // "Destination Host Unreachable".
      {"10.213.9.5", "Host Unreachable "},
      // No route: ping says "connect: Network is unreachable", in lower case,
      // which is not the marker.
      {"10.213.50.1", "exit status 2"},
  };
  std::vector<std::string> addresses;
  for (const Case& c : cases) addresses.push_back(c.address);

  std::map<std::string, Status> r;
  InClient([&] { r = PingWithTimeout(1, addresses); });

  ASSERT_EQ(r.size(), std::size(cases));
  for (const Case& c : cases) {
    EXPECT_EQ(r[c.address].message(), c.want) << c.address;
  }
}

}  // namespace
}  // namespace ostrel::utils
