#include "cmd/agent/server/rpc.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/v1/agent_rpc.h"
#include "cmd/agent/server/rpc_probe.h"
#include "cmd/agent/server/test_wait.h"
#include "pkg/logger/std_log.h"
#include "tests/test_util.h"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;

// Upper bound of every wait in these tests: long enough never to be reached
// by a working server, short enough that a broken one fails instead of hangs.
constexpr auto kPatience = 30s;

// Redirects the standard log into an in-memory file for one test.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("stdlog", MFD_CLOEXEC)) { stdlog::SetOutputFd(fd_); }
  ~LogCapture() {
    stdlog::SetOutputFd(STDERR_FILENO);
    ::close(fd_);
  }
  std::string Text() const { return testutil::ReadWholeFd(fd_); }
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }
  // Position of `part` in the log, npos when absent.
  size_t Find(const std::string& part) const { return Text().find(part); }

 private:
  int fd_;
};

// Polls `done` until it holds or kPatience has passed.
bool Eventually(const std::function<bool()>& done) { return server::Eventually(done, kPatience); }

// A Healthz that counts its calls and, while held, answers them only when
// released.
class GateService : public api::v1::AgentRpc {
 public:
  ~GateService() override { Release(); }

  grpc::ServerUnaryReactor* Healthz(grpc::CallbackServerContext* ctx,
                                    const protos::HealthzRequest* request,
                                    protos::AgentResponse* reply) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    if (held_) {
      grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
      held_calls_.push_back({reactor, reply});
      return reactor;
    }
    lock.unlock();
    stdlog::Print("test handler answers");
    return AgentRpc::Healthz(ctx, request, reply);
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    std::vector<HeldCall> calls;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
      calls.swap(held_calls_);
    }
    for (const HeldCall& call : calls) {
      stdlog::Print("test handler answers");
      api::v1::ResetReply(call.reply);
      call.reply->set_data("bar");
      call.reactor->Finish(grpc::Status::OK);
    }
  }
  bool AwaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

 private:
  struct HeldCall {
    grpc::ServerUnaryReactor* reactor;
    protos::AgentResponse* reply;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool held_ = false;
  std::vector<HeldCall> held_calls_;
};

std::shared_ptr<grpc::Channel> Dial(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureChannelCredentials());
}

grpc::Status CallHealthz(protos::OstrelAxe::Stub& stub, protos::AgentResponse* reply) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kPatience);
  return stub.Healthz(&ctx, protos::HealthzRequest(), reply);
}

// Sends `payload` as the raw body of a call to `method`.
grpc::Status RawCall(int port, const std::string& method, const std::string& payload) {
  grpc::GenericStub stub(Dial(port));
  grpc::Slice slice(payload);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kPatience);
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  return done.get_future().get();
}

// A server started on a kernel-picked loopback port, served on its own thread
// the way the process entry does it.
class RpcServerTest : public ::testing::Test {
 protected:
  void StartServing(const std::string& listen = "127.0.0.1:0") {
    server_ = std::make_unique<RpcServer>(listen, &service_);
    ASSERT_TRUE(server_->Start().ok());
    ASSERT_NE(server_->port(), 0);
    serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });
    stub_ = protos::OstrelAxe::NewStub(Dial(server_->port()));
  }
  void TearDown() override {
    service_.Release();
    if (server_ != nullptr) server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  LogCapture log_;
  GateService service_;
  std::unique_ptr<RpcServer> server_;
  std::thread serving_;
  std::unique_ptr<protos::OstrelAxe::Stub> stub_;
};

TEST(ListenTargetTest, ColonPortMeansAllInterfaces) {
  const struct {
    const char* listen;
    const char* want;
  } cases[] = {
      {":9090", "0.0.0.0:9090"},
      {":0", "0.0.0.0:0"},
      {"127.0.0.1:9090", "127.0.0.1:9090"},
      {"localhost:9090", "localhost:9090"},
      {"[::1]:9090", "[::1]:9090"},
  };
  for (const auto& c : cases) EXPECT_EQ(RpcServer::ListenTarget(c.listen), c.want) << c.listen;
}

