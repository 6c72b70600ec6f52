// The lab itself: the agent's ssh command form reaches a simulated server,
// whose script posts back to the root side; a stopped sshd; the agent in its
// namespace; the broker reader; teardown, also after a crashed run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/lab/lab.h"

namespace ostrel::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the lab with real processes: each test adds servers, runs ssh through the lab as the
// agent would, and judges by exit codes, output and files under a server's root. Callbacks from
// servers arrive on the HTTP thread of Receiver, which hands them to the test thread under a
// mutex. Most tests use the fixture's own lab, while the teardown tests build further Lab objects
// because they must decide when, or whether, one is destroyed. The crash test starts this same
// binary again and learns the dead lab's names from its output.
constexpr const char* kSsh = "/usr/bin/ssh";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives standard output only; the exit code and standard error are dropped, so a caller has to
// judge by the text.
std::string Command(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess p(program, {.args = args});
  p.Wait();
  return p.out();
}

// True once `pid` is gone (or only a zombie waiting for its reaper).
bool Gone(pid_t pid) {
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or ')', hence the search from the right. In "812 (sleep) Z 1" the last ')' is at index
  // 10, so index 12 is the state, 'Z'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.substr(paren + 2, 1) == "Z";
}

// The agent's ssh command line, as it runs a site script on a server.
std::vector<std::string> SshArgs(const std::string& ip, const std::string& remote) {
  // `remote` stays one argument: ssh hands it to the login shell on the server, so redirections,
  // ';' and '&' in it take effect there and not on this side.
  return {"-i", "/opt/ostrel/id_rsa_openssh", "-o", "ConnectTimeout=5", "-l", "root", ip, remote};
}

