#include "cmd/agent/server/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <set>
#include <system_error>
#include <utility>

#include "cmd/agent/server/listen.h"
#include "common/core/text.h"
#include "common/middleware/middles.h"
#include "pkg/logger/std_log.h"

namespace ostrel::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long accepting pauses when the process is out of descriptors or memory.
constexpr milliseconds kAcceptBackoff{100};
// How often, at most, the standard log says that connections are refused.
constexpr std::chrono::seconds kRefusalLogEvery{60};

void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Completes a refusal's answer as every answer is completed, and logs it.
// The refusal's status stands, an OPTIONS request's included.
void FinishRefusal(const httplib::Request& req, httplib::Response& res,
                   const middleware::CorsPolicy& cors) {
  middleware::SetCorsHeaders(req, res, cors);
  middleware::WriteAccessLog(middleware::AccessLogLine(req, res.status, std::chrono::nanoseconds(0),
                                                       std::chrono::system_clock::now()));
}

// Answers 503 on a connection that will not be served, without waiting on
// it: the accepting thread must go straight back to accepting.
void RefuseAtOnce(int fd) {
  // Input already there is read first: closing with unread input would reset
  // the connection and could discard the answer at the client.
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
  }
  httplib::Response res;
  res.status = 503;
  res.set_content(RefusalText(503), "text/plain; charset=utf-8");
  const std::string answer = FormatResponse(res, /*close=*/true, false, milliseconds(0));
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

// What the accepting thread and the connection threads share; connection
// threads hold it, so it outlives an HttpServer they outlive.
struct HttpServer::Shared {
  Shared(const api::Dispatcher* d, HttpServerOptions o) : dispatcher(d), options(std::move(o)) {}

  const api::Dispatcher* const dispatcher;
  const HttpServerOptions options;

  std::mutex mu;
  std::condition_variable idle;
  std::set<int> fds;     // guarded by mu: sockets being served; closed only after removal
  int threads = 0;       // guarded by mu
  bool closing = false;  // guarded by mu
  steady_clock::time_point last_refusal_log{};  // guarded by mu

  // Takes a connection for a new thread; false when it must be refused.
  bool Admit(int fd) {
    std::lock_guard<std::mutex> lock(mu);
    if (closing || threads >= options.max_connections) return false;
    ++threads;
    fds.insert(fd);
    return true;
  }
  void Release(int fd) {
    {
      std::lock_guard<std::mutex> lock(mu);
      fds.erase(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu);
    if (--threads == 0) idle.notify_all();
  }
  void CutAll() {
    std::lock_guard<std::mutex> lock(mu);
    closing = true;
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  }
  bool WaitIdle(milliseconds grace) {
    std::unique_lock<std::mutex> lock(mu);
    return idle.wait_for(lock, grace, [&] { return threads == 0; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu);
    return threads;
  }
  // Whether a refusal should be written to the standard log now.
  bool RefusalLogDue() {
    std::lock_guard<std::mutex> lock(mu);
    const auto now = steady_clock::now();
    if (last_refusal_log != steady_clock::time_point{} &&
        now - last_refusal_log < kRefusalLogEvery) {
      return false;
    }
    last_refusal_log = now;
    return true;
  }

  void ServeOne(int fd) {
    SetNoDelay(fd);
    SocketTransport conn(fd);
    const api::Dispatcher* d = dispatcher;
    ServeConnection(
        conn, options.limits,
        {.serve = [d](const httplib::Request& req, httplib::Response& res) { d->Serve(req, res); },
         .refused = [d](const httplib::Request& req,
                        httplib::Response& res) { FinishRefusal(req, res, d->cors()); }});
    Release(fd);
  }
};

HttpServer::HttpServer(std::string listen, const api::Dispatcher* dispatcher,
                       HttpServerOptions options)
    : listen_(std::move(listen)),
      shared_(std::make_shared<Shared>(dispatcher, std::move(options))) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

HttpServer::~HttpServer() {
  (void)Close();
  Join();
  (void)shared_->WaitIdle(milliseconds(2000));
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string HttpServer::ListenTarget(const std::string& listen) {
  if (!listen.empty() && listen.front() == ':') return "0.0.0.0" + listen;
  return listen;
}

int HttpServer::ConnectionCap(int wanted, uint64_t open_files) {
  const uint64_t free = open_files > kReservedDescriptors ? open_files - kReservedDescriptors : 0;
  const uint64_t fits = free / kDescriptorsPerConnection;
  return static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, fits)));
}

void HttpServer::Start() {
  thread_ = std::thread([this] { Serve(); });
}

void HttpServer::Join() {
  if (thread_.joinable()) thread_.join();
}

int HttpServer::WaitListening() const {
  // Without a serving thread nobody would ever try to listen.
  while (thread_.joinable() && !tried_.load()) std::this_thread::sleep_for(milliseconds(1));
  return port_.load();
}

int HttpServer::connections() const { return shared_->Count(); }

Status HttpServer::Close() {
  if (closed_.exchange(true)) return Status::Ok();
  {
    std::lock_guard<std::mutex> lock(listen_mu_);
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }
  shared_->CutAll();
  return Status::Ok();
}

int HttpServer::Bind(const std::string& target, int& port) const { return BindTcp(target, port); }

std::string HttpServer::Listen() {
  const std::string target = ListenTarget(listen_);
  int listen_fd = -1;
  int port = 0;
  {
    std::lock_guard<std::mutex> lock(listen_mu_);
    if (closed_.load()) {
      tried_.store(true);
      return "http: Server closed";
    }
    listen_fd = Bind(target, port);
  }
  if (listen_fd < 0) {
    tried_.store(true);
    return ListenFailure(listen_, target);
  }
  port_.store(port);
  tried_.store(true);

  int accept_errno = 0;
  AcceptLoop(listen_fd, accept_errno);
  ::close(listen_fd);
  if (closed_.load()) return "http: Server closed";
  return "accept tcp " + target + ": " + StrerrorText(accept_errno);
}

void HttpServer::AcceptLoop(int listen_fd, int& accept_errno) {
  while (!closed_.load()) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      accept_errno = errno;
      return;
    }
    if (closed_.load()) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Dispatch(fd);
      continue;
    }
    switch (errno) {
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // The pending connection stays queued; polling again at once would spin.
        pollfd w{wake_[0], POLLIN, 0};
        ::poll(&w, 1, static_cast<int>(kAcceptBackoff.count()));
        continue;
      }
      default:
        accept_errno = errno;
        return;
    }
  }
}

void HttpServer::Dispatch(int fd) {
  std::shared_ptr<Shared> shared = shared_;
  if (shared->Admit(fd)) {
    try {
      std::thread([shared, fd] { shared->ServeOne(fd); }).detach();
      return;
    } catch (const std::system_error&) {
      // Out of threads: the connection is refused, never served here.
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->fds.erase(fd);
      if (--shared->threads == 0) shared->idle.notify_all();
    }
  }
  if (!closed_.load() && shared->RefusalLogDue()) {
    stdlog::Print("Http connections at the limit (" +
                  std::to_string(shared->options.max_connections) +
                  ") or no thread left: new connections are answered 503");
  }
  RefuseAtOnce(fd);
}

void HttpServer::Serve() {
  stdlog::Println({"Http listen and serve: ", listen_});
  std::string reason = Listen();
  stdlog::Print("Failed to start http server. " + reason + "\n");
  stdlog::Print("Http server has been stopped!\n");
}

}  // namespace ostrel::server