// Certificates made for the test by openssl: a CA, the server's certificate
// for 127.0.0.1 and a controller's certificate, both signed by it, and a
// controller's certificate signed by another CA.
class Certificates {
 public:
  Certificates() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rpc_tls.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    const std::string script =
        "set -e; cd '" + dir_.string() +
        "'\n"
        "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key; }\n"
        "ca() { key $1; openssl req -x509 -new -key $1.key -out $1.pem -days 2 -subj /CN=$1; }\n"
        "cert() {  # name CN ca extension\n"
        "  key $1; openssl req -new -key $1.key -out $1.csr -subj /CN=$2\n"
        "  printf '%s\\n' \"$4\" > $1.ext\n"
        "  openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -CAcreateserial "
        "-out $1.pem -days 2 -extfile $1.ext\n"
        "}\n"
        "ca ca; ca other_ca\n"
        "cert server 127.0.0.1 ca subjectAltName=IP:127.0.0.1\n"
        "cert controller controller ca extendedKeyUsage=clientAuth\n"
        "cert stranger controller other_ca extendedKeyUsage=clientAuth\n";
    ok_ = std::system(("bash -c \"" + Escaped(script) + "\" >/dev/null 2>&1").c_str()) == 0;
  }
  ~Certificates() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out;
  }
  std::filesystem::path dir_;
  bool ok_ = false;
};

class RpcTlsTest : public RpcServerTest {
 protected:
  void StartTls(bool require_client) {
    ASSERT_TRUE(certs_.ok()) << "openssl could not make the test's certificates";
    server_ =
        std::make_unique<RpcServer>("127.0.0.1:0", &service_,
                                    RpcTls{certs_.Path("server.pem"), certs_.Path("server.key"),
                                           require_client ? certs_.Path("ca.pem") : ""});
    ASSERT_TRUE(server_->Start().ok());
    serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });
  }
  // Healthz over a channel with `credentials`.
  grpc::Status Call(const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
    auto stub = protos::OstrelAxe::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), credentials));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    protos::AgentResponse reply;
    return stub->Healthz(&ctx, protos::HealthzRequest(), &reply);
  }
  std::shared_ptr<grpc::ChannelCredentials> Tls(const std::string& client = "") {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = certs_.Read("ca.pem");
    if (!client.empty()) {
      o.pem_private_key = certs_.Read(client + ".key");
      o.pem_cert_chain = certs_.Read(client + ".pem");
    }
    return grpc::SslCredentials(o);
  }

  Certificates certs_;
};

TEST_F(RpcTlsTest, WithACertificateTheServiceSpeaksOnlyTls) {
  StartTls(/*require_client=*/false);
  EXPECT_TRUE(Call(Tls()).ok());
  EXPECT_FALSE(Call(grpc::InsecureChannelCredentials()).ok());
}

TEST_F(RpcTlsTest, WithAClientCaOnlyTheControllersCertificateGetsIn) {
  StartTls(/*require_client=*/true);
  EXPECT_TRUE(Call(Tls("controller")).ok());
  EXPECT_FALSE(Call(Tls()).ok());            // no certificate
  EXPECT_FALSE(Call(Tls("stranger")).ok());  // signed by another CA
  EXPECT_FALSE(Call(grpc::InsecureChannelCredentials()).ok());
}

TEST(RpcTlsSettingsTest, UnreadableOrHalfGivenFilesFailTheStart) {
  GateService service;
  {
    RpcServer server("127.0.0.1:0", &service,
                     RpcTls{"/nonexistent/cert.pem", "/nonexistent/k", ""});
    EXPECT_EQ(server.Start().message(),
              "tls: read /nonexistent/cert.pem: No such file or directory");
  }
  {
    RpcServer server("127.0.0.1:0", &service, RpcTls{"", "/k", ""});
    EXPECT_EQ(server.Start().message(),
              "tls: server.grpc.tls_cert and server.grpc.tls_key go together");
  }
}

TEST_F(RpcServerTest, ServesHealthzAndLogsTheListenAddress) {
  StartServing(":0");
  EXPECT_NE(log_.Find(" GRPC listen and serve: :0\n"), std::string::npos) << log_.Text();
  protos::AgentResponse reply;
  grpc::Status status = CallHealthz(*stub_, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.meta().code(), 200u);
  EXPECT_EQ(reply.meta().error(), "");
  EXPECT_EQ(reply.data(), "bar");
}

