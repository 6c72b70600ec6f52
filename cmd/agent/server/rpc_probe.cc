/*
 * Checks that the RPC port answers by connecting to it as a client would. ProbeRpc makes a real
 * Healthz call on a plain port; on a TLS port it sends a ClientHello and looks at the first three
 * bytes of the answer. ReadyCache keeps the last result for a while, so frequent questions do not
 * each open a connection.
 */
#include "cmd/agent/server/rpc_probe.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <utility>

#include "common/core/text.h"

namespace ostrel::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An empty HealthzRequest is zero bytes on the wire.
constexpr const char* kHealthzMethod = "/protos.OstrelAxe/Healthz";

Status Failed(const std::string& target, const std::string& why) {
  return Status::Error("rpc probe: " + target + ": " + why);
}

// Rounds up, so 0.3 ms left becomes 1 and poll does not give up early. A passed deadline gives 0,
// never a negative number, which would make poll wait for ever.
int MillisLeft(steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Uses the generic stub with raw bytes, so no generated message types are needed. The callback
// form is made blocking by a promise; `done`, `ctx` and the buffers live on this stack frame, so
// the function must not return before the callback has run.
Status CallHealthz(const std::string& target, milliseconds timeout) {
  grpc::ChannelArguments args;
  // A connection of its own: a shared one would prove nothing about the port.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  grpc::GenericStub stub(
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  grpc::ByteBuffer request;
  // One slice of no bytes is a valid empty message, whereas a default-made ByteBuffer holds no
  // message at all.
  grpc::Slice empty("");
  request = grpc::ByteBuffer(&empty, 1);
  grpc::ByteBuffer response;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, kHealthzMethod, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  // The deadline ends the call; the callback always runs.
  const grpc::Status s = done.get_future().get();
  if (s.ok()) return Status::Ok();
  return Failed(target, "Healthz: " + s.error_message());
}

// A TCP connection to `target` made within the deadline; -1 and `why` when not.
int Connect(const std::string& target, steady_clock::time_point deadline, std::string& why) {
  const size_t colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), target.substr(colon + 1).c_str(), &hints, &found);
      rc != 0) {
    why = std::string("lookup: ") + ::gai_strerror(rc);
    return -1;
  }
  // Only the first address found is tried. The socket is non-blocking so that connect returns at
  // once and poll can bound the wait.
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = errno;
    if (err == EINPROGRESS) {
      // Writable means only that the attempt has ended; SO_ERROR then says how, 0 for connected or
      // for example ECONNREFUSED. Any other poll result counts as a timeout.
      err = ::poll(&p, 1, MillisLeft(deadline)) == 1 ? 0 : ETIMEDOUT;
      socklen_t len = sizeof(err);
      if (err == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      why = "connect: " + ErrnoText(err);
      ::close(fd);
      fd = -1;
    }
  } else if (fd < 0) {
    why = "socket: " + ErrnoText(errno);
  }
  ::freeaddrinfo(found);
  return fd;
}

// The bytes of a TLS ClientHello offering HTTP/2, as a gRPC client opens.
std::string ClientHello() {
  // The library writes into memory buffers instead of a socket, so the hello is built without any
  // network traffic. Empty when the library could not produce one.
  std::string hello;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return hello;
  // ALPN names are length-prefixed: 2, then the two letters of "h2".
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn));
  SSL* ssl = SSL_new(ctx);
  if (ssl != nullptr) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);  // owned by ssl from here
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);  // wants the server's answer; the hello is written
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    // The data still belongs to the BIO, which SSL_free releases, so it is copied first.
    if (n > 0) hello.assign(data, static_cast<size_t>(n));
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  return hello;
}

// Stops at the start of the server's answer instead of finishing the handshake, so the probe needs
// no client certificate even where the server requires one, and does not check the server's.
// Connecting and waiting for the answer share one deadline.
Status GreetTls(const std::string& target, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  std::string why;
  const int fd = Connect(target, deadline, why);
  if (fd < 0) return Failed(target, why);
  const std::string hello = ClientHello();
  Status result = Status::Ok();
  unsigned char head[3] = {0, 0, 0};
  size_t got = 0;
  if (hello.empty()) {
    result = Failed(target, "tls: cannot build a ClientHello");
  } else if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(hello.size())) {
    result = Failed(target, "send: " + ErrnoText(errno));
  } else {
    // TCP may deliver the three bytes in pieces, say one and then two, so reading goes on until
    // all are in; each wait gets only the time still left.
    while (got < sizeof(head)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, MillisLeft(deadline)) != 1) {
        result = Failed(target, "no TLS answer within " + std::to_string(timeout.count()) + " ms");
        break;
      }
      const ssize_t n = ::recv(fd, head + got, sizeof(head) - got, 0);
      if (n <= 0) {
        result = Failed(
            target, n == 0 ? "connection closed before a TLS answer" : "recv: " + ErrnoText(errno));
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  // A handshake record (22) of TLS 1.x (3, x): the server's hello.
  if (result.ok() && (head[0] != 22 || head[1] != 3)) {
    // An alert record has type 21, so a server that turns the hello down ends here.
    result = Failed(target, "the answer is not a TLS handshake");
  }
  ::close(fd);
  return result;
}

}  // namespace

std::string ProbeTarget(const std::string& listen, int port) {
  const size_t colon = listen.rfind(':');
  std::string host = colon == std::string::npos ? "" : listen.substr(0, colon);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return host + ":" + std::to_string(port);
}

Status ProbeRpc(const std::string& target, bool tls, milliseconds timeout) {
  return tls ? GreetTls(target, timeout) : CallHealthz(target, timeout);
}

ReadyCache::ReadyCache(std::function<Status()> probe, milliseconds keep, Clock now)
    : probe_(std::move(probe)), keep_(keep), now_(std::move(now)) {}

// The lock is held during the probe, so callers arriving together wait for one probe and share its
// result. Failures are kept as long as successes.
Status ReadyCache::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  if (last_.has_value() && now_() - at_ < keep_) return *last_;
  last_ = probe_();
  // Taken after the probe, so a slow one does not use up its own keep time.
  at_ = now_();
  return *last_;
}

}  // namespace ostrel::server
