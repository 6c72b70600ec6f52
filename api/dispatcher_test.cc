// The agent's routes served by a real HTTP server on loopback, with a real
// record store and, for the relays, a real upstream server.
#include "api/dispatcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/agent/server/http.h"
#include "common/core/clock.h"
#include "common/middleware/middles.h"
#include "common/testing/fake_time.h"
#include "common/uniform/response.h"
#include "internal/api/apollo.h"
#include "internal/entity/server_store.h"
#include "internal/storage/agent_db.h"
#include "pkg/logger/std_log.h"
#include "service/agent/iterate_check.h"
#include "tests/scratch_dir.h"
#include "tests/test_util.h"

namespace ostrel::api {
namespace {

using nlohmann::json;

using testutil::ReadWholeFd;

// A loopback server that answers with whatever the test sets, and records
// what it was sent.
struct Upstream {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // The handler runs on the server's threads, so the lock keeps two requests from appending to
  // `seen` at once.
  std::mutex mu;
  std::vector<httplib::Request> seen;
  int status = 200;
  std::string body = "{}";

  Upstream() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before answering, so by the time a relay has its reply the request is already in
      // `seen`.
      seen.push_back(req);
      res.status = status;
      res.set_content(body, "application/json");
    };
    // One handler takes every path for these four methods. PATCH is not among them, and the relay
    // test expects that method never to be sent.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    // Binding happens here, before the thread starts, so `port` is final when the constructor goes
    // on; the thread only accepts connections.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return, and only then can join() finish. Destroying the thread
  // without joining it would terminate the process.
  ~Upstream() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The access settings a test starts the routes with.
struct Access {
  std::string operator_token;
  std::vector<std::string> upload_networks;
  std::vector<std::string> cors_origins;
  // Port 0 lets the system pick a free one, so tests running side by side do not collide.
  std::string listen = "127.0.0.1:0";
  std::function<Status()> rpc_ready;
  std::function<SiteRole()> role;
};

// Owns one full agent per test: database, store, handlers, dispatcher, HTTP server and client.
// SetUp starts it with default access settings; a test that needs receivers or other settings
// calls Start again, which rebuilds all but the database and store, so records survive a restart.
class RoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<storage::AgentDb>> db = storage::AgentDb::Open(scratch_.Path("db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    store_ = std::make_unique<entity::ServerStore>(*db_);

    // The access log and the standard log go to in-memory files, so tests can read back what was
    // written without touching the disk or the test's own output.
    access_fd_ = ::memfd_create("access", MFD_CLOEXEC);
    middleware::SetAccessLogFdForTest(access_fd_);
    std_fd_ = ::memfd_create("std", MFD_CLOEXEC);
    stdlog::SetOutputFd(std_fd_);

    // Set before Start. The time moves only when a test moves it, so stored times and the refusal
    // window can be checked exactly.
    clock_.Set(std::chrono::system_clock::from_time_t(1704421230));  // 2024-01-05T02:20:30Z
    Start({});
  }

  // Takes things down from the outside in. The server goes first because its threads call the
  // dispatcher, whose handlers hold raw pointers to the objects reset after it; the store goes
  // before the database it was built on.
  void TearDown() override {
    server_.reset();
    dispatcher_.reset();
    handlers_.reset();
    status_.reset();
    checker_.reset();
    // Both logs are pointed back at the process's own descriptors before the in-memory files are
    // closed, so no later line is written to a closed or reused descriptor.
    middleware::SetAccessLogFdForTest(STDOUT_FILENO);
    stdlog::SetOutputFd(STDERR_FILENO);
    ::close(access_fd_);
    ::close(std_fd_);
    store_.reset();
    db_.reset();
  }

  // Can be called repeatedly in a test. The assertions in it leave only this function when they
  // fail, so the calling test would go on with a server that was not set up.
  void Start(agent::Receivers receivers, Access access = {}) {
    // The old server must stop before the handlers and the dispatcher it uses are replaced below.
    server_.reset();
    // The relay's upstreams here are on loopback, which the default target
    // policy refuses.
    handlers_ = std::make_unique<v1::AgentHttp>(
        v1::AgentHttpDeps{.store = served_store_ != nullptr ? served_store_ : store_.get(),
                          .clock = &clock_,
                          .receivers = receivers,
                          .relay_targets = nullptr});
    std::vector<agent::IpNetwork> networks;
    for (const std::string& text : access.upload_networks) {
      Result<agent::IpNetwork> network = agent::IpNetwork::Parse(text);
      ASSERT_TRUE(network.ok()) << text;
      networks.push_back(*network);
    }
    status_env_ = agent::Env{.store = store_.get(), .clock = &clock_};
    checker_ = std::make_unique<agent::StatusChecker>(status_env_, agent::RunningVariable{});
    status_ = std::make_unique<v1::StatusHttp>(
        v1::StatusHttpDeps{.store = store_.get(), .checker = checker_.get(), .clock = &clock_});
    // `stopping` is left out, so the diagnostics routes run with their built-in answer that the
    // server is not stopping.
    dispatcher_ = std::make_unique<Dispatcher>(NewRouter({.http = handlers_.get(),
                                                          .status = status_.get(),
                                                          .operator_token = access.operator_token,
                                                          .upload_networks = std::move(networks),
                                                          .clock = &clock_,
                                                          .rpc_ready = std::move(access.rpc_ready),
                                                          .role = std::move(access.role)}),
                                               middleware::CorsPolicy(access.cors_origins));
    server_ = std::make_unique<server::HttpServer>(access.listen, dispatcher_.get());
    server_->Start();
    // Waits for the listener, so the client created next knows the real port and its first request
    // is not refused.
    ASSERT_GT(server_->WaitListening(), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // Returns an empty Result when the exchange fails, so a test has to check it before reading the
  // status or body.
  httplib::Result Send(const std::string& method, const std::string& path,
                       const std::string& body = "", httplib::Headers headers = {}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    // Sends a JSON content type even with an empty body, except for a GET without one, which goes
    // out bare.
    if (!body.empty() || method != "GET") {
      req.body = body;
      req.set_header("Content-Type", "application/json");
    }
    return client_->send(req);
  }

  // The envelope of an answer: {code, data}.
  static std::pair<int, json> Envelope(const httplib::Result& r) {
    // A body that is not JSON makes parse throw, which fails the test; use this only on routes
    // that answer with the envelope.
    json doc = json::parse(r->body);
    return {doc["meta"]["code"].get<int>(), doc["data"]};
  }

  std::string StructuredLog() const { return scratch_.Log(); }

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // After a failure the caller gets an empty record, and its own checks then fail as well.
  entity::ServerInfo Stored(const std::string& ip, const std::string& sn) {
    Result<entity::ServerInfo> r = store_->Get(ip, sn);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : entity::ServerInfo{};
  }

  // Declared first and so destroyed last, after the database that lives in its directory.
  testutil::ScratchDir scratch_{"routes_test"};
  std::unique_ptr<storage::AgentDb> db_;
  std::unique_ptr<entity::ServerStore> store_;
  // Read by Start and not owned. A test that points it at a local store must clear it and call
  // Start again before that store goes away.
  entity::RecordStore* served_store_ = nullptr;  // null: store_
  ManualClock clock_;
  std::unique_ptr<v1::AgentHttp> handlers_;
  agent::Env status_env_;
  std::unique_ptr<agent::StatusChecker> checker_;
  std::unique_ptr<v1::StatusHttp> status_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<server::HttpServer> server_;
  std::unique_ptr<httplib::Client> client_;
  int access_fd_ = -1;
  int std_fd_ = -1;
};

// Sends each request through the real server and compares status and Location. The client does not
// follow redirects by default, so the first answer is the one checked: "/ostrel/swagger" goes to
// the same path with a slash, and that path in turn redirects to index.html.
TEST_F(RoutesTest, RouteTableNotFoundAndRedirects) {
  const struct {
    std::string method;
    std::string path;
    int status;
    std::string location;  // for redirects
  } cases[] = {
      {"GET", "/agent/upload/lldp", 404, ""},  // wrong method: no separate answer
      {"GET", "/nowhere", 404, ""},
      {"PATCH", "/agent/db", 404, ""},
      {"GET", "/agent/db/?ip=1&sn=2", 301, "/agent/db?ip=1&sn=2"},
      {"POST", "/agent/upload/lldp/", 307, "/agent/upload/lldp"},
      {"POST", "/agent/proxy", 307, "/agent/proxy/"},
      {"GET", "/debug/pprof", 301, "/debug/pprof/"},
      {"GET", "/ostrel/swagger", 301, "/ostrel/swagger/"},
      {"GET", "/ostrel/swagger/", 301, "/ostrel/swagger/index.html"},
      {"GET", "/ostrel/swagger/other", 404, ""},
      {"GET", "/ostrel/swagger/doc.json", 200, ""},
      {"GET", "/ostrel/swagger/index.html", 200, ""},
      {"GET", "/agent/ui", 301, "/agent/ui/"},
      {"GET", "/agent/proxy/kelvo/", 404, ""},
      {"GET", "/metrics", 200, ""},
      {"GET", "/debug/pprof/", 200, ""},
  };
  for (const auto& c : cases) {
    httplib::Result r = Send(c.method, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    // The one fixed body shows that a wrong method, an unknown path and a missing document file
    // cannot be told apart.
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found") << c.path;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r->get_header_value("Location"), c.location) << c.path;
    }
  }
  // Shows that the file served is the API document itself and not just some page with status 200.
  EXPECT_NE(Send("GET", "/ostrel/swagger/doc.json")->body.find("\"swagger\": \"2.0\""),
            std::string::npos);
}

// The page's records carry uploaded text: whatever reaches its markup must
// not run, so every file goes out under a policy that allows only the page's
// own script and style, and the page may need no inline script to work.
TEST_F(RoutesTest, TheStatusPageIsServedToAnyoneUnderItsContentPolicy) {
  // A token is set on purpose: the page must load without one, although the data routes it calls
  // demand it.
  Start({}, {.operator_token = "s3cret-token"});
  // Written out again because the constant in the dispatcher has internal linkage and cannot be
  // used here. A change of policy has to be made in both places.
  const std::string policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
      "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  const struct {
    std::string path;
    std::string content_type;
  } files[] = {
      {"/agent/ui/", "text/html; charset=utf-8"},
      {"/agent/ui/index.html", "text/html; charset=utf-8"},
      {"/agent/ui/ui.css", "text/css; charset=utf-8"},
      {"/agent/ui/ui.js", "application/javascript"},
  };
  for (const auto& f : files) {
    httplib::Result r = Send("GET", f.path);
    ASSERT_TRUE(r) << f.path;
    EXPECT_EQ(r->status, 200) << f.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), f.content_type) << f.path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), policy) << f.path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << f.path;
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer") << f.path;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache") << f.path;
  }

  // The bare directory path and index.html must give the same bytes, since the first is served in
  // place and not by a redirect.
  const std::string index = Send("GET", "/agent/ui/")->body;
  EXPECT_EQ(index, Send("GET", "/agent/ui/index.html")->body);
  EXPECT_NE(index.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(index.find("<script src=\"ui.js\""), std::string::npos);
  EXPECT_NE(index.find("<link rel=\"stylesheet\" href=\"ui.css\">"), std::string::npos);
  // The policy would block these, leaving the page without its behaviour or look.
  for (size_t at = index.find("<script"); at != std::string::npos;
       at = index.find("<script", at + 1)) {
    // 13 is the length of the text compared, up to and including the opening quote, so a script
    // tag of any other form fails, such as an inline one.
    EXPECT_EQ(index.compare(at, 13, "<script src=\""), 0) << index.substr(at, 40);
  }
  // The policy has no 'unsafe-inline', so browsers ignore inline styles, event attributes and
  // javascript: links. The page would break quietly, and this catches that without a browser.
  for (const char* inline_part : {"<style", " style=", " onclick=", " onload=", "javascript:"}) {
    EXPECT_EQ(index.find(inline_part), std::string::npos) << inline_part;
  }

  // Only the page's own files: not the viewer's, nothing beside or below.
  for (const std::string path :
       {"/agent/ui/other.html", "/agent/ui/doc.json", "/agent/ui/swagger-ui.css",
        "/agent/ui/ui/ui.js", "/agent/ui/ui.js/", "/ostrel/swagger/ui/ui.js"}) {
    // These paths do match the wildcard route, so the 404 comes from the file lookup.
    // "/agent/ui/ui.js/" is looked up as "ui.js/", and as its route matched, the router tries no
    // slash redirect.
    httplib::Result r = Send("GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found") << path;
  }
}

