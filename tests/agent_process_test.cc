// The built agent run as a child process: command line, environment
// selection, configuration errors, signals and the farewell, exit codes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/agent_harness.h"
#include "tests/child_process.h"
#include "tests/test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using testing::ChildProcess;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the agent with chosen arguments, environment and configuration and checks its exit code,
// its two output streams and what it left on disk. A test that needs a running agent writes a
// configuration, constructs the child, waits in ExpectRunning, sends a signal and calls Wait; a
// test of a failing start goes straight to Wait. Full output is compared after Wait, when the
// child can write no more. Children of one test share ports and store folder, so an earlier one
// has to exit before the next can start, except where the clash itself is tested.
constexpr const char* kFarewell = "Agent EXITED!\n ---> Bye!(๑╹◡╹)/\"\"\" \n";

// Adds nothing but a suite name, and with it a broker of its own through the inherited
// SetUpTestSuite.
class AgentProcessTest : public testing::AgentFixture {};

TEST_F(AgentProcessTest, VersionPrintsOnlyTheVersionLineWithoutConfiguration) {
  for (const char* flag : {"-v", "--version"}) {
    ChildProcess agent(Binary(), Opts({flag}));
    EXPECT_EQ(agent.Wait(), 0);
    // The anchors make this one line the whole output. The commit may be empty, but if present it
    // is seven hexadecimal digits; excluding commas and newlines keeps one field from swallowing
    // the next.
    EXPECT_THAT(agent.out(),
                ContainsRegex("^Version: [^,\n]+, Commit: ([0-9a-f]{7})?, Compiler: [^,\n]+, "
                              "Date: [^\n]+\n$"));
    EXPECT_EQ(agent.err(), "");
  }
}

TEST_F(AgentProcessTest, HelpListsTheOptions) {
  ChildProcess agent(Binary(), Opts({"--help"}));
  EXPECT_EQ(agent.Wait(), 0);
  // Help that was asked for goes to standard output with exit code 0; after a bad command line,
  // tested below, it goes to standard error with exit code 1.
  EXPECT_THAT(agent.out(), AllOf(HasSubstr("-c, --config"), HasSubstr("specify config file path."),
                                 HasSubstr("-e, --env"),
                                 HasSubstr("specify running environment, default development."),
                                 HasSubstr("-v, --version"), HasSubstr("version info")));
}

TEST_F(AgentProcessTest, BadCommandLineExitsOne) {
  // An unknown long option, an unknown short one, and a known option without its value.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"-x"}, {"--config"}}) {
    ChildProcess agent(Binary(), Opts(args));
    EXPECT_EQ(agent.Wait(), 1) << args[0];
    // The parser's text, the help, and the same text once more as a log line.
    EXPECT_THAT(agent.err(), AllOf(HasSubstr("--config"),
                                   ContainsRegex("\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} .+\n$")))
        << args[0];
  }
}

struct EnvCase {
  // Also becomes the test's name through the generator below, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  const char* run_mode;    // shown in the run-mode line
  const char* store_kind;  // the document whose store gets opened

  // GoogleTest finds this friend by argument-dependent lookup and prints the case's name;
  // otherwise it would dump the struct's bytes.
  friend void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }
};

// Runs as a suite apart from AgentProcessTest, so it gets another broker after the earlier suite's
// one is deleted.
class EnvironmentTest : public AgentProcessTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(EnvironmentTest, SelectsTheDocumentAndRunMode) {
  // The three documents share their ports and differ in kind and store path, so the store that
  // gets locked shows which document was chosen.
  const std::string config = WriteConfig({"development", "production", "test"});
  std::vector<std::string> args = {"-c", config};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  // Opts lists RunningEnv among the variables to unset, so that a value in the tester's own shell
  // does not pick the document.
  ChildProcess agent(Binary(), Opts(args, GetParam().env));
  // Waits for the lock on the expected store: an agent that chose another document would serve,
  // yet this would time out.
  ExpectRunning(agent, GetParam().store_kind);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.out(), HasSubstr(std::string("\n+++ Running Environment: ") +
                                     GetParam().run_mode + " +++\n"));
}

