#include "cmd/agent/server/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "cmd/agent/server/listen.h"
#include "common/middleware/middles.h"
#include "pkg/logger/std_log.h"

namespace ostrel::server {
namespace {

using std::chrono::milliseconds;

// Whether the request being answered on this thread reached the dispatcher,
// which writes its own access-log line; requests the library refuses by
// itself (a malformed request, a body too large) are logged here instead.
thread_local bool t_dispatched = false;
// Set when the library refused a request before reading its body: what
// follows on the connection is no longer a request boundary, so it is closed.
thread_local bool t_refused = false;

// Open connections: their sockets, so that Close can cut them, and their
// number, so that destruction can wait for their threads.
struct Connections {
  std::mutex mu;
  std::condition_variable idle;
  std::set<int> fds;  // sockets being served; closed only after removal
  int threads = 0;
  bool closing = false;

  bool Add(int fd) {
    std::lock_guard<std::mutex> lock(mu);
    if (closing) return false;
    fds.insert(fd);
    return true;
  }
  void Remove(int fd) {
    std::lock_guard<std::mutex> lock(mu);
    fds.erase(fd);
  }
  void CutAll() {
    std::lock_guard<std::mutex> lock(mu);
    closing = true;
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  }
  void ThreadStarted() {
    std::lock_guard<std::mutex> lock(mu);
    ++threads;
  }
  void ThreadEnded() {
    std::lock_guard<std::mutex> lock(mu);
    if (--threads == 0) idle.notify_all();
  }
  bool WaitIdle(milliseconds grace) {
    std::unique_lock<std::mutex> lock(mu);
    return idle.wait_for(lock, grace, [&] { return threads == 0; });
  }
};

// One thread per connection: a connection may be held for minutes by a
// handler that runs a command, so a fixed pool would starve the others.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<Connections> conns) : conns_(std::move(conns)) {}

  void enqueue(std::function<void()> fn) override {
    conns_->ThreadStarted();
    try {
      std::thread([fn, conns = conns_] {
        fn();
        conns->ThreadEnded();
      }).detach();
    } catch (const std::system_error&) {
      // Out of threads: serve this connection on the accepting thread rather
      // than drop it with its socket.
      fn();
      conns_->ThreadEnded();
    }
  }
  // Connection threads are not waited for here; HttpServer bounds that wait.
  void shutdown() override {}