TEST_F(RoutesTest, OptionsAnswers204WithCrossOriginHeadersAndRunsNoHandler) {
  // The second path has no route, which proves that the cross-origin step answers before the
  // router is asked.
  for (const std::string path : {"/agent/db", "/not/a/route"}) {
    httplib::Result r = Send("OPTIONS", path, "", {{"Origin", "http://ops.example"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->body, "");
    // The origin is echoed rather than answered with "*", because browsers reject the wildcard
    // together with credentials.
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://ops.example");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");
  }
  // Without an Origin header the allowed methods are still listed, but no origin is granted.
  httplib::Result plain = Send("GET", "/agent/manage/healthz");
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(plain->get_header_value("Access-Control-Allow-Methods"),
            "POST, GET, OPTIONS, PUT, PATCH, DELETE");
  // The log is written outside the cross-origin step, so a request that never reaches a route
  // still leaves its line.
  const std::string log = ReadWholeFd(access_fd_);
  EXPECT_NE(log.find("\"OPTIONS /not/a/route HTTP/1.1 204 "), std::string::npos) << log;
}

TEST_F(RoutesTest, AccessLogLineOfARequest) {
  httplib::Result r = Send("GET", "/agent/db?ip=10.0.0.1", "", {{"User-Agent", "probe/1.0"}});
  ASSERT_TRUE(r);
  const std::string log = ReadWholeFd(access_fd_);
  // rfind with position 0 can match only at the start, so this checks that the line begins with
  // the client's address.
  ASSERT_EQ(log.rfind("127.0.0.1 - [", 0), 0u) << log;
  EXPECT_NE(log.find("] \"GET /agent/db?ip=10.0.0.1 HTTP/1.1 200 "), std::string::npos) << log;
  // The user agent is followed by one more quote mark and then the end of the line; the expected
  // text pins that ending exactly.
  EXPECT_NE(log.find(" \"probe/1.0\" \"\n"), std::string::npos) << log;
}

// The path arrives decoded: a %0a in it must not end the access-log line.
TEST_F(RoutesTest, AccessLogLinesCannotBeForged) {
  // Puts an encoded newline in both the path and the query, because the log treats the two
  // differently: the path is logged decoded, the query as it was sent.
  httplib::Result r =
      Send("GET", "/agent/db%0a10.6.6.6 - [forged]?ip=%0a", "", {{"User-Agent", "probe/1.0"}});
  ASSERT_TRUE(r);
  const std::string log = ReadWholeFd(access_fd_);
  // Exactly one newline means one request made one line, whatever the path held.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The path's newline shows up as a backslash and an n, while the query keeps its "%0a". The
  // decoded path matches no route, hence the 404.
  EXPECT_NE(log.find("] \"GET /agent/db\\n10.6.6.6 - [forged]?ip=%0a HTTP/1.1 404 "),
            std::string::npos)
      << log;
}

TEST_F(RoutesTest, HealthOfAnEmptyStoreThenOfTwoRecords) {
  auto [code, data] = Envelope(Send("GET", "/agent/manage/healthz"));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(data["under_processing"], 0);
  std::vector<std::string> keys;
  // The JSON library iterates object keys in sorted order, so the expected list is alphabetical
  // and says nothing about the order in the answer. A field added to the health data must be added
  // there too.
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"build_date", "commit", "compiler", "time",
                                            "under_processing", "version"}));
  // Written straight to the store, so the count checked next does not depend on the add route.
  ASSERT_TRUE(store_->Put({.ip = "10.0.0.1", .sn = "A"}).ok());
  ASSERT_TRUE(store_->Put({.ip = "10.0.0.2", .sn = "B"}).ok());
  EXPECT_EQ(Envelope(Send("GET", "/agent/manage/healthz")).second["under_processing"], 2);
}

