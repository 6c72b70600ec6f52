/*
 * Exercises the HTTP client calls Send, Get, Post, Put and Delete over real loopback sockets, and
 * checks StrictTargetPolicy, PathEscape and CanonicalHeaderKey against tables of inputs. A typical
 * test starts a server helper, sends to the URL it hands out, and then looks at both ends: the
 * SendResult on the client's side and the requests the server recorded. LoopbackServer runs real
 * routes, while RawServer returns fixed bytes and keeps the raw request text. The servers work on
 * their own threads, so recorded requests sit behind a mutex and are handed out as copies. State
 * that route handlers touch must be declared before its LoopbackServer, whose destructor joins the
 * thread, so that it outlives them. ScopedEnv and FallbackTest change process-wide state and put
 * it back when they are destroyed.
 */
#include "base/utils/httputil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utils/logger.h"
#include "tests/test_util.h"

namespace ostrel::httputil {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// An HTTP server on 127.0.0.1 at a port of the system's choosing, serving on
// its own thread until destroyed.
class LoopbackServer {
 public:
  // Routes are registered and the port is bound on the calling thread, before the serving thread
  // starts, so port() and Url() are valid as soon as the constructor returns.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
    server_.set_tcp_nodelay(true);  // no Nagle pauses between the answer's writes
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    // stop() is lost on a server that is not listening yet.
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
    server_.stop();
    // The join has to come before the members go away: the thread runs inside server_, and
    // destroying a std::thread that is still joinable terminates the process.
    thread_.join();
  }

  int port() const { return port_; }
  // The scheme changes the text of the URL and nothing else; the server speaks plain HTTP even
  // when asked for an "https" URL, which is what the fallback test needs.
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A TCP server on 127.0.0.1 that answers every connection with the same bytes
// and keeps the raw requests, to see exactly what went over the wire.
class RawServer {
 public:
  // Binds with port 0, so the kernel picks a free port, and then reads the choice back with
  // getsockname into the same addr.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The calls depend on each other in this order, and the || chain stops at the first that
    // fails, so errno still belongs to that call when it is reported.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // ADD_FAILURE records the failure without returning; the ASSERT macros return from the
      // function and cannot be used in a constructor.
      ADD_FAILURE() << "raw server: " << strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve reads fd_ and reply_ from the new thread.
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    // Joined before the close, so that Serve cannot call accept on a descriptor number that is
    // already closed or has been given to something else.
    thread_.join();
    ::close(fd_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock. Serve stores a request before it writes the reply, so a
  // client that has its answer will find its own request here.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handles one connection after another: read a request, store it, write the fixed reply, close.
  // Closing after each reply means a further request arrives on a new connection and becomes its
  // own entry. The loop ends when accept fails, which the destructor brings about.
  void Serve() {
    for (;;) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request = ReadRequest(conn);
      {
        // The lock covers the push alone, so requests() is not held up by a slow read or write on
        // the connection.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      (void)!::write(conn, reply_.data(), reply_.size());
      ::shutdown(conn, SHUT_RDWR);
      ::close(conn);
    }
  }

  // The head and as much body as Content-Length announces.
  static std::string ReadRequest(int conn) {
    std::string in;
    char buf[4096];
    // npos stands for "length not known yet": it is larger than any size, so the loop goes on
    // reading until the head is complete and the real total can be worked out.
    size_t want = std::string::npos;
    while (in.size() < want) {
      const ssize_t n = ::read(conn, buf, sizeof(buf));
      // End of stream or an error stops the reading, and what has arrived so far is returned as
      // the request.
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t body = 0;
        // The match is case-sensitive and must lie before the blank line, so the same words inside
        // a body do not count. "Content-Length: " is 16 characters long, so the substring begins
        // at the digits, and stoul stops at the carriage return after them.
        if (size_t cl = in.find("Content-Length: "); cl != std::string::npos && cl < end) {
          body = std::stoul(in.substr(cl + 16));
        }
        // The total is the head, its four-byte terminator and the body. With the blank line's
        // marker at offset 60 and a Content-Length of 5, want is 60 + 4 + 5 = 69. It is set once,
        // as the condition above requires it to be npos still.
        want = end + 4 + body;
      }
    }
    return in;
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// What the echo route saw of one request.
struct Seen {
  std::string method;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  // Ignores case, so a check that a header is absent also catches it under a different spelling.
  bool Has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsIgnoringCase(k, name)) return true;
    }
    return false;
  }
  // Compares the name exactly, unlike Has, which makes it a check of the spelling too: a header
  // sent as "x-csrf-token" gives "<absent>" when asked for as "X-Csrf-Token". With duplicates the
  // first one counts.
  std::string Value(const std::string& exact_name) const {
    for (const auto& [k, v] : headers) {
      if (k == exact_name) return v;
    }
    return "<absent>";
  }
  static bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal takes its length from a alone and would read
    // past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(x) == std::tolower(y);
           });
  }
};

