// The HTTP server: listens on `server.http.listen` and hands every request to
// the dispatcher, one thread per connection, over plain HTTP/1.1.
//
//   HttpServer http(cfg.server.http.listen, &dispatcher);
//   http.Start();    // returns at once; the serving thread writes its lines
//   ...
//   http.Close();    // listener and every open connection closed at once
//   http.Join();
//
// Connections: each accepted connection is served on a thread of its own, so
// an upload that runs a command for minutes holds only its own connection.
// There are no read, write or idle time-outs and no limit on the requests of
// one keep-alive connection; TCP_NODELAY is set and the listen backlog is the
// system's maximum. Request bodies above kMaxBodyBytes are refused with 413.
//
// Serving thread: writes "Http listen and serve: <listen>", serves until the
// server is closed or fails to listen, then writes "Failed to start http
// server. <reason>" (after Close the reason is "http: Server closed") and
// "Http server has been stopped!". A failure to listen does not end the
// process.
//
// Close: shuts down the listener and every open connection, so a request in
// progress is cut off: its handler runs on to its end but its answer goes
// nowhere. Handler threads still running when the HttpServer is destroyed are
// not waited for beyond a short grace (they end with the process).
//
// Thread safety: Start and Join from one thread; Close and port() from any.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/dispatcher.h"
#include "common/core/status.h"

namespace ostrel::server {

class HttpServer {
 public:
  static constexpr size_t kMaxBodyBytes = 16u << 20;

  HttpServer(std::string listen, const api::Dispatcher* dispatcher);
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

  // The address handed to the library: ":port" becomes "0.0.0.0:port".
  static std::string ListenTarget(const std::string& listen);

 private:
  class Impl;

  void Serve();
  // Listens and serves; returns why serving ended.
  std::string Listen();

  const std::string listen_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> tried_{false};
  std::atomic<bool> closed_{false};
  std::mutex listen_mu_;
  bool listening_ = false;  // guarded by listen_mu_: bound and not yet done serving
};

}  // namespace ostrel::server