// A monitor reads the HTTP status: 503 whenever the RPC face takes no call,
// with the reason in the envelope; the health route stays 200 throughout.
TEST_F(RoutesTest, ReadyFollowsTheRpcServer) {
  // The null function stands for an RPC server that was never started, and the router has to
  // supply the reason itself.
  const struct {
    const char* name;
    std::function<Status()> ready;
    int status;
    std::string data;
  } cases[] = {
      {"not started", nullptr, 503, "rpc server not started"},
      {"takes calls", [] { return Status::Ok(); }, 200, "ready"},
      {"probe fails",
       [] { return Status::Error("rpc probe: 127.0.0.1:9090: connect: connection refused"); }, 503,
       "rpc probe: 127.0.0.1:9090: connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback is fixed when the router is built, so each case needs its own server.
    Start({}, {.rpc_ready = c.ready});
    httplib::Result r = Send("GET", "/agent/manage/ready");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    auto [code, data] = Envelope(r);
    // The two codes differ on a failure: the HTTP status is 503, for monitors, while the envelope
    // carries the general error code 500.
    EXPECT_EQ(code, c.status == 200 ? 200 : 500);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(Send("GET", "/agent/manage/healthz")->status, 200);
  }
}

TEST_F(RoutesTest, RoleSaysWhetherThisAgentLeadsAndWho) {
  // A null callback has to report a leader without a name, so an agent running alone counts as
  // leading. An empty name with leading false is a separate case: a follower that does not know
  // its leader.
  const struct {
    std::function<SiteRole()> role;
    std::string data;
  } cases[] = {
      {nullptr, R"({"role":"leader","leader":""})"},
      {[] {
         return SiteRole{true, "host-a"};
       },
       R"({"role":"leader","leader":"host-a"})"},
      {[] {
         return SiteRole{false, "host-a"};
       },
       R"({"role":"follower","leader":"host-a"})"},
      {[] {
         return SiteRole{false, ""};
       },
       R"({"role":"follower","leader":""})"},
      // An identity is the operators' setting, but still JSON-escaped.
      {[] {
         return SiteRole{false, "a\"b<"};
       },
       R"({"role":"follower","leader":"a\"b\u003c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Start({}, {.operator_token = "t", .role = c.role});
    httplib::Result r = Send("GET", "/agent/manage/role");  // no token: open, like healthz
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    json body = json::parse(r->body);
    EXPECT_EQ(body["meta"]["code"], 200);
    // Compares parsed JSON, so key order, spacing and the choice of escapes do not matter here.
    EXPECT_EQ(body["data"], json::parse(c.data));
  }
}

TEST_F(RoutesTest, WithAnOperatorTokenTheOperatorsRoutesNeedIt) {
  Start({}, {.operator_token = "s3cret-token"});
  const httplib::Headers right = {{"Authorization", "Bearer s3cret-token"}};
  // Each entry fails for its own reason: no header, same length with the last letter changed, one
  // character too long, nothing after the scheme, no scheme, and another scheme.
  const std::vector<httplib::Headers> wrong = {
      {},
      {{"Authorization", "Bearer s3cret-tokeN"}},
      {{"Authorization", "Bearer s3cret-token2"}},
      {{"Authorization", "Bearer "}},
      {{"Authorization", "s3cret-token"}},
      {{"Authorization", "Basic czNjcmV0LXRva2Vu"}},
  };
  // Kept by hand, so a newly guarded route is covered only once it is listed here.
  const std::pair<const char*, const char*> guarded[] = {
      {"GET", "/agent/db"},
      {"POST", "/agent/db"},
      {"PUT", "/agent/db"},
      {"DELETE", "/agent/db"},
      {"GET", "/metrics"},
      {"GET", "/debug/pprof/"},
      {"GET", "/debug/pprof/heap"},
      {"POST", "/agent/proxy/"},
      {"GET", "/agent/status/summary"},
      {"GET", "/agent/status/servers"},
  };
  for (const auto& [method, path] : guarded) {
    for (const httplib::Headers& headers : wrong) {
      auto r = Send(method, path, "", headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << method << " " << path;
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
    }
    // Checks only that the token gets past the guard. The handler behind it may still refuse the
    // empty body, as the POST on "/agent/db" does with 400.
    auto r = Send(method, path, "", right);
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 401) << method << " " << path;
  }
  // The site scripts' uploads, the health route and the API document stay open.
  for (const auto& [method, path] :
       {std::pair{"POST", "/agent/upload/init"}, std::pair{"GET", "/agent/manage/healthz"},
        std::pair{"GET", "/ostrel/swagger/index.html"}}) {
    // Sent without a token, while one is configured.
    auto r = Send(method, path, "{}");
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 401) << method << " " << path;
  }
  // Searches for part of the token, so a log line holding it cut short would be caught as well.
  EXPECT_EQ(StructuredLog().find("s3cret"), std::string::npos);
}

TEST_F(RoutesTest, WithAnOriginListOnlyThoseOriginsGetCrossOriginHeaders) {
  Start({}, {.cors_origins = {"https://ops.example"}});
  // The rows with `gzip` are refused with 415 by the HTTP server. They check that such refusals
  // follow the same origin policy as routed answers.
  const struct {
    std::string method;
    std::string path;
    int status;
    bool gzip = false;  // refused by the server, after it read the headers
  } requests[] = {
      {"OPTIONS", "/agent/db", 204},       {"GET", "/agent/manage/healthz", 200},
      {"POST", "/agent/upload/init", 200}, {"POST", "/agent/upload/init", 415, true},
      {"OPTIONS", "/agent/db", 415, true},  // the refusal stands
  };
  for (const auto& q : requests) {
    // The empty string stands for a request without an Origin header. It must be granted nothing,
    // just like an origin that is not on the list.
    for (const std::string origin : {"https://ops.example", "https://evil.example", ""}) {
      SCOPED_TRACE(q.method + " " + q.path + " from " + origin);
      httplib::Headers headers;
      if (!origin.empty()) headers.emplace("Origin", origin);
      if (q.gzip) headers.emplace("Content-Encoding", "gzip");
      httplib::Result r = Send(q.method, q.path, q.gzip ? "x" : "", headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, q.status);
      const bool allowed = origin == "https://ops.example";
      // get_header_value gives an empty string for a missing header, so this also checks that a
      // refused origin gets none.
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), allowed ? origin : "");
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), allowed ? "true" : "");
      EXPECT_EQ(r->has_header("Access-Control-Allow-Methods"), allowed);
      EXPECT_EQ(r->has_header("Access-Control-Allow-Headers"), allowed);
      // Sent with all of these answers, also those that grant nothing: the headers depend on
      // Origin, and a shared cache must not hand one origin's answer to another.
      EXPECT_EQ(r->get_header_value("Vary"), "Origin");
    }
  }
}

