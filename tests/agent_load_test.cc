// The built agent under load and under attack on loopback: many concurrent
// clients, idle connections by the thousand, hostile requests and a short
// descriptor limit. Every request loop is bounded in count and time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/agent_harness.h"
#include "tests/child_process.h"

namespace ostrel {
namespace {

using testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::ConnectLoopback;
using testing::ProcStatus;

// Puts the agent under pressure from another process and judges it from outside, by its raw
// answers, by counts under /proc and by its logs. A test calls Start, which writes the
// configuration, launches the child and waits until it serves, and then works against the
// fixture's http_port_ or grpc_port_. Post builds a request, Exchange carries it over a connection
// of its own, and Parse and Refused sort the answer. Tests that open hundreds of sockets raise
// this process's descriptor limit first, because the limit under test is the agent's and not their
// own.
int OpenDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  // The error_code overloads do not throw: when the process is gone or its folder cannot be read,
  // the walk ends and the count so far, possibly 0, is returned.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Sends `request` and returns what comes back until the agent closes.
std::string Exchange(int port, const std::string& request) {
  const int fd = ConnectLoopback(port);
  // A failed connect looks the same to the caller as a connection closed without an answer: both
  // give an empty string.
  if (fd < 0) return "";
  // send may take only part of a large request, hence the loop. MSG_NOSIGNAL turns a write to a
  // closed connection into an error instead of a SIGPIPE that would kill the test program. After
  // such an error the reading below still runs, since the agent may have answered before taking
  // the whole body.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  // Ends on 0 when the agent closes, or on -1 after an error or the read timeout set by
  // ConnectLoopback. The half-close above tells a keep-alive server that no further request
  // follows.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) got.append(buf, n);
  ::close(fd);
  return got;
}

// Content-Length is the body's size in bytes. `extra_headers` is pasted in as it is, so each
// header in it must bring its own CRLF.
std::string Post(const std::string& path, const std::string& body,
                 const std::string& extra_headers = "",
                 const std::string& content_type = "application/json") {
  return "POST " + path + " HTTP/1.1\r\nHost: agent\r\nContent-Type: " + content_type + "\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class AgentLoadTest : public testing::AgentFixture {
 protected:
  // `http_extra` goes into the http block and `open_files` to the child's options. WriteConfig
  // also reads grpc_extra_, so a test must set that before calling Start. ExpectRunning asserts
  // inside its own function: a failed wait is recorded, but Start still returns the agent and the
  // test body goes on.
  std::unique_ptr<ChildProcess> Start(const std::string& http_extra, rlim_t open_files = 0) {
    const std::string config = WriteConfig({"development"}, BrokerAddress(), http_extra);
    ChildProcess::Options o = Opts({"-c", config});
    o.stdout_path = (dir_ / "stdout.log").string();  // the access log: too much for a pipe
    o.open_files = open_files;
    auto agent = std::make_unique<ChildProcess>(Binary(), o);
    ExpectRunning(*agent, "development");
    return agent;
  }

  std::unique_ptr<protos::OstrelAxe::Stub> Stub() const {
    return protos::OstrelAxe::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_),
                                                          grpc::InsecureChannelCredentials()));
  }

  // The raw answer, status line included, so callers match on "HTTP/1.1 200" rather than on the
  // body.
  std::string HttpHealthz() const {
    return Exchange(http_port_, "GET /agent/manage/healthz HTTP/1.1\r\nHost: a\r\n\r\n");
  }
};

TEST_F(AgentLoadTest, ManyConcurrentClientsAreAllServed) {
  ASSERT_TRUE(testing::RaiseOwnFileLimit());
  auto agent = Start("");
  constexpr int kHttpClients = 500;
  constexpr int kRpcClients = 100;
  constexpr int kRounds = 4;
  // Holds all 600 clients back until the last thread exists, so the load arrives together. The
  // count must equal the number of threads that arrive; with fewer threads they would all wait
  // forever.
  std::latch ready(kHttpClients + kRpcClients);
  std::atomic<int> http_failed{0};
  std::atomic<int> rpc_failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kHttpClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", http_port_);
      client.set_read_timeout(60, 0);
      client.set_keep_alive(true);  // one connection per client, held throughout
      // Gives each client its own address and serial: client 499 gets 499 / 250 = 1 and 499 % 250
      // = 249 as the last two octets and "SN499".
      const std::string body = R"({"ip":"10.8.)" + std::to_string(i / 250) + "." +
                               std::to_string(i % 250) + R"(","sn":"SN)" + std::to_string(i) +
                               R"(","port_info":[]})";
      ready.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        auto res = client.Post("/agent/upload/lldp", body, "application/json");
        // A null result covers a refused connection and a timeout. Only the status and the
        // presence of the envelope count here; meta.code is not looked at.
        if (!res || res->status != 200 || res->body.find("\"meta\"") == std::string::npos) {
          ++http_failed;
        }
      }
    });
  }
  // One stub, and so one channel, is shared by the 100 RPC threads; gRPC stubs may be called from
  // several threads at once.
  auto stub = Stub();
  for (int i = 0; i < kRpcClients; ++i) {
    clients.emplace_back([&] {
      ready.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        // A ClientContext serves a single call, so every round makes a new one with its own
        // deadline.
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 60s);
        protos::AgentResponse reply;
        if (!stub->Healthz(&ctx, protos::HealthzRequest(), &reply).ok()) ++rpc_failed;
      }
    });
  }
  // The threads hold references to the latch, the counters and the stub, so all must be joined
  // before the counters are read and the locals go away.
  for (auto& t : clients) t.join();
  EXPECT_EQ(http_failed.load(), 0);
  EXPECT_EQ(rpc_failed.load(), 0);
}