// Records every request and answers 200 with "ok" and a lower-case header.
class EchoServer {
 public:
  EchoServer()
      : server_([this](httplib::Server& s) {
          auto echo = [this](const httplib::Request& req, httplib::Response& res) {
            Seen seen{.method = req.method, .body = req.body};
            for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
            {
              // Handlers run on the server's threads and may overlap, as in ParallelRequests. The
              // request is stored before the handler returns and the answer goes out, so a test
              // may call seen() as soon as its send has come back.
              std::lock_guard lock(mu_);
              seen_.push_back(std::move(seen));
            }
            // Sent in lower case on purpose for the tests, which look the answer's header up as
            // "X-Reply".
            res.set_header("x-reply", "yes");
            res.set_content("ok", "text/plain");
          };
          s.Get("/echo", echo);
          s.Post("/echo", echo);
          s.Put("/echo", echo);
          s.Delete("/echo", echo);
          s.Patch("/echo", echo);
        }) {}

  std::string Url() const { return server_.Url("/echo"); }
  int port() const { return server_.port(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last, so it is built after mu_ and seen_ and destroyed before them; its handlers use
  // both.
  LoopbackServer server_;
};

struct MethodCase {
  std::string name;
  std::string method;
  // Handed to Send in this order, which matters for the row where a second SendBody overrides the
  // first.
  std::vector<SendOption> options;
  std::string want_body;
  std::string want_length;  // Content-Length seen, "<absent>" for none
};

// Checks that the method and body arrive unchanged and that the body length is announced
// correctly. A GET without a body carries no Content-Length, while a POST or DELETE without one
// announces 0. The large row sends 2 << 20 bytes, which is the 2097152 it expects to see.
TEST(SendTest, SendsMethodBodyAndHeadersAsGiven) {
  const std::vector<MethodCase> cases = {
      {"get", "GET", {}, "", "<absent>"},
      {"post without body", "POST", {}, "", "0"},
      {"post with body", "POST", {SendBody(R"({"a":1})")}, R"({"a":1})", "7"},
      {"put with body", "PUT", {SendBody("[1]")}, "[1]", "3"},
      {"delete without body", "DELETE", {}, "", "0"},
      {"delete with body", "DELETE", {SendBody("x")}, "x", "1"},
      {"other method", "PATCH", {SendBody("p")}, "p", "1"},
      {"later body wins", "POST", {SendBody("first"), SendBody("second")}, "second", "6"},
      // Large enough that libcurl would otherwise ask for 100-continue.
      {"large body",
       "POST",
       {SendBody(std::string(2 << 20, 'x'))},
       std::string(2 << 20, 'x'),
       "2097152"},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so that seen() holds this row's request and nothing from earlier
    // rows.
    EchoServer server;
    SendResult r = Send(c.method, server.Url(), std::span<const SendOption>(c.options));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    // Fatal, because the next line dereferences the iterator from find, which would be end() if
    // the header were missing.
    ASSERT_EQ(r->header.count("X-Reply"), 1u);
    EXPECT_EQ(r->header.find("X-Reply")->second, "yes");

    const std::vector<Seen> seen = server.seen();
    // Exactly one entry also shows that the client did not send the request twice.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.want_body);
    EXPECT_EQ(seen[0].Value("Content-Length"), c.want_length);
    // Nothing of the client's own making beyond what the exchange needs.
    EXPECT_FALSE(seen[0].Has("Content-Type"));
    EXPECT_FALSE(seen[0].Has("Expect"));
    EXPECT_FALSE(seen[0].Has("Accept"));
  }
}

// The names are given in lower case and read back with the exact match of Value, so this fails if
// they go out as the caller wrote them. Content-Type and Accept, which the client does not add by
// itself, must pass through when the caller sets them.
TEST(SendTest, HeadersAreCanonicalAndTheCallersContentTypeIsKept) {
  EchoServer server;
  SendResult r =
      Post(server.Url(), SendBody("{}"),
           SendHeaders(
               {{"content-type", "application/json"}, {"x-csrf-token", "t1"}, {"accept", "*/*"}}));
  ASSERT_TRUE(r.ok()) << r.status().message();
  const std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Value("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Value("X-Csrf-Token"), "t1");
  EXPECT_EQ(seen[0].Value("Accept"), "*/*");
}

// A second SendHeaders replaces the whole earlier set instead of merging with it, so X-First
// disappears. Content-Length and Host come from the client whatever the caller passes: the body
// "abc" gives 3, not 99. Had 99 gone out, the server would be waiting for 96 more bytes.
TEST(SendTest, LaterHeadersReplaceEarlierOnesAndTransportHeadersAreIgnored) {
  EchoServer server;
  SendResult r = Put(server.Url(), SendHeaders({{"X-First", "1"}}), SendBody("abc"),
                     SendHeaders({{"X-Second", "2"}, {"content-length", "99"}, {"host", "evil"}}));
  ASSERT_TRUE(r.ok()) << r.status().message();
  const std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].Has("X-First"));
  EXPECT_EQ(seen[0].Value("X-Second"), "2");
  EXPECT_EQ(seen[0].Value("Content-Length"), "3");
  EXPECT_EQ(seen[0].Value("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].body, "abc");
}

// The whole request head, byte for byte: nothing but what the exchange needs.
TEST(SendTest, RequestHeadOnTheWire) {
  // Connection: close tells the client not to keep the connection for the second request, which
  // fits a server that hangs up after each reply.
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(raw.port()) + "\r\n";

  ASSERT_TRUE(Post(raw.Url("/p")).ok());
  ASSERT_TRUE(Get(raw.Url("/g?q=1"), SendHeaders({{"x-a", "b"}, {"X-EMPTY", ""}})).ok());
  const std::vector<std::string> requests = raw.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "POST /p HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
  // The query stays in the request line, the names are made canonical, and a header with an empty
  // value still goes out, as its name and a colon with nothing after it.
  EXPECT_EQ(requests[1], "GET /g?q=1 HTTP/1.1\r\n" + host + "X-A: b\r\nX-Empty:\r\n\r\n");
}

// A 201 is reported as a StatusError although it belongs to the success class, so callers cannot
// take every 2xx for ok(). The error keeps the method, the URL, the status, the headers under
// canonical names, and the body as response_dump.
TEST(SendTest, RefusedStatusIsAStatusError) {
  LoopbackServer server([](httplib::Server& s) {
    s.Post("/created", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_header("x-id", "7");
      res.set_content("made it", "text/plain");
    });
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  });

  SendResult created = Post(server.Url("/created"), SendBody("{}"));
  ASSERT_FALSE(created.ok());
  ASSERT_NE(created.status_error(), nullptr);
  EXPECT_EQ(created.network_error(), nullptr);
  const StatusError& e = *created.status_error();
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.url, server.Url("/created"));
  EXPECT_EQ(e.status, 201);
  EXPECT_EQ(e.response_dump, "made it");
  ASSERT_EQ(e.header.count("X-Id"), 1u);
  EXPECT_EQ(created.status().message(), "POST " + server.Url("/created") + " 201: made it");

  // With an empty body the message ends at the status code, without the ": " that joins on a body
  // in the 201 case above.
  SendResult gone = Get(server.Url("/gone"));
  ASSERT_NE(gone.status_error(), nullptr);
  EXPECT_EQ(gone.status().message(), "GET " + server.Url("/gone") + " 404");
}

// What a broken body means depends on the status. With a 500 the status is already the verdict, so
// the result stays a status error and the dump says why the body is missing. With a 200 the body
// is the answer, so losing it turns the result into a network error.
TEST(SendTest, BodyThatBreaksOff) {
  // Announces 100 bytes, sends 5, hangs up.
  RawServer refused("HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\nshort");
  SendResult r = Get(refused.Url("/x"));
  ASSERT_NE(r.status_error(), nullptr);
  EXPECT_EQ(r.status_error()->status, 500);
  EXPECT_TRUE(r.status_error()->response_dump.starts_with("failed to dump response: "))
      << r.status_error()->response_dump;

  // An accepted answer without its whole body is no answer.
  RawServer accepted("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  SendResult a = Get(accepted.Url("/x"));
  ASSERT_NE(a.network_error(), nullptr) << a.status().message();
  // One request on the server's side shows that the broken answer was not followed by another try.
  EXPECT_EQ(accepted.requests().size(), 1u);
}

// Nothing listens on the port, so the connection fails. The cause names the call as "Delete", with
// one capital, followed by the quoted URL, whereas a StatusError carries the method in upper case.
TEST(SendTest, NoAnswerIsANetworkError) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testutil::UnusedLoopbackPort()) + "/x";
  SendResult r = Delete(url);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.network_error(), nullptr);
  EXPECT_EQ(r.status_error(), nullptr);
  EXPECT_TRUE(r.network_error()->cause.starts_with("Delete \"" + url + "\": "))
      << r.network_error()->cause;
  // Some reason has to follow the prefix; its wording is left open here.
  EXPECT_GT(r.network_error()->cause.size(), ("Delete \"" + url + "\": ").size());
  EXPECT_EQ(r.status().message(), "network error: " + r.network_error()->cause);
}

