/*
 * Pins the exact wording and order of the configuration problems. The fixture builds a
 * configuration that passes, with a real key and lease file in a temporary directory, and the
 * tests change a few settings in a copy and compare the whole list, so an extra or missing line
 * fails. ListenProblem and ReadHttpAccess are also called directly, the latter to see what it
 * built as well as what it reported.
 */
#include "cmd/agent/options/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace ostrel::options {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The accepted addresses cover both ends of the port range, 1 and 65535, and an empty host.
TEST(ListenProblemTest, AcceptsWhatTheServersListenOnAndNamesTheRest) {
  for (const char* good : {":9090", "127.0.0.1:8080", "agent.site.example:1", "[::1]:65535"}) {
    EXPECT_EQ(ListenProblem(good), "") << good;
  }
  // The pairs fall into three groups: no colon, a bad port, and a bad host. In "::1:80" the last
  // colon leaves "::1" as the host, which is refused for want of brackets.
  const std::pair<const char*, const char*> bad[] = {
      {"9090", "9090 is not host:port or :port"},
      {":0", ":0: the port must be a number from 1 to 65535"},
      {"host:65536", "host:65536: the port must be a number from 1 to 65535"},
      {"host:", "host:: the port must be a number from 1 to 65535"},
      {"host:80x", "host:80x: the port must be a number from 1 to 65535"},
      {"::1:80", "::1:80: the host is not an address or a name"},
      {"a b:80", "a b:80: the host is not an address or a name"},
  };
  for (const auto& [address, why] : bad) EXPECT_EQ(ListenProblem(address), why) << address;
}

// Gives each test its own directory and a configuration without problems, so whatever CheckConfig
// reports comes from the test's own change.
class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable string rather than a
    // literal, and tmpl holds the real name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "check_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    key_ = (dir_ / "id_rsa").string();
    leases_ = (dir_ / "dhcpd.leases").string();
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // mode is set.
    std::ofstream(key_) << "key\n";
    // A new file takes its mode from the umask, commonly 0644, which the key check would report.
    ASSERT_EQ(chmod(key_.c_str(), 0600), 0);
    // An empty lease file is enough, because the check asks for read permission and does not parse
    // it.
    std::ofstream(leases_) << "";
    good_.cron.spec = "0 */5 * * * *";
    good_.queue.hosts = {"127.0.0.1:9092"};
    // A pool size of 0 is a problem of its own, as a later test shows.
    good_.queue.pool_size = 1;
    good_.agent_config.key_file = key_;
    good_.agent_config.dhcp_lease_file = leases_;
  }
  // Removes the files with the directory, whichever modes or extra files a test left there.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string key_;
  std::string leases_;
  Config good_;
};

TEST_F(CheckConfigTest, AConfigurationThatWouldStartHasNoProblem) {
  EXPECT_THAT(CheckConfig(good_), IsEmpty());
}

// Breaks several blocks at once to show that one fault does not hide the next. ElementsAre also
// fixes the order: pool_size comes before the hosts because CheckQueue takes the queue's own
// option problems first.
TEST_F(CheckConfigTest, EveryProblemIsOneLineNamingItsSetting) {
  Config c = good_;
  c.server.grpc.listen = "localhost";
  c.server.http.listen = ":99999";
  c.cron.spec = "* * *";
  // The two hosts fail differently: "broker" lacks a port, while ":9092" has a valid port and no
  // host.
  c.queue.hosts = {"broker", ":9092"};
  c.queue.pool_size = 0;
  c.agent_config.key_file = (dir_ / "missing").string();
  c.agent_config.dhcp_lease_file = (dir_ / "no.leases").string();
  EXPECT_THAT(
      CheckConfig(c),
      ElementsAre(
          "server.grpc.listen: localhost is not host:port or :port",
          "server.http.listen: :99999: the port must be a number from 1 to 65535",
          "cron.spec: Expected 5 to 6 fields, found 3: * * *",
          "queue.pool_size must be at least 1, got 0",
          "queue.hosts: broker: broker is not host:port or :port", "queue.hosts: :9092: no host",
          "agent_config.key_file: " + c.agent_config.key_file + ": No such file or directory",
          "agent_config.dhcp_lease_file: " + c.agent_config.dhcp_lease_file +
              ": No such file or directory"));
}

