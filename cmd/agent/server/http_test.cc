/*
 * Drives a real HttpServer over loopback sockets and checks the bytes, closes and log lines that
 * come back. The fixture builds a dispatcher with a few small routes, sends both logs to memory
 * files and starts a server per test on a port the kernel picks. Tests talk to it through httplib
 * where an ordinary client will do, and through a raw socket where the request is malformed,
 * partial or silent. The /slow route parks its handler on a condition shared with the fixture, so
 * a test first waits until handlers have arrived, then closes the server or releases them. Server
 * threads use the fixture's members, so teardown lets the handlers go before it destroys the
 * server.
 */
#include "cmd/agent/server/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/middleware/middles.h"
#include "pkg/logger/std_log.h"
#include "tests/test_util.h"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;

using testutil::ReadWholeFd;

// A raw TCP connection to the server, for requests a client library would
// not send.
class RawConnection {
 public:
  // A failed connect is recorded rather than asserted, because one test expects the connection to
  // be refused after Close.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval tv{10, 0};  // a test guard only: a hung server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawConnection() { ::close(fd_); }

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test program. The socket blocks, so a short count means the peer went away
  // midway. A failed ASSERT leaves only this method, and the calling test runs on.
  void Send(const std::string& data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // Reads until the text contains `until` or the peer closes; returns what came.
  std::string ReadUntil(const std::string& until) {
    // The whole text is searched again after each read, so a marker split across two reads is
    // still found. Bytes that arrived after the marker are returned too and are gone for the next
    // call. A receive timeout ends the loop like a close does, so callers check the text they got.
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True when the peer closed the connection (read gives 0).
  bool ClosedByPeer() {
    // Reads one byte, so answer bytes still waiting give false and lose their first byte: read the
    // answer to its end before asking. A reset or a receive timeout gives -1 and counts as not
    // closed.
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Each test gets its own dispatcher, logs and handler gate; a test that needs a server starts it
// itself, with the options it wants.
class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Memory files let a test read back what was logged, with nothing to clean up on disk.
    std_fd_ = ::memfd_create("stdlog", MFD_CLOEXEC);
    stdlog::SetOutputFd(std_fd_);
    access_fd_ = ::memfd_create("access", MFD_CLOEXEC);
    middleware::SetAccessLogFdForTest(access_fd_);

    api::Router router;
    // Counts its arrival, wakes WaitForHandlers, then holds its connection thread until Release.
    // Waiting on the condition gives up mu_, so many handlers can be parked here together.
    router.Handle("GET", "/slow", "slow", [this](uniform::Gin& c) {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      c.String(200, "done");
    });
    // The exception must end as a 500 answer and not take down the process, which a throw leaving
    // a detached thread would do.
    router.Handle("GET", "/boom", "boom", [](uniform::Gin&) { throw std::runtime_error("boom"); });
    // Streamed answers: whole, and one whose provider fails half-way.
    for (const bool whole : {true, false}) {
      router.Handle("GET", whole ? "/stream" : "/broken", "stream", [whole](uniform::Gin& c) {
        c.response().status = 200;
        c.response().set_chunked_content_provider("text/plain; charset=utf-8",
                                                  [whole](size_t, httplib::DataSink& sink) {
                                                    sink.write("hello", 5);
                                                    // Gives up after one chunk has gone out, when the
                                                    // 200 status can no longer be changed; breaking off
                                                    // the body is the one signal left.
                                                    if (!whole) return false;
                                                    // An empty write must put nothing on the wire: a
                                                    // chunk of length 0 would mark the end of the body,
                                                    // and the client would miss the text that follows.
                                                    sink.write("", 0);
                                                    sink.write(" streamed world", 15);
                                                    sink.done();
                                                    return true;
                                                  });
      });
    }
    router.Handle("POST", "/echo", "echo",
                  [](uniform::Gin& c) { c.String(200, "got " + std::to_string(c.Body().size())); });
    dispatcher_ = std::make_unique<api::Dispatcher>(std::move(router));
  }

  // The order matters. Parked handlers are released first, or the server's destructor would use up
  // its 2 second grace waiting for them. The logs go back to the standard descriptors only after
  // the server is gone, and the memory files are closed last, so no log line is sent to a closed
  // descriptor number.
  void TearDown() override {
    Release();
    server_.reset();
    stdlog::SetOutputFd(STDERR_FILENO);
    middleware::SetAccessLogFdForTest(STDOUT_FILENO);
    ::close(std_fd_);
    ::close(access_fd_);
  }

  // Returns the bound port, or 0 when listening failed, which is why tests check for a port above
  // 0. Port 0 in the default address lets the kernel choose a free one, so tests running side by
  // side do not collide.
  int StartServer(const std::string& listen = "127.0.0.1:0", HttpServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(listen, dispatcher_.get(), std::move(options));
    server_->Start();
    return server_->WaitListening();
  }

  // Waits for n arrivals at /slow since the fixture was built, not for n handlers parked now,
  // since the count never goes down. There is no deadline here: if a handler never arrives, the
  // test hangs.
  void WaitForHandlers(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  // Opens the gate for good: a later /slow request in the same test is answered without waiting.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // The server keeps a plain pointer to the dispatcher, so the dispatcher must outlive it. Members
  // are destroyed in reverse order, which keeps this true even without the reset in TearDown.
  std::unique_ptr<api::Dispatcher> dispatcher_;
  std::unique_ptr<HttpServer> server_;
  int std_fd_ = -1;
  int access_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, as is released_; both are changed under the lock so that a waiter cannot miss
  // the wake-up.
  int waiting_ = 0;
  bool released_ = false;
};

TEST_F(HttpServerTest, ServingThreadWritesItsLinesAroundAClose) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Post("/echo", "abc", "text/plain")->body, "got 3");
  ASSERT_TRUE(server_->Close().ok());
  // The closing lines are written by the serving thread after its accept loop ends, so the log is
  // complete only once that thread has been joined.
  server_->Join();
  const std::string lines = ReadWholeFd(std_fd_);
  // Two spaces are expected: the logged label ends in one and Println puts another between its
  // items. The address is the configured text, so it shows port 0 and not the port that was bound.
  const size_t serve = lines.find("Http listen and serve:  127.0.0.1:0\n");
  const size_t failed = lines.find("Failed to start http server. http: Server closed\n");
  const size_t stopped = lines.find("Http server has been stopped!\n");
  ASSERT_NE(serve, std::string::npos) << lines;
  ASSERT_NE(failed, std::string::npos) << lines;
  ASSERT_NE(stopped, std::string::npos) << lines;
  EXPECT_LT(serve, failed);
  EXPECT_LT(failed, stopped);
}

TEST_F(HttpServerTest, TakenPortIsReportedAndDoesNotThrow) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  HttpServer second(listen, dispatcher_.get());
  second.Start();
  EXPECT_EQ(second.WaitListening(), 0);
  // Returns without a Close, because a failed bind ends the serving thread by itself.
  second.Join();
  EXPECT_NE(ReadWholeFd(std_fd_).find("Failed to start http server. listen tcp " + listen +
                                      ": bind: address already in use\n"),
            std::string::npos)
      << ReadWholeFd(std_fd_);
  // The first server goes on serving.
  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Post("/echo", "", "text/plain")->status, 200);
}

