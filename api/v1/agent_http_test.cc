// The relay handlers of AgentHttp, called with a request object as the router
// would, against real upstream servers on loopback and a real record store.
#include "api/v1/agent_http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/apollo.h"
#include "internal/storage/agent_db.h"

namespace ostrel::api::v1 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An HTTP server on 127.0.0.1 serving `routes` on its own thread until
// destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    // stop() is lost on a server that is not listening yet.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Answers every request with the body the test sets and keeps the bodies it
// was sent.
class Upstream {
 public:
  Upstream()
      : server_([this](httplib::Server& s) {
          auto serve = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            seen_.push_back(req.body);
            res.set_content(answer_, "application/json");
          };
          s.Get(".*", serve);
          s.Post(".*", serve);
        }) {}

  std::string Url(const std::string& path) const { return server_.Url(path); }
  void Answer(std::string body) {
    std::lock_guard lock(mu_);
    answer_ = std::move(body);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::string answer_ = "{}";      // guarded by mu_
  std::vector<std::string> seen_;  // guarded by mu_
  LoopbackServer server_;
};

// What a handler answered.
struct Reply {
  int http_status = 0;
  int code = 0;
  json data;
};

using Handler = void (AgentHttp::*)(uniform::Gin&) const;

Reply Call(const AgentHttp& http, Handler handler, const std::string& body,
           uniform::Gin::Params params = {}) {
  httplib::Request req;
  req.body = body;
  httplib::Response res;
  uniform::Gin c(req, res);
  c.set_params(std::move(params));
  (http.*handler)(c);
  const json envelope = json::parse(res.body);
  return {res.status, envelope["meta"]["code"].get<int>(), envelope["data"]};
}

// `depth` levels: arrays around nothing.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string RelayBody(const std::string& method, const std::string& url,
                      const std::string& body_json) {
  return R"({"method":")" + method + R"(","url":")" + url + R"(","body":)" + body_json + "}";
}

// Copying or printing a tree recurses once per level: a document nested
// 100,000 deep used to end the process. Level 1 is the outermost.
TEST(RelayNestingTest, DocumentsDeeperThan64LevelsAreRefused) {
  Upstream upstream;
  const AgentHttp http({.relay_targets = nullptr});  // the upstream is on loopback
  const std::string url = upstream.Url("/t");

  // The relay body: its own object is level 1.
  Reply r = Call(http, &AgentHttp::General, RelayBody("post", url, Nested(63)));
  EXPECT_EQ(r.code, 200);
  ASSERT_EQ(upstream.seen(), std::vector<std::string>{Nested(63)});
  for (const int depth : {64, 100000}) {
    SCOPED_TRACE(depth);
    r = Call(http, &AgentHttp::General, RelayBody("post", url, Nested(depth)));
    EXPECT_EQ(r.http_status, 400);
    EXPECT_EQ(r.code, 500);
  }
  EXPECT_EQ(upstream.seen().size(), 1u);

  // The relayed answer and the configuration-centre table.
  ApiOptions centre;
  centre.config_center.url = upstream.Url("/configfiles/json");
  InitAgentApiOpts(centre);
  const std::string relay_get = RelayBody("get", url, "null");
  for (const auto& [depth, want] :
       std::vector<std::pair<int, int>>{{64, 200}, {65, 500}, {100000, 500}}) {
    SCOPED_TRACE(depth);
    upstream.Answer(Nested(depth));
    r = Call(http, &AgentHttp::General, relay_get);
    EXPECT_EQ(r.http_status, 200);
    EXPECT_EQ(r.code, want);
    if (want == 200) {
      EXPECT_EQ(r.data, json::parse(Nested(depth)));
    }

    upstream.Answer(R"({"a":)" + Nested(depth - 1) + "}");
    r = Call(http, &AgentHttp::ConfigCenter, "", {{"table_name", "t"}});
    EXPECT_EQ(r.code, want);
  }
  InitAgentApiOpts(ApiOptions{});
}

// The answer is read up to 16 MiB; a larger one is a failed relay.
TEST(RelayLimitTest, AnswersAboveSixteenMiBFail) {
  Upstream upstream;
  const AgentHttp http({.relay_targets = nullptr});
  const std::string relay_get = RelayBody("get", upstream.Url("/t"), "null");
  constexpr size_t kLimit = size_t{16} << 20;
  for (const auto& [size, want] :
       std::vector<std::pair<size_t, int>>{{kLimit, 200}, {kLimit + 1, 500}}) {
    SCOPED_TRACE(size);
    upstream.Answer('"' + std::string(size - 2, 'x') + '"');  // a JSON string of `size` bytes
    const Reply r = Call(http, &AgentHttp::General, relay_get);
    EXPECT_EQ(r.code, want);
    if (want == 200) {
      EXPECT_EQ(r.data.get_ref<const std::string&>().size(), size - 2);
    }
  }
}

// A relayed DELETE to the agent's own record route used to delete a record.
// The agent here is a real AgentHttp over a real store, served on loopback.
class RelayTargetTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "agent_http_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Result<std::unique_ptr<storage::AgentDb>> db = storage::AgentDb::Open((dir_ / "db").string());
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    store_ = std::make_unique<entity::ServerStore>(*db_);
    entity::ServerInfo rec;
    rec.ip = "10.0.0.9";
    rec.sn = "SN9";
    ASSERT_TRUE(store_->Put(rec).ok());

    agent_ = std::make_unique<AgentHttp>(AgentHttpDeps{.store = store_.get()});
    server_ = std::make_unique<LoopbackServer>([this](httplib::Server& s) {
      s.Delete("/agent/db", [this](const httplib::Request& req, httplib::Response& res) {
        uniform::Gin c(req, res);
        agent_->DbDelete(c);
      });
    });
  }
  void TearDown() override {
    server_.reset();
    agent_.reset();
    store_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  std::string DeleteRecord(const std::string& host) const {
    return RelayBody("delete",
                     "http://" + host + ":" + std::to_string(server_->port()) + "/agent/db",
                     R"({"ip":"10.0.0.9","sn":"SN9"})");
  }
  bool RecordKept() const { return store_->Get("10.0.0.9", "SN9").ok(); }

  fs::path dir_;
  std::unique_ptr<storage::AgentDb> db_;
  std::unique_ptr<entity::ServerStore> store_;
  std::unique_ptr<AgentHttp> agent_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(RelayTargetTest, TheAgentItselfIsOutOfReach) {
  const AgentHttp relay({});  // the production default
  for (const std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    const Reply r = Call(relay, &AgentHttp::General, DeleteRecord(host));
    EXPECT_EQ(r.http_status, 200);
    EXPECT_EQ(r.code, 500);
    EXPECT_TRUE(RecordKept());
  }

  // The same request without the policy does reach it.
  const AgentHttp open_relay({.relay_targets = nullptr});
  EXPECT_EQ(Call(open_relay, &AgentHttp::General, DeleteRecord("127.0.0.1")).code, 200);
  EXPECT_FALSE(RecordKept());
}

}  // namespace
}  // namespace ostrel::api::v1