// A key alone breaks the pairing rule and also names a missing file, so both lines are expected.
TEST_F(CheckConfigTest, TlsFilesGoTogetherAndMustBeReadable) {
  Config c = good_;
  c.server.grpc.tls_key = (dir_ / "server.key").string();
  EXPECT_THAT(
      CheckConfig(c),
      ElementsAre("server.grpc: tls_cert and tls_key go together (and tls_client_ca "
                  "needs them)",
                  "server.grpc.tls_key: " + c.server.grpc.tls_key + ": No such file or directory"));
  // Any readable files will do here, since the check looks at permission and not at certificate
  // contents.
  c.server.grpc.tls_key = key_;
  c.server.grpc.tls_cert = leases_;
  c.server.grpc.tls_client_ca = leases_;
  EXPECT_THAT(CheckConfig(c), IsEmpty());
}

// The rows run from settings that are ignored to ones that fail. "Etcd" shows that the backend
// name is case-sensitive, and its empty endpoint list is not reported because the check stops at
// the unknown name.
TEST_F(CheckConfigTest, TheSharedStoreIsCheckedWithoutConnecting) {
  const std::string missing = (dir_ / "ca.pem").string();
  // The expected problems are complete lists, so a row with an empty one asserts that nothing is
  // reported.
  const struct {
    std::string backend;
    EtcdOptions etcd;
    std::vector<std::string> problems;
  } cases[] = {
      {"", {}, {}},
      {"leveldb", {.endpoints = {"10.0.0.1:2379"}}, {}},  // not read with LevelDB
      {"Etcd", {}, {"database.backend: Etcd is neither leveldb nor etcd"}},
      {"etcd",
       {.endpoints = {"127.0.0.1:2379", "localhost:22379", "[::1]:2379"}, .prefix = "/site-a"},
       {}},
      {"etcd",
       {},
       {"database.etcd.endpoints: none given",
        "database.etcd.prefix: empty; give each site a prefix of its own"}},
      {"etcd",
       {.endpoints = {"etcd-1:2379", "127.0.0.1", ":2379"}, .prefix = "/a", .lease_ttl = 1},
       {"database.etcd.endpoints: etcd-1:2379 is not on loopback and database.etcd.tls_ca is "
        "empty: records hold management passwords, reach etcd over TLS",
        "database.etcd.endpoints: 127.0.0.1: 127.0.0.1 is not host:port or :port",
        "database.etcd.endpoints: :2379: no host",
        "database.etcd.lease_ttl must be at least 2 seconds, got 1"}},
      {"etcd", {.endpoints = {"etcd-1:2379"}, .prefix = "/a", .tls_ca = leases_}, {}},
      {"etcd",
       {.endpoints = {"127.0.0.1:2379"}, .prefix = "/a", .agent_id = "host/1"},
       {"database.etcd.agent_id: host/1 is not 1 to 64 bytes without \"/\" or control bytes"}},
      {"etcd",
       {.endpoints = {"127.0.0.1:2379"}, .prefix = "/a", .agent_id = "a\nb"},
       {"database.etcd.agent_id: a\\nb is not 1 to 64 bytes without \"/\" or control bytes"}},
      {"etcd",
       {.endpoints = {"etcd-1:2379"}, .prefix = "/a", .tls_cert = leases_, .tls_ca = missing},
       {"database.etcd: tls_cert and tls_key go together",
        "database.etcd.tls_ca: " + missing + ": No such file or directory"}},
  };
  for (const auto& k : cases) {
    // A fresh copy per row keeps one row's database settings out of the next.
    Config c = good_;
    c.database.backend = k.backend;
    c.database.etcd = k.etcd;
    EXPECT_EQ(CheckConfig(c), k.problems) << k.backend;
  }
}