// Stands in for the agent's HTTP server: records upload bodies and who sent them.
class Receiver {
 public:
  explicit Receiver(const std::string& host) {
    server_.Post("/agent/upload/lldp", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test waits in WaitFor, so `posts_` is
      // touched only under the lock.
      std::lock_guard<std::mutex> lock(mu_);
      posts_.push_back(req.remote_addr + " " + req.body);
      res.set_content("{}", "application/json");
      cv_.notify_all();
    });
    // Binding happens before the thread starts, so port() is already settled when the constructor
    // returns. A failed bind gives a port below 1, which the test asserts against.
    port_ = server_.bind_to_any_port(host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Receiver() {
    // stop() makes the listening call return; without it join() would wait forever, and a thread
    // left unjoined would end the process.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy of everything received, which may be fewer than `n` once `bound` has passed, or
  // more than `n`. Callers therefore compare the whole list.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, bound, [&] { return posts_.size() >= n; });
    return posts_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> posts_;
};

class LabSmokeTest : public LabTest {};

TEST_F(LabSmokeTest, ScriptFetchedOverSshPostsBackToTheRootSide) {
  auto server = lab_.AddServer();
  ASSERT_TRUE(server.ok()) << server.status().message();
  Receiver agent(lab_.HostIp());
  ASSERT_GT(agent.port(), 0);
  lab_.SetScript("pre", "lldp.sh",
                 "wget -q -O /dev/null --header='Content-Type: application/json' "
                 "--post-data=\"{\\\"ip\\\":\\\"$1\\\",\\\"ks_ip\\\":\\\"$2\\\"}\" http://" +
                     lab_.AgentAddress(agent.port()) + "/agent/upload/lldp\n");
  const std::string ip = (*server)->ip;
  const std::string ks_ip = "192.0.2.77";
  // Noted before the run, since the host may have such a file of its own; only a change would show
  // that the script landed there.
  const bool host_had_script = fs::exists("/root/lldp.sh");

  auto ssh = lab_.RunAsAgent(
      kSsh, SshArgs(ip, "wget -t1 --timeout=2s http://" + lab_.ScriptServer() +
                            "/reinstallos_pre/lldp.sh -O lldp.sh &> lldp.log ; /bin/bash lldp.sh " +
                            ip + " " + ks_ip + " &> lldp.log &"));
  // The final '&' puts just the script in the background, and its redirected output lets ssh
  // return without it. Exit 0 thus doesn't mean the post has arrived, so the next check waits for
  // it.
  ASSERT_EQ(ssh->Wait(20s), 0) << ssh->err() << lab_.SshdLog(**server);

  EXPECT_THAT(agent.WaitFor(1, 10s),
              ElementsAre(ip + " {\"ip\":\"" + ip + "\",\"ks_ip\":\"" + ks_ip + "\"}"))
      << ReadFile((*server)->root / "lldp.log");
  EXPECT_THAT(lab_.ScriptRequests(), ElementsAre("/reinstallos_pre/lldp.sh"));
  // The remote command ran in the server's own /root, not the host's.
  EXPECT_TRUE(fs::exists((*server)->root / "lldp.sh"));
  EXPECT_EQ(fs::exists("/root/lldp.sh"), host_had_script);
}

TEST_F(LabSmokeTest, StoppedSshdFailsWithinConnectTimeoutAndRestarts) {
  auto server = lab_.AddServer();
  ASSERT_TRUE(server.ok()) << server.status().message();
  Server& s = **server;

  lab_.StopSshd(s);
  const auto start = std::chrono::steady_clock::now();
  auto down = lab_.RunAsAgent(kSsh, SshArgs(s.ip, "true"));
  // 255 is ssh's own failure code; had the remote "true" run, its 0 would have come back instead.
  EXPECT_EQ(down->Wait(20s), 255);
  // Staying under the 5 s of ConnectTimeout shows the connection was refused outright, not left to
  // time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(down->err(), HasSubstr("Connection refused"));

  const Status restarted = lab_.StartSshd(s);
  ASSERT_TRUE(restarted.ok()) << restarted.message();
  auto up = lab_.RunAsAgent(kSsh, SshArgs(s.ip, "echo up"));
  EXPECT_EQ(up->Wait(20s), 0) << up->err() << lab_.SshdLog(s);
  EXPECT_EQ(up->out(), "up\n");
}

TEST_F(LabSmokeTest, AgentInItsNamespaceIsReachableFromServers) {
  auto server = lab_.AddServer();
  ASSERT_TRUE(server.ok()) << server.status().message();
  const int http_port = lab_.FreePort();
  const std::string config = (lab_.AgentDir() / "configuration.yaml").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the agent reads it.
  std::ofstream(config) << "kind: development\n"
                        << "server:\n  grpc:\n    listen: 127.0.0.1:" << lab_.FreePort()
                        << "\n  http:\n    listen: " << lab_.AgentAddress(http_port) << "\n"
                        << "database:\n  path: " << (lab_.AgentDir() / "db").string() << "\n"
                        << "logger:\n  file_path: " << (lab_.AgentDir() / "agent.log").string()
                        << "\n"
                        << "cron:\n  spec: \"@every 1m\"\n"
                        << "queue:\n  hosts: [\"" << broker().address()
                        << "\"]\n  topic: " << kResultTopic << "\n  buf_size: 10\n  pool_size: 1\n"
                        << "agent_config:\n  script_server: \"" << lab_.ScriptServer() << "\"\n";

  auto agent = lab_.StartAgent(config);
  ASSERT_TRUE(agent->WaitUntil([&] {
    return agent->err().find("Http listen and serve") != std::string::npos;
  })) << agent->err();
  // Asked from the server, with the health answer coming back over ssh.
  std::string answer;
  // Each try is a new ssh and wget. With -q a failed fetch prints nothing, so an empty answer
  // means try again.
  ASSERT_TRUE(agent->WaitUntil([&] {
    auto ssh = lab_.RunAsAgent(
        kSsh, SshArgs((*server)->ip, "wget -q -O - http://" + lab_.AgentAddress(http_port) +
                                         "/agent/manage/healthz"));
    ssh->Wait(20s);
    answer = ssh->out();
    return !answer.empty();
  })) << agent->err();
  EXPECT_THAT(answer, HasSubstr("\"under_processing\":0"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->err();
}

TEST_F(LabSmokeTest, ReadMessagesReturnsEachMessageOnce) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", broker().address(), err);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  ASSERT_NE(producer, nullptr) << err;
  for (std::string value : {"one", "two", "three"}) {
    // produce() only queues the message, and RK_MSG_COPY is needed because `value` dies with each
    // pass. Naming partition 0 for all three keeps them in order.
    ASSERT_EQ(producer->produce(kResultTopic, 0, RdKafka::Producer::RK_MSG_COPY, value.data(),
                                value.size(), nullptr, 0, 0, nullptr),
              RdKafka::ERR_NO_ERROR);
  }
  ASSERT_EQ(producer->flush(10000), RdKafka::ERR_NO_ERROR);

  EXPECT_THAT(broker().ReadMessages(kResultTopic, 2, 10s), ElementsAre("one", "two"));
  // Two are asked for but one is left: the reader goes on after "two" and returns a short list
  // when the time is up.
  EXPECT_THAT(broker().ReadMessages(kResultTopic, 2, 1s), ElementsAre("three"));
  EXPECT_THAT(broker().ReadMessages(kResultTopic, 1, 200ms), ElementsAre());
}

TEST_F(LabSmokeTest, TeardownLeavesNothingBehind) {
  auto lab = std::make_unique<Lab>();
  ASSERT_TRUE(lab->Start().ok());
  auto server = lab->AddServer();
  ASSERT_TRUE(server.ok()) << server.status().message();
  // Something left running in the background by a remote command.
  auto ssh = lab->RunAsAgent(kSsh, SshArgs((*server)->ip, "sleep 600 &> /dev/null & echo $!"));
  ASSERT_EQ(ssh->Wait(20s), 0) << ssh->err();
  // The pid printed by the remote shell is later looked up in this process's /proc, so the check
  // relies on both sharing a pid numbering. Output that isn't a number becomes 0 and fails the
  // next assertion.
  const pid_t sleeper = std::atoi(ssh->out().c_str());
  ASSERT_GT(sleeper, 0);
  const std::string netns = lab->NetnsPrefix();
  const std::string links = lab->LinkPrefix();
  const fs::path dir = lab->dir();
  // Seeing the name listed now gives its absence after the reset a meaning.
  ASSERT_THAT(Command("/usr/sbin/ip", {"netns", "list"}), HasSubstr(netns));

  lab.reset();
  EXPECT_THAT(Command("/usr/sbin/ip", {"netns", "list"}), Not(HasSubstr(netns)));
  // The leading space ties the match to the start of an interface name, as in "7: name".
  EXPECT_THAT(Command("/usr/sbin/ip", {"-o", "link", "show"}), Not(HasSubstr(" " + links)));
  EXPECT_FALSE(fs::exists(dir));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!Gone(sleeper) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(Gone(sleeper));
}

// Run only by CrashedRunIsRemovedByTheNextLab, in a child process: a lab
// whose process ends without its teardown.
TEST_F(LabSmokeTest, DISABLED_CrashingRun) {
  auto* lab = new Lab;  // never destroyed
  ASSERT_TRUE(lab->Start().ok());
  ASSERT_TRUE(lab->AddServer().ok());
  ASSERT_THAT(Command("/usr/sbin/ip", {"netns", "list"}), HasSubstr(lab->NetnsPrefix()));
  std::cout << "NAMES " << lab->NetnsPrefix() << " " << lab->LinkPrefix() << " "
            << lab->dir().string() << std::endl;
  // Skips destructors and exit handlers, so the fixture's lab isn't torn down either. Buffers
  // aren't flushed, which is why the names line ends in std::endl.
  std::_Exit(0);
}

TEST_F(LabSmokeTest, CrashedRunIsRemovedByTheNextLab) {
  ChildProcess crashing("/proc/self/exe", {.args = {"--gtest_also_run_disabled_tests",
                                                    "--gtest_filter=*.DISABLED_CrashingRun"}});
  ASSERT_EQ(crashing.Wait(60s), 0) << crashing.out() << crashing.err();
  // The child's output also holds the test runner's own lines, so reading starts just past the six
  // characters of "NAMES ".
  std::istringstream names(crashing.out().substr(crashing.out().find("NAMES ") + 6));
  std::string netns, links, dir;
  names >> netns >> links >> dir;
  ASSERT_FALSE(dir.empty()) << crashing.out();

  // (A lab of a test running in parallel may be the one that cleans up.)
  Lab next;
  ASSERT_TRUE(next.Start().ok());
  // `next` is still alive here, so these checks also need its names to differ from those of the
  // crashed lab.
  EXPECT_THAT(Command("/usr/sbin/ip", {"netns", "list"}), Not(HasSubstr(netns)));
  EXPECT_THAT(Command("/usr/sbin/ip", {"-o", "link", "show"}), Not(HasSubstr(" " + links)));
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace ostrel::lab