TEST_F(AgentLoadTest, IdleConnectionsAreCappedThenClosedAtTheirDeadline) {
  ASSERT_TRUE(testing::RaiseOwnFileLimit());
  auto agent = Start("    read_timeout: 5\n    idle_timeout: 5\n    max_connections: 1024\n");
  const pid_t pid = agent->pid();
  // The baseline is taken once the agent serves and before the first idle connection, so that the
  // last check compares like with like.
  const int threads_before = ProcStatus(pid, "Threads");
  const int fds_before = OpenDescriptors(pid);

  constexpr int kIdle = 2000;
  std::vector<int> fds;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ConnectLoopback(http_port_);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  // Beyond the cap a connection is answered 503 at once; within it, it is
  // held until its read deadline and then closed without a word.
  int refused = 0;
  int closed_silently = 0;
  for (const int fd : fds) {
    char buf[512];
    // Blocks on the first held connection until the agent's five-second deadline; by then the
    // later sockets have their answers waiting. A reset or a read timeout gives -1 and is counted
    // in neither group, so the exact totals below would fail.
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0 && std::string(buf, n).rfind("HTTP/1.1 503", 0) == 0) {
      ++refused;
    } else if (n == 0) {
      ++closed_silently;
    }
    ::close(fd);
  }
  // 2000 - 1024 = 976 refusals. Both totals are exact, so no other connection may occupy a slot
  // while the sockets are being opened.
  EXPECT_EQ(refused, kIdle - 1024);
  EXPECT_EQ(closed_silently, 1024);

  EXPECT_THAT(HttpHealthz(), HasSubstr("HTTP/1.1 200"));
  // Threads and descriptors go back to what the agent had before.
  EXPECT_TRUE(agent->WaitUntil(
      [&] {
        // The slack of two allows for small changes in the agent itself; a leak per connection
        // would show as hundreds.
        return ProcStatus(pid, "Threads") <= threads_before + 2 &&
               OpenDescriptors(pid) <= fds_before + 2;
      },
      20s))
      << "threads " << threads_before << " -> " << ProcStatus(pid, "Threads") << ", fds "
      << fds_before << " -> " << OpenDescriptors(pid);
}

std::string Nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// What the agent answered: its status and, for an envelope, meta.code.
struct Answer {
  // Stays 0 when nothing came back or the text has no HTTP/1.1 status line, which Refused does not
  // accept as a refusal.
  int status = 0;
  std::string text;
};

