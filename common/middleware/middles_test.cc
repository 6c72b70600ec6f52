/*
 * Checks the middleware through its public functions, mostly with tables of literal inputs and
 * expected texts, so a change in the log format or in a header value shows up as a failed
 * comparison. Requests are built in memory by MakeRequest and no server runs. Some tests change
 * state of the whole process, namely the time zone and the standard error descriptor, and put it
 * back before they end.
 */
#include "common/middleware/middles.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/test_util.h"

namespace ostrel::middleware {
namespace {

using std::chrono::nanoseconds;

// The values sit on both sides of each unit change: 999,999,999 ns is still milliseconds, while
// one more nanosecond switches to seconds. The last case shows that the sign is written before a
// magnitude formatted as usual.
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
  // The path is cut at the first "?" but not percent-decoded; a test that needs decoded bytes
  // assigns req.path itself. Without a "?", find returns npos and the whole target becomes the
  // path.
  req.path = target.substr(0, target.find('?'));
  req.version = "HTTP/1.1";
  req.remote_addr = "127.0.0.1";
  return req;
}

// The rows follow the order of fallback: the first forwarded address wins over X-Real-IP, text
// that is no address is passed over, and the peer set by MakeRequest remains when both headers
// fail.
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
    // An empty string in the table stands for a header that is absent, not for one with an empty
    // value.
    if (!c.forwarded.empty()) req.set_header("X-Forwarded-For", c.forwarded);
    if (!c.real.empty()) req.set_header("X-Real-IP", c.real);
    EXPECT_EQ(ClientIP(req), c.want) << c.forwarded << " / " << c.real;
  }
}