TEST_F(HttpServerTest, EachConnectionHasItsOwnThread) {
  const int port = StartServer();
  // More requests held at once than any fixed pool of this size would take.
  constexpr int kHeld = 24;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kHeld; ++i) {
    answers.push_back(std::async(std::launch::async, [port] {
      httplib::Client client("127.0.0.1", port);
      auto r = client.Get("/slow");
      // A missing response becomes -1, so a dropped connection shows up as a failed comparison and
      // not as a null dereference.
      return r ? r->status : -1;
    }));
  }
  // No handler returns before Release, so the count can reach 24 only if all 24 requests are being
  // served at the same time.
  WaitForHandlers(kHeld);
  Release();
  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
}

TEST_F(HttpServerTest, CloseCutsIdleAndBusyConnectionsAtOnce) {
  const int port = StartServer();
  RawConnection idle(port);
  ASSERT_TRUE(idle.connected());
  idle.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  // Reading the answer to its last byte leaves the connection idle with nothing buffered, so the
  // later ClosedByPeer sees the close itself.
  EXPECT_NE(idle.ReadUntil("got 2").find("got 2"), std::string::npos);

  RawConnection busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  WaitForHandlers(1);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->Close().ok());
  // Joins the accepting thread only. Connection threads are detached, so this returns although the
  // /slow handler is still parked.
  server_->Join();
  EXPECT_TRUE(idle.ClosedByPeer());
  // Close shuts the socket down under the running handler, so the client sees the end of input
  // while the handler still waits for Release.
  EXPECT_TRUE(busy.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Holds only after Join: the listening socket is closed by the serving thread on its way out,
  // and until then the kernel could still complete a connect.
  EXPECT_FALSE(RawConnection(port).connected());
}