// Input that is turned down before any exchange gives a plain error, with both status_error() and
// network_error() null. The message prefix tells the stage: "parse url" for a malformed URL, "new
// request" for a scheme, method or header that is not accepted. Header names are quoted as the
// caller wrote them, not in canonical form.
TEST(SendTest, RequestsThatCannotBeBuilt) {
  struct Case {
    std::string method;
    std::string url;
    std::map<std::string, std::string> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", "http://[::1", {}, "parse url: Bad IPv6 address"},
      {"GET", "127.0.0.1/x", {}, "parse url: Bad scheme"},
      {"GET",
       "http://127.0.0.1:99999/",
       {},
       "parse url: Port number was not a decimal number between 0 and 65535"},
      {"GET", "file:///etc/passwd", {}, "new request: unsupported protocol scheme \"file\""},
      {"POST", "ftp://127.0.0.1/x", {}, "new request: unsupported protocol scheme \"ftp\""},
      {"GET", "gopher://127.0.0.1/x", {}, "new request: unsupported protocol scheme \"gopher\""},
      {"GET",
       std::string("http://127.0.0.1/a\0b", 20),
       {},
       "parse url: invalid control character in URL"},
      {"GE T", "http://127.0.0.1/x", {}, "new request: invalid method \"GE T\""},
      {"GET",
       "http://127.0.0.1/x",
       {{"x-a", "1\r\nX-Injected: 1"}},
       "new request: invalid header field value for \"x-a\""},
      {"GET",
       "http://127.0.0.1/x",
       {{"bad name", "1"}},
       "new request: invalid header field name \"bad name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    SendResult r = Send(c.method, c.url, SendHeaders(c.headers));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status_error(), nullptr);
    EXPECT_EQ(r.network_error(), nullptr);
    EXPECT_EQ(r.status().message(), c.want);
  }
}

// Sets an environment variable (or removes it, for null) for one scope.
class ScopedEnv {
 public:
  // Keeps the name as a pointer without copying it, so the name must outlive the object; the tests
  // pass string literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, as the pointer from getenv need not stay valid
    // once the variable is set again.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set, which the destructor must tell apart from a variable set
  // to an empty string: the first is removed again, the second is set back.
  std::optional<std::string> old_;
};

TEST(SendTest, EnvironmentProxyServesOtherHostsButNeverLoopback) {
  RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  EchoServer direct;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Placeholders, so that both sends can run inside the block below and be examined after the
  // environment has been restored.
  SendResult far = SendResult(Status::Error("not sent"));
  SendResult near = SendResult(Status::Error("not sent"));
  {
    ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
    // Both spellings are removed, since a value inherited from the environment could exempt hosts
    // from the proxy and change what is tested.
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    // The name never resolves: only the proxy can answer for it.
    far = Get("http://config-center.invalid:8080/x");
    near = Get(direct.Url());
  }
  ASSERT_TRUE(far.ok()) << far.status().message();
  EXPECT_EQ(far->body, "proxied");
  const std::vector<std::string> requests = proxy.requests();
  // One request, the far one: had the loopback request gone through the proxy as well, there would
  // be two.
  ASSERT_EQ(requests.size(), 1u);
  // The request line holds the full URL instead of just the path, which is the form HTTP uses
  // towards a proxy.
  EXPECT_TRUE(requests[0].starts_with("GET http://config-center.invalid:8080/x HTTP/1.1\r\n"))
      << requests[0];

  ASSERT_TRUE(near.ok()) << near.status().message();
  EXPECT_EQ(direct.seen().size(), 1u);
}

TEST(SendTest, TimeOutCoversTheWholeExchange) {
  // Declared before the server, because the handler reads it until the server's thread is joined.
  std::atomic<bool> release{false};
  LoopbackServer server([&release](httplib::Server& s) {
    s.Get("/slow", [&release](const httplib::Request&, httplib::Response& res) {
      // A limit of its own, so that the handler comes to an end even if release is not set.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!release && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      res.set_content("late", "text/plain");
    });
  });
  const auto start = std::chrono::steady_clock::now();
  SendResult r = Get(server.Url("/slow"), SendTimeout(milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - start;
  // Set before the assertions: a failing ASSERT returns at once, and the server's destructor would
  // then wait for the handler to run out its 10 seconds.
  release = true;
  ASSERT_NE(r.network_error(), nullptr) << r.status().message();
  // The lower bound sits 50 ms under the 300 ms limit to allow for timer slack. The upper bound
  // stays well below the handler's 10 seconds, so waiting for the late answer would fail the test.
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Routes for redirects; /dest records what arrives.
class RedirectTest : public testing::Test {
 protected:
  RedirectTest()
      : target_([this](httplib::Server& s) {
          s.Get("/dest",
                [this](const httplib::Request& req, httplib::Response& res) { Record(req, res); });
        }),
        server_([this](httplib::Server& s) {
          // Makes a handler that answers with a redirect. The status and location are captured by
          // value, because the factory's parameters are gone by the time a request arrives.
          auto to = [](int status, std::string location) {
            return [status, location](const httplib::Request&, httplib::Response& res) {
              res.status = status;
              res.set_header("Location", location);
            };
          };
          auto dest = [this](const httplib::Request& req, httplib::Response& res) {
            Record(req, res);
          };
          s.Get("/dest", dest);
          s.Post("/dest", dest);
          s.Put("/dest", dest);
          s.Post("/r302", to(302, "/dest"));
          // The location is relative without a leading slash, so the client has to resolve it
          // against the request's path: "dest" seen from "/r303" becomes "/dest".
          s.Put("/r303", to(303, "dest"));
          s.Post("/r307", to(307, "/dest"));
          s.Put("/r308", to(308, "/dest"));
          s.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
            ++loops_;
            res.status = 302;
            res.set_header("Location", "/loop");
          });
          s.Get("/tofile", to(302, "file:///etc/passwd"));
          s.Get("/same", to(302, "/dest"));
          s.Get("/cross", to(302, target_.Url("/dest")));
          s.Get("/tolocalhost",
                to(302, "http://localhost:" + std::to_string(target_.port()) + "/dest"));
        }) {}

  // Both servers record into the same list from their own threads, so the lock is needed even when
  // a test sends one request at a time.
  void Record(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Seen seen{.method = req.method, .body = req.body};
    for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
    seen_.push_back(std::move(seen));
    res.set_content("arrived", "text/plain");
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> loops_{0};
  // Must stay ahead of server_, whose routes ask for this server's URL and port while server_ is
  // being constructed.
  LoopbackServer target_;  // another port: another origin
  LoopbackServer server_;
};

// 302 after a POST and 303 after a PUT turn the request into a GET without a body; 307 and 308
// repeat the method and the body.
TEST_F(RedirectTest, MethodAndBodyFollowTheStatus) {
  struct Case {
    std::string method;
    std::string path;
    std::string want_method;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"POST", "/r302", "GET", ""},
      {"PUT", "/r303", "GET", ""},
      {"POST", "/r307", "POST", "payload"},
      {"PUT", "/r308", "PUT", "payload"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    SendResult r = Send(c.method, server_.Url(c.path), SendBody("payload"));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->body, "arrived");
    const std::vector<Seen> seen = this->seen();
    // The fixture lives through all the rows, so the list grows by one each time and the newest
    // entry is at index i. After the third row there are three entries, and seen[2] is the POST
    // with "payload".
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i].method, c.want_method);
    EXPECT_EQ(seen[i].body, c.want_body);
  }
}

