// Whether the RPC port takes a call now, seen the way a controller sees it:
// over a new TCP connection to the port, through everything that accepts it.
//
//   Status s = ProbeRpc(ProbeTarget(":9090", 9090), /*tls=*/false, 2s);
//   // s.ok(): a Healthz call over a new connection answered "bar"
//
// Without TLS the probe makes a real Healthz call over a connection of its own
// (never one shared with other channels of the process). With TLS it cannot:
// under mutual TLS only the controller holds a certificate the server takes,
// and the server's certificate may name a host that 127.0.0.1 is not. So it
// sends a TLS ClientHello and takes a TLS handshake record in answer as
// proof: the port accepted the connection and the gRPC server's handshake
// began. A server whose threads are all busy still passes that probe; such a
// server answers calls RESOURCE_EXHAUSTED, which a call-level monitor sees.
//
// ReadyCache keeps a probe's outcome for a while, so that a monitor polling
// often (or many at once) costs one connection per period.
//
// Thread safety: ProbeRpc and ProbeTarget are free of shared state.
// ReadyCache::Get may be called from any thread; callers that arrive during a
// probe wait for its outcome.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/core/status.h"

namespace ostrel::server {

// Where to reach a server listening on `listen` (as configured) at `port`:
// ":port", "0.0.0.0:port" and an empty host become 127.0.0.1; "[::]" becomes
// [::1]; any other host is used as it is.
std::string ProbeTarget(const std::string& listen, int port);

// OK, or what failed: "rpc probe: <target>: <why>".
Status ProbeRpc(const std::string& target, bool tls, std::chrono::milliseconds timeout);

class ReadyCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ReadyCache(std::function<Status()> probe, std::chrono::milliseconds keep,
             Clock now = std::chrono::steady_clock::now);

  // The last outcome if it is younger than `keep`, else a new probe's.
  Status Get();

 private:
  const std::function<Status()> probe_;
  const std::chrono::milliseconds keep_;
  const Clock now_;

  std::mutex mu_;                             // held during a probe
  std::optional<Status> last_;                // guarded by mu_
  std::chrono::steady_clock::time_point at_;  // guarded by mu_
};

}  // namespace ostrel::server