TEST_F(HttpServerTest, KeepAliveHasNoRequestLimit) {
  const int port = StartServer();
  RawConnection conn(port);
  for (int i = 0; i < 20; ++i) {
    conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
    // The body is the end of the answer, so each round starts with an empty stream and no bytes
    // carry over into the next check.
    const std::string answer = conn.ReadUntil("got 1");
    ASSERT_NE(answer.find("got 1"), std::string::npos) << i;
    ASSERT_EQ(answer.find("Connection: close"), std::string::npos) << i;
  }
}

TEST_F(HttpServerTest, AStreamedAnswerIsChunkedAndAFailedOneIsLeftBroken) {
  const int port = StartServer();
  {
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected());
    conn.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    // The marker is the end of one chunk followed by the zero-length chunk that finishes the body,
    // so this returns with the complete answer.
    const std::string got = conn.ReadUntil("\r\n0\r\n\r\n");
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << got;
    const std::string head = got.substr(0, body);
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nContent-Length:"), std::string::npos) << head;
    // Chunk lengths are hexadecimal: "hello" is 5 bytes and " streamed world" is 15, written as f.
    // The provider's empty write leaves no trace between them.
    EXPECT_EQ(got.substr(body + 4), "5\r\nhello\r\nf\r\n streamed world\r\n0\r\n\r\n");
    // The connection stays open for the next request.
    conn.Send("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(conn.ReadUntil("\r\n0\r\n\r\n").find("hello"), std::string::npos);
  }
  {
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected());
    conn.Send("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
    // The last chunk never comes: the peer closes after the first one.
    const std::string got = conn.ReadUntil("\r\n0\r\n\r\n");
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << got;
    // Without the closing zero chunk a client can tell that the body was cut short; sending one
    // here would pass off half an answer as whole.
    EXPECT_EQ(got.substr(body + 4), "5\r\nhello\r\n");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  httplib::Client client("127.0.0.1", port);
  auto whole = client.Get("/stream");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "hello streamed world");
  EXPECT_FALSE(client.Get("/broken"));  // the library sees the answer cut off
}

TEST_F(HttpServerTest, OddRequestsGetAClearAnswer) {
  const int port = StartServer();
  const struct {
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      // A POST with no length at all is a POST with an empty body.
      {"POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "got 0"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200", "got 3"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(HttpServer::kMaxBodyBytes + 1) + "\r\n\r\n" +
           std::string(HttpServer::kMaxBodyBytes + 1, 'x'),
       "HTTP/1.1 413", "413 request body too large"},
      {"GET /%2e%2e/%00/boom?a=%zz&&=&b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404",
       "404 page not found"},
      {"BREW /echo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", "400 bad request"},
      {"GET /boom HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500", ""},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    conn.Send(c.request);
    // Waiting for the blank line and the body together avoids stopping between the two when they
    // arrive in separate reads. With an empty expected body, as for /boom, the blank line alone is
    // enough.
    const std::string answer = conn.ReadUntil("\r\n\r\n" + c.body);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.request << "\n---\n" << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + c.body), std::string::npos) << c.request;
  }
  // Refusals and crashes are logged like any request, and the server serves on.
  const std::string log = ReadWholeFd(access_fd_);
  EXPECT_NE(log.find("HTTP/1.1 413 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /boom HTTP/1.1 500 "), std::string::npos) << log;
  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Post("/echo", "ok", "text/plain")->body, "got 2");
}