// The two servers share an address and differ by port, which is enough to make another origin.
// Authorization and Cookie are dropped on the way there, while other headers travel on. The sends
// run in order, so seen[0] belongs to the same-origin redirect and seen[1] to the cross-origin
// one.
TEST_F(RedirectTest, CredentialsStayWithTheOrigin) {
  const std::map<std::string, std::string> headers = {
      {"authorization", "Bearer x"}, {"cookie", "a=b"}, {"x-other", "kept"}};
  ASSERT_TRUE(Get(server_.Url("/same"), SendHeaders(headers)).ok());
  ASSERT_TRUE(Get(server_.Url("/cross"), SendHeaders(headers)).ok());
  const std::vector<Seen> seen = this->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Value("Authorization"), "Bearer x");
  EXPECT_EQ(seen[0].Value("Cookie"), "a=b");
  EXPECT_FALSE(seen[1].Has("Authorization"));
  EXPECT_FALSE(seen[1].Has("Cookie"));
  EXPECT_EQ(seen[1].Value("X-Other"), "kept");
}

TEST_F(RedirectTest, EndlessOrForeignRedirectsGetNoAnswer) {
  SendResult loop = Get(server_.Url("/loop"));
  ASSERT_NE(loop.network_error(), nullptr) << loop.status().message();
  EXPECT_TRUE(loop.status().Contains("stopped after 10 redirects")) << loop.status().message();
  // The first request plus the 10 redirects that were followed; the redirect in the eleventh
  // answer is the one that is given up on.
  EXPECT_EQ(loops_, 11);

  SendResult file = Get(server_.Url("/tofile"));
  ASSERT_NE(file.network_error(), nullptr) << file.status().message();
  EXPECT_TRUE(file.status().Contains("unsupported protocol scheme \"file\""))
      << file.status().message();
  EXPECT_TRUE(seen().empty());
}