 private:
  std::shared_ptr<Connections> conns_;
};

// A blocking, buffered stream over one accepted socket. No time-outs: a
// connection ends when the peer closes it or Close shuts its socket down.
class SocketStream : public httplib::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  bool is_readable() const override { return pos_ < len_ || Poll(POLLIN); }
  bool is_writable() const override { return Poll(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < len_) {
      const size_t n = std::min(size, len_ - pos_);
      std::memcpy(ptr, buf_ + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (size >= sizeof(buf_)) return Recv(ptr, size);
    const ssize_t got = Recv(buf_, sizeof(buf_));
    if (got <= 0) return got;
    pos_ = 0;
    len_ = static_cast<size_t>(got);
    return read(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    while (true) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t Recv(char* ptr, size_t size) const {
    while (true) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  bool Poll(short events) const {
    pollfd p{fd_, events, 0};
    while (true) {
      const int n = ::poll(&p, 1, -1);
      if (n >= 0 || errno != EINTR) return n > 0 && (p.revents & (events | POLLHUP)) != 0;
    }
  }

  void Address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
      port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  const int fd_;
  char buf_[16 * 1024];
  size_t pos_ = 0;
  size_t len_ = 0;
};

std::string RefusalText(int status) {
  switch (status) {
    case 400:
      return "400 bad request";
    case 413:
      return "413 request body too large";
    case 414:
      return "414 request URI too long";
    default:
      return std::to_string(status);
  }
}

}  // namespace

class HttpServer::Impl : public httplib::Server {
 public:
  explicit Impl(const api::Dispatcher* dispatcher) : conns_(std::make_shared<Connections>()) {
    new_task_queue = [conns = conns_] { return new ThreadPerConnection(conns); };
    // Only SO_REUSEADDR: the library's default also shares the port with any
    // other process that asks, which would hide a second agent's conflict.
    set_socket_options([](socket_t fd) {
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    });
    set_tcp_nodelay(true);
    set_payload_max_length(kMaxBodyBytes);
    // Connections stay open until the client or Close ends them (the serving
    // loop below has no idle time-out); these only shape the Keep-Alive header.
    set_keep_alive_max_count(std::numeric_limits<int32_t>::max());
    set_keep_alive_timeout(std::numeric_limits<int32_t>::max());

    auto serve = [dispatcher](const httplib::Request& req, httplib::Response& res) {
      t_dispatched = true;
      dispatcher->Serve(req, res);
    };
    // A request that announces no body (no Content-Length, not chunked) is
    // served before the library looks for one: it would refuse a POST
    // without a length, which scripts and curl send.
    set_pre_routing_handler([serve](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("Content-Length") ||
          req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) {
        return HandlerResponse::Unhandled;
      }
      serve(req, res);
      return HandlerResponse::Handled;
    });
    Get(".*", serve);
    Post(".*", serve);
    Put(".*", serve);
    Patch(".*", serve);
    Delete(".*", serve);
    Options(".*", serve);

    set_error_handler(HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
      if (t_dispatched) return httplib::Server::HandlerResponse::Unhandled;
      uniform::Gin c(req, res);
      middleware::Cors(c);
      res.set_content(RefusalText(res.status), "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }));
    set_logger([](const httplib::Request& req, const httplib::Response& res) {
      if (!t_dispatched) {
        t_refused = res.status >= 400;
        middleware::WriteAccessLog(middleware::AccessLogLine(
            req, res.status, std::chrono::nanoseconds(0), std::chrono::system_clock::now()));
      }
      t_dispatched = false;
    });
  }

  // The listening socket, once bound; -1 otherwise.
  int listen_fd() const { return svr_sock_; }

  // The library listens with a backlog of 5; a burst of site scripts
  // reporting at once needs the system's maximum.
  void RaiseBacklog() { ::listen(svr_sock_, SOMAXCONN); }

  // Closes a bound listener that will not be served.
  void CloseUnserved() {
    const int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::close(fd);
  }

  std::shared_ptr<Connections> conns() const { return conns_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (conns_->Add(sock)) {
      const int one = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // The library gives accepted sockets its read and write time-outs;
      // this server has none.
      const timeval none{0, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
      ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
      SocketStream strm(sock);
      bool connection_closed = false;
      t_refused = false;
      while (!connection_closed && !t_refused) {
        if (!process_request(strm, /*close_connection=*/false, connection_closed, nullptr)) break;
      }
      conns_->Remove(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  std::shared_ptr<Connections> conns_;
};

HttpServer::HttpServer(std::string listen, const api::Dispatcher* dispatcher)
    : listen_(std::move(listen)), impl_(std::make_unique<Impl>(dispatcher)) {}

HttpServer::~HttpServer() {
  if (!closed_.load()) {
    closed_.store(true);
    impl_->stop();
    impl_->conns()->CutAll();
  }
  Join();
  // Handlers cut off by Close may still be finishing a command; their threads
  // use the library's server object, so it is kept for them (and freed with
  // the process) rather than destroyed under them.
  if (!impl_->conns()->WaitIdle(milliseconds(2000))) (void)impl_.release();
}

std::string HttpServer::ListenTarget(const std::string& listen) {
  if (!listen.empty() && listen.front() == ':') return "0.0.0.0" + listen;
  return listen;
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

Status HttpServer::Close() {
  if (closed_.exchange(true)) return Status::Ok();
  {
    std::lock_guard<std::mutex> lock(listen_mu_);
    if (listening_) {
      if (impl_->is_running()) {
        impl_->stop();
      } else if (const int fd = impl_->listen_fd(); fd >= 0) {
        // The serving loop is only about to start, which the library's stop
        // would miss: a shut-down listener fails its first accept, and the
        // loop then closes the socket itself.
        ::shutdown(fd, SHUT_RDWR);
      }
    }
  }
  impl_->conns()->CutAll();
  return Status::Ok();
}

std::string HttpServer::Listen() {
  const std::string target = ListenTarget(listen_);
  const size_t colon = target.rfind(':');
  std::string host = colon == std::string::npos ? target : target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = -1;
  if (colon != std::string::npos) {
    const std::string digits = target.substr(colon + 1);
    if (!digits.empty() && digits.size() <= 5 &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
      port = std::stoi(digits);
    }
  }

  bool bound = false;
  {
    std::lock_guard<std::mutex> lock(listen_mu_);
    if (closed_.load()) {
      tried_.store(true);
      return "http: Server closed";
    }
    if (port == 0) {
      port = impl_->bind_to_any_port(host);
      bound = port > 0;
    } else if (port > 0 && port <= 65535) {
      bound = impl_->bind_to_port(host, port);
    }
    if (bound) {
      impl_->RaiseBacklog();
      listening_ = true;
    }
  }
  if (!bound) {
    tried_.store(true);
    return ListenFailure(listen_, target);
  }
  port_.store(port);
  tried_.store(true);

  impl_->listen_after_bind();
  const int accept_errno = errno;
  {
    std::lock_guard<std::mutex> lock(listen_mu_);
    listening_ = false;
  }
  if (closed_.load()) return "http: Server closed";
  return "accept tcp " + target + ": " + std::strerror(accept_errno);
}

void HttpServer::Serve() {
  stdlog::Println({"Http listen and serve: ", listen_});
  std::string reason = Listen();
  stdlog::Print("Failed to start http server. " + reason + "\n");
  stdlog::Print("Http server has been stopped!\n");
}

}  // namespace ostrel::server