// Run mode and document are separate results. With `--env test` the test store is opened while the
// mode line says development; only production shows up as a mode of its own. The variable
// overrides the option when it says production, and any other value tried here leaves the option
// in charge.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentTest,
    ::testing::Values(
        EnvCase{"DefaultIsDevelopment", {}, {}, "development", "development"},
        EnvCase{"OptionTest", {"--env", "test"}, {}, "development", "test"},
        EnvCase{"LongOptionWithEquals", {"--env=production"}, {}, "production", "production"},
        EnvCase{"VariableForcesProduction",
                {},
                {{"RunningEnv", "production"}},
                "production",
                "production"},
        EnvCase{"VariableBeatsOption",
                {"-e", "test"},
                {{"RunningEnv", "production"}},
                "production",
                "production"},
        EnvCase{"OtherVariableValueChangesNothing",
                {"-e", "test"},
                {{"RunningEnv", "development"}},
                "development",
                "test"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentProcessTest, StopSignalEndsWithTheFarewell) {
  const std::string config = WriteConfig({"development"});
  // Both rounds use the same configuration, ports and store. The second agent can start only
  // because Wait has seen the first one exit and let go of the store's lock.
  for (int sig : {SIGTERM, SIGINT}) {
    ChildProcess agent(Binary(), Opts({"--config=" + config}));
    ExpectRunning(agent, "development");
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(), 0);
    const std::string err = agent.err();
    EXPECT_THAT(err, ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} agent exiting...\n"));
    // Compared byte for byte, including the non-ASCII characters and the trailing space before the
    // newline.
    EXPECT_THAT(err, HasSubstr(kFarewell));
    EXPECT_THAT(err, Not(HasSubstr("Close leveldb failed!")));
  }
}

TEST_F(AgentProcessTest, SecondSignalDuringStopIsIgnored) {
  const std::string config = WriteConfig({"development"});
  ChildProcess agent(Binary(), Opts({"-c", config}));
  ExpectRunning(agent, "development");
  agent.Signal(SIGTERM);
  // Sent without a pause, so these land while the agent is stopping. Had the default action been
  // restored after the first signal, one of them would kill the process before its farewell.
  agent.Signal(SIGINT);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.err(), HasSubstr(kFarewell));
}

TEST_F(AgentProcessTest, ConfigurationErrorsEndTheStart) {
  const std::string config = WriteConfig({"development"});
  {
    // The file holds only a development document, so asking for production finds none.
    ChildProcess agent(Binary(), Opts({"-c", config, "-e", "production"}));
    EXPECT_EQ(agent.Wait(), 1);
    // EndsWith shows that the load error is the last thing written: nothing else was started or
    // logged after it. The message asks for a correct running environment.
    EXPECT_THAT(agent.err(),
                EndsWith(" Load config error, 请指定正确的运行环境[production/development]\n"));
  }
  {
    ChildProcess agent(Binary(), Opts({}));  // the default path does not exist here
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_THAT(agent.err(), EndsWith(" Load config error, open ./conf/configuration.yaml: no "
                                      "such file or directory\n"));
  }
  // An access list the server could apply only in part.
  for (const auto& [http_extra, problem] :
       {std::pair<std::string, std::string>{"    upload_networks: [\"10.20.0.0/33\"]\n",
                                            "server.http.upload_networks: invalid CIDR address: "
                                            "10.20.0.0/33"},
        std::pair<std::string, std::string>{"    cors_origins: [\"*\"]\n",
                                            "server.http.cors_origins: *: a wildcard"}}) {
    // Writes to the same path as the configuration above and replaces it. A prefix length of 33 is
    // beyond the 32 bits of an IPv4 address.
    const std::string config = WriteConfig({"development"}, BrokerAddress(), http_extra);
    ChildProcess agent(Binary(), Opts({"-c", config}));
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_THAT(agent.err(), HasSubstr(" Load config error, " + problem));
    // The path is the same for every child in this test, so this also shows that none of the
    // earlier failed starts opened the store.
    EXPECT_FALSE(fs::exists(StorePath("development"))) << "the store was opened";
  }
}