// A directory is refused for its type before its mode is looked at, so it adds one line however it
// is protected.
TEST_F(CheckConfigTest, AKeyOthersCanReadOrThatIsNoFileIsAProblem) {
  ASSERT_EQ(chmod(key_.c_str(), 0644), 0);
  EXPECT_THAT(CheckConfig(good_),
              ElementsAre("agent_config.key_file: " + key_ +
                          " has mode 0644; ssh refuses a key others can read, make it 0600"));
  // good_ still names the key that is now 0644, but the copy points at the directory, so that mode
  // plays no part.
  Config c = good_;
  c.agent_config.key_file = dir_.string();
  EXPECT_THAT(CheckConfig(c),
              ElementsAre("agent_config.key_file: " + dir_.string() + " is not a regular file"));
}

// Runs each row through CheckConfig and through ReadHttpAccess, which must give the same lines.
// The entry ending in a newline must come out escaped.
TEST_F(CheckConfigTest, HttpAccessListsNameEveryEntryTheServerCouldNotApply) {
  const struct {
    std::vector<std::string> origins;
    std::vector<std::string> networks;
    std::vector<std::string> problems;
  } cases[] = {
      {{}, {}, {}},
      {{"https://ops.example", "http://10.0.0.7:8081"},
       {"10.20.0.0/16", "192.168.1.7/32", "2001:db8::/32", "::ffff:10.0.0.0/104"},
       {}},
      {{"https://ops.example/", "*", "null"},
       {},
       {"server.http.cors_origins: https://ops.example/: not scheme://host[:port] with scheme "
        "http or https and nothing after the port",
        "server.http.cors_origins: *: a wildcard would let every site read with the operators' "
        "credentials; list the origins",
        "server.http.cors_origins: null: sandboxed and local pages send it, and any site can "
        "make one"}},
      {{},
       {"10.20.0.0", "10.20.0.0/33", "10.020.0.0/16", "fe80::1%eth0/64", "", "10.0.0.0/8\n"},
       {"server.http.upload_networks: invalid CIDR address: 10.20.0.0",
        "server.http.upload_networks: invalid CIDR address: 10.20.0.0/33",
        "server.http.upload_networks: invalid CIDR address: 10.020.0.0/16",
        "server.http.upload_networks: invalid CIDR address: fe80::1%eth0/64",
        "server.http.upload_networks: invalid CIDR address: ",
        "server.http.upload_networks: invalid CIDR address: 10.0.0.0/8\\n"}},
  };
  for (const auto& k : cases) {
    Config c = good_;
    c.server.http.cors_origins = k.origins;
    c.server.http.upload_networks = k.networks;
    EXPECT_EQ(CheckConfig(c), k.problems);

    std::vector<std::string> problems;
    const HttpAccess access = ReadHttpAccess(c.server.http, problems);
    EXPECT_EQ(problems, k.problems);
    // A rejected entry is left out of the result, so the sizes can be compared with the input just
    // for rows without problems.
    if (!k.problems.empty()) continue;
    // The policy counts as open exactly when no origins were listed.
    EXPECT_EQ(access.cors.open(), k.origins.empty());
    EXPECT_EQ(access.upload_networks.size(), k.networks.size());
  }
}

TEST(HttpAccessTest, TheListsAreAppliedInTheirCanonicalForm) {
  HttpOptions http;
  http.cors_origins = {"HTTPS://Ops.Example:443"};
  http.upload_networks = {"10.20.0.0/16"};
  std::vector<std::string> problems;
  const HttpAccess access = ReadHttpAccess(http, problems);
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_TRUE(access.cors.Allows("https://ops.example"));
  EXPECT_FALSE(access.cors.Allows("https://ops.example:8443"));
  ASSERT_EQ(access.upload_networks.size(), 1u);
  EXPECT_TRUE(access.upload_networks[0].Contains("10.20.3.4"));
  EXPECT_TRUE(access.upload_networks[0].Contains("::ffff:10.20.3.4"));
  EXPECT_FALSE(access.upload_networks[0].Contains("10.21.0.1"));
}

}  // namespace
}  // namespace ostrel::options