TEST_F(RpcServerTest, UndecodableRequestIsAnsweredByTheLibrary) {
  StartServing();
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      // Field 1 announces 5 bytes of string, 2 follow.
      {"truncated", std::string("\x0a\x05"
                                "ab",
                                4)},
      // A proto3 string must be valid UTF-8.
      {"invalid UTF-8", std::string("\x0a\x02\xff\xfe", 4)},
      // Tag 0 is never valid.
      {"field number 0", std::string("\x00\x01", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status status = RawCall(server_->port(), "/protos.OstrelAxe/Healthz", c.payload);
    // The callback form of the library fails such a call as UNIMPLEMENTED.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
  }
  EXPECT_EQ(service_.entered(), 0);

  // Unknown fields and a field sent with the wrong wire type are kept aside by
  // the decoder, so such a request does reach the service.
  for (const std::string& payload : {std::string("\x08\x01", 2), std::string("\xf8\x01\x07", 3)}) {
    EXPECT_TRUE(RawCall(server_->port(), "/protos.OstrelAxe/Healthz", payload).ok());
  }
  EXPECT_EQ(service_.entered(), 2);
}

TEST_F(RpcServerTest, UnknownMethodIsUnimplemented) {
  StartServing();
  for (const char* method : {"/protos.OstrelAxe/Nope", "/protos.Other/Healthz", "/healthz"}) {
    EXPECT_EQ(RawCall(server_->port(), method, "").error_code(), grpc::StatusCode::UNIMPLEMENTED)
        << method;
  }
  EXPECT_EQ(service_.entered(), 0);
}

// A listening socket on a kernel-picked loopback port.
struct HeldPort {
  explicit HeldPort(bool reuse_port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~HeldPort() { ::close(fd); }
  int fd;
  int port = 0;
};

TEST(RpcServerListenTest, ListenFailureIsReturnedByStart) {
  // Another gRPC server would hold its port with SO_REUSEPORT; that must
  // still be a conflict for us.
  HeldPort plain(false);
  HeldPort shared(true);
  ASSERT_NE(plain.port, 0);
  ASSERT_NE(shared.port, 0);
  const std::string plain_addr = "127.0.0.1:" + std::to_string(plain.port);
  const std::string shared_addr = "127.0.0.1:" + std::to_string(shared.port);
  const struct {
    std::string listen;
    std::string want;
  } cases[] = {
      {plain_addr, "listen tcp " + plain_addr + ": bind: address already in use"},
      {shared_addr, "listen tcp " + shared_addr + ": bind: address already in use"},
      {":" + std::to_string(plain.port),
       "listen tcp :" + std::to_string(plain.port) + ": bind: address already in use"},
      // TEST-NET-1 is no address of this host.
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
      {"no-port", "listen tcp no-port: missing port in address"},
  };
  LogCapture log;
  api::v1::AgentRpc service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    RpcServer server(c.listen, &service);
    Status s = server.Start();
    EXPECT_EQ(s.message(), c.want);
    EXPECT_EQ(server.port(), 0);
    EXPECT_TRUE(server.Serve().ok());  // nothing to serve: returns at once
    server.Stop();
  }
  EXPECT_FALSE(log.Has("GRPC listen and serve")) << log.Text();
  EXPECT_FALSE(log.Has("Stopping grpc server...")) << log.Text();
}

TEST_F(RpcServerTest, StopWaitsForTheCallInProgress) {
  StartServing();
  service_.Hold();
  auto call = std::async(std::launch::async, [&] {
    protos::AgentResponse reply;
    grpc::Status status = CallHealthz(*stub_, &reply);
    return std::make_pair(status, reply);
  });
  ASSERT_TRUE(service_.AwaitEntered(1));

  std::thread stopper([&] { server_->Stop(); });
  ASSERT_TRUE(Eventually([&] { return log_.Has("Stopping grpc server...\n"); }));
  // Stop is under way while the call is still held: it must not be over.
  EXPECT_FALSE(log_.Has("Grpc server stopped!"));
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);

  service_.Release();
  auto [status, reply] = call.get();
  stopper.join();
  serving_.join();
  // Answered in full, not cut off by the stop.
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.data(), "bar");
  const size_t stopping = log_.Find("Stopping grpc server...\n");
  const size_t answered = log_.Find("test handler answers\n");
  const size_t stopped = log_.Find("Grpc server stopped!\n");
  ASSERT_NE(stopped, std::string::npos) << log_.Text();
  EXPECT_LT(stopping, answered);
  EXPECT_LT(answered, stopped);
}