TEST_F(AgentProcessTest, CheckConfigReportsProblemsWithoutOpeningAnything) {
  const std::string key = (dir_ / "id_rsa").string();
  const std::string leases = (dir_ / "dhcpd.leases").string();
  std::ofstream(key) << "key\n";
  // Set explicitly, because the mode of a new file depends on the umask and the check looks at the
  // key's permissions.
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  std::ofstream(leases) << "";
  // Passed as `queue_extra`, which ConfigDocument writes after the queue's own lines. Starting at
  // column 0, it ends the queue block and opens a top-level one.
  const std::string agent_config =
      "agent_config:\n  key_file: " + key + "\n  dhcp_lease_file: " + leases + "\n";
  {
    const std::string config =
        WriteConfig({"development"}, "127.0.0.1:1", "", agent_config, "@every 1m");
    ChildProcess agent(Binary(), Opts({"-t", "-c", config}));
    EXPECT_EQ(agent.Wait(), 0) << agent.err();
    EXPECT_THAT(agent.out(), HasSubstr("configuration ok\n"));
    EXPECT_EQ(agent.err(), "");
    // Neither the store nor the broker (nobody listens there) was touched.
    EXPECT_FALSE(fs::exists(StorePath("development")));
  }
  {
    // Adds read access for the group. Together with the bad cron spec this makes two problems, and
    // both must be reported in one run.
    ASSERT_EQ(chmod(key.c_str(), 0640), 0);
    const std::string config =
        WriteConfig({"development"}, "127.0.0.1:1", "", agent_config, "@every nothing");
    ChildProcess agent(Binary(), Opts({"--check-config", "-c", config}));
    EXPECT_EQ(agent.Wait(), 1);
    // The report begins with the setting's name, without the timestamp that log lines carry.
    EXPECT_THAT(agent.err(), ::testing::StartsWith("cron.spec: "));
    EXPECT_THAT(agent.err(), HasSubstr("\nagent_config.key_file: " + key + " has mode 0640"));
    EXPECT_THAT(agent.out(), Not(HasSubstr("configuration ok")));
  }
  {
    ChildProcess agent(Binary(), Opts({"-t", "-c", (dir_ / "none.yaml").string()}));
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_THAT(agent.err(), HasSubstr("none.yaml: open "));
  }
}

TEST_F(AgentProcessTest, HealthzAnswersOverRpc) {
  const std::string config = WriteConfig({"development"});
  ChildProcess agent(Binary(), Opts({"-c", config}));
  ExpectRunning(agent, "development");
  protos::AgentResponse reply;
  ASSERT_TRUE(Healthz(&reply).ok());
  // Healthz answers with the usual envelope: code 200 in meta and the fixed text "bar" as data.
  EXPECT_EQ(reply.meta().code(), 200u);
  EXPECT_EQ(reply.data(), "bar");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string err = agent.err();
  EXPECT_THAT(err, HasSubstr(" GRPC listen and serve: 127.0.0.1:"));
  // The stop lines in their order.
  const size_t exiting = err.find("agent exiting...");
  const size_t stopping = err.find("Stopping grpc server...");
  const size_t stopped = err.find("Grpc server stopped!");
  const size_t bye = err.find("Agent EXITED!");
  EXPECT_LT(exiting, stopping);
  EXPECT_LT(stopping, stopped);
  EXPECT_LT(stopped, bye);
  EXPECT_NE(bye, std::string::npos);
}

// A listener on 127.0.0.1:port, closed with the object.
struct Listener {
  explicit Listener(int port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // False when either bind or listen fails, for instance because the port was taken in the
    // meantime. Tests must check it before relying on the port being held.
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
  }
  ~Listener() { close(fd); }
  int fd;
  bool ok = false;
};

TEST_F(AgentProcessTest, HttpServesBesideRpcAndClosesAfterIt) {
  const std::string config = WriteConfig({"development"});
  ChildProcess agent(Binary(), Opts({"-c", config}));
  // Waits for the store and the RPC answer only; the HTTP side is checked by the request below.
  ExpectRunning(agent, "development");
  httplib::Client client("127.0.0.1", http_port_);
  auto health = client.Get("/agent/manage/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(health->body, HasSubstr("\"under_processing\":0"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string err = agent.err();
  EXPECT_THAT(err,
              HasSubstr(" Http listen and serve:  127.0.0.1:" + std::to_string(http_port_) + "\n"));
  const size_t rpc_stopped = err.find("Grpc server stopped!");
  // Despite its wording, this line belongs to an ordinary stop: the test expects it together with
  // exit code 0.
  const size_t closed = err.find(" Failed to start http server. http: Server closed\n");
  const size_t http_stopped = err.find(" Http server has been stopped!\n");
  const size_t bye = err.find("Agent EXITED!");
  ASSERT_NE(closed, std::string::npos) << err;
  // Both servers stop taking requests at once, so the RPC and HTTP lines may
  // come in either order; both come before the farewell.
  EXPECT_LT(rpc_stopped, bye);
  EXPECT_LT(closed, http_stopped);
  EXPECT_LT(http_stopped, bye);
  // The access log line of the request is on standard output.
  EXPECT_THAT(agent.out(), HasSubstr("\"GET /agent/manage/healthz HTTP/1.1 200 "));
}

TEST_F(AgentProcessTest, TakenHttpPortLeavesTheAgentRunning) {
  // Takes the port before the agent starts and holds it until the test ends.
  Listener holder(http_port_);
  ASSERT_TRUE(holder.ok);
  ChildProcess agent(Binary(), Opts({"-c", WriteConfig({"development"})}));
  // Passes without an HTTP server, since it asks only for the store's lock and an RPC answer. A
  // taken RPC port, in contrast, ends the start with exit code 1, as the next test shows.
  ExpectRunning(agent, "development");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.err(),
              HasSubstr(" Failed to start http server. listen tcp 127.0.0.1:" +
                        std::to_string(http_port_) + ": bind: address already in use\n"));
  EXPECT_THAT(agent.err(), HasSubstr(kFarewell));
}