Answer Parse(const std::string& raw) {
  Answer a;
  a.text = raw;
  // "HTTP/1.1 " is nine characters, so atoi starts at the status: "HTTP/1.1 413 ..." gives 413.
  if (raw.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(raw.c_str() + 9);
  return a;
}

// A refusal is a 4xx, or the route's usual decode or relay failure: the
// envelope with a code other than 200.
bool Refused(const Answer& a) {
  if (a.status >= 400 && a.status < 500) return true;
  // The comma after 200 matters: it makes the search match the whole number, so a code such as
  // 2001 would not be mistaken for success. A 5xx or an empty answer falls through to false.
  return a.status == 200 && a.text.find("\"meta\":{\"code\":") != std::string::npos &&
         a.text.find("\"meta\":{\"code\":200,") == std::string::npos;
}

TEST_F(AgentLoadTest, HostileRequestsAreRefusedAndTheAgentStaysUp) {
  auto agent = Start("");
  const std::string record = R"({"ip":"10.7.0.1","sn":"SN-KEEP"})";
  // Stored before the hostile requests, so that the last check can tell whether one of them
  // removed it.
  ASSERT_THAT(Exchange(http_port_, Post("/agent/db", record)), HasSubstr(R"("code":200)"));

  const std::string deep = Nested(100000);
  std::string huge_list = R"({"ip":"10.7.0.2","sn":"S","port_info":[)";
  // Only the first element goes without a comma, which keeps the list valid JSON of 2 + 199,999 *
  // 3 = 599,999 bytes: small in bytes, large in elements.
  for (int i = 0; i < 200000; ++i) huge_list += i ? ",{}" : "{}";
  huge_list += "]}";
  std::string chunked_17mib =
      "POST /agent/upload/init HTTP/1.1\r\nHost: a\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 100000 is 1,048,576, the same as 1 << 20, so 17 chunks carry 17
  // MiB. The size line and the string length must change together.
  for (int i = 0; i < 17; ++i) chunked_17mib += "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
  chunked_17mib += "0\r\n\r\n";
  std::string many_headers = "GET /agent/manage/healthz HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 5000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";

  std::vector<std::pair<std::string, std::string>> cases;
  for (const char* route :
       {"lldp", "dhcpip", "result", "reinstall", "installinfo", "install", "init", "deliver"}) {
    cases.emplace_back(std::string("deep JSON to ") + route,
                       Post(std::string("/agent/upload/") + route, R"({"ip":)" + deep + "}"));
  }
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    std::string req = Post("/agent/db", R"({"ip":"1","sn":"2","port_info":)" + deep + "}");
    // Post's text begins with the four letters "POST", so replacing exactly those switches the
    // method and leaves headers and body as they were.
    req.replace(0, 4, method);
    cases.emplace_back(std::string("deep JSON to ") + method + " /agent/db", req);
  }
  cases.emplace_back(
      "deep JSON to the relay",
      Post("/agent/proxy/", R"({"method":"get","url":"http://192.0.2.1/","body":)" + deep + "}"));
  cases.emplace_back("gzip body",
                     Post("/agent/upload/lldp", "\x1f\x8b\x08\x00", "Content-Encoding: gzip\r\n"));
  cases.emplace_back("br body",
                     Post("/agent/upload/init", "\x0b\x02\x80", "Content-Encoding: br\r\n"));
  cases.emplace_back("chunked body above the limit", chunked_17mib);
  cases.emplace_back("long header line", "GET /agent/manage/healthz HTTP/1.1\r\nX-Long: " +
                                             std::string(1 << 20, 'a') + "\r\n\r\n");
  cases.emplace_back("many headers", many_headers);
  cases.emplace_back("huge list to an upload", Post("/agent/upload/lldp", huge_list));
  // The same list under the key ports_info, the only difference from the upload case above.
  cases.emplace_back(
      "huge list to the store",
      Post("/agent/db", std::regex_replace(huge_list, std::regex("port_info"), "ports_info")));
  // If the relay carried this out, the agent would delete the SN-KEEP record from its own store;
  // the closing check looks for that record.
  cases.emplace_back("relay to the agent itself",
                     Post("/agent/proxy/", R"({"method":"delete","url":"http://127.0.0.1:)" +
                                               std::to_string(http_port_) +
                                               R"(/agent/db","body":)" + record + "}"));
  cases.emplace_back("relay to cloud metadata",
                     Post("/agent/proxy/", R"({"method":"get","url":"http://169.254.169.254/"})"));

  for (const auto& [name, request] : cases) {
    // Each case has its own connection, so one that the agent cuts off cannot disturb the next. No
    // answer at all parses as status 0 and fails.
    const Answer a = Parse(Exchange(http_port_, request));
    EXPECT_TRUE(Refused(a)) << name << ": " << a.text.substr(0, 300);
  }

  // Alive, serving, and the record the relay tried to delete is still there.
  EXPECT_TRUE(Healthz().ok()) << agent->err();
  EXPECT_THAT(Exchange(http_port_, "GET /agent/db?sn=SN-KEEP HTTP/1.1\r\nHost: a\r\n\r\n"),
              HasSubstr(R"("ip":"10.7.0.1")"));
}

// Scripts post their reports with `curl -d @report.json`, which labels them
// forms; a report carries the script's whole log.
TEST_F(AgentLoadTest, ReportsPostedAsFormsAreReadWhole) {
  auto agent = Start("");
  const std::string report = R"({"ip":"10.5.0.1","sn":"SN-FORM","port_info":[],"log":")" +
                             std::string(1 << 20, 'a') + R"("})";
  for (const char* route :
       {"/agent/upload/lldp", "/agent/upload/dhcpip", "/agent/upload/result",
        "/agent/upload/installinfo", "/agent/upload/install", "/agent/upload/reinstall"}) {
    const std::string answer =
        Exchange(http_port_, Post(route, report, "", "application/x-www-form-urlencoded"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << route << ": " << answer.substr(0, 200);
    // Any meta.code passes, since this test is about the body being read and not about what the
    // route then does with it.
    EXPECT_THAT(answer, HasSubstr(R"({"meta":{"code":)")) << route;
  }
  std::ifstream log(dir_ / "logs" / "agent.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_THAT(text, HasSubstr("SN-FORM"));
}

TEST_F(AgentLoadTest, AShortDescriptorLimitLowersTheCapNotTheWork) {
  ASSERT_TRUE(testing::RaiseOwnFileLimit());
  auto agent = Start("", /*open_files=*/320);
  // The expected 12 belongs to the limit of 320 descriptors given above; a different limit needs a
  // different figure.
  EXPECT_THAT(agent->err(), HasSubstr("Http connection cap lowered from 1024 to 12"));

  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    const int fd = ConnectLoopback(http_port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The last one is beyond the cap: once it is answered, all were accepted.
  char buf[64];
  ASSERT_GT(::recv(idle.back(), buf, sizeof(buf), 0), 0);

  // Commands still get their pipes.
  auto stub = Stub();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  protos::CommandExecRequest ping;
  ping.set_ip("127.0.0.1");
  ping.set_exec_type("ping");
  protos::AgentResponse reply;
  const grpc::Status s = stub->CommandExec(&ctx, ping, &reply);
  EXPECT_TRUE(s.ok()) << s.error_message() << " " << reply.meta().error();

  // The structured log still gets its records.
  ::close(idle.front());
  // Forgets the closed descriptor: its number may be given to a later socket, which the final loop
  // would then close by mistake.
  idle.erase(idle.begin());
  // The agent may notice the closed connection only after a moment, so a try that is still turned
  // away is repeated until one is answered 200.
  ASSERT_TRUE(agent->WaitUntil([&] {
    return Exchange(http_port_,
                    Post("/agent/upload/lldp", R"({"ip":"10.6.0.1","sn":"SN-FD","port_info":[]})"))
               .find("HTTP/1.1 200") == 0;
  }));
  std::ifstream log(dir_ / "logs" / "agent.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_THAT(text, HasSubstr("SN-FD"));
  EXPECT_THAT(agent->err(), Not(HasSubstr("too many open files")));
  for (const int fd : idle) ::close(fd);
}

// Raw connections to the RPC port beyond what the descriptor limit holds:
// the port keeps its cap, the rest of the agent keeps working, readiness
// reports the RPC face full, and once the flood ends calls get in again.
TEST_F(AgentLoadTest, AnRpcConnectionFloodClosesNothingForGood) {
  ASSERT_TRUE(testing::RaiseOwnFileLimit());
  // The flooding connections keep their slots while the flood lasts.
  grpc_extra_ = "    handshake_timeout: 120\n";
  // Must come after grpc_extra_ is set, as the configuration is written in here.
  auto agent = Start("", /*open_files=*/2048);
  EXPECT_THAT(agent->err(), HasSubstr("Rpc connection cap lowered from 1024 to 359"));

  // More than the agent's 2048 descriptors and far more than the cap of 359, so most of these
  // cannot be kept.
  constexpr int kFlood = 2100;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = ConnectLoopback(grpc_port_);
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
  }
  // The last ones were closed at once: the door is at its cap, not stuck.
  char byte;
  // 0 means the agent closed the connection. A socket that was merely left waiting would run into
  // the read timeout and give -1.
  EXPECT_EQ(::recv(flood.back(), &byte, 1, 0), 0);
  EXPECT_THAT(HttpHealthz(), HasSubstr("HTTP/1.1 200"));
  // Has to be asked while the flood's sockets are still open, since readiness is expected to
  // recover once they close.
  const std::string full =
      Exchange(http_port_, "GET /agent/manage/ready HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(full, HasSubstr("HTTP/1.1 503")) << full;
  EXPECT_THAT(full, HasSubstr(R"("meta":{"code":500,)"));

  for (const int fd : flood) ::close(fd);
  // Every Healthz try has a one-second deadline, so tries made while slots are still being freed
  // fail quickly and are repeated.
  EXPECT_TRUE(agent->WaitUntil([&] { return Healthz().ok(); }, 30s)) << agent->err();
  EXPECT_TRUE(agent->WaitUntil(
      [&] {
        return Exchange(http_port_, "GET /agent/manage/ready HTTP/1.1\r\nHost: a\r\n\r\n")
                   .find("HTTP/1.1 200") == 0;
      },
      30s));
  // Read at the very end, so it covers the flood as well as the recovery.
  EXPECT_THAT(agent->err(), Not(HasSubstr("Failed accept4")));
}

}  // namespace
}  // namespace ostrel
