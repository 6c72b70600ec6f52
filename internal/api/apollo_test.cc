/*
 * Runs SendConfigCenterRequest against a real HTTP server on loopback and checks the request as
 * the server received it, the decoded table or error text, and the lines written to both logs.
 * Each test sets the answer first, makes the call on its own thread while the server's threads
 * handle it, then reads back what was recorded. The API settings and both log outputs are
 * process-wide, so the fixture installs its own and puts defaults back afterwards; tests that
 * change the address or time-out rely on that.
 */
#include "internal/api/apollo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/logger/std_log.h"
#include "tests/test_util.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A file that cannot be opened gives an empty vector, so callers assert the line count before they
// index.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A configuration centre on 127.0.0.1: answers every GET under
// /configfiles/json with the status and body the test sets, and keeps the raw
// request targets and Content-Type headers it saw. The structured and the
// standard log go to files of a temporary directory.
class ConfigCenterTest : public testing::Test {
 protected:
  ConfigCenterTest() {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, hence the removal after each.
    dir_ = fs::temp_directory_path() / ("apollo_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    logger::SetLogger(std::make_unique<logger::Logger>(
        logger::LoggerConfig{.file_path = (dir_ / "agent.log").string()}));
    stdlog_fd_ = ::open((dir_ / "std.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    stdlog::SetOutputFd(stdlog_fd_);

    server_.set_tcp_nodelay(true);
    server_.Get(R"(/configfiles/json/.*)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // The bound of 10 s ends the stall even if a test never clears the flag;
                  // otherwise the handler would not return and joining the server thread would
                  // hang.
                  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                  // Waits before taking mu_, since sleeping with it held would block Answer() and
                  // targets() in the test's thread.
                  while (stall_ && std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(milliseconds(5));
                  }
                  std::lock_guard lock(mu_);
                  targets_.push_back(req.target);
                  content_types_.push_back(req.get_header_value("Content-Type"));
                  res.status = status_;
                  res.set_content(body_, "application/json");
                });
    // Binding comes before the thread starts and before the options are built, because Base()
    // needs the port chosen here.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });

    ApiOptions options;
    options.config_center.url = Base();
    options.config_center.timeout = 5;
    InitAgentApiOpts(options);
  }
  ~ConfigCenterTest() override {
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
    // httplib's stop() has no effect on a server that is not yet running, and join() would then
    // wait forever; this is why the loop above comes first.
    server_.stop();
    thread_.join();
    logger::SetLogger(nullptr);
    // The standard log leaves the descriptor before it is closed, so no later line goes to a
    // closed or reused one.
    stdlog::SetOutputFd(STDERR_FILENO);
    ::close(stdlog_fd_);
    fs::remove_all(dir_);
    InitAgentApiOpts(ApiOptions());
  }

  std::string Base() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/configfiles/json";
  }
  // Sets both values under one lock, so the handler cannot pair a new status with an old body.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

  fs::path dir_;
  int stdlog_fd_ = -1;
  std::mutex mu_;
  int status_ = 200;                        // guarded by mu_
  std::string body_ = "{}";                 // guarded by mu_
  std::atomic<bool> stall_{false};          // holds answers back while set
  std::vector<std::string> targets_;        // guarded by mu_
  std::vector<std::string> content_types_;  // guarded by mu_
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ConfigCenterTest, ReadsOneTableAsAnObject) {
  Answer(200, R"({"model": "S6820", "ports": [1, 2], "nested": {"on": true}})");
  Result<nlohmann::json> table = SendConfigCenterRequest("switch_models");
  ASSERT_TRUE(table.ok()) << table.status().message();
  // Compares parsed trees, so key order and spacing do not matter.
  EXPECT_EQ(*table, nlohmann::json::parse(
                        R"({"model": "S6820", "ports": [1, 2], "nested": {"on": true}})"));

  // The handler records the target before its answer goes out, so the entry is there once the call
  // has returned.
  ASSERT_EQ(targets(),
            std::vector<std::string>{"/configfiles/json/1/tarn-init/vekt.switch_models"});
  EXPECT_EQ(content_types_, std::vector<std::string>{"application/json"});

  // Both logs name the URL before the request goes out.
  const std::string url = Base() + "/1/tarn-init/vekt.switch_models";
  const std::vector<std::string> records = ReadLines(dir_ / "agent.log");
  ASSERT_EQ(records.size(), 1u);
  const nlohmann::json record = nlohmann::json::parse(records[0]);
  EXPECT_EQ(record["level"], "INFO");
  EXPECT_EQ(record["message"], "访问配置中心");
  EXPECT_EQ(record["detail"], "");
  EXPECT_EQ(record["url"], url);
  const std::vector<std::string> std_lines = ReadLines(dir_ / "std.log");
  ASSERT_EQ(std_lines.size(), 1u);
  EXPECT_TRUE(std_lines[0].ends_with(" --->>> 访问配置中心， url - " + url)) << std_lines[0];
}