// The socket address of a numeric host, as libcurl hands it to the policy.
sockaddr_storage SocketAddress(const std::string& ip, int port = 80) {
  sockaddr_storage out{};
  addrinfo hints{};
  // Rules out name lookups, so a mistyped address in a table fails right here and does not go to
  // DNS.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    ADD_FAILURE() << "not a numeric address: " << ip;
    // The failure is already recorded; the caller gets an all-zero address to go on with.
    return out;
  }
  // Copied before the list is freed. sockaddr_storage is large enough for either address family,
  // and ai_addrlen gives the bytes that are really there.
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  return out;
}

// The result refers to the argument's storage. A temporary is fine within a single expression, as
// in StrictTargetPolicy(AsSockaddr(SocketAddress(ip))), but the reference must not be kept beyond
// it.
const sockaddr& AsSockaddr(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr&>(s);
}

int PortOf(const sockaddr& a) {
  sockaddr_storage s{};
  // The length follows the family, because a plain sockaddr is shorter than a sockaddr_in6 and
  // copying it by type would cut the address off. Any family other than AF_INET6 is read as IPv4.
  std::memcpy(&s, &a, a.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return ntohs(a.sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(s).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(s).sin_port);
}

TEST_F(RedirectTest, EveryHopIsChecked) {
  const int first = server_.port();
  // The first server stands for an allowed host; all else is judged strictly.
  const TargetPolicy first_only = [first](const sockaddr& a) {
    return PortOf(a) == first ? Status::Ok() : StrictTargetPolicy(a);
  };
  SendResult cross = Get(server_.Url("/cross"), SendTargetPolicy(first_only));
  ASSERT_NE(cross.network_error(), nullptr) << cross.status().message();
  // The cause begins with the URL the caller asked for, while the refused address and port are
  // those of the redirect's target.
  EXPECT_EQ(cross.network_error()->cause,
            "Get \"" + server_.Url("/cross") + "\": refused to connect to 127.0.0.1 port " +
                std::to_string(target_.port()) + ": loopback address");

  // A name is judged by the addresses it resolves to.
  SendResult named = Get(server_.Url("/tolocalhost"), SendTargetPolicy(first_only));
  ASSERT_NE(named.network_error(), nullptr) << named.status().message();
  EXPECT_TRUE(
      named.network_error()->cause.ends_with(std::to_string(target_.port()) + ": loopback address"))
      << named.network_error()->cause;
  EXPECT_TRUE(seen().empty());

  // The counterpart: a redirect that stays on the admitted port goes through, so the refusals
  // above are not due to redirects as such.
  SendResult same = Get(server_.Url("/same"), SendTargetPolicy(first_only));
  ASSERT_TRUE(same.ok()) << same.status().message();
  EXPECT_EQ(seen().size(), 1u);
}

// An empty expected text means the address is accepted. The rows sit on both sides of the range
// edges: fe80::/10 fixes the first ten bits, so febf:ffff::1 is still link-local while fe7f::1 and
// fec0::1 are not. An IPv4 address mapped into IPv6 is judged by the IPv4 address it holds.
TEST(StrictTargetPolicyTest, ReservedRanges) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "loopback address"},
      {"127.255.255.254", "loopback address"},
      {"::1", "loopback address"},
      {"::ffff:127.0.0.1", "loopback address"},
      {"169.254.169.254", "link-local address"},
      {"169.254.0.1", "link-local address"},
      {"fe80::1", "link-local address"},
      {"febf:ffff::1", "link-local address"},
      {"::ffff:169.254.169.254", "link-local address"},
      {"0.0.0.0", "unspecified address"},
      {"0.1.2.3", "unspecified address"},
      {"::", "unspecified address"},
      {"::ffff:0.0.0.0", "unspecified address"},
      // Their neighbours pass.
      {"126.255.255.255", ""},
      {"128.0.0.1", ""},
      {"169.253.255.255", ""},
      {"169.255.0.1", ""},
      {"1.0.0.1", ""},
      {"198.51.100.7", ""},
      {"::2", ""},
      {"fe7f::1", ""},
      {"fec0::1", ""},
      {"2001:db8::7", ""},
      {"::ffff:198.51.100.7", ""},
  };
  for (const auto& [ip, want] : cases) {
    const Status s = StrictTargetPolicy(AsSockaddr(SocketAddress(ip)));
    EXPECT_EQ(s.message(), want) << ip;
  }
}

