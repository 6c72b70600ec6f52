#include "cmd/agent/server/rpc.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/logger/std_log.h"

namespace ostrel::server {
namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The library reports only that a port could not be added (its reason goes to
// its own log). Binding a probe socket the same way recovers the reason for
// the common cases: a port in use, a foreign address, a bad name.
std::string ListenFailure(const std::string& listen, const std::string& target) {
  const std::string prefix = "listen tcp " + listen + ": ";
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return prefix + "missing port in address";
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return prefix + "lookup " + target + ": " + LowerFirst(::gai_strerror(rc));
  }
  std::string reason;
  for (addrinfo* ai = found; ai != nullptr && reason.empty(); ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // Same option as the library's listener, so only a real conflict fails.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = "bind: " + LowerFirst(std::strerror(errno));
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return prefix + (reason.empty() ? "failed" : reason);
}

}  // namespace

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

void RpcServer::Stop() {
  grpc::Server* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    server = server_.get();
  }
  if (server == nullptr) return;
  stdlog::Print("Stopping grpc server...");
  // No deadline: the calls in progress answer before this returns, however
  // long their commands run; listeners are closed first, so nothing new starts.
  server->Shutdown();
  stdlog::Print("Grpc server stopped!");
}

int RpcServer::port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

}  // namespace ostrel::server
