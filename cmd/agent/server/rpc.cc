#include "cmd/agent/server/rpc.h"

#include <utility>

#include "cmd/agent/server/listen.h"
#include "pkg/logger/std_log.h"

namespace ostrel::server {

RpcServer::RpcServer(std::string listen, grpc::Service* service)
    : listen_(std::move(listen)), service_(service) {}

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

  const std::string target = ListenTarget(listen_);
  grpc::ServerBuilder builder;
  int selected_port = 0;
  builder.AddListeningPort(target, grpc::InsecureServerCredentials(), &selected_port);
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
