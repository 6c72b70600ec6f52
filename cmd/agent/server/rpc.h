// The controller RPC server: serves one AgentRpc as the `OstrelAxe` service on
// the `server.grpc.listen` address, over plain TCP, or over TLS when a
// certificate is given (RpcTls), with the controller's certificate required
// when a client CA is given too. No interceptors.
//
//   RpcServer rpc(cfg.server.grpc.listen, &service, tls, {.max_connections = 1024});
//   std::thread rpc_thread([&] {
//     if (Status s = rpc.Start(); !s.ok()) stdlog::Fatal("Start rpc server error, " + s.message());
//     if (Status s = rpc.Serve(); !s.ok()) stdlog::Fatal("Failed to serve, " + s.message());
//   });
//   ...                // wait for SIGINT / SIGTERM
//   rpc.Stop(10s);     // graceful: waits up to 10 s for the calls in progress
//   rpc_thread.join();
//
// Listen address: ":port" listens on all IPv4 interfaces (0.0.0.0:port);
// "host:port" is used as is. Port 0 picks a free port; port() reads it back.
// A port held by another process is a listen failure even when that process
// allows sharing it.
//
// Connections: the TCP port is held by an AcceptDoor (accept_door.h), not by
// the gRPC library, whose listener has no connection cap and, once the process
// runs out of descriptors, stops accepting for good. The door accepts up to
// RpcLimits::max_connections at once, closes the rest at once and survives
// running out of descriptors; each socket it accepts goes to the gRPC server
// through the library's external-connection acceptor, with the server's
// credentials, so TLS and mutual TLS end inside gRPC as before and no byte
// passes through our code. We chose this over keeping the library's listener
// and rebuilding the server whenever it stalls: a rebuild would cut the calls
// in progress, could not cap connections, and would leave a window in which
// the port answers nothing. (Relaying the bytes to gRPC on a Unix socket
// was tried too: it cost about a fifth of the calls per second.)
// A connection must finish its handshake (TLS, then the HTTP/2 preface and
// settings) within RpcLimits::handshake_timeout or gRPC closes it: a client
// that connects and says nothing holds a slot for that long only.
//
// Calls: the agent's service is gRPC's callback form: the library's threads
// take the calls and a method that waits (for commands) hands its work to
// the service's own task runner and answers later, so no thread is held per
// call. A synchronous service would run each call on a thread of the
// library's pool, which may grow to kMaxThreads threads; past that bound new
// calls are answered RESOURCE_EXHAUSTED instead of the process running out
// of threads.
//
// Readiness: Ready() says whether the server takes a call now, by a probe
// over a new connection to the port (rpc_probe.h), cached for kReadyCacheFor.
//
// Start, Serve and Stop:
//   - Start listens and starts the server; a listen failure is returned at once
//     ("listen tcp :9090: bind: address already in use"), as is a TLS file
//     that cannot be read ("tls: read /etc/...: No such file or directory").
//   - Serve blocks until Stop. With the synchronous server the serving loop has
//     no failure of its own, so Serve returns OK; the Status return keeps the
//     caller's fatal path in place should the loop ever report one.
//   - Stop writes "Stopping grpc server...", closes the port, stops taking
//     calls, waits up to `grace` for the calls in progress to answer and for
//     the clients to close their connections, then writes "Grpc server
//     stopped!". Past the grace the calls still in progress are cancelled and
//     the connections dropped: a client that never closes its connection (one
//     that does not read, or a library that only looks at an idle channel
//     every few seconds) must not hold the stop. A cancelled call must still
//     be answered by its method before Stop returns; the caller bounds that
//     by killing its commands at the same moment. Later calls are no-ops.
//   - Stop before Start has created the server (a stop signal in the first
//     moments after start) writes nothing and marks the server stopped: a later
//     Start returns OK without listening and Serve returns at once.
//
// Ownership: the service is not owned and must outlive the RpcServer. The
// RpcServer must outlive the thread that runs Serve (join it before the
// RpcServer is destroyed); destroying a server that was never stopped stops it
// without the log lines.
//
// Thread safety: Start and Serve are called by one thread (the RPC thread);
// Stop, Ready(), port(), connections() and refused() may be called from any
// thread at any moment.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/agent/server/accept_door.h"
#include "cmd/agent/server/rpc_probe.h"
#include "common/core/status.h"

namespace ostrel::server {

// PEM files of the server's TLS; all empty: plain TCP.
struct RpcTls {
  std::string cert_file;       // the server's certificate (chain)
  std::string key_file;        // its private key
  std::string client_ca_file;  // non-empty: clients must present a certificate it signed
};

// Bounds of the RPC port.
struct RpcLimits {
  int max_connections = 1024;
  std::chrono::milliseconds handshake_timeout{10'000};
};

class RpcServer {
 public:
  // Upper bound of the server's threads (pollers and calls together).
  static constexpr int kMaxThreads = 1024;
  static constexpr std::chrono::milliseconds kDefaultGrace{10'000};
  static constexpr std::chrono::milliseconds kReadyCacheFor{1'000};
  static constexpr std::chrono::milliseconds kProbeTimeout{2'000};

  RpcServer(std::string listen, grpc::Service* service, RpcTls tls = {}, RpcLimits limits = {});
  ~RpcServer();

  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  Status Start();
  Status Serve();
  void Stop(std::chrono::milliseconds grace = kDefaultGrace);

  // The bound TCP port once Start has listened; 0 before, or when Start failed
  // or was skipped by an earlier Stop.
  int port() const;

  // Connections open now (as the door last counted them), and those closed
  // at once since Start.
  int connections() const;
  uint64_t refused() const;

  // OK when the server takes a call now; else why not ("rpc server not
  // started", "rpc server stopped", or what the probe met).
  Status Ready();

  // The address bound: ":port" becomes "0.0.0.0:port".
  static std::string ListenTarget(const std::string& listen);

 private:
  // The credentials `tls_` asks for; a file that cannot be read, or a key
  // without a certificate, is an error ("tls: ...").
  Result<std::shared_ptr<grpc::ServerCredentials>> Credentials() const;

  Status Probe() const;

  // Constant after construction.
  const std::string listen_;
  grpc::Service* const service_;
  const RpcTls tls_;
  const RpcLimits limits_;

  ReadyCache ready_;

  mutable std::mutex mu_;
  // Guarded by mu_. The server, its acceptor and the door are created once
  // and kept until destruction, so Serve and Stop can use them outside the
  // lock.
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<AcceptDoor> door_;
  bool stopped_ = false;
  int port_ = 0;
};

}  // namespace ostrel::server
