#include "cmd/agent/options/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ostrel::options {
namespace {

// GoogleTest builds a new fixture object for each test, so the directory made by the member
// initializer is fresh each time and TearDown removes it with its contents.
class ConfigTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned to Parse. A second call in the same test overwrites the first
  // file, so parse one text before writing the next.
  std::string Write(const std::string& yaml) {
    const std::string path = dir_ / "configuration.yaml";
    std::ofstream(path) << yaml;
    return path;
  }

  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer rather than a literal, and
  // the path is built from the pointer it returns.
  std::filesystem::path dir_ = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "config_test.XXXXXX").string();
    return std::filesystem::path(mkdtemp(tmpl.data()));
  }();
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

constexpr const char* kTwoDocuments = R"(kind: development
server:
  grpc:
    listen: ":50051"
  http:
    listen: ":8081"
database:
  path: /tmp/dev.db
queue:
  hosts: ["a:9092", "b:9092"]
  topic: dev_topic
logger:
  level: info
---
kind: production
server:
  http:
    listen: "10.0.0.1:80"
queue:
  hosts: ["c:9092"]
  message_max_bytes: 2000000
  message_timeout_ms: 60000
  spool_max_messages: 5000
agent_config:
  max_background_runs: 300
  max_children: 200
database:
  backend: etcd
  etcd:
    endpoints: ["10.0.0.5:2379", "10.0.0.6:2379"]
    prefix: /site-a
    lease_ttl: 15
    tls_ca: /etc/ostrel/etcd-ca.pem
logger:
  level: WARN
  max_size: 50
)";

TEST_F(ConfigTest, LaterDocumentOverridesOnlyTheKeysItCarries) {
  Config c;
  ASSERT_TRUE(c.Parse("production", Write(kTwoDocuments)).ok());
  EXPECT_EQ(c.kind, "production");
  EXPECT_EQ(c.server.grpc.listen, ":50051");       // only in development
  EXPECT_EQ(c.server.http.listen, "10.0.0.1:80");  // overridden
  EXPECT_EQ(c.database.path, "/tmp/dev.db");       // the block is merged, not replaced
  EXPECT_EQ(c.database.backend, "etcd");
  EXPECT_EQ(c.database.etcd.endpoints,
            (std::vector<std::string>{"10.0.0.5:2379", "10.0.0.6:2379"}));
  EXPECT_EQ(c.database.etcd.prefix, "/site-a");
  EXPECT_EQ(c.database.etcd.lease_ttl, 15);
  EXPECT_EQ(c.database.etcd.tls_ca, "/etc/ostrel/etcd-ca.pem");
  EXPECT_EQ(c.queue.hosts, (std::vector<std::string>{"c:9092"}));  // replaced whole
  EXPECT_EQ(c.queue.topic, "dev_topic");
  EXPECT_EQ(c.queue.message_max_bytes, 2000000);
  EXPECT_EQ(c.queue.message_timeout_ms, 60000);
  EXPECT_EQ(c.queue.spool_max_messages, 5000);
  EXPECT_EQ(c.agent_config.max_background_runs, 300);
  EXPECT_EQ(c.agent_config.max_children, 200);
  EXPECT_EQ(c.logger.level, "WARN");
  EXPECT_EQ(c.logger.max_size, 50);
}

// The appended third document is malformed and would fail the parse if it were decoded. Success,
// together with development's address and two hosts, shows that reading stops at the first match,
// before production as well.
TEST_F(ConfigTest, FirstMatchingDocumentWinsAndLaterOnesAreNotRead) {
  Config c;
  ASSERT_TRUE(c.Parse("development", Write(std::string(kTwoDocuments) + "---\n: : [bad\n")).ok());
  EXPECT_EQ(c.server.http.listen, ":8081");
  EXPECT_EQ(c.queue.hosts.size(), 2u);
}