TEST_F(AgentProcessTest, UnreachableBrokerOrTakenRpcPortEndsTheStart) {
  {
    // The port was free a moment ago, so nothing is expected to answer there as a broker.
    ChildProcess agent(
        Binary(),
        Opts({"-c", WriteConfig({"development"},
                                "127.0.0.1:" + std::to_string(testutil::UnusedLoopbackPort()))}));
    EXPECT_EQ(agent.Wait(std::chrono::seconds(60)), 1);
    EXPECT_THAT(agent.err(), HasSubstr(" Init Queue producer error, "));
  }
  {
    // Another listener holds the RPC port.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(grpc_port_));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    // Uses the suite's working broker, so the taken RPC port is the only thing in the way of this
    // start.
    ChildProcess agent(Binary(), Opts({"-c", WriteConfig({"development"})}));
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_THAT(agent.err(), ContainsRegex(" Start rpc server error, .*address already in use"));
    close(fd);
  }
}

TEST_F(AgentProcessTest, HeldOrDamagedStoreEndsTheStart) {
  const std::string config = WriteConfig({"development"});
  ChildProcess first(Binary(), Opts({"-c", config}));
  ExpectRunning(first, "development");

  // Shares its ports with the first agent as well, yet the error must be about the database: the
  // store's lock stops the start before the taken ports do.
  ChildProcess second(Binary(), Opts({"-c", config}));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.err(), ContainsRegex(" Init DB error, .*lock.*\n$"));

  // The first agent has to be gone before its files are altered, and so that the next failure
  // comes from the damage and not from the lock.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);

  // A CURRENT file that names no manifest.
  std::ofstream(StorePath("development") + "/CURRENT", std::ios::trunc) << "MANIFEST-999999\n";
  // LevelDB reads CURRENT to learn which manifest describes the database, so a name without a file
  // keeps it from opening.
  ChildProcess damaged(Binary(), Opts({"-c", config}));
  EXPECT_EQ(damaged.Wait(), 1);
  EXPECT_THAT(damaged.err(), HasSubstr(" Init DB error, "));
}

// A damaged database ends every start the same way; the line says how to
// mend it, and --repair does, but never under a running agent.
TEST_F(AgentProcessTest, RepairMendsADamagedSpoolAndRefusesARunningAgent) {
  const std::string config = WriteConfig({"development"});
  {
    ChildProcess agent(Binary(), Opts({"-c", config}));
    ExpectRunning(agent, "development");
    // Runs while the agent still holds its database, and must refuse.
    ChildProcess repair(Binary(), Opts({"-c", config, "--repair"}));
    EXPECT_EQ(repair.Wait(), 1);
    EXPECT_THAT(repair.err(), HasSubstr("stop the agent first"));
    // The agent must still stop normally, so the refused repair did not bring it down.
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
  // A second database beside the store, with the store's path plus ".spool". Its folder exists
  // because the agent ran above; opening a file for writing would not create it.
  const std::string spool = StorePath("development") + ".spool";
  std::ofstream(spool + "/CURRENT", std::ios::trunc) << "MANIFEST-999999\n";
  {
    ChildProcess damaged(Binary(), Opts({"-c", config}));
    EXPECT_EQ(damaged.Wait(), 1);
    // The log line must give the full command with this configuration's path, ready to be run as
    // it stands.
    EXPECT_THAT(damaged.err(), AllOf(HasSubstr(" Init message spool error, Corruption: "),
                                     HasSubstr("ostrel_agent --repair -c " + config)));
  }
  {
    ChildProcess repair(Binary(), Opts({"-c", config, "--repair"}));
    EXPECT_EQ(repair.Wait(), 0) << repair.out() << repair.err();
    // Both databases are reported as repaired, although only the spool was damaged.
    EXPECT_THAT(repair.out(), HasSubstr("spool " + spool + ": repaired"));
    EXPECT_THAT(repair.out(), HasSubstr("store " + StorePath("development") + ": repaired"));
  }
  // The real proof of the repair: an ordinary start on the same folders serves again and stops
  // with 0.
  ChildProcess agent(Binary(), Opts({"-c", config}));
  ExpectRunning(agent, "development");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
}  // namespace ostrel
