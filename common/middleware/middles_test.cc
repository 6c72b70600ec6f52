#include "common/middleware/middles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace ostrel::middleware {
namespace {

using std::chrono::nanoseconds;

TEST(FormatLatencyTest, WritesDurationsWithTheirUnit) {
  const struct {
    int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {850, "850ns"},
      {1'000, "1µs"},
      {850'000, "850µs"},
      {1'500, "1.5µs"},
      {1'234'500, "1.2345ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'500'000'000, "2.5s"},
      {62'003'000'000, "1m2.003s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-1'500'000, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLatency(nanoseconds(c.ns)), c.text) << c.ns;
}

httplib::Request MakeRequest(std::string method, std::string target) {
  httplib::Request req;
  req.method = std::move(method);
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  req.version = "HTTP/1.1";
  req.remote_addr = "127.0.0.1";
  return req;
}

TEST(ClientIPTest, ProxyHeadersThenPeerAndOnlyRealAddresses) {
  const struct {
    std::string forwarded;
    std::string real;
    std::string want;
  } cases[] = {
      {"", "", "127.0.0.1"},
      {"10.1.1.1, 10.2.2.2", "10.3.3.3", "10.1.1.1"},
      {" 2001:db8::1 ,10.2.2.2", "", "2001:db8::1"},
      {"", "10.3.3.3", "10.3.3.3"},
      {"evil\" \"x", "10.3.3.3", "10.3.3.3"},
      {"unknown", "not-an-ip", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    httplib::Request req = MakeRequest("GET", "/");
    if (!c.forwarded.empty()) req.set_header("X-Forwarded-For", c.forwarded);
    if (!c.real.empty()) req.set_header("X-Real-IP", c.real);
    EXPECT_EQ(ClientIP(req), c.want) << c.forwarded << " / " << c.real;
  }
}

TEST(AccessLogTest, LineHasTheQuotesWhereTheFormatPutsThem) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  httplib::Request req = MakeRequest("GET", "/agent/db?ip=10.0.0.1");
  req.set_header("User-Agent", "curl/8.0");
  // 2024-01-05T10:20:30+08:00
  const auto finished = std::chrono::system_clock::from_time_t(1704421230);
  EXPECT_EQ(AccessLogLine(req, 200, nanoseconds(1'234'500), finished),
            "127.0.0.1 - [Fri, 05 Jan 2024 10:20:30 CST] \"GET /agent/db?ip=10.0.0.1 HTTP/1.1 "
            "200 1.2345ms \"curl/8.0\" \"\n");
  httplib::Request bare = MakeRequest("POST", "/agent/upload/lldp?");
  EXPECT_EQ(AccessLogLine(bare, 404, nanoseconds(850'000), finished),
            "127.0.0.1 - [Fri, 05 Jan 2024 10:20:30 CST] \"POST /agent/upload/lldp HTTP/1.1 "
            "404 850µs \"\" \"\n");
  unsetenv("TZ");
  tzset();
}

TEST(CorsTest, HeadersOnEveryAnswerAndOptionsStopsHere) {
  for (const std::string method : {"GET", "OPTIONS"}) {
    for (const std::string origin : {"", "http://ops.example"}) {
      httplib::Request req = MakeRequest(method, "/anything");
      if (!origin.empty()) req.set_header("Origin", origin);
      httplib::Response res;
      uniform::Gin c(req, res);
      EXPECT_EQ(Cors(c), method == "OPTIONS");
      EXPECT_EQ(res.has_header("Access-Control-Allow-Origin"), !origin.empty());
      if (!origin.empty()) {
        EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), origin);
      }
      EXPECT_EQ(res.get_header_value("Access-Control-Allow-Headers"),
                "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token");
      EXPECT_EQ(res.get_header_value("Access-Control-Allow-Methods"),
                "POST, GET, OPTIONS, PUT, PATCH, DELETE");
      EXPECT_EQ(res.get_header_value("Access-Control-Expose-Headers"),
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                "Content-Type");
      EXPECT_EQ(res.get_header_value("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(res.status, method == "OPTIONS" ? 204 : -1);
    }
  }
}

TEST(RecoverTest, ACrashBecomes500UnlessAnAnswerWasWritten) {
  httplib::Request req = MakeRequest("GET", "/");
  {
    httplib::Response res;
    uniform::Gin c(req, res);
    Recover(c, [] { throw std::runtime_error("boom"); });
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
  }
  {
    httplib::Response res;
    uniform::Gin c(req, res);
    Recover(c, [&] {
      uniform::Response(c, uniform::kSuccess);
      throw 42;
    });
    EXPECT_EQ(res.status, 200);
  }
}

}  // namespace
}  // namespace ostrel::middleware