// Both an unknown top-level key and a misspelled nested one (levle) must leave the parse
// successful, and logger.level stays empty.
TEST_F(ConfigTest, DefaultsStayWhereTheFileIsSilent) {
  Config c;
  ASSERT_TRUE(c.Parse("development", Write("kind: development\nunknown_key: 1\n"
                                           "logger:\n  levle: x\n"))
                  .ok());
  EXPECT_EQ(c.api.config_center.timeout, 15);
  EXPECT_EQ(c.api.config_center.url, api::kDefaultConfigCenterUrl);
  EXPECT_FALSE(c.api.cmdb.has_value());
  EXPECT_EQ(c.agent_config.key_file, "/opt/ostrel/id_rsa_openssh");
  EXPECT_EQ(c.agent_config.exec_mode, "pre");
  EXPECT_EQ(c.logger.level, "");
  EXPECT_EQ(c.queue.pool_size, 0);
  ASSERT_TRUE(c.running_variable.has_value());
  EXPECT_EQ(c.running_variable->isolation_time, 1440);
  EXPECT_EQ(c.running_variable->emergency_isolation_time, 120);
  EXPECT_EQ(c.running_variable->test_isolation_time, 2);
  EXPECT_EQ(c.running_variable->max_retention_time, 10080);
  EXPECT_EQ(c.running_variable->wait_lldp_timeout, 10);
  EXPECT_EQ(c.running_variable->wait_osclean_timeout, 10);
  EXPECT_EQ(c.running_variable->default_wait_timeout, 10);
  // Empty addresses and store path fall back to the built-in values.
  EXPECT_EQ(c.GrpcListen(), ":9090");
  EXPECT_EQ(c.HttpListen(), ":8080");
  EXPECT_EQ(c.DatabasePath(), "./data/agent.db");
  EXPECT_EQ(c.HttpReadTimeout(), 30);
  EXPECT_EQ(c.HttpIdleTimeout(), 120);
  EXPECT_EQ(c.HttpMaxConnections(), 1024);
  EXPECT_EQ(c.GrpcMaxConnections(), 1024);
  EXPECT_EQ(c.GrpcHandshakeTimeout(), 10);
}

TEST_F(ConfigTest, HttpBoundsAreRead) {
  Config c;
  ASSERT_TRUE(c.Parse("d", Write("kind: d\nserver:\n  http:\n    listen: \":1\"\n"
                                 "    read_timeout: 2.5\n    idle_timeout: 7\n"
                                 "    max_connections: 16\n"))
                  .ok());
  EXPECT_EQ(c.HttpListen(), ":1");
  EXPECT_EQ(c.HttpReadTimeout(), 2.5);
  EXPECT_EQ(c.HttpIdleTimeout(), 7);
  EXPECT_EQ(c.HttpMaxConnections(), 16);
  EXPECT_TRUE(c.server.http.cors_origins.empty());
  EXPECT_TRUE(c.server.http.upload_networks.empty());
}

// Parse does not judge the entries: "bad/" is stored as written, in file order, next to a
// well-formed origin.
TEST_F(ConfigTest, HttpAccessListsAreReadAsTheFileWritesThem) {
  Config c;
  ASSERT_TRUE(
      c.Parse("d", Write("kind: d\nserver:\n  http:\n"
                         "    cors_origins: [\"https://ops.example\", \"bad/\"]\n"
                         "    upload_networks:\n      - 10.20.0.0/16\n      - \"::1/128\"\n"))
          .ok());
  EXPECT_EQ(c.server.http.cors_origins, (std::vector<std::string>{"https://ops.example", "bad/"}));
  EXPECT_EQ(c.server.http.upload_networks, (std::vector<std::string>{"10.20.0.0/16", "::1/128"}));
}