TEST_F(RoutesTest, UploadsFromOutsideTheUploadNetworksAre403) {
  // The client is 127.0.0.1; the peer the server sees, whatever proxy
  // headers claim.
  const struct {
    std::vector<std::string> networks;
    bool allowed;
  } cases[] = {
      {{}, true},
      {{"127.0.0.0/8"}, true},
      {{"10.0.0.0/8", "127.0.0.1/32"}, true},
      {{"::ffff:127.0.0.0/104"}, true},  // an IPv4 network written mapped
      {{"10.0.0.0/8"}, false},
      {{"128.0.0.0/1"}, false},
      {{"::/0"}, false},  // IPv6 networks hold no IPv4 peer
      {{"::1/128"}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.networks));
    // Counts calls of the receiver, because a status alone would not show that a refused upload
    // was kept from it.
    int received = 0;
    Start({.init_result =
               [&](const agent::InitResult&) {
                 ++received;
                 return agent::UploadReply{};
               }},
          {.upload_networks = k.networks});
    httplib::Result r = Send("POST", "/agent/upload/init", R"({"ip":"10.0.0.9","sn":"S"})",
                             {{"X-Forwarded-For", "10.1.1.1"}, {"X-Real-IP", "10.1.1.1"}});
    ASSERT_TRUE(r);
    if (k.allowed) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(Envelope(r), (std::pair<int, json>{200, json::array()}));
      EXPECT_EQ(received, 1);
      continue;
    }
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    // Compared byte for byte, since this exact text is what the header promises to clients.
    EXPECT_EQ(r->body, R"({"meta":{"code":403,"message":"source address not allowed"},"data":[]})");
    EXPECT_EQ(received, 0);
  }
  // The log gathers lines from all cases above, so it is enough to read it once at the end.
  const std::string log = StructuredLog();
  EXPECT_NE(log.find(R"("message":"Upload refused","detail":"source address not allowed")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("Peer":"127.0.0.1","Route":"/agent/upload/init")"), std::string::npos)
      << log;
}

TEST_F(RoutesTest, TheUploadNetworksGuardEveryUploadRouteAndNoOtherRoute) {
  // The test's client is on loopback and so outside this network; an upload route that answers
  // anything but 403 has lost its guard.
  Start({}, {.upload_networks = {"10.0.0.0/8"}});
  for (const char* path :
       {"/agent/upload/lldp", "/agent/upload/dhcpip", "/agent/upload/result",
        "/agent/upload/reinstall", "/agent/upload/installinfo", "/agent/upload/install",
        "/agent/upload/init", "/agent/upload/deliver"}) {
    httplib::Result r = Send("POST", path, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
  }
  // OPTIONS on an upload path is here because the cross-origin step answers it before the guard
  // can run.
  for (const auto& [method, path] :
       {std::pair{"GET", "/agent/db"}, std::pair{"GET", "/agent/manage/healthz"},
        std::pair{"POST", "/agent/proxy/fwupdate"}, std::pair{"OPTIONS", "/agent/upload/init"}}) {
    httplib::Result r = Send(method, path);
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 403) << method << " " << path;
  }
}