TEST(AccessLogTest, LineHasTheQuotesWhereTheFormatPutsThem) {
  // The line prints local time, so the zone is fixed to make "CST" and the hour independent of the
  // machine. The instant is 02:20:30 UTC, which is 10:20:30 at eight hours ahead.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  httplib::Request req = MakeRequest("GET", "/agent/db?ip=10.0.0.1");
  req.set_header("User-Agent", "curl/8.0");
  // 2024-01-05T10:20:30+08:00
  const auto finished = std::chrono::system_clock::from_time_t(1704421230);
  EXPECT_EQ(AccessLogLine(req, 200, nanoseconds(1'234'500), finished),
            "127.0.0.1 - [Fri, 05 Jan 2024 10:20:30 CST] \"GET /agent/db?ip=10.0.0.1 HTTP/1.1 "
            "200 1.2345ms \"curl/8.0\" \"\n");
  // The target ends in a bare "?", which the expected line lacks, and the missing User-Agent
  // leaves an empty pair of quotes.
  httplib::Request bare = MakeRequest("POST", "/agent/upload/lldp?");
  EXPECT_EQ(AccessLogLine(bare, 404, nanoseconds(850'000), finished),
            "127.0.0.1 - [Fri, 05 Jan 2024 10:20:30 CST] \"POST /agent/upload/lldp HTTP/1.1 "
            "404 850µs \"\" \"\n");
  // The variable belongs to the process, so without this later tests would also run in that zone.
  unsetenv("TZ");
  tzset();
}

// Control bytes in any text of the request (the path arrives decoded, so
// %0a is a line break) are written as escapes: the line stays one line.
TEST(AccessLogTest, ControlBytesInTheRequestAreEscaped) {
  httplib::Request req = MakeRequest("GE\x01T", "/x?ip=1\r\x7f");
  // Replaces the path MakeRequest derived with one holding a real line break, as a decoded %0a
  // would. The query is still read from the target, so both sources are covered.
  req.path = "/agent/db\n127.0.0.1 - [forged] \"GET /x";
  req.version = "HTTP/1.1\t";
  req.headers.emplace("User-Agent", "ua\n\x1b[31m");  // set_header refuses line breaks
  const std::string line =
      AccessLogLine(req, 200, nanoseconds(850), std::chrono::system_clock::from_time_t(0));
  ASSERT_FALSE(line.empty());
  // Stops before the last byte, which is the one line break the line must have.
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    // Plain char may be signed, and bytes above 0x7f would then compare as negative and fail the
    // check against 0x20.
    const auto byte = static_cast<unsigned char>(line[i]);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << int(byte) << " at " << i;
  }
  EXPECT_EQ(line.back(), '\n');
  // In the raw strings a backslash is an ordinary character, so "\n" here means the two visible
  // characters of the escape.
  EXPECT_NE(
      line.find(R"("GE\x01T /agent/db\n127.0.0.1 - [forged] "GET /x?ip=1\r\x7f HTTP/1.1\t 200 )"
                R"(850ns "ua\n\x1b[31m" ")"),
      std::string::npos)
      << line;
}

TEST(CorsTest, HeadersOnEveryAnswerAndOptionsStopsHere) {
  // Four combinations: each method with and without an Origin. Without one, only
  // Access-Control-Allow-Origin is missing, and the fixed headers are still expected.
  for (const std::string method : {"GET", "OPTIONS"}) {
    for (const std::string origin : {"", "http://ops.example"}) {
      httplib::Request req = MakeRequest(method, "/anything");
      if (!origin.empty()) req.set_header("Origin", origin);
      httplib::Response res;
      uniform::Gin c(req, res);
      EXPECT_EQ(Cors(c, CorsPolicy()), method == "OPTIONS");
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
      // A new httplib response has status -1, so this value shows that Cors left the status of a
      // GET for the handler to set.
      EXPECT_EQ(res.status, method == "OPTIONS" ? 204 : -1);
    }
  }
}

// A refused origin changes only the headers: OPTIONS is still answered 204 and GET still goes on
// to the handler. Vary is expected in both cases.
TEST(CorsTest, WithAListOnlyItsOriginsGetTheHeaders) {
  const CorsPolicy policy({"https://ops.example", "http://10.0.0.7:8081"});
  const char* const kCorsHeaders[] = {
      "Access-Control-Allow-Origin", "Access-Control-Allow-Headers", "Access-Control-Allow-Methods",
      "Access-Control-Expose-Headers", "Access-Control-Allow-Credentials"};
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"https://ops.example", true},
      {"https://OPS.example", true},  // letter case aside
      {"http://10.0.0.7:8081", true},
      {"", false},
      {"https://evil.example", false},
      {"http://ops.example", false},           // another scheme
      {"https://ops.example:8443", false},     // another port
      {"https://ops.example.evil.io", false},  // not a prefix match
      {"null", false},
  };
  for (const auto& k : cases) {
    for (const std::string method : {"GET", "OPTIONS"}) {
      SCOPED_TRACE(method + " " + k.origin);
      httplib::Request req = MakeRequest(method, "/agent/db");
      if (!k.origin.empty()) req.set_header("Origin", k.origin);
      httplib::Response res;
      uniform::Gin c(req, res);
      EXPECT_EQ(Cors(c, policy), method == "OPTIONS");
      EXPECT_EQ(res.status, method == "OPTIONS" ? 204 : -1);
      EXPECT_EQ(res.get_header_value("Vary"), "Origin");
      // The five headers must appear together or not at all; a refused origin that kept even one
      // would fail here.
      for (const char* header : kCorsHeaders) {
        EXPECT_EQ(res.has_header(header), k.allowed) << header;
      }
      if (k.allowed) {
        EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), k.origin);
        EXPECT_EQ(res.get_header_value("Access-Control-Allow-Credentials"), "true");
      }
    }
  }
  // Open, nothing says Vary: the answers are what they always were.
  httplib::Request req = MakeRequest("GET", "/agent/db");
  req.set_header("Origin", "https://evil.example");
  httplib::Response res;
  SetCorsHeaders(req, res, CorsPolicy());
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "https://evil.example");
  EXPECT_FALSE(res.has_header("Vary"));
}

