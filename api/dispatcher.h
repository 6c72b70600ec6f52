// The agent's HTTP routes: a small router over fixed patterns and the request
// pipeline every request runs through.
//
//   Router router = NewRouter({.http = &agent_http, .stopping = [&] { return stopping; }});
//   Dispatcher dispatcher(std::move(router));
//   dispatcher.Serve(req, res);   // from the HTTP server, for every request
//
// Patterns are paths whose segments may be ":name" (one non-empty segment)
// or, as the last one, "*name" (the rest of the path, from its slash on:
// "/ostrel/swagger/*any" gives any = "/index.html"). A path that matches no
// route of its method is answered 404 "404 page not found"; there is no
// separate answer for a wrong method. A path that differs from a route of
// its method only by a trailing slash is redirected there (301 for GET, 307
// otherwise), query kept.
//
// Pipeline, in order: the access log, recovery from a handler's crash, the
// cross-origin headers of the dispatcher's CorsPolicy (OPTIONS stops there
// with 204), then the route.
//
// Upload networks: when RouterDeps lists any, an upload route answers a peer
// outside all of them with HTTP 403 and the envelope
//   {"meta":{"code":403,"message":"source address not allowed"},"data":[]}
// and runs no receiver. The peer is the connection's own address, never a
// proxy header, which any client can write; an IPv4-mapped IPv6 peer
// (::ffff:10.1.2.3) is matched as its IPv4 address. Refusals are logged, at
// most kMaxRefusalRecords a minute (a record after a capped spell counts the
// ones left out in its field "Unlogged"), so a flood from outside cannot
// rotate the servers' records out of the log.
//
// Thread safety: routes are registered before serving starts; Find and Serve
// are const and run on many threads at once.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/v1/agent_http.h"
#include "api/v1/agent_status.h"
#include "common/core/clock.h"
#include "common/core/status.h"
#include "common/middleware/middles.h"
#include "common/uniform/response.h"
#include "service/agent/parse_dhcp.h"

namespace ostrel::api {

using Handler = std::function<void(uniform::Gin&)>;

struct Route {
  std::string method;
  std::string pattern;
  std::string name;  // what the route does, for the debug lines
  Handler handler;
  bool has_params = false;  // the pattern holds ":name" or "*name"
};

class Router {
 public:
  void Handle(std::string method, std::string pattern, std::string name, Handler handler);

  struct Match {
    const Route* route = nullptr;  // null: no route
    uniform::Gin::Params params;
    std::string redirect;  // the path to redirect to, when no route matched
  };
  Match Find(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  const Route* Lookup(std::string_view method, std::string_view path,
                      uniform::Gin::Params* params) const;

  std::vector<Route> routes_;
  // Routes without parameters, by method + " " + path.
  std::unordered_map<std::string, size_t> exact_;
};

using v1::SiteRole;

struct RouterDeps {
  v1::AgentHttp* http = nullptr;
  // The status page's data routes; null: not served.
  const v1::StatusHttp* status = nullptr;
  // True once the server is stopping: long diagnostics end early.
  std::function<bool()> stopping;
  // Non-empty: the operators' routes (the record store, the status data,
  // the diagnostics, the metrics and the general relay) answer only requests carrying
  // "Authorization: Bearer <token>"; others get 401. The site scripts'
  // uploads, the health route and the API document stay open.
  std::string operator_token;
  // Non-empty: the upload routes serve only peers inside one of these
  // networks and answer others 403 (above).
  std::vector<agent::IpNetwork> upload_networks;
  // Times the refusal log's cap (null: the system clock).
  const Clock* clock = nullptr;
  // Whether the RPC server takes a call now (OK) or why not; null: it is not
  // started. GET /agent/manage/ready answers it: 200, or 503 with the reason.
  std::function<Status()> rpc_ready;
  // GET /agent/manage/role answers it; null: this agent leads, unnamed.
  std::function<SiteRole()> role;
};

// The meta.message of a refused upload.
inline constexpr std::string_view kSourceNotAllowed = "source address not allowed";
// Records of refused uploads written per minute, at most.
inline constexpr int kMaxRefusalRecords = 10;

// The agent's route table: diagnostics, the API document, then /agent's
// upload, proxy, db and manage groups. Outside the "production" run mode one
// debug line per route goes to standard output.
Router NewRouter(const RouterDeps& deps);

class Dispatcher {
 public:
  // `cors`: which origins get the cross-origin headers (default: every one).
  explicit Dispatcher(Router router, middleware::CorsPolicy cors = {})
      : router_(std::move(router)), cors_(std::move(cors)) {}
  void Serve(const httplib::Request& req, httplib::Response& res) const;
  // The policy refusals of the HTTP server answer with as well.
  const middleware::CorsPolicy& cors() const { return cors_; }

 private:
  void Route(uniform::Gin& c) const;

  const Router router_;
  const middleware::CorsPolicy cors_;
};

}  // namespace ostrel::api