TEST_F(RoutesTest, AnIpv4MappedPeerMatchesIpv4Networks) {
  // An IPv6 socket on the mapped loopback address sees the client 127.0.0.1
  // as ::ffff:127.0.0.1.
  {
    // Tries the bind first, since a host may have IPv6 switched off or refuse mapped addresses.
    // The probe uses port 0 and is closed again, so it cannot get in the way of the server.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    const bool bound = fd >= 0 && ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr) == 1 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) GTEST_SKIP() << "no IPv6 socket on the mapped loopback address";
  }
  for (const auto& [networks, status] : {std::pair{std::vector<std::string>{"127.0.0.0/8"}, 200},
                                         std::pair{std::vector<std::string>{"10.0.0.0/8"}, 403}}) {
    Start({}, {.upload_networks = networks, .listen = "[::ffff:127.0.0.1]:0"});
    httplib::Result r = Send("POST", "/agent/upload/init", R"({"ip":"a","sn":"b"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << networks[0];
  }
  // The log shows the peer as the socket reports it. Only the matching treats it as IPv4.
  EXPECT_NE(StructuredLog().find(R"("Peer":"::ffff:127.0.0.1")"), std::string::npos);
}

TEST_F(RoutesTest, RefusedUploadsAreLoggedAtMostTenTimesAMinute) {
  Start({}, {.upload_networks = {"10.0.0.0/8"}});
  // Counts occurrences in the whole log, searching on from one past the previous hit, so each call
  // gives the total since the test began.
  auto refusals = [this] {
    const std::string log = StructuredLog();
    size_t n = 0;
    for (size_t at = log.find("Upload refused"); at != std::string::npos;
         at = log.find("Upload refused", at + 1)) {
      ++n;
    }
    return n;
  };
  // The manual clock stands still here, so all 13 refusals fall into one window: 10 are logged and
  // 3 are only counted.
  for (int i = 0; i < kMaxRefusalRecords + 3; ++i) {
    ASSERT_EQ(Send("POST", "/agent/upload/lldp", "{}")->status, 403);
  }
  EXPECT_EQ(refusals(), static_cast<size_t>(kMaxRefusalRecords));
  // The window started with the first refusal, so after 59 seconds it is still open, and this
  // refusal becomes the fourth that is not logged.
  clock_.Advance(std::chrono::seconds(59));
  ASSERT_EQ(Send("POST", "/agent/upload/lldp", "{}")->status, 403);
  EXPECT_EQ(refusals(), static_cast<size_t>(kMaxRefusalRecords));
  // At exactly 60 seconds the next refusal opens a new window and is logged, which makes 11
  // records in all.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(Send("POST", "/agent/upload/lldp", "{}")->status, 403);
  EXPECT_EQ(refusals(), static_cast<size_t>(kMaxRefusalRecords) + 1);
  // 4 is the 3 dropped at the start plus the 1 at 59 seconds.
  EXPECT_NE(StructuredLog().find(R"("Route":"/agent/upload/lldp","Unlogged":"4")"),
            std::string::npos);
}

TEST_F(RoutesTest, AddListAndLookUpRecords) {
  const struct {
    std::string body;
    int code;
    json data;
  } adds[] = {
      {R"({"ip":"10.0.0.1","sn":"SN1","status":"isolating","ipmi_pass":"secret"})", 200,
       json::array()},
      {R"({"ip":"10.0.0.1","sn":"SN1"})", 500, "数据已存在"},
      {R"({"ip":"10.0.0.1","sn":"SN2"})", 500, "Put error. Same ip, different sn "},
      {R"({"ip":"10.0.0.3","sn":""})", 500, "ip or sn should not be empty"},
      {R"({"IP":"10.0.0.2","Sn":"SN3","create_at":"2023-01-01T00:00:00+08:00"})", 200,
       json::array()},
  };
  for (const auto& a : adds) {
    auto [code, data] = Envelope(Send("POST", "/agent/db", a.body));
    EXPECT_EQ(code, a.code) << a.body;
    EXPECT_EQ(data, a.data) << a.body;
  }
  // The add keeps times from the body and fills the others with now.
  EXPECT_EQ(FormatRFC3339(Stored("10.0.0.2", "SN3").create_at), "2023-01-01T00:00:00+08:00");
  // The body gave no creation time, so the manual clock's start value is stored.
  EXPECT_EQ(Stored("10.0.0.1", "SN1").create_at.seconds, 1704421230);
  // The store holds the real password; the masking seen below is done only in the answers.
  EXPECT_EQ(Stored("10.0.0.1", "SN1").ipmi_pass, "secret");

  // ip alone lists all; both look one up; sn alone searches.
  auto [list_code, list] = Envelope(Send("GET", "/agent/db?ip=10.0.0.2"));
  EXPECT_EQ(list_code, 200);
  // Both records come back although the query names one address, because `ip` without `sn` does
  // not filter.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["ip"], "10.0.0.1");
  EXPECT_EQ(list[0]["ipmi_pass"], "******");
  EXPECT_EQ(Envelope(Send("GET", "/agent/db?ip=10.0.0.1&sn=SN1")).second["ipmi_pass"], "******");
  // The address exists but its serial number differs, which gives another message than the unknown
  // address in the next check.
  EXPECT_EQ(Envelope(Send("GET", "/agent/db?ip=10.0.0.1&sn=BAD")),
            (std::pair<int, json>{500, "not found, sn is not match"}));
  EXPECT_EQ(Envelope(Send("GET", "/agent/db?ip=10.9.9.9&sn=SN1")),
            (std::pair<int, json>{500, "leveldb: not found"}));
  EXPECT_EQ(Envelope(Send("GET", "/agent/db?sn=SN3")).second["ip"], "10.0.0.2");
  EXPECT_EQ(Envelope(Send("GET", "/agent/db?sn=NONE")), (std::pair<int, json>{500, "not fount"}));

  // The password never reaches the log in the clear.
  EXPECT_EQ(StructuredLog().find("secret"), std::string::npos);
  // Proves that the add was logged at all; without it, the search for the password could pass on
  // an empty log.
  EXPECT_NE(StructuredLog().find("+++ [D]Record Add DB"), std::string::npos);
}

// The list as it was built whole before it was streamed.
std::string WholeList(const entity::ServerStore& store) {
  // The reference answer for the streaming test: it builds the list in memory from decoded
  // records, masks non-empty passwords only, and wraps it with the same envelope encoder.
  std::string list = "[";
  for (entity::ServerInfo& rec : store.GetAll()) {
    // The string starts as "[", so a length above 1 means a record came before and a comma is due.
    if (list.size() > 1) list += ',';
    if (!rec.ipmi_pass.empty()) rec.ipmi_pass = "******";
    entity::AppendJson(rec, list);
  }
  list += ']';
  return uniform::EncodeEnvelope(
      {uniform::Meta{uniform::kSuccess, std::string(uniform::GetMsg(uniform::kSuccess))}, list});
}

TEST_F(RoutesTest, TheFullListingIsStreamedByteForByteAsItWasBuilt) {
  // Empty: an empty list, as before.
  httplib::Result empty = Send("GET", "/agent/db");
  // An empty store must still give a complete envelope with "[]", not a list cut off before its
  // first piece.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, WholeList(*store_));
  EXPECT_EQ(Envelope(empty), (std::pair<int, json>{200, json::array()}));

  // Enough records for several pieces, with escapes, Chinese text and
  // passwords, and a value that no longer decodes.
  for (int i = 0; i < 400; ++i) {
    // Splits the counter so that the last part stays below 250: record 399 gets 10.1.1.149.
    entity::ServerInfo rec{.ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                           .sn = "SN" + std::to_string(i),
                           .status = "installing",
                           .sub_status = "send_install_success",
                           .ipmi_pass = i % 3 == 0 ? "pass\"word" : ""};
    rec.info = "脚本执行错误\n<b>" + std::string(400, 'x') + "</b>\t" + std::to_string(i);
    ASSERT_TRUE(store_->Put(rec).ok());
  }
  // Overwrites the record with i = 77 directly in the database, going around the store, which is
  // how a value that does not decode gets there.
  ASSERT_TRUE(db_->Put("10.1.0.77", "{not a record").ok());
  // Values that read as records but are not as this agent writes them (other
  // key order, blanks, an unknown key, escapes it does not use): the listing
  // shows them as it would show them decoded.
  ASSERT_TRUE(db_->Put("10.1.9.78", R"({ "sn": "SN-raw", "ip": "10.1.9.78", "extra": [1],
      "ipmi_pass": "p\/w", "info": "caf\u00e9 \ufffd <x>", "placement": 7 })")
                  .ok());
  ASSERT_TRUE(db_->Put("10.1.9.79", R"({"ip":"10.1.9.79","sn":"SN-raw2","ipmi_pass":""})").ok());
  const std::string whole = WholeList(*store_);
  // Makes sure the data exceeds 192 KiB. With a small list, streaming and building it whole could
  // not be told apart.
  ASSERT_GT(whole.size(), 3u * (64u << 10));

  httplib::Result streamed = Send("GET", "/agent/db");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(streamed->body, whole);
  // 400 records, less the broken one, plus the two raw ones. The broken value is left out and does
  // not stop the list.
  EXPECT_EQ(Envelope(streamed).second.size(), 401u);
  EXPECT_NE(StructuredLog().find("get all server error"), std::string::npos);
  // Looks for the password as JSON would escape it, since the plain spelling could not appear in
  // the body anyway.
  EXPECT_EQ(streamed->body.find("pass\\\"word"), std::string::npos);  // masked
  // This is the spelling in the raw stored value, which would show up if that value were copied
  // out without masking.
  EXPECT_EQ(streamed->body.find("p\\/w"), std::string::npos);
  // `ip` alone lists all, streamed the same.
  httplib::Result by_ip = Send("GET", "/agent/db?ip=10.1.0.1");
  ASSERT_TRUE(by_ip);
  EXPECT_EQ(by_ip->body, whole);
}