// Builds a chunked body of `total` bytes with its closing zero chunk. Chunked(3, 3) gives one
// chunk of 3; a total of 16 MiB + 1 in 1 MiB pieces gives sixteen chunks of size 100000
// (hexadecimal) and one of size 1. A total of 0 gives just the closing chunk, and `chunk` must be
// above 0 or the loop would never advance.
std::string Chunked(size_t total, size_t chunk) {
  std::string out;
  char size_line[32];
  for (size_t sent = 0; sent < total; sent += chunk) {
    const size_t n = std::min(chunk, total - sent);
    std::snprintf(size_line, sizeof(size_line), "%zx\r\n", n);
    out += size_line + std::string(n, 'x') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Every way around the bounds is refused with its own status, the
// connection is closed, and the server serves on.
TEST_F(HttpServerTest, RequestsBeyondTheBoundsAreRefused) {
  const int port = StartServer();
  std::string many_headers;
  // With the Host line this makes 102 header lines, past the limit of 100, while their total size
  // stays far below the 64 KiB head limit, so the count alone causes the refusal.
  for (int i = 0; i < 101; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  // Some neighbouring cases reach the same bound by different ways. One 70 KiB header is over the
  // 64 KiB head limit by itself, while two of 40 KiB are over it only together. The chunk size
  // fffffffff has no data behind it, so it must be refused from the size line alone.
  const struct {
    std::string request;
    std::string status_line;
  } cases[] = {
      {post + "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 415"},
      {post + "Content-Encoding: identity, br\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 415"},
      {post + "Content-Encoding: Deflate\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(3, 3),
       "HTTP/1.1 415"},
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + Chunked(3, 3), "HTTP/1.1 415"},
      {post + "Transfer-Encoding: chunked\r\n\r\n" +
           Chunked(HttpServer::kMaxBodyBytes + 1, 1 << 20),
       "HTTP/1.1 413"},
      {post + "Transfer-Encoding: chunked\r\n\r\nfffffffff\r\n", "HTTP/1.1 400"},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400"},
      {post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400"},
      {post + "X-Long: " + std::string(70 << 10, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {post + many_headers + "\r\n", "HTTP/1.1 431"},
      {post + "X-Long: " + std::string(40 << 10, 'a') +
           "\r\nX-Long2: " + std::string(40 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414"},
      {post + "Bad Name: v\r\n\r\n", "HTTP/1.1 400"},
      {post + " folded\r\n\r\n", "HTTP/1.1 400"},
      {"GET /echo HTTP/2.0\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    conn.Send(c.request);
    const std::string answer = conn.ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.request.substr(0, 200) << "\n---\n"
                                                  << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    conn.ReadUntil("never");  // the rest of the answer, then the close
    // Needs the read to the end just before it, since leftover answer bytes would count as not
    // closed.
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  // The bounds themselves are allowed.
  RawConnection conn(port);
  std::string at_bounds;
  // 98 lines plus Host and Transfer-Encoding make exactly 100, and the body is exactly 16 MiB, so
  // an off-by-one in either check would show here.
  for (int i = 0; i < 98; ++i) at_bounds += "X-H" + std::to_string(i) + ": v\r\n";
  conn.Send(post + at_bounds + "Transfer-Encoding: chunked\r\n\r\n" +
            Chunked(HttpServer::kMaxBodyBytes, 1 << 20));
  EXPECT_NE(conn.ReadUntil("got 16777216").find("HTTP/1.1 200"), std::string::npos);
  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Post("/echo", "ok", "text/plain")->body, "got 2");
}

// Scripts post JSON with curl -d, which labels it a form: the body is kept
// whole and unparsed, up to the one limit.
TEST_F(HttpServerTest, FormBodiesHaveTheOneLimit) {
  const int port = StartServer();
  httplib::Client client("127.0.0.1", port);
  // The report is 1 MiB plus 10 bytes of JSON around it, well under the 16 MiB body limit.
  const std::string report = "{\"log\":\"" + std::string(1 << 20, 'a') + "\"}";
  auto r = client.Post("/echo", report, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got " + std::to_string(report.size()));
}

TEST_F(HttpServerTest, ExpectContinueIsAnswered) {
  const int port = StartServer();
  RawConnection conn(port);
  conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The comparison is exact because nothing else may arrive yet: the final answer depends on a
  // body that has not been sent.
  EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  conn.Send("abc");
  EXPECT_NE(conn.ReadUntil("got 3").find("got 3"), std::string::npos);
}

// The idle timeout is well above the read timeout, so a test can pause for longer than the one and
// still be inside the other.
HttpServerOptions ShortTimeouts() {
  HttpServerOptions o;
  o.limits.read_timeout = 300ms;
  o.limits.idle_timeout = 1500ms;
  return o;
}

TEST_F(HttpServerTest, SilentAndSlowClientsAreClosedAtTheirDeadline) {
  const int port = StartServer("127.0.0.1:0", ShortTimeouts());
  RawConnection silent(port);
  RawConnection half(port);
  // Three of the ten promised bytes: the request has begun, so its deadline ends in an answer,
  // unlike the silent connection's.
  half.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  RawConnection kept(port);
  kept.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_NE(kept.ReadUntil("got 1").find("got 1"), std::string::npos);

  // Nothing sent: closed without an answer. Part of a request: 408.
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_EQ(half.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 408", 0), 0u);
  // A kept-alive connection may idle past the read deadline, then is closed.
  std::this_thread::sleep_for(400ms);
  // The 400 ms pause alone is longer than the 300 ms read deadline, so an answer here proves that
  // the 1500 ms idle timeout applies between requests.
  kept.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_NE(kept.ReadUntil("got 1").find("got 1"), std::string::npos);
  EXPECT_TRUE(kept.ClosedByPeer());
  // A connection thread closes its socket before it lowers the count, so the client may see the
  // close first. The loop allows about 5 seconds for the count to catch up.
  for (int i = 0; i < 500 && server_->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreAnswered503AtOnce) {
  HttpServerOptions options;
  options.max_connections = 2;
  const int port = StartServer("127.0.0.1:0", options);
  // Sends nothing, yet takes a place, because a connection is counted when it is accepted and not
  // when a request arrives. It is held by pointer so that the test can close it midway.
  auto held = std::make_unique<RawConnection>(port);
  RawConnection other(port);
  other.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Once this handler runs, both places are taken: the silent connection was queued first and so
  // was accepted first.
  WaitForHandlers(1);

  RawConnection beyond(port);
  // No request has been sent: the refusal comes from the accepting thread, which does not wait for
  // one.
  const std::string answer = beyond.ReadUntil("503 too many connections");
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  EXPECT_TRUE(beyond.ClosedByPeer());

  // A place freed is a place taken.
  held.reset();
  // The place is free only after the server has noticed the close and its thread has let go;
  // connecting earlier could still be met with a 503.
  for (int i = 0; i < 500 && server_->connections() > 1; ++i) std::this_thread::sleep_for(10ms);
  httplib::Client client("127.0.0.1", port);
  auto r = client.Post("/echo", "ok", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 2");
}

// The first case has descriptors for far more than 1024 connections, so the wanted number stands.
// With 1024 descriptors, 768 remain beside the reserve, enough for 192 connections of 4 each. With
// 100 the reserve is not even covered, and the floor of 1 applies.
TEST(ConnectionCapTest, LeavesDescriptorsForTheRest) {
  EXPECT_EQ(HttpServer::ConnectionCap(1024, 1 << 20), 1024);
  EXPECT_EQ(HttpServer::ConnectionCap(1024, 1024), (1024 - 256) / 4);
  EXPECT_EQ(HttpServer::ConnectionCap(1024, 100), 1);
}

TEST_F(HttpServerTest, ARequestThatStopsHalfWayHoldsOnlyItsOwnConnection) {
  const int port = StartServer();
  RawConnection half(port);
  half.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Post("/echo", "abc", "text/plain")->body, "got 3");
  ASSERT_TRUE(server_->Close().ok());
  server_->Join();
  // The abandoned request must get no answer at all: a single byte of one would make this false.
  EXPECT_TRUE(half.ClosedByPeer());
}

// Listen sees the closed flag before it binds, but still marks the attempt as made; without that
// mark WaitListening would wait forever. The usual closing lines are written all the same.
TEST_F(HttpServerTest, CloseBeforeStartListensNowhere) {
  server_ = std::make_unique<HttpServer>("127.0.0.1:0", dispatcher_.get());
  ASSERT_TRUE(server_->Close().ok());
  server_->Start();
  EXPECT_EQ(server_->WaitListening(), 0);
  server_->Join();
  EXPECT_NE(ReadWholeFd(std_fd_).find("Failed to start http server. http: Server closed\n"),
            std::string::npos);
}

// Only a leading colon is completed; an address that names its host is passed through unchanged.
TEST(ListenTargetTest, ColonPortListensOnAllInterfaces) {
  EXPECT_EQ(HttpServer::ListenTarget(":8080"), "0.0.0.0:8080");
  EXPECT_EQ(HttpServer::ListenTarget("127.0.0.1:8080"), "127.0.0.1:8080");
}

}  // namespace
}  // namespace ostrel::server
