// The steps every HTTP request passes through, in this order: the access log,
// recovery from a handler's crash, and the cross-origin headers.
//
//   const auto start = std::chrono::steady_clock::now();
//   const CorsPolicy cors;   // every origin; CorsPolicy({"https://ops.example"}) for one
//   Recover(c, [&] { if (!Cors(c, cors)) handler(c); });
//   WriteAccessLog(AccessLogLine(c.request(), c.response().status,
//                                std::chrono::steady_clock::now() - start,
//                                std::chrono::system_clock::now()));
//
// Access log, one line on standard output per request:
//   10.0.0.7 - [Fri, 05 Jan 2024 10:20:30 CST] "GET /agent/db?ip=1 HTTP/1.1 200 1.23ms "curl/8.0" "
// The client is the first address of X-Forwarded-For, else X-Real-IP, else
// the connection's peer; a header value that is not an IP address is passed
// over, so a client cannot write arbitrary text into the line through it.
// Control bytes in the method, path, query, version and User-Agent are
// written as escapes (\n, \x01, ...), so a request is always one line; their
// length is bounded by the HTTP server's limits on the request line and
// header values.
//
// Cross-origin headers: with an open policy (no origins configured) every
// answer carries them and Access-Control-Allow-Origin copies the request's
// Origin, whatever it is, with credentials allowed; the controller's web
// tools rely on that. With a list, only a request whose Origin is on it gets
// them (and every answer says "Vary: Origin", so a cache keeps the answers
// apart); any other request gets none, so a browser shows a page of another
// site nothing it reads from the agent.
//
// Thread safety: every function is reentrant; each log line is one write(2).
// A CorsPolicy is read-only after construction.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/status.h"
#include "common/uniform/response.h"

namespace ostrel::middleware {

// The client address of the access log.
std::string ClientIP(const httplib::Request& req);

// A duration as the access log writes it: "0s", "850ns", "1.5µs",
// "1.2345ms", "2.5s", "1m2.003s", "1h0m0s".
std::string FormatLatency(std::chrono::nanoseconds d);

// The access-log line (ends with a line break) of a finished request.
std::string AccessLogLine(const httplib::Request& req, int status, std::chrono::nanoseconds took,
                          std::chrono::system_clock::time_point finished);

// Writes one line to standard output (or the fd set for tests).
void WriteAccessLog(std::string_view line);
void SetAccessLogFdForTest(int fd);

// Runs `next`; an exception escaping it is written with a stack to standard
// error (its text with control bytes escaped) and, if nothing was answered
// yet, answered with status 500 and no body. Never throws.
void Recover(uniform::Gin& c, const std::function<void()>& next);

// An allowed origin as a browser writes it in its Origin header: "http://" or
// "https://", then a host name, an IPv4 address or a bracketed IPv6 address,
// then optionally ":" and a port (1-65535); nothing after it, not even "/".
// Returns the form browsers send (letters in lower case, the scheme's default
// port left out), or why `text` is none, naming it:
//   "https://Ops.Example:443" -> "https://ops.example"
//   "https://ops.example/"    -> "https://ops.example/: not scheme://host[:port] ..."
// "*" and "null" are refused with their own reasons: either would let any
// site in.
Result<std::string> CanonicalOrigin(std::string_view text);

// Which request origins get the cross-origin headers.
class CorsPolicy {
 public:
  // Open: every origin.
  CorsPolicy() = default;
  // Only `origins`, each in CanonicalOrigin's form; empty means open.
  explicit CorsPolicy(std::vector<std::string> origins) : origins_(std::move(origins)) {}

  bool open() const { return origins_.empty(); }
  // Whether a request with this Origin header gets the headers: any
  // non-empty one when open, else one on the list (letter case aside).
  bool Allows(std::string_view origin) const;

 private:
  std::vector<std::string> origins_;
};

// Sets the cross-origin headers that `policy` gives the request.
void SetCorsHeaders(const httplib::Request& req, httplib::Response& res, const CorsPolicy& policy);

// Sets the cross-origin headers. Returns true when the request is an OPTIONS
// request, which is then answered 204 with no body and goes no further
// (whether or not its origin got the headers: no handler runs for it).
bool Cors(uniform::Gin& c, const CorsPolicy& policy);

}  // namespace ostrel::middleware