// A store whose walk fails after a few records, as a damaged table does.
class BrokenWalk : public entity::StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  Status Walk(const std::function<bool(std::string_view, std::string_view)>& visit) const override {
    // Counts across the whole walk. The sixth record makes the inner callback return false without
    // calling `visit`, so the visitor gets at most five.
    int seen = 0;
    (void)StoreWrapper::Walk([&](std::string_view key, std::string_view value) {
      return ++seen <= 5 && visit(key, value);
    });
    // Returned whatever the inner walk said, so the failure comes after some records have already
    // been handed out.
    return Status::Error("Corruption: block checksum mismatch");
  }
};

TEST_F(RoutesTest, AReadErrorInTheMiddleLeavesTheListingBroken) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        store_->Put({.ip = "10.2.0." + std::to_string(i), .sn = "SN" + std::to_string(i)}).ok());
  }
  // Lives only inside this test while the handlers keep a pointer to it, so the second Start below
  // is needed before the test ends.
  BrokenWalk broken(*store_);
  served_store_ = &broken;
  Start({});
  // The client sees the answer cut off, never a short list that looks whole.
  httplib::Result r = Send("GET", "/agent/db");
  // The status line has already gone out when the walk fails, so the error cannot become a 500.
  // The broken transfer is the client's only sign, and httplib reports it as a failed request.
  EXPECT_FALSE(r);
  EXPECT_NE(StructuredLog().find("Corruption: block checksum mismatch"), std::string::npos);
  // The server is fine for the next request.
  served_store_ = nullptr;
  // Starts again on the normal store, and all ten records are there: the failure was in the
  // reading, not in the data.
  Start({});
  httplib::Result whole = Send("GET", "/agent/db");
  ASSERT_TRUE(whole);
  EXPECT_EQ(Envelope(whole).second.size(), 10u);
}

TEST_F(RoutesTest, UpdateKeepsCreationTimeAndAMaskedPassword) {
  ASSERT_TRUE(store_
                  ->Put({.ip = "10.0.0.1",
                         .sn = "SN1",
                         .ipmi_pass = "secret",
                         .create_at = {.seconds = 1600000000},
                         .info = "old"})
                  .ok());
  // One minute after the fixture's start time, so the new update time cannot be mistaken for an
  // earlier one.
  clock_.Set(std::chrono::system_clock::from_time_t(1704421290));
  // The fetched record carries the masked password. Sending it back is what a client does that
  // edits one field, and it must not store the asterisks.
  json rec = Envelope(Send("GET", "/agent/db?ip=10.0.0.1&sn=SN1")).second;
  rec["info"] = "repaired";
  // A changed creation time in the body, which the update has to ignore; the check below expects
  // the stored 1600000000.
  rec["create_at"] = "2020-01-01T00:00:00Z";
  EXPECT_EQ(Envelope(Send("PUT", "/agent/db", rec.dump())).first, 200);
  entity::ServerInfo stored = Stored("10.0.0.1", "SN1");
  EXPECT_EQ(stored.ipmi_pass, "secret");
  EXPECT_EQ(stored.info, "repaired");
  EXPECT_EQ(stored.create_at.seconds, 1600000000);
  EXPECT_EQ(stored.update_at.seconds, 1704421290);

  // A new password replaces the old; fields the body leaves out become empty.
  EXPECT_EQ(
      Envelope(Send("PUT", "/agent/db", R"({"ip":"10.0.0.1","sn":"SN1","ipmi_pass":"new"})")).first,
      200);
  EXPECT_EQ(Stored("10.0.0.1", "SN1").ipmi_pass, "new");
  // A PUT replaces the record rather than merging into it. The masked password and the creation
  // time are the exceptions tested above.
  EXPECT_EQ(Stored("10.0.0.1", "SN1").info, "");
  // An update never creates a record: an unknown address is an error.
  EXPECT_EQ(Envelope(Send("PUT", "/agent/db", R"({"ip":"10.0.0.9","sn":"SN1"})")),
            (std::pair<int, json>{500, "leveldb: not found"}));
}

TEST_F(RoutesTest, DeleteAndBodiesThatDoNotDecode) {
  ASSERT_TRUE(store_->Put({.ip = "10.0.0.1", .sn = "SN1"}).ok());
  // Deleting needs the matching serial number as well, so a wrong one leaves the record for the
  // next check to remove.
  EXPECT_EQ(Envelope(Send("DELETE", "/agent/db", R"({"ip":"10.0.0.1","sn":"X"})")),
            (std::pair<int, json>{500, "not found"}));
  EXPECT_EQ(Envelope(Send("DELETE", "/agent/db", R"({"ip":"10.0.0.1","sn":"SN1"})")).first, 200);
  EXPECT_EQ(Envelope(Send("DELETE", "/agent/db", R"({"ip":"10.0.0.1","sn":"SN1"})")),
            (std::pair<int, json>{500, "leveldb: not found"}));
  EXPECT_NE(StructuredLog().find("删除Agent缓存"), std::string::npos);

  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    // Text that is not JSON, JSON of the wrong kind, a field of the wrong type and an empty body
    // must all end the same way.
    for (const std::string body : {"not json", "[1]", R"({"ip":5})", ""}) {
      httplib::Result r = Send(method, "/agent/db", body);
      ASSERT_TRUE(r);
      // These routes answer an undecodable body with HTTP 400 and envelope code 500, unlike the
      // upload routes, which keep HTTP 200.
      EXPECT_EQ(r->status, 400) << method << " " << body;
      EXPECT_EQ(Envelope(r).first, 500) << method << " " << body;
      EXPECT_TRUE(Envelope(r).second.is_string()) << method << " " << body;
    }
  }
  // The only record was deleted above, so an empty store shows that none of the bad bodies was
  // stored.
  EXPECT_TRUE(store_->GetAll().empty());
}