TEST_F(ConfigCenterTest, TableNameIsEscapedAsOneSegment) {
  Answer(200, "{}");
  ASSERT_TRUE(SendConfigCenterRequest("a b/../c?d=1#e%;,中").ok());
  // The escaped slashes keep ".." from acting as a path segment, "=" stays as it is, and the last
  // character becomes its three UTF-8 bytes. The raw target is compared because httplib decodes
  // the path.
  EXPECT_EQ(targets(), std::vector<std::string>{
                           "/configfiles/json/1/tarn-init/vekt.a%20b%2F..%2Fc%3Fd=1%23e%25%3B%2C"
                           "%E4%B8%AD"});
}

TEST_F(ConfigCenterTest, AnythingButAnObjectIsAnError) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // the error text; a trailing * matches any rest
  };
  const std::string url = Base() + "/1/tarn-init/vekt.t";
  // The 201 case carries a valid object and still fails: the status is judged before the body.
  // Parser messages are the JSON library's own, so those cases fix only the prefix.
  const std::vector<Case> cases = {
      {404, "nope", "GET " + url + " 404: nope"},
      {201, R"({"a": 1})", "GET " + url + " 201: {\"a\": 1}"},
      {200, "[1, 2]", "decode response: want a JSON object, got array"},
      {200, "null", "decode response: want a JSON object, got null"},
      {200, R"("text")", "decode response: want a JSON object, got string"},
      {200, "not json", "decode response: *"},
      {200, R"({"a": 1} trailing)", "decode response: *"},
      {200, "", "decode response: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Answer(c.status, c.body);
    Result<nlohmann::json> table = SendConfigCenterRequest("t");
    ASSERT_FALSE(table.ok());
    const std::string got = table.status().message();
    if (c.want.ends_with('*')) {
      const std::string head = c.want.substr(0, c.want.size() - 1);
      EXPECT_TRUE(got.starts_with(head)) << got;
      // Some reason must follow the prefix.
      EXPECT_GT(got.size(), head.size());
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Nested as a JSON text: an object around `depth - 1` arrays.
std::string NestedObject(int depth) {
  // The object is itself one level: depth 3 gives {"a":[[]]}, an object around two arrays.
  return R"({"a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// A tree this deep would overflow the stack when copied or printed.
TEST_F(ConfigCenterTest, TablesNestedDeeperThan64LevelsAreRefused) {
  Answer(200, NestedObject(64));
  Result<nlohmann::json> table = SendConfigCenterRequest("t");
  ASSERT_TRUE(table.ok()) << table.status().message();

  // 65 is the first depth refused, next to the 64 accepted above; 100000 makes a body of about 200
  // KB, well under the client's size limit, so the nesting check is what refuses it.
  for (const int depth : {65, 100000}) {
    SCOPED_TRACE(depth);
    Answer(200, NestedObject(depth));
    table = SendConfigCenterRequest("t");
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.status().message(), "decode response: json: nesting deeper than 64 levels");
  }
}

// The configuration centre is the operator's setting: loopback is as good as
// any host for it (as the fixture's centre shows), and a client's table name
// cannot end the log line.
TEST_F(ConfigCenterTest, TableNameCannotForgeALogLine) {
  // The fixture's centre does not serve such a name; only the log matters here.
  (void)SendConfigCenterRequest("t\r\n--->>> forged");
  const std::vector<std::string> std_lines = ReadLines(dir_ / "std.log");
  ASSERT_EQ(std_lines.size(), 1u);
  // CR and LF arrive as %0D and %0A, so the log still holds one line, with the forged text inside
  // the URL.
  EXPECT_TRUE(std_lines[0].ends_with("vekt.t%0D%0A---%3E%3E%3E%20forged")) << std_lines[0];
}

TEST_F(ConfigCenterTest, NoAnswerWithinTheTimeOut) {
  // A copy of the fixture's settings, so the address stays and only the time-out changes.
  ApiOptions options = AgentApiOpts();
  options.config_center.timeout = 1;
  InitAgentApiOpts(options);
  stall_ = true;
  const auto start = std::chrono::steady_clock::now();
  Result<nlohmann::json> table = SendConfigCenterRequest("t");
  const auto took = std::chrono::steady_clock::now() - start;
  // Cleared before the assertions, since a failing ASSERT leaves the test at once and the teardown
  // would then wait for the stalled handler.
  stall_ = false;
  ASSERT_FALSE(table.ok());
  EXPECT_TRUE(table.status().message().starts_with("network error: Get \"" + Base()))
      << table.status().message();
  // The lower bound allows 100 ms of slack on the 1 s time-out. The upper one is below the
  // handler's 10 s stall, so waiting for the answer would fail the test.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(5000));
}

TEST_F(ConfigCenterTest, UnreachableCentre) {
  ApiOptions options = AgentApiOpts();
  options.config_center.url =
      "http://127.0.0.1:" + std::to_string(testutil::UnusedLoopbackPort()) + "/json";
  InitAgentApiOpts(options);
  Result<nlohmann::json> table = SendConfigCenterRequest("t");
  ASSERT_FALSE(table.ok());
  EXPECT_TRUE(table.status().message().starts_with(
      "network error: Get \"" + options.config_center.url + "/1/tarn-init/vekt.t\": "))
      << table.status().message();
  // The fixture's server is still listening, so an empty list shows that the request used the
  // replaced address.
  EXPECT_TRUE(targets().empty());
}

}  // namespace
}  // namespace ostrel::api