TEST(CorsTest, CanonicalOriginTakesWhatBrowsersSendAndNamesWhatItRefuses) {
  const struct {
    std::string text;
    std::string want;  // the canonical form, or the start of the error
    bool ok;
  } cases[] = {
      {"https://ops.example", "https://ops.example", true},
      {"HTTPS://Ops.Example", "https://ops.example", true},
      {"https://ops.example:443", "https://ops.example", true},
      {"http://ops.example:80", "http://ops.example", true},
      {"http://ops.example:443", "http://ops.example:443", true},
      {"http://10.0.0.7:08081", "http://10.0.0.7:8081", true},
      {"http://[2001:DB8::1]:8080", "http://[2001:db8::1]:8080", true},
      {"http://[::1]", "http://[::1]", true},
      {"*", "*: a wildcard", false},
      {"null", "null: sandboxed", false},
      {"", ": not scheme://host[:port]", false},
      {"ops.example", "ops.example: not", false},
      {"ftp://ops.example", "ftp://ops.example: not", false},
      {"https://", "https://: not", false},
      {"https://ops.example/", "https://ops.example/: not", false},
      {"https://ops.example/ui", "https://ops.example/ui: not", false},
      {"https://user@ops.example", "https://user@ops.example: not", false},
      {"https://ops.example:", "https://ops.example:: not", false},
      {"https://ops.example:0", "https://ops.example:0: not", false},
      {"https://ops.example:65536", "https://ops.example:65536: not", false},
      {"https://ops.example:+80", "https://ops.example:+80: not", false},
      {"https://ops example", "https://ops example: not", false},
      {"http://[::1", "http://[::1: not", false},
      {"http://[10.0.0.1]", "http://[10.0.0.1]: not", false},
      {"http://[::1]x", "http://[::1]x: not", false},
      {"https://ops.example\n", "https://ops.example\\n: not", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    Result<std::string> got = CanonicalOrigin(k.text);
    // Has to be an ASSERT: going on after a mismatch would read the value of a failed result, or
    // the error of a good one.
    ASSERT_EQ(got.ok(), k.ok) << (got.ok() ? *got : got.status().message());
    if (k.ok) {
      EXPECT_EQ(*got, k.want);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(got.status().message().rfind(k.want, 0), 0u) << got.status().message();
    }
  }
  // Control bytes of the file's text are escaped in the problem line.
  EXPECT_EQ(CanonicalOrigin("https://a\nb").status().message().find('\n'), std::string::npos);
}

// The first block throws before any answer and expects a bare 500; the second answers first and
// expects that answer's 200 to survive.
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
      // An int does not derive from std::exception, so this also runs the branch that has no text
      // to report.
      throw 42;
    });
    EXPECT_EQ(res.status, 200);
  }
}

// The crash report is written as it is, but the exception's text may quote
// a request: its control bytes are escaped.
TEST(RecoverTest, TheExceptionTextCannotForgeLines) {
  // Recover writes straight to descriptor 2, so the descriptor itself is redirected into an
  // in-memory file. The check that follows comes before the redirection, so a failure there leaves
  // standard error as it was.
  const int fd = ::memfd_create("stderr", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Keeps a second handle on the real standard error, the only way to restore it once descriptor 2
  // has been replaced.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  httplib::Request req = MakeRequest("GET", "/");
  httplib::Response res;
  uniform::Gin c(req, res);
  Recover(c, [] { throw std::runtime_error("bad key \"a\nforged line\""); });
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Read after standard error is restored, so a failure message from the check below goes to the
  // real one.
  const std::string report = testutil::ReadWholeFd(fd);
  ::close(fd);
  // Only the start is compared, because the stack that follows differs between builds and
  // machines. The line break inside the exception's text must appear as a backslash and an "n",
  // followed by the report's own line break.
  EXPECT_EQ(report.rfind("[Recovery] panic recovered:\nbad key \"a\\nforged line\"\n", 0), 0u)
      << report;
}

}  // namespace
}  // namespace ostrel::middleware