TEST_F(RoutesTest, UploadsDecodeLogAndHandTheirReceiver) {
  // Bodies that do not decode, per route.
  const struct {
    // `data` is what the client sees and `title` the log message; both differ by route, so
    // changing one route's text breaks just its own row.
    std::string path;
    json data;
    std::string title;
  } failures[] = {
      {"/agent/upload/lldp", json::array(), "upload lldp error"},
      {"/agent/upload/installinfo", json::array(), "upload lldp install error"},
      {"/agent/upload/dhcpip", "upload failed, parameter error", "parameter error"},
      {"/agent/upload/result", "upload failed, parameter error", "parameter error"},
      {"/agent/upload/install", "upload failed, invalid parameter format", "parse parameter error"},
      {"/agent/upload/reinstall", "upload failed, invalid parameter format",
       "parse parameter error"},
      {"/agent/upload/init", "upload failed, invalid parameter format", "parse parameter error"},
      {"/agent/upload/deliver", "upload failed, invalid parameter format", "parse parameter error"},
  };
  for (const auto& f : failures) {
    httplib::Result r = Send("POST", f.path, R"({"ip":1})");
    ASSERT_TRUE(r);
    // An upload that cannot be decoded still gets HTTP 200, and the failure shows only in the
    // envelope.
    EXPECT_EQ(r->status, 200) << f.path;
    EXPECT_EQ(Envelope(r), (std::pair<int, json>{500, f.data})) << f.path;
    EXPECT_NE(StructuredLog().find("\"message\":\"" + f.title + "\""), std::string::npos) << f.path;
  }
  // Without receivers a decoded upload is refused plainly.
  EXPECT_EQ(Envelope(Send("POST", "/agent/upload/init", R"({"ip":"a","sn":"b"})")),
            (std::pair<int, json>{500, "receiver not available"}));

  // A receiver's code and data are passed through; success answers 200.
  agent::LLDPInfo got;
  // Names two receivers; the others stay empty, as they were in the first half. `got` is filled on
  // a server thread and read only after the answer has arrived.
  Start({.lldp =
             [&](const agent::LLDPInfo& report) {
               got = report;
               return report.sn.empty()
                          ? agent::UploadReply{6000, Status::Error("ip or sn is empty"), ""}
                          : agent::UploadReply{};
             },
         .clean_result =
             [](const agent::CleanResult&) {
               return agent::UploadReply{500, Status::Error("x"), "{}"};
             }});
  // The reply's empty data string goes out as an empty list, while the receiver's own code 6000
  // passes through unchanged.
  EXPECT_EQ(Envelope(Send("POST", "/agent/upload/lldp", R"({"ip":"10.0.0.1"})")),
            (std::pair<int, json>{6000, json::array()}));
  EXPECT_EQ(Envelope(Send("POST", "/agent/upload/lldp",
                          R"({"ip":"10.0.0.1","sn":"S","port_info":[{"switch_ip":"1.1.1.1"}]})")),
            (std::pair<int, json>{200, json::array()}));
  // A fatal check, because the next line reads the first element of an optional list.
  ASSERT_TRUE(got.ports_info.has_value());
  EXPECT_EQ((*got.ports_info)[0].switch_ip, "1.1.1.1");
  // This receiver gives "{}" as data, so the client gets an object where an empty string would
  // have given a list.
  EXPECT_EQ(Envelope(Send("POST", "/agent/upload/result", R"({"ip":"a","sn":"b"})")),
            (std::pair<int, json>{500, json::object()}));
  const std::string log = StructuredLog();
  EXPECT_NE(log.find("+++ [U]Record Received LLDP"), std::string::npos);
  EXPECT_NE(log.find("{Ip:10.0.0.1 Sn:S Ipmi: PortsInfo:[{SwitchManIp:1.1.1.1"), std::string::npos);
  EXPECT_NE(log.find("+++ [U]Record clean result"), std::string::npos);
}

TEST_F(RoutesTest, Placeholders) {
  // The handler writes nothing, so the 200 comes from the dispatcher's default for a route that
  // left the response alone.
  httplib::Result fw = Send("POST", "/agent/proxy/fwupdate", "anything at all");
  EXPECT_EQ(fw->status, 200);
  EXPECT_EQ(fw->body, "");
  EXPECT_EQ(Send("POST", "/agent/proxy/nicorder", "")->body, "");
  // The reply must not depend on the body, whether that is missing, valid JSON or not JSON at all.
  for (const std::string body : {"", "{\"x\":1}", "garbage"}) {
    EXPECT_EQ(Send("POST", "/agent/proxy/pmmgr", body)->body,
              R"({"meta":{"code":200,"message":"成功"},"data":{"code":0,"data":"no"}})");
  }
}

TEST_F(RoutesTest, ConfigCentreTable) {
  Upstream centre;
  ApiOptions opts;
  opts.config_center.url = centre.url() + "/configfiles/json";
  // These options are set outside the fixture's objects, so they would reach later tests; the call
  // at the end puts the defaults back.
  InitAgentApiOpts(opts);
  centre.body = R"({"b":1,"a":"<x>"})";
  auto [code, data] = Envelope(Send("GET", "/agent/proxy/kelvo/switch%20models"));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(data, json::parse(R"({"a":"<x>","b":1})"));
  ASSERT_EQ(centre.seen.size(), 1u);
  // The table name arrives with its space decoded and has to be encoded again for the upstream
  // path.
  EXPECT_EQ(centre.seen[0].target, "/configfiles/json/1/tarn-init/vekt.switch%20models");
  EXPECT_EQ(centre.seen[0].get_header_value("Content-Type"), "application/json");

  centre.body = "[1,2]";
  // A valid JSON list is still an error here, since a table has to be an object.
  EXPECT_EQ(Envelope(Send("GET", "/agent/proxy/kelvo/t")),
            (std::pair<int, json>{500, json::array()}));
  centre.status = 404;
  centre.body = "{}";
  EXPECT_EQ(Envelope(Send("GET", "/agent/proxy/kelvo/t")).first, 500);
  InitAgentApiOpts(ApiOptions{});
}