// A client that opens a connection and never reads: the stop sends it
// GOAWAY, which it never acts on.
TEST_F(RpcServerTest, StopDoesNotWaitForeverForAConnectionThatStaysOpen) {
  StartServing();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The HTTP/2 connection preface, an empty SETTINGS frame and the
  // acknowledgement of the server's: the connection is established.
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                            std::string("\0\0\0\x04\0\0\0\0\0", 9) +
                            std::string("\0\0\0\x04\x01\0\0\0\0", 9);
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  std::this_thread::sleep_for(100ms);  // the server has taken the connection

  // Left to itself, the library gives such a client 20 s.
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(200ms); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  serving_.join();
  ::close(fd);
}

TEST_F(RpcServerTest, StoppedServerRefusesCallsAndStopsOnce) {
  StartServing();
  server_->Stop();
  serving_.join();
  server_->Stop();
  protos::AgentResponse reply;
  EXPECT_EQ(CallHealthz(*stub_, &reply).error_code(), grpc::StatusCode::UNAVAILABLE);
  const std::string text = log_.Text();
  EXPECT_EQ(text.find("Stopping grpc server..."), text.rfind("Stopping grpc server..."));
  EXPECT_EQ(text.find("Grpc server stopped!"), text.rfind("Grpc server stopped!"));
  EXPECT_EQ(service_.entered(), 0);
}

TEST_F(RpcServerTest, StopBeforeStartMakesStartANoOp) {
  server_ = std::make_unique<RpcServer>("127.0.0.1:0", &service_);
  server_->Stop();
  EXPECT_TRUE(server_->Start().ok());
  EXPECT_EQ(server_->port(), 0);
  EXPECT_TRUE(server_->Serve().ok());  // returns at once
  EXPECT_EQ(log_.Text(), "");
}

TEST(RpcServerRaceTest, StopRacingTheServingThreadAlwaysEnds) {
  // Whichever of Start and Stop wins, the serving thread ends and the log
  // never shows a stop without a start.
  LogCapture log;
  api::v1::AgentRpc service;
  for (int i = 0; i < 20; ++i) {
    RpcServer server("127.0.0.1:0", &service);
    std::thread serving([&] {
      EXPECT_TRUE(server.Start().ok());
      EXPECT_TRUE(server.Serve().ok());
    });
    server.Stop();
    serving.join();
  }
  const std::string text = log.Text();
  size_t starts = 0, stops = 0;
  for (size_t p = 0; (p = text.find("GRPC listen and serve", p)) != std::string::npos; ++p)
    ++starts;
  for (size_t p = 0; (p = text.find("Grpc server stopped!", p)) != std::string::npos; ++p) ++stops;
  EXPECT_EQ(starts, stops);
}

TEST_F(RpcServerTest, LongCallsDoNotStarveOthers) {
  // Calls that run for minutes: many of them must be under way at the same
  // time, none waiting for another to end.
  constexpr int kHeld = 210;
  StartServing();
  service_.Hold();
  struct Pending {
    grpc::ClientContext ctx;
    protos::HealthzRequest request;
    protos::AgentResponse reply;
    std::promise<grpc::Status> done;
  };
  std::vector<std::unique_ptr<Pending>> pending;
  for (int i = 0; i < kHeld; ++i) {
    auto p = std::make_unique<Pending>();
    p->ctx.set_deadline(std::chrono::system_clock::now() + kPatience);
    stub_->async()->Healthz(&p->ctx, &p->request, &p->reply,
                            [raw = p.get()](grpc::Status s) { raw->done.set_value(s); });
    pending.push_back(std::move(p));
  }
  ASSERT_TRUE(service_.AwaitEntered(kHeld)) << service_.entered();
  service_.Release();
  for (auto& p : pending) {
    grpc::Status s = p->done.get_future().get();
    EXPECT_TRUE(s.ok()) << s.error_message();
  }
}

