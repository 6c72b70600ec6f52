// The HTTP server: listens on `server.http.listen` and hands every request to
// the dispatcher, one thread per connection, over plain HTTP/1.1.
//
//   HttpServer http(cfg.server.http.listen, &dispatcher, {.max_connections = 512});
//   http.Start();    // returns at once; the serving thread writes its lines
//   ...
//   http.Close();    // listener and every open connection closed at once
//   http.Join();
//
// Connections: each accepted connection is served on a thread of its own, so
// an upload that runs a command for minutes holds only its own connection.
// At most `max_connections` are served at once; a connection beyond that, or
// one for which no thread can be started, is answered 503 at once and closed
// by the accepting thread, which never serves. Requests are read within the
// bounds and deadlines of http_wire.h (body 16 MiB, head 64 KiB and 100 lines,
// read_timeout for a request, idle_timeout between requests). TCP_NODELAY is
// set and the listen backlog is the system's maximum. When the process is out
// of descriptors, accepting pauses briefly instead of spinning.
//
// Serving thread: writes "Http listen and serve: <listen>", serves until the
// server is closed or fails to listen, then writes "Failed to start http
// server. <reason>" (after Close the reason is "http: Server closed") and
// "Http server has been stopped!". A failure to listen does not end the
// process.
//
// Close: closes the listener and shuts down every open connection, so a
// request in progress is cut off: its handler runs on to its end but its
// answer goes nowhere. The destructor waits a short grace for connection
// threads still running; any left hold only shared state of their own and the
// dispatcher, which must outlive them.
//
// Thread safety: Start and Join from one thread; Close, port() and
// connections() from any.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/dispatcher.h"
#include "cmd/agent/server/http_wire.h"
#include "common/core/status.h"

namespace ostrel::server {

struct HttpServerOptions {
  HttpLimits limits;
  int max_connections = 1024;
};

class HttpServer {
 public:
  static constexpr size_t kMaxBodyBytes = HttpLimits{}.max_body_bytes;
  // Descriptors kept free for everything but connections: the store, log
  // files, the queue's and the RPC server's sockets.
  static constexpr int kReservedDescriptors = 256;
  // Descriptors one connection may need at once: its socket and the pipes of
  // a command its handler runs.
  static constexpr int kDescriptorsPerConnection = 4;

  HttpServer(std::string listen, const api::Dispatcher* dispatcher, HttpServerOptions options = {});
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts the serving thread.
  void Start();
  // Closes the listener and all open connections. Later calls do nothing.
  Status Close();
  // Waits for the serving thread to end.
  void Join();
  // Whether Close was called: long requests (a CPU profile) end early.
  bool closed() const { return closed_.load(); }

  // The bound port once listening (0 before, or when listening failed);
  // WaitListening, called by the thread that called Start, blocks until the
  // serving thread has tried to listen and returns that port (0 at once when
  // Start was never called).
  int port() const { return port_.load(); }
  int WaitListening() const;

  // Connections being served now.
  int connections() const;

  // The address to bind: ":port" becomes "0.0.0.0:port".
  static std::string ListenTarget(const std::string& listen);

  // The connection cap that a process allowed `open_files` descriptors can
  // hold: `wanted`, lowered so that every connection has its descriptors and
  // the reserve stays free; at least 1.
  static int ConnectionCap(int wanted, uint64_t open_files);

 private:
  struct Shared;

  void Serve();
  // Listens and serves; returns why serving ended.
  std::string Listen();
  // Binds and listens on `target`; the socket, or -1.
  int Bind(const std::string& target, int& port) const;
  void AcceptLoop(int listen_fd, int& accept_errno);
  void Dispatch(int fd);

  const std::string listen_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  int wake_[2] = {-1, -1};  // a pipe: Close writes to it to end the accept loop
  std::atomic<int> port_{0};
  std::atomic<bool> tried_{false};
  std::atomic<bool> closed_{false};
  std::mutex listen_mu_;
};

}  // namespace ostrel::server