// The first case passes its values through; in the second, 0 connections and a timeout of -1 come
// out of the accessors as 1024 and 10.
TEST_F(ConfigTest, GrpcBoundsAreRead) {
  const struct {
    std::string block;
    int64_t max_connections;
    double handshake_timeout;
  } cases[] = {
      {"    max_connections: 16\n    handshake_timeout: 2.5\n", 16, 2.5},
      {"    max_connections: 0\n    handshake_timeout: -1\n", 1024, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // Records accumulate across parses, so each case starts from a new one.
    Config config;
    ASSERT_TRUE(
        config.Parse("d", Write("kind: d\nserver:\n  grpc:\n    listen: \":1\"\n" + c.block)).ok());
    EXPECT_EQ(config.GrpcMaxConnections(), c.max_connections);
    EXPECT_EQ(config.GrpcHandshakeTimeout(), c.handshake_timeout);
  }
}

TEST_F(ConfigTest, RunningVariableBlock) {
  Config c;
  ASSERT_TRUE(c.Parse("d", Write("kind: d\nrunning_variable:\n  isolation_time: 30.5\n")).ok());
  EXPECT_EQ(c.running_variable->isolation_time, 30.5);
  EXPECT_EQ(c.running_variable->wait_lldp_timeout, 10);

  // An explicit null clears the optional, unlike an absent block, which keeps its defaults; the
  // accessor still yields 1440.
  Config n;
  ASSERT_TRUE(n.Parse("d", Write("kind: d\nrunning_variable: null\n")).ok());
  EXPECT_FALSE(n.running_variable.has_value());
  EXPECT_EQ(n.RunningVariables().isolation_time, 1440);
}

TEST_F(ConfigTest, OptionalApiBlocksAppearWhenGiven) {
  Config c;
  ASSERT_TRUE(c.Parse("d", Write("kind: d\napi:\n  cmdb:\n    url: http://cmdb\n"
                                 "  config_center:\n    url: http://cc:8080/configfiles/json\n"))
                  .ok());
  ASSERT_TRUE(c.api.cmdb.has_value());
  EXPECT_EQ(c.api.cmdb->url, "http://cmdb");
  EXPECT_FALSE(c.api.pm_mgr.has_value());
  EXPECT_EQ(c.api.config_center.url, "http://cc:8080/configfiles/json");
  EXPECT_EQ(c.api.config_center.timeout, 15);
}

// The tilde is YAML's null. It replaces the non-empty default of key_file with an empty string,
// whereas leaving the key out would keep that default.
TEST_F(ConfigTest, NullValueEmptiesTheKey) {
  Config c;
  ASSERT_TRUE(
      c.Parse("d", Write("kind: d\nagent_config:\n  key_file: ~\n  script_server: s:80\n")).ok());
  EXPECT_EQ(c.agent_config.key_file, "");
  EXPECT_EQ(c.agent_config.script_server, "s:80");
}

// The middle document carries no kind, so the record still says "test" and decoding goes on to the
// third, with the cron spec retained.
TEST_F(ConfigTest, DocumentWithoutKindKeepsTheKindBeforeIt) {
  Config c;
  ASSERT_TRUE(c.Parse("development", Write("kind: test\n---\ncron:\n  spec: '@every 1m'\n"
                                           "---\nkind: development\n"))
                  .ok());
  EXPECT_EQ(c.cron.spec, "@every 1m");

  // The leading comment does not count as a document. The cron document leaves kind empty, which
  // equals the requested name, so "kind: y" is not reached.
  Config first;  // an empty name matches a first document without kind
  ASSERT_TRUE(first.Parse("", Write("# comment\n---\ncron:\n  spec: x\n---\nkind: y\n")).ok());
  EXPECT_EQ(first.cron.spec, "x");
  EXPECT_EQ(first.kind, "");
}

// The name becomes part of the generated test's name, so it must be unique and made of letters and
// digits.
struct BadCase {
  const char* name;
  const char* env;
  const char* yaml;
};

class ConfigErrorTest : public ConfigTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(ConfigErrorTest, EndsWithTheEnvironmentMessage) {
  Config c;
  const Status s = c.Parse(GetParam().env, Write(GetParam().yaml));
  EXPECT_EQ(s.message(), "请指定正确的运行环境[production/development]");
}

// In the type-mismatch cases the kind does match, so a decoding error must win over a match.
// SyntaxErrorBeforeMatch has a good production document after the broken one, which must not
// rescue the parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigErrorTest,
    ::testing::Values(
        BadCase{"NoDocumentOfTheKind", "production", "kind: development\n"},
        BadCase{"KindIsCaseSensitive", "production", "kind: Production\n"},
        BadCase{"SyntaxErrorBeforeMatch", "production",
                "kind: development\nserver: [\n---\nkind: production\n"},
        BadCase{"WordIntoInteger", "development", "kind: development\nqueue:\n  pool_size: abc\n"},
        BadCase{"FractionIntoInteger", "development",
                "kind: development\nlogger:\n  max_size: 1.5\n"},
        BadCase{"ScalarForBlock", "development", "kind: development\nserver: 8080\n"},
        BadCase{"MapForScalar", "development", "kind: development\ncron:\n  spec: {a: 1}\n"},
        BadCase{"ScalarForList", "development", "kind: development\nqueue:\n  hosts: a:9092\n"},
        BadCase{"ScalarForNetworkList", "development",
                "kind: development\nserver:\n  http:\n    upload_networks: 10.0.0.0/8\n"},
        BadCase{"WordIntoBoolean", "development",
                "kind: development\nlogger:\n  local_time: maybe\n"},
        BadCase{"ScalarDocument", "development", "just text\n"},
        BadCase{"EmptyFile", "development", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, UnreadableFileGivesTheSystemError) {
  Config c;
  const std::string missing = (dir_ / "nope.yaml").string();
  EXPECT_EQ(c.Parse("development", missing).message(),
            "open " + missing + ": no such file or directory");
  // A directory can be opened for reading but not read, so the failure comes one step later and
  // the message starts with "read" instead of "open".
  EXPECT_EQ(c.Parse("development", dir_.string()).message(),
            "read " + dir_.string() + ": is a directory");
}

}  // namespace
}  // namespace ostrel::options
