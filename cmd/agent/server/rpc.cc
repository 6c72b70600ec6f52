#include "cmd/agent/server/rpc.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "cmd/agent/server/listen.h"
#include "pkg/logger/std_log.h"

namespace ostrel::server {

RpcServer::RpcServer(std::string listen, grpc::Service* service, RpcTls tls)
    : listen_(std::move(listen)), service_(service), tls_(std::move(tls)) {}

namespace {

Result<std::string> ReadPem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("tls: read " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Result<std::shared_ptr<grpc::ServerCredentials>> RpcServer::Credentials() const {
  if (tls_.cert_file.empty() && tls_.key_file.empty() && tls_.client_ca_file.empty()) {
    return grpc::InsecureServerCredentials();
  }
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
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(options);
}

RpcServer::~RpcServer() {
  std::lock_guard<std::mutex> lock(mu_);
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

  Result<std::shared_ptr<grpc::ServerCredentials>> credentials = Credentials();
  if (!credentials.ok()) return credentials.status();
  const std::string target = ListenTarget(listen_);
  grpc::ServerBuilder builder;
  int selected_port = 0;
  builder.AddListeningPort(target, *credentials, &selected_port);
  // The library lets several listeners share a port by default; a port held
  // by another process must instead be a listen failure.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  grpc::ResourceQuota quota("ostrel_rpc");
  quota.SetMaxThreads(kMaxThreads);
  builder.SetResourceQuota(quota);
  builder.RegisterService(service_);

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || selected_port == 0) {
    if (server != nullptr) server->Shutdown();
    return Status::Error(ListenFailure(listen_, target));
  }
  server_ = std::move(server);
  port_ = selected_port;
  // Under the lock, so that the line always precedes Stop's lines.
  stdlog::Print("GRPC listen and serve: " + listen_ + "\n");
  return Status::Ok();
}

Status RpcServer::Serve() {
  grpc::Server* server = nullptr;
  {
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    server = server_.get();
  }
  if (server == nullptr) return;
  stdlog::Print("Stopping grpc server...");
  // Listeners are closed first, so nothing new starts; past the deadline the
  // library cancels what is left and drops the connections still open.
  server->Shutdown(std::chrono::system_clock::now() + grace);
  stdlog::Print("Grpc server stopped!");
}

int RpcServer::port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

}  // namespace ostrel::server