TEST_F(RoutesTest, GeneralRelay) {
  Upstream target;
  // The ampersand and the null are there to show that the answer passes through the envelope with
  // its values unchanged.
  target.body = R"({"z":[1,"a&b"],"k":null})";
  json req = {{"method", "GET"},
              {"url", target.url() + "/x?q=1"},
              {"body", {{"ignored", true}}},
              {"header", {{"x-trace-id", "t1"}}}};
  auto [code, data] = Envelope(Send("POST", "/agent/proxy/", req.dump()));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(data, json::parse(R"({"k":null,"z":[1,"a&b"]})"));
  ASSERT_EQ(target.seen.size(), 1u);
  EXPECT_EQ(target.seen[0].method, "GET");
  EXPECT_EQ(target.seen[0].target, "/x?q=1");
  EXPECT_EQ(target.seen[0].get_header_value("X-Trace-Id"), "t1");
  // The relay request did carry a body, but for a GET it is dropped and not sent on.
  EXPECT_EQ(target.seen[0].body, "");

  // The body goes re-encoded; no Content-Type is added.
  req = {{"Method", "post"}, {"URL", target.url() + "/y"}, {"body", {{"b", 2}, {"a", "<"}}}};
  EXPECT_EQ(Envelope(Send("POST", "/agent/proxy/", req.dump())).first, 200);
  ASSERT_EQ(target.seen.size(), 2u);
  // The keys come out sorted and "<" is escaped, so the target receives the same JSON value but
  // not the same bytes.
  EXPECT_EQ(target.seen[1].body, R"({"a":"\u003c","b":2})");
  EXPECT_FALSE(target.seen[1].has_header("Content-Type"));

  // A missing body is sent as null; a JSON null answer becomes [].
  target.body = "null";
  req = {{"method", "delete"}, {"url", target.url() + "/z"}};
  EXPECT_EQ(Envelope(Send("POST", "/agent/proxy/", req.dump())),
            (std::pair<int, json>{200, json::array()}));
  EXPECT_EQ(target.seen[2].body, "null");

  // Failures: code 500 and no outbound request for a method it cannot send.
  req = {{"method", "patch"}, {"url", target.url()}};
  EXPECT_EQ(Envelope(Send("POST", "/agent/proxy/", req.dump())).first, 500);
  // Still three, so the unsupported method was refused before any connection was made.
  EXPECT_EQ(target.seen.size(), 3u);
  // Even another success status counts as a failure: the relay accepts 200 and turns 201 into code
  // 500.
  target.status = 201;
  target.body = "{}";
  req = {{"method", "get"}, {"url", target.url()}};
  EXPECT_EQ(Envelope(Send("POST", "/agent/proxy/", req.dump())),
            (std::pair<int, json>{500, json::array()}));
  target.status = 200;
  target.body = "not json";
  EXPECT_EQ(Envelope(Send("POST", "/agent/proxy/", req.dump())).first, 500);
  // A URL that is not HTTP gives an error and no file content.
  req = {{"method", "get"}, {"url", "file:///etc/passwd"}};
  EXPECT_EQ(Envelope(Send("POST", "/agent/proxy/", req.dump())).first, 500);

  // A body that is not a relay request: HTTP 400 with the envelope.
  for (const std::string body : {"", "nope", "[]", R"({"method":1})", R"({"header":{"a":1}})"}) {
    httplib::Result r = Send("POST", "/agent/proxy/", body);
    // Malformed relay requests get HTTP 400, whereas a well-formed request that fails on the way
    // keeps its error in the envelope.
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(Envelope(r).first, 500) << body;
  }
}

// Bodies nested too deep, lists too long and records too large get each
// route's answer for a body it cannot take; none reaches the store, and no
// log line carries them in full.
TEST_F(RoutesTest, DeepLongAndLargeBodiesAreRefused) {
  // The outer object counts as the first level, so `levels - 1` arrays go inside it: 65 builds an
  // object around 64 brackets, one more than the limit.
  const auto nested = [](std::string_view ip, size_t levels) {
    return R"({"ip":")" + std::string(ip) + R"(","sn":"SN1","u":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // `prefix` must end right after the list's key, and the closing "]}" ends both the list and the
  // object. The first "{}" is written before the loop, which therefore starts at 1 and gives
  // exactly n elements.
  const auto list = [](std::string_view prefix, size_t n) {
    std::string out(prefix);
    out += "[{}";
    for (size_t i = 1; i < n; ++i) out += ",{}";
    return out + "]}";
  };
  const json too_deep = "json: nesting deeper than 64 levels";

  // One upload route for each way a route answers a body it cannot decode.
  const struct {
    std::string path;
    json data;
  } uploads[] = {
      {"/agent/upload/lldp", json::array()},
      {"/agent/upload/dhcpip", "upload failed, parameter error"},
      {"/agent/upload/install", "upload failed, invalid parameter format"},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.path);
    EXPECT_EQ(Envelope(Send("POST", u.path, nested("10.0.0.1", 65))),
              (std::pair<int, json>{500, u.data}));
    // At 64 levels the body decodes and fails only for want of a receiver. That other message is
    // what shows the limit lies between 64 and 65.
    EXPECT_EQ(Envelope(Send("POST", u.path, nested("10.0.0.1", 64))),
              (std::pair<int, json>{500, "receiver not available"}));
  }
  // The 2.9 MiB port report.
  EXPECT_EQ(Envelope(Send("POST", "/agent/upload/lldp",
                          list(R"({"ip":"10.0.0.1","sn":"SN1","port_info":)", 990000))),
            (std::pair<int, json>{500, json::array()}));

  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    httplib::Result r = Send(method, "/agent/db", nested("10.0.0.1", 65));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << method;
    EXPECT_EQ(Envelope(r), (std::pair<int, json>{500, too_deep})) << method;
  }
  // 0.86 MiB of empty ports, which once made a 40 MB record.
  httplib::Result ports =
      Send("POST", "/agent/db", list(R"({"ip":"10.0.0.1","sn":"SN1","ports_info":)", 290000));
  // 290000 elements are far above the limit of 1024, so the request is refused while decoding,
  // with a message that names the list.
  EXPECT_EQ(ports->status, 400);
  EXPECT_EQ(Envelope(ports).second, "json: list ServerInfo.ports_info longer than 1024 elements");
  // A record over 1 MiB decodes, but the store refuses it.
  auto [code, data] = Envelope(
      Send("POST", "/agent/db",
           R"({"ip":"10.0.0.1","sn":"SN1","info":")" + std::string(1100000, 'x') + R"("})"));
  // The text has 1100000 characters against a limit of 1048576 bytes, so it passes the decoder and
  // is stopped by the store.
  EXPECT_EQ(code, 500);
  EXPECT_TRUE(data.get<std::string>().starts_with("record too large: ")) << data;
  EXPECT_TRUE(data.get<std::string>().ends_with(" bytes, limit 1048576")) << data;
  // Checked before the last add, so it covers all the refused bodies so far, in either the upload
  // or the record routes.
  EXPECT_TRUE(store_->GetAll().empty());
  // A record of 64 levels is stored.
  EXPECT_EQ(Envelope(Send("POST", "/agent/db", nested("10.0.0.2", 64))).first, 200);
  EXPECT_EQ(Stored("10.0.0.2", "SN1").ip, "10.0.0.2");

  const std::string log = StructuredLog();
  EXPECT_NE(log.find(too_deep.get<std::string>()), std::string::npos);
  EXPECT_NE(log.find("json: list LLDPInfo.port_info longer than 1024 elements"), std::string::npos);
  std::istringstream lines(log);
  // Bodies above run to almost three million bytes, so a line that quoted one in full would be far
  // over this bound.
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 140000u);
}

}  // namespace
}  // namespace ostrel::api