// The agent listens on every interface: its LAN address reaches it as
// loopback does.
TEST(StrictTargetPolicyTest, EveryAddressOfThisHost) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int outside_reserved = 0;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    // Other families can turn up in the list too, such as the link-layer entries on Linux.
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    sockaddr_storage s{};
    std::memcpy(&s, a->ifa_addr, size);
    const Status verdict = StrictTargetPolicy(AsSockaddr(s));
    char text[NI_MAXHOST] = {};
    getnameinfo(a->ifa_addr, size, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
    EXPECT_FALSE(verdict.ok()) << text;
    const std::string_view ip(text);
    if (!ip.starts_with("127.") && !ip.starts_with("169.254.") && ip != "::1" &&
        !ip.starts_with("fe80:")) {
      ++outside_reserved;
      EXPECT_EQ(verdict.message(), "address of this host") << text;
    }
  }
  freeifaddrs(list);
  // Skipping at the end keeps the checks above in force; it reports that the "address of this
  // host" reason had nothing to be tested on.
  if (outside_reserved == 0) GTEST_SKIP() << "no interface address outside loopback and link-local";
}

TEST(TargetPolicyTest, RefusedAddressesAreNeverConnected) {
  EchoServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string refused;  // after "refused to connect to "
  };
  // The policy sees the address a URL stands for, not its spelling. In 0x7f.1 the first part is
  // 127 and the 1 fills the other three bytes, giving 127.0.0.1. The last row names no port, so
  // the refusal mentions port 80, the default for http.
  const std::vector<Case> cases = {
      {server.Url(), "127.0.0.1 port " + port + ": loopback address"},
      {"http://0x7f.1:" + port + "/echo", "127.0.0.1 port " + port + ": loopback address"},
      {"http://[::1]:" + port + "/echo", "::1 port " + port + ": loopback address"},
      {"http://[::ffff:127.0.0.1]:" + port + "/echo",
       "::ffff:127.0.0.1 port " + port + ": loopback address"},
      {"http://0.0.0.0:" + port + "/echo", "0.0.0.0 port " + port + ": unspecified address"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254 port 80: link-local address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    SendResult r = Delete(c.url, SendTargetPolicy(StrictTargetPolicy));
    ASSERT_NE(r.network_error(), nullptr) << r.status().message();
    EXPECT_EQ(r.network_error()->cause,
              "Delete \"" + c.url + "\": refused to connect to " + c.refused);
  }
  SendResult named =
      Delete("http://localhost:" + port + "/echo", SendTargetPolicy(StrictTargetPolicy));
  ASSERT_NE(named.network_error(), nullptr) << named.status().message();
  EXPECT_TRUE(named.network_error()->cause.ends_with(": loopback address"))
      << named.network_error()->cause;
  // Refusing after the connection was made would not be enough: none of the attempts may reach the
  // server.
  EXPECT_TRUE(server.seen().empty());

  // Without a policy the same server answers.
  EXPECT_TRUE(Delete(server.Url()).ok());
}