// A raw TCP client on loopback; reads give up after kPatience.
int RawConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(kPatience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Connections that say nothing: beyond the cap they are closed at once,
// within it when the handshake deadline passes; then calls get in again.
TEST_F(RpcServerTest, SilentConnectionsAreCappedThenClosedAtTheHandshakeDeadline) {
  server_ = std::make_unique<RpcServer>("127.0.0.1:0", &service_, RpcTls{},
                                        RpcLimits{.max_connections = 3, .handshake_timeout = 1s});
  ASSERT_TRUE(server_->Start().ok());
  serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });

  const auto connected_at = std::chrono::steady_clock::now();
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(RawConnect(server_->port()));
  ASSERT_TRUE(Eventually([&] { return server_->connections() == 3; }));
  const auto over_at = std::chrono::steady_clock::now();
  const int over = RawConnect(server_->port());
  char byte;
  EXPECT_EQ(::recv(over, &byte, 1, 0), 0);  // closed without a word
  EXPECT_LT(std::chrono::steady_clock::now() - over_at, 1s);
  EXPECT_EQ(server_->refused(), 1u);
  ::close(over);

  // The server may speak first (its HTTP/2 settings); then it gives up on them.
  for (const int fd : silent) {
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
    ::close(fd);
  }
  const auto held = std::chrono::steady_clock::now() - connected_at;
  EXPECT_GE(held, 900ms);
  EXPECT_LT(held, 10s);

  stub_ = protos::OstrelAxe::NewStub(Dial(server_->port()));
  protos::AgentResponse reply;
  ASSERT_TRUE(Eventually([&] { return CallHealthz(*stub_, &reply).ok(); }));
  EXPECT_EQ(reply.data(), "bar");
}

TEST(ProbeTargetTest, AnyAddressIsReachedOnLoopback) {
  const struct {
    const char* listen;
    const char* want;
  } cases[] = {
      {":9090", "127.0.0.1:7"},        {"0.0.0.0:9090", "127.0.0.1:7"},  {"[::]:9090", "[::1]:7"},
      {"10.1.2.3:9090", "10.1.2.3:7"}, {"agent.site:0", "agent.site:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProbeTarget(c.listen, 7), c.want) << c.listen;
}

TEST_F(RpcServerTest, ReadyOnlyWhileServing) {
  server_ = std::make_unique<RpcServer>(":0", &service_);
  EXPECT_EQ(server_->Ready().message(), "rpc server not started");
  ASSERT_TRUE(server_->Start().ok());
  serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });
  const Status ready = server_->Ready();
  EXPECT_TRUE(ready.ok()) << ready.message();
  server_->Stop();
  EXPECT_EQ(server_->Ready().message(), "rpc server stopped");
}

// Under mutual TLS the probe holds no certificate the server takes, yet the
// port is ready.
TEST_F(RpcTlsTest, ReadyWithTlsAndMutualTls) {
  for (const bool require_client : {false, true}) {
    SCOPED_TRACE(require_client);
    StartTls(require_client);
    const Status ready = server_->Ready();
    EXPECT_TRUE(ready.ok()) << ready.message();
    server_->Stop();
    serving_.join();
  }
}

// A port whose backlog takes connections that no one ever accepts, and one
// that answers nothing gRPC would: neither is ready, for either kind of
// probe, and each says why within the probe's time.
TEST(ProbeRpcTest, APortThatDoesNotServeIsNotReady) {
  HeldPort stuck(false);
  ASSERT_NE(stuck.port, 0);
  const std::string target = "127.0.0.1:" + std::to_string(stuck.port);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    const auto start = std::chrono::steady_clock::now();
    const Status s = ProbeRpc(target, tls, 300ms);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message().rfind("rpc probe: " + target + ": ", 0), 0u) << s.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  const int closed_port = testutil::UnusedLoopbackPort();
  const Status refused = ProbeRpc("127.0.0.1:" + std::to_string(closed_port), true, 300ms);
  EXPECT_EQ(refused.message(), "rpc probe: 127.0.0.1:" + std::to_string(closed_port) +
                                   ": connect: connection refused");
}

TEST(ReadyCacheTest, OneProbePerPeriod) {
  std::chrono::steady_clock::time_point now{};
  int probes = 0;
  Status outcome = Status::Ok();
  ReadyCache cache(
      [&] {
        ++probes;
        return outcome;
      },
      1s, [&] { return now; });
  EXPECT_TRUE(cache.Get().ok());
  outcome = Status::Error("down");
  now += 999ms;
  EXPECT_TRUE(cache.Get().ok());  // still the last outcome
  EXPECT_EQ(probes, 1);
  now += 1ms;
  EXPECT_EQ(cache.Get().message(), "down");
  EXPECT_EQ(probes, 2);
}

}  // namespace
}  // namespace ostrel::server
