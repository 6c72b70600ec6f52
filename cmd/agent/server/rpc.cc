#include "cmd/agent/server/rpc.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cmd/agent/server/listen.h"
#include "common/core/text.h"
#include "pkg/logger/std_log.h"

namespace ostrel::server {

// Nothing is opened here. The cache keeps a callback holding `this`, which is why the object must
// stay at one address; the probe first runs from Ready.
RpcServer::RpcServer(std::string listen, grpc::Service* service, RpcTls tls, RpcLimits limits)
    : listen_(std::move(listen)),
      service_(service),
      tls_(std::move(tls)),
      limits_(limits),
      ready_([this] { return Probe(); }, kReadyCacheFor) {}

namespace {

Result<std::string> ReadPem(const std::string& path) {
  Result<std::string> pem = ReadWholeFile(path);
  if (!pem.ok()) return pem.status().WithText("tls: " + pem.status().message());
  return pem;
}

}  // namespace

Result<std::shared_ptr<grpc::ServerCredentials>> RpcServer::Credentials() const {
  if (tls_.cert_file.empty() && tls_.key_file.empty() && tls_.client_ca_file.empty()) {
    return grpc::InsecureServerCredentials();
  }
  // Reached when at least one file is named, so a client CA without a certificate and key is an
  // error too, rather than a fall back to plain TCP.
  if (tls_.cert_file.empty() || tls_.key_file.empty()) {
    return Status::Error("tls: server.grpc.tls_cert and server.grpc.tls_key go together");
  }
  Result<std::string> cert = ReadPem(tls_.cert_file);
  if (!cert.ok()) return cert.status();
  Result<std::string> key = ReadPem(tls_.key_file);
  if (!key.ok()) return key.status();
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({*key, *cert});
  if (!tls_.client_ca_file.empty()) {
    Result<std::string> ca = ReadPem(tls_.client_ca_file);
    if (!ca.ok()) return ca.status();
    options.pem_root_certs = *ca;
    // The handshake fails for a client without a certificate that verifies against this CA.
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(options);
}

// Does nothing after Stop. Otherwise the door closes before the server, and Shutdown without a
// deadline waits for the calls in progress. The members are then destroyed in reverse order of
// declaration, door first, so its callback never outlives the acceptor it points to.
RpcServer::~RpcServer() {
  std::lock_guard<std::mutex> lock(mu_);
  if (door_ != nullptr) door_->Close();
  if (server_ != nullptr && !stopped_) server_->Shutdown();
}

std::string RpcServer::ListenTarget(const std::string& listen) {
  if (!listen.empty() && listen.front() == ':') return "0.0.0.0" + listen;
  return listen;
}

Status RpcServer::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return Status::Ok();
  if (server_ != nullptr) return Status::Error("rpc server already started");

  // Credentials come before the bind, so a bad TLS file returns with no socket to close.
  Result<std::shared_ptr<grpc::ServerCredentials>> credentials = Credentials();
  if (!credentials.ok()) return credentials.status();
  const std::string target = ListenTarget(listen_);
  int port = 0;
  const int listen_fd = BindTcp(target, port);
  // The message names the address as configured, while the probe socket uses the expanded target.
  if (listen_fd < 0) return Status::Error(ListenFailure(listen_, target));

  grpc::ServerBuilder builder;
  // Must be added before BuildAndStart. The builder is given no listening port of its own, so
  // connections arrive only through this acceptor.
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, *credentials);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(limits_.handshake_timeout.count()));
  grpc::ResourceQuota quota("ostrel_rpc");
  quota.SetMaxThreads(kMaxThreads);
  builder.SetResourceQuota(quota);
  builder.RegisterService(service_);

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || acceptor == nullptr) {
    // The door has not been given the descriptor yet, so this path closes it.
    if (server != nullptr) server->Shutdown();
    ::close(listen_fd);
    return Status::Error("listen tcp " + listen_ + ": the gRPC server did not start");
  }
  // Members are set only once everything has succeeded: after a failed Start, server_ is still
  // null and Serve returns at once.
  server_ = std::move(server);
  acceptor_ = std::move(acceptor);
  // The callback keeps a raw acceptor pointer, valid because acceptor_ is set once and outlives
  // door_.
  door_ = std::make_unique<AcceptDoor>(
      AcceptDoor::Options{.max_connections = limits_.max_connections},
      [acceptor = acceptor_.get(), listen_fd](int fd) {
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
        p.listener_fd = listen_fd;
        p.fd = fd;
        acceptor->HandleNewConnection(&p);  // the library owns fd from here
      });
  door_->Start(listen_fd);
  port_ = port;
  // Under the lock, so that the line always precedes Stop's lines.
  stdlog::Print("GRPC listen and serve: " + listen_ + "\n");
  return Status::Ok();
}

Status RpcServer::Serve() {
  grpc::Server* server = nullptr;
  {
    // Only the pointer is read under the lock; waiting with it held would block Stop, which needs
    // the same mutex.
    std::lock_guard<std::mutex> lock(mu_);
    server = server_.get();
  }
  // Not started (or stopped before Start): nothing to serve. Wait returns at
  // once when Stop has already shut the server down.
  if (server != nullptr) server->Wait();
  return Status::Ok();
}

void RpcServer::Stop(std::chrono::milliseconds grace) {
  grpc::Server* server = nullptr;
  AcceptDoor* door = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    // Set under the lock, so a single caller goes on to shut down. A second caller returns at
    // once, without waiting for the first to finish.
    stopped_ = true;
    server = server_.get();
    door = door_.get();
  }
  if (server == nullptr) return;
  stdlog::Print("Stopping grpc server...");
  // The port is closed first, so nothing new starts; the library then sends
  // every connection GOAWAY and, past the deadline, cancels what is left and
  // drops the connections still open.
  door->Close();
  server->Shutdown(std::chrono::system_clock::now() + grace);
  stdlog::Print("Grpc server stopped!");
}

int RpcServer::port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

int RpcServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return door_ != nullptr ? door_->connections() : 0;
}

uint64_t RpcServer::refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return door_ != nullptr ? door_->refused() : 0;
}

// The lock is released before the cache is asked, because Probe takes the same mutex and would
// deadlock. The state checks come first, so a stop shows immediately and is not hidden by a cached
// OK.
Status RpcServer::Ready() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return Status::Error("rpc server stopped");
    if (server_ == nullptr) return Status::Error("rpc server not started");
  }
  return ready_.Get();
}

Status RpcServer::Probe() const {
  int port = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    port = port_;
  }
  // Uses the bound port, so a listen port of 0 works too, and greets with TLS exactly when a
  // certificate is configured.
  return ProbeRpc(ProbeTarget(listen_, port), !tls_.cert_file.empty(), kProbeTimeout);
}

}  // namespace ostrel::server