// Through a proxy, the proxy would pick the address: a checked request goes
// direct.
TEST(TargetPolicyTest, EnvironmentProxyIsNotUsed) {
  RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  std::vector<int> ports;
  // Notes each port it is asked about and refuses, so no connection to the outside address is
  // opened. The text it returns appears at the end of the cause.
  const TargetPolicy refuse_all = [&ports](const sockaddr& a) {
    ports.push_back(PortOf(a));
    return Status::Error("not here");
  };
  SendResult r = Get("http://198.51.100.7:8080/x", SendTargetPolicy(refuse_all));
  ASSERT_NE(r.network_error(), nullptr) << r.status().message();
  EXPECT_EQ(r.network_error()->cause,
            "Get \"http://198.51.100.7:8080/x\": refused to connect to 198.51.100.7 port 8080: "
            "not here");
  // A single question, about port 8080 of the target itself. Going through the proxy would have
  // put the proxy's port here.
  EXPECT_EQ(ports, std::vector<int>{8080});
  EXPECT_TRUE(proxy.requests().empty());
}

// The limit is inclusive: with 10 allowed, ten bytes pass and eleven do not. For a refused status
// the result remains a status error, and the overrun is noted in place of the body.
TEST(SendTest, AnswerBodyIsReadUpToTheLimit) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/ten", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "text/plain");
    });
    s.Get("/eleven", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789A", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("0123456789A", "text/plain");
    });
  });
  // An option is a callable that edits SendOptions, so a lambda can set a field directly.
  const SendOption ten_bytes = [](SendOptions& o) { o.max_response_body = 10; };

  SendResult ten = Get(server.Url("/ten"), ten_bytes);
  ASSERT_TRUE(ten.ok()) << ten.status().message();
  EXPECT_EQ(ten->body, "0123456789");

  SendResult eleven = Get(server.Url("/eleven"), ten_bytes);
  ASSERT_NE(eleven.network_error(), nullptr) << eleven.status().message();
  EXPECT_EQ(eleven.network_error()->cause,
            "Get \"" + server.Url("/eleven") + "\": response body larger than 10 bytes");

  SendResult missing = Get(server.Url("/missing"), ten_bytes);
  ASSERT_NE(missing.status_error(), nullptr) << missing.status().message();
  EXPECT_EQ(missing.status_error()->response_dump,
            "failed to dump response: response body larger than 10 bytes");
}

// The count is kept while reading: an answer far larger than the limit (here
// without a length, as an endless stream would come) stops at 16 MiB, and the
// server gets no further than what the sockets' buffers hold beyond that.
TEST(SendTest, AnswerWithoutEndStopsAtSixteenMiB) {
  constexpr size_t kMiB = size_t{1} << 20;
  std::atomic<size_t> sent{0};
  // The result and the URL live outside the block, so that the server is destroyed, and its
  // handler finished, before sent is compared.
  SendResult r = SendResult(Status::Error("not sent"));
  std::string url;
  {
    LoopbackServer server([&sent](httplib::Server& s) {
      s.Get("/stream", [&sent](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain",
                                         [&sent](size_t offset, httplib::DataSink& sink) {
                                           // 64 << 10 is 65536 bytes; static, so the chunk is
                                           // built once and not for every call of the provider.
                                           static const std::string chunk(64 << 10, 'x');
                                           // Ends the stream at 256 MiB, so a client that failed
                                           // to stop would make the test fail instead of run on.
                                           if (offset >= 256 * kMiB) {
                                             sink.done();
                                             return true;
                                           }
                                           // A failed write means the client has hung up;
                                           // returning false ends the stream and leaves sent at
                                           // the last chunk that was taken.
                                           if (!sink.write(chunk.data(), chunk.size()))
                                             return false;
                                           sent = offset + chunk.size();
                                           return true;
                                         });
      });
    });
    url = server.Url("/stream");
    r = Get(url);
  }  // the server's threads are done
  ASSERT_NE(r.network_error(), nullptr) << r.status().message();
  EXPECT_EQ(r.network_error()->cause,
            "Get \"" + url + "\": response body larger than 16777216 bytes");
  // The client's limit is 16 * 1048576 = 16777216 bytes. The bound of 64 MiB leaves ample room for
  // socket buffers on top of that, yet lies far under the 256 MiB of the full stream.
  EXPECT_LT(sent, 64 * kMiB);
}

// Requests from many threads at once, each on its own handle.
TEST(SendTest, ParallelRequests) {
  EchoServer server;
  // The test server's listen backlog is 5: more connecting at once would see
  // a dropped SYN and a one-second pause.
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  // Atomic because the client threads all count into it; it is read after they have been joined.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (Post(server.Url(), SendBody("b")).ok()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
  // 4 threads with 20 requests each make 80, and the server must have seen exactly as many: none
  // lost and none sent twice.
  EXPECT_EQ(server.seen().size(), static_cast<size_t>(kThreads * kEach));
}

// Console lines go to a temporary file for the test to read.
class FallbackTest : public testing::Test {
 protected:
  FallbackTest() {
    std::string tmpl = (fs::temp_directory_path() / "httputil_test.XXXXXX").string();
    // mkstemp writes the chosen name over the XXXXXX in place, so it needs the string's own
    // buffer, and path_ can be taken only afterwards.
    fd_ = mkstemp(tmpl.data());
    path_ = tmpl;
    console::SetOutputForTest(fd_, nullptr);
  }
  ~FallbackTest() override {
    // Output is turned back to stderr before the descriptor is closed; otherwise later console
    // lines would be written to a closed descriptor.
    console::SetOutputForTest(STDERR_FILENO, nullptr);
    ::close(fd_);
    fs::remove(path_);
  }

  std::vector<std::string> ConsoleLines() {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The message column of a console line.
  static std::string Message(const std::string& line) {
    // Splits the line at tabs and joins the second and fourth columns, giving for example
    // "warn|Failed to send ...". A line with fewer than four columns comes back whole, so a
    // failing comparison shows what was really printed.
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
    return cols.size() >= 4 ? cols[1] + "|" + cols[3] : line;
  }

  int fd_ = -1;
  std::string path_;
};

// The TLS handshake fails against the plain server, and the same request then goes out again over
// http. The answer "hi there t" shows that the body and the header are both carried into the
// second try, and the single hit that the first did not reach the route.
TEST_F(FallbackTest, HttpsToAPlainServerIsRetriedOverHttp) {
  std::atomic<int> hits{0};
  LoopbackServer server([&hits](httplib::Server& s) {
    // The TLS greeting is not HTTP; do not wait long for the rest of it.
    s.set_read_timeout(0, 300000);
    s.Post("/hello", [&hits](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      res.set_content("hi " + req.body + " " + req.get_header_value("X-Token"), "text/plain");
    });
  });
  const std::string https = server.Url("/hello", "https");
  SendResult r = Post(https, SendBody("there"), SendHeaders({{"x-token", "t"}}));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "hi there t");
  EXPECT_EQ(hits, 1);

  const std::vector<std::string> lines = ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string message = Message(lines[0]);
  const std::string head = "warn|Failed to send https request: Post \"" + https + "\": ";
  EXPECT_TRUE(message.starts_with(head)) << message;
  EXPECT_TRUE(message.ends_with(". Retrying with http...")) << message;
  // Longer than the two fixed parts together, so a reason for the failure must stand between them.
  EXPECT_GT(message.size(), head.size() + std::string(". Retrying with http...").size());
}

// When both tries fail, the caller gets the error of the second, recognisable by the http URL in
// its cause. The first failure shows up as the one warning on the console.
TEST_F(FallbackTest, TheSecondTryStands) {
  const std::string port = std::to_string(testutil::UnusedLoopbackPort());
  SendResult r = Get("https://127.0.0.1:" + port + "/x");
  ASSERT_NE(r.network_error(), nullptr) << r.status().message();
  EXPECT_TRUE(r.network_error()->cause.starts_with("Get \"http://127.0.0.1:" + port + "/x\": "))
      << r.network_error()->cause;
  EXPECT_EQ(ConsoleLines().size(), 1u);
}

// A failed http request has nothing to fall back to, and with http_fallback off the https error is
// returned as it is. The empty console confirms that no retry was announced in either case.
TEST_F(FallbackTest, OnlyForHttpsThatGotNoAnswerAndWhenEnabled) {
  const std::string port = std::to_string(testutil::UnusedLoopbackPort());
  SendResult plain = Get("http://127.0.0.1:" + port + "/x");
  ASSERT_NE(plain.network_error(), nullptr);

  SendResult disabled =
      Get("https://127.0.0.1:" + port + "/x", [](SendOptions& o) { o.http_fallback = false; });
  ASSERT_NE(disabled.network_error(), nullptr);
  EXPECT_TRUE(disabled.network_error()->cause.starts_with("Get \"https://"));

  EXPECT_TRUE(ConsoleLines().empty());
}

// A refusal by the policy is a network error as well, yet it does not lead to a second try: the
// cause still names the https URL and no warning is printed.
TEST_F(FallbackTest, NotForARefusedTarget) {
  const std::string url =
      "https://127.0.0.1:" + std::to_string(testutil::UnusedLoopbackPort()) + "/x";
  SendResult r = Get(url, SendTargetPolicy(StrictTargetPolicy));
  ASSERT_NE(r.network_error(), nullptr) << r.status().message();
  EXPECT_TRUE(r.network_error()->cause.starts_with("Get \"" + url + "\": refused to connect to "))
      << r.network_error()->cause;
  EXPECT_TRUE(ConsoleLines().empty());
}

// Works on bytes, so a character of three UTF-8 bytes becomes three escapes. A slash is escaped,
// which keeps the value within one path segment, and so is the percent sign, so text that is
// already escaped is escaped again: "%20" becomes "%2520". Dots are kept, which leaves ".." as it
// is.
TEST(PathEscapeTest, KeepsOnlyWhatASegmentMayHold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"switch_models", "switch_models"},
      {"AZaz09-._~$&+:=@", "AZaz09-._~$&+:=@"},
      {"a b/c?d%e;f,g#h", "a%20b%2Fc%3Fd%25e%3Bf%2Cg%23h"},
      {"..", ".."},
      {"中", "%E4%B8%AD"},
      {std::string("\x00\x7f", 2), "%00%7F"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathEscape(in), want) << in;
}

// The first letter and any letter after a hyphen become upper case and the others lower case. An
// underscore does not start a new word, so "x_y" gives "X_y". A name with a space in it is
// returned unchanged.
TEST(CanonicalHeaderKeyTest, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"x-csrf-token", "X-Csrf-Token"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"-a-", "-A-"},
      {"x_y", "X_y"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

}  // namespace
}  // namespace ostrel::httputil
