/*
 * Matches each HTTP request to a handler by method and path and runs it between crash recovery,
 * cross-origin handling, metrics and the access log. NewRouter fills a Router once from RouterDeps
 * and wraps handlers in the operator-token or upload-network check as it registers them.
 * Dispatcher::Serve calls Route, which asks Router::Find for an exact route, then a pattern, then
 * a path to redirect to. The table must be complete before requests arrive, because lookups read
 * it without a lock and hand out pointers into it. RefusalLog holds counters that change while
 * requests run, and guards them with its own mutex.
 */
#include "api/dispatcher.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/utils/metrics.h"
#include "base/utils/pprof.h"
#include "common/core/process.h"
#include "common/middleware/middles.h"
#include "docs/docs.h"
#include "pkg/logger/logger.h"

namespace ostrel::api {
namespace {

using uniform::Gin;

constexpr std::string_view kNotFound = "404 page not found";

// Splits on slashes after dropping one leading slash, and keeps empty segments: "/agent/db/" gives
// "agent", "db", "", so a trailing slash changes the count and the path does not match
// "/agent/db". The views point into `path`, which must outlive the result.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Writes `params` only on a match, since both branches collect into a local first. A caller trying
// several patterns therefore never sees values left by a failed one.
bool MatchPattern(std::string_view pattern, std::string_view path, Gin::Params* params) {
  if (path.empty() || path.front() != '/') return false;
  const size_t star = pattern.find('*');
  if (star != std::string_view::npos) {
    // "/prefix/*name": everything from the slash before the name on.
    const std::string_view prefix = pattern.substr(0, star);
    // substr clamps to the path's length, so a path shorter than the prefix compares unequal
    // instead of reading past the end. "/ostrel/swagger" thus fails against the prefix
    // "/ostrel/swagger/", and Router::Find turns it into a redirect.
    if (path.substr(0, prefix.size()) != prefix) return false;
    std::string_view head = prefix.substr(0, prefix.size() - 1);
    Gin::Params head_params;
    if (!head.empty() && !MatchPattern(head, path.substr(0, head.size()), &head_params)) {
      return false;
    }
    *params = std::move(head_params);
    params->emplace_back(std::string(pattern.substr(star + 1)),
                         std::string(path.substr(prefix.size() - 1)));
    return true;
  }
  const std::vector<std::string_view> want = Segments(pattern);
  const std::vector<std::string_view> got = Segments(path);
  if (want.size() != got.size()) return false;
  Gin::Params found;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i].front() == ':') {
      // An empty segment does not satisfy ":name", so "/agent/proxy/kelvo/" does not reach the
      // table handler with an empty name.
      if (got[i].empty()) return false;
      found.emplace_back(std::string(want[i].substr(1)), std::string(got[i]));
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  *params = std::move(found);
  return true;
}

bool HasParameters(std::string_view pattern) {
  return pattern.find(':') != std::string_view::npos || pattern.find('*') != std::string_view::npos;
}

// Covers both quote characters because Redirect puts the result inside an href attribute. Each
// input character is handled once, so the ampersands of the entities written here are not escaped
// again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Appends the query from the raw request target, so it goes back exactly as the client sent it.
// That text is the client's, which is why the HTML body below escapes it.
void Redirect(Gin& c, const std::string& path) {
  const httplib::Request& req = c.request();
  std::string location = path;
  const size_t q = req.target.find('?');
  if (q != std::string::npos) location += req.target.substr(q);
  httplib::Response& res = c.response();
  res.set_header("Location", location);
  if (req.method == "GET") {
    c.Data(301, "text/html; charset=utf-8",
           "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  } else {
    // 307 obliges the client to repeat the same method and body, while after a 301 many clients
    // turn a POST into a GET and would lose an upload.
    res.status = 307;
  }
}

void NotFound(Gin& c) { c.String(404, kNotFound); }

// ---------------------------------------------------------------------------
// Diagnostics and the API document

void ServePprof(Gin& c, std::string_view name, const std::function<bool()>& stopping) {
  std::multimap<std::string, std::string> query(c.request().params.begin(),
                                                c.request().params.end());
  pprof::Request request{c.request().method, name, &query, c.Body()};
  // `stopping` may be empty, and calling an empty std::function throws, so a constant false stands
  // in for it. `request` points at the local `query`, which lives until Serve has returned.
  pprof::Answer answer = pprof::Serve(
      request, stopping ? stopping : [] { return false; });
  for (auto& [key, value] : answer.headers) c.response().set_header(key, value);
  c.Data(answer.status, answer.content_type, std::move(answer.body));
}

void ServeSwagger(Gin& c) {
  const std::string_view any = c.Param("any");
  if (any == "/") return Redirect(c, "/ostrel/swagger/index.html");
  const docs::File* file = docs::FindSwaggerFile(any.substr(1));
  if (file == nullptr) return NotFound(c);
  c.Data(200, file->content_type, std::string(file->body));
}

// The status page holds no data (it fetches /agent/status/* with the
// operator's token), so it is served to anyone. Its records' texts come from
// unauthenticated uploads: the policy lets the page run only its own script
// and style, so text that slips into markup still cannot act.
constexpr std::string_view kUiPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The headers are set before the file is looked up, so a 404 carries them too. "/agent/ui/" gives
// an empty name and is answered with index.html directly, where ServeSwagger redirects instead.
void ServeUi(Gin& c) {
  httplib::Response& res = c.response();
  res.set_header("Content-Security-Policy", std::string(kUiPolicy));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-cache");
  std::string_view name = c.Param("any").substr(1);
  if (name.empty()) name = "index.html";
  const docs::File* file = docs::FindUiFile(name);
  if (file == nullptr) return NotFound(c);
  c.Data(200, file->content_type, std::string(file->body));
}

void PrintRoutes(const Router& router) {
  for (const Route& r : router.routes()) {
    std::printf("[ostrel-debug] %-7s %-38s --> %s\n", r.method.c_str(), r.pattern.c_str(),
                r.name.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

// The index is taken as routes_.size() before the push, and the key is built before `method` and
// `pattern` are moved away; neither step can go later. emplace keeps an existing key, so of two
// equal parameterless routes the first one answers.
void Router::Handle(std::string method, std::string pattern, std::string name, Handler handler) {
  const bool has_params = HasParameters(pattern);
  if (!has_params) exact_.emplace(method + " " + pattern, routes_.size());
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(name),
                          std::move(handler), has_params});
}

// An exact route wins over a pattern, whatever the order of registration; among patterns the first
// registered match wins. The pointer returned goes into routes_, so a later Handle call may
// invalidate it.
const Route* Router::Lookup(std::string_view method, std::string_view path,
                            Gin::Params* params) const {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  if (auto it = exact_.find(key); it != exact_.end()) {
    params->clear();
    return &routes_[it->second];
  }
  for (const Route& r : routes_) {
    if (r.has_params && r.method == method && MatchPattern(r.pattern, path, params)) {
      return &r;
    }
  }
  return nullptr;
}

// Offers a redirect only when the path with its trailing slash added or removed has a route of the
// same method: POST "/agent/proxy" yields "/agent/proxy/". "/" is left out because stripping it
// would leave an empty path.
Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  m.route = Lookup(method, path, &m.params);
  if (m.route != nullptr || path.empty() || path == "/") return m;
  std::string other(path);
  if (other.back() == '/') {
    other.pop_back();
  } else {
    other.push_back('/');
  }
  Gin::Params ignored;
  if (Lookup(method, other, &ignored) != nullptr) m.redirect = std::move(other);
  return m;
}

namespace {

// Compares in a time that depends only on the lengths, so that the answer's
// timing tells nothing about how much of a guessed token was right.
bool SameSecret(std::string_view given, std::string_view secret) {
  // Also keeps the modulo below from dividing by zero.
  if (secret.empty()) return false;
  // Unequal lengths must fail even when every byte compares equal: "abcabc" against "abc" wraps
  // around and leaves the XOR at zero, so `diff` has to start at 1.
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  }
  return diff == 0;
}

// `handler` behind the operator token; `handler` itself when there is none.
Handler OperatorOnly(const std::string& token, Handler handler) {
  if (token.empty()) return handler;
  // The lambda owns copies of the token and the handler, because it outlives the RouterDeps they
  // came from.
  return [token, handler = std::move(handler)](Gin& c) {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string& given = c.request().get_header_value("Authorization");
    // The size must exceed the scheme's seven characters, so "Bearer " with nothing after it is
    // refused before any comparison.
    if (given.size() > kScheme.size() && given.compare(0, kScheme.size(), kScheme) == 0 &&
        SameSecret(std::string_view(given).substr(kScheme.size()), token)) {
      handler(c);
      return;
    }
    c.response().set_header("WWW-Authenticate", "Bearer");
    c.String(401, "401 unauthorized");
  };
}

// Writes the records of refused uploads, at most kMaxRefusalRecords in each
// minute-long window. Shared by the upload routes' handlers, which run on
// many threads.
class RefusalLog {
 public:
  explicit RefusalLog(const Clock& clock) : clock_(clock) {}

  // Counts under the lock but writes the log after releasing it, so refusals on other threads do
  // not wait for the write. The first record of a new window carries the number dropped before it:
  // 13 refusals at once log 10, and the next window's first record says 3.
  void Record(const std::string& peer, std::string_view route) {
    uint64_t unlogged = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto now = clock_.Now();
      // A clock set back starts a new window too.
      if (now - window_start_ >= std::chrono::minutes(1) || now < window_start_) {
        window_start_ = now;
        logged_ = 0;
      }
      if (logged_ >= kMaxRefusalRecords) {
        ++unlogged_;
        return;
      }
      ++logged_;
      // Takes the dropped count and zeroes the member in one step under the lock, so one record
      // reports it and no other repeats it.
      std::swap(unlogged, unlogged_);
    }
    // The peer comes from the socket, the route from the table: neither is
    // the client's text.
    const std::string route_text(route);
    if (unlogged == 0) {
      logger::Error("Upload refused", kSourceNotAllowed, {{"Peer", peer}, {"Route", route_text}});
    } else {
      logger::Error(
          "Upload refused", kSourceNotAllowed,
          {{"Peer", peer}, {"Route", route_text}, {"Unlogged", std::to_string(unlogged)}});
    }
  }

 private:
  // Held by reference for as long as the upload handlers live, so a clock passed in RouterDeps
  // must outlive the router.
  const Clock& clock_;
  std::mutex mu_;
  std::chrono::system_clock::time_point window_start_{};  // guarded by mu_
  int logged_ = 0;                                        // guarded by mu_
  uint64_t unlogged_ = 0;                                 // guarded by mu_
};

// `handler` behind the upload networks; `handler` itself when there are none.
Handler FromUploadNetworks(const std::shared_ptr<const std::vector<agent::IpNetwork>>& networks,
                           const std::shared_ptr<RefusalLog>& log, std::string route,
                           Handler handler) {
  if (networks->empty()) return handler;
  // The upload handlers share one network list and one log through these pointers, which keep both
  // alive after NewRouter returns.
  return [networks, log, route = std::move(route), handler = std::move(handler)](Gin& c) {
    const std::string& peer = c.request().remote_addr;
    for (const agent::IpNetwork& network : *networks) {
      if (network.Contains(peer)) return handler(c);
    }
    log->Record(peer, route);
    c.Data(403, uniform::kJsonContentType,
           uniform::EncodeEnvelope(
               {.meta = {.code = 403, .message = std::string(kSourceNotAllowed)}}));
  };
}

// Monitors read the HTTP status, so a face that takes no call answers 503.
void ServeReady(Gin& c, const std::function<Status()>& rpc_ready) {
  // A null `rpc_ready` counts as not ready, so a monitor gets 503 rather than an exception from an
  // empty function.
  const Status s = rpc_ready ? rpc_ready() : Status::Error("rpc server not started");
  if (s.ok()) return uniform::Response(c, uniform::kSuccess, uniform::JsonString("ready"));
  uniform::ResponseWithStatus(c, 503, uniform::kError, uniform::JsonString(s.message()));
}

// Open like the health route: a keepalived check on each host reads it to
// put the site scripts' shared address on the leader.
void ServeRole(Gin& c, const std::function<SiteRole()>& role) {
  const SiteRole now = role ? role() : SiteRole{};
  std::string data = R"({"role":)";
  data += uniform::JsonString(now.leading ? "leader" : "follower");
  data += R"(,"leader":)";
  data += uniform::JsonString(now.leader);
  data += '}';
  uniform::Response(c, uniform::kSuccess, data);
}

}  // namespace

Router NewRouter(const RouterDeps& deps) {
  Router r;
  v1::AgentHttp* h = deps.http;
  // Copied because the handlers run long after `deps` may be gone. `guarded` may hold `deps` by
  // reference, since it is called only inside NewRouter and OperatorOnly copies the token.
  const std::function<bool()> stopping = deps.stopping;
  auto guarded = [&deps](Handler handler) {
    return OperatorOnly(deps.operator_token, std::move(handler));
  };
  auto networks = std::make_shared<const std::vector<agent::IpNetwork>>(deps.upload_networks);
  // One log for all upload routes, so the cap of records a minute holds for them together and not
  // for each.
  auto refusals = std::make_shared<RefusalLog>(deps.clock != nullptr ? *deps.clock : SystemClock());

  // The handler keeps `name` as a view, which works because the calls below pass string literals.
  // A name built at run time would dangle.
  auto pprof = [&r, stopping, &guarded](std::string method, std::string_view name) {
    r.Handle(std::move(method), "/debug/pprof/" + std::string(name),
             "diagnostics " + (name.empty() ? std::string("index") : std::string(name)),
             guarded([name, stopping](Gin& c) { ServePprof(c, name, stopping); }));
  };
  pprof("GET", "");
  for (std::string_view name :
       {"heap", "goroutine", "block", "threadcreate", "cmdline", "profile", "symbol"}) {
    pprof("GET", name);
  }
  pprof("POST", "symbol");
  pprof("GET", "trace");
  pprof("GET", "mutex");
  r.Handle("GET", "/metrics", "process metrics",
           guarded([](Gin& c) { c.Data(200, metrics::kContentType, metrics::Render()); }));

  r.Handle("GET", "/ostrel/swagger/*any", "API document", ServeSwagger);
  r.Handle("GET", "/agent/ui/*any", "status page", ServeUi);

  // Captures the raw AgentHttp pointer, so that object must outlive the router and the dispatcher
  // that takes it over.
  auto bind = [h](void (v1::AgentHttp::*fn)(Gin&) const) {
    return [h, fn](Gin& c) { (h->*fn)(c); };
  };
  using A = v1::AgentHttp;
  // The guarded handler is built in its own statement, while `pattern` is still intact, because
  // Handle then moves it away. A new upload route should be added through this helper, or it will
  // answer peers outside the networks.
  auto upload = [&](std::string pattern, std::string name, void (A::*fn)(Gin&) const) {
    Handler handler = FromUploadNetworks(networks, refusals, pattern, bind(fn));
    r.Handle("POST", std::move(pattern), std::move(name), std::move(handler));
  };
  upload("/agent/upload/lldp", "upload lldp", &A::UploadLldp);
  upload("/agent/upload/dhcpip", "upload dhcp ip", &A::UploadDhcpIp);
  upload("/agent/upload/result", "upload clean result", &A::UploadCleanResult);
  upload("/agent/upload/reinstall", "upload reinstall result", &A::UploadReinstall);
  upload("/agent/upload/installinfo", "upload install info", &A::UploadInstallInfo);
  upload("/agent/upload/install", "upload install result", &A::UploadInstall);
  upload("/agent/upload/init", "upload init result", &A::UploadInit);
  upload("/agent/upload/deliver", "upload deliver result", &A::UploadDeliver);

  r.Handle("POST", "/agent/proxy/fwupdate", "firmware update (placeholder)", bind(&A::FwUpdate));
  r.Handle("POST", "/agent/proxy/nicorder", "nic order (placeholder)", bind(&A::NicOrder));
  r.Handle("POST", "/agent/proxy/pmmgr", "pm manager (placeholder)", bind(&A::PmMgr));
  r.Handle("GET", "/agent/proxy/kelvo/:table_name", "config centre", bind(&A::ConfigCenter));
  r.Handle("POST", "/agent/proxy/", "general relay", guarded(bind(&A::General)));

  r.Handle("GET", "/agent/db", "list records", guarded(bind(&A::DbList)));
  r.Handle("POST", "/agent/db", "add record", guarded(bind(&A::DbAdd)));
  r.Handle("PUT", "/agent/db", "replace record", guarded(bind(&A::DbUpdate)));
  r.Handle("DELETE", "/agent/db", "delete record", guarded(bind(&A::DbDelete)));

  // Without a StatusHttp these paths are not registered at all, so they answer 404 rather than
  // 401.
  if (const v1::StatusHttp* status = deps.status) {
    r.Handle("GET", "/agent/status/summary", "status summary",
             guarded([status](Gin& c) { status->Summary(c); }));
    r.Handle("GET", "/agent/status/servers", "status of servers",
             guarded([status](Gin& c) { status->Servers(c); }));
  }

  r.Handle("GET", "/agent/manage/healthz", "health", bind(&A::Healthz));
  r.Handle("GET", "/agent/manage/ready", "readiness of the RPC server",
           [ready = deps.rpc_ready](Gin& c) { ServeReady(c, ready); });
  r.Handle("GET", "/agent/manage/role", "role among the site's agents",
           [role = deps.role](Gin& c) { ServeRole(c, role); });

  if (process::RunMode() != "production") PrintRoutes(r);
  return r;
}

// The route set on the context is the pattern, not the path, so Serve counts
// "/agent/proxy/kelvo/:table_name" once for all tables. Redirects and 404s set none and are
// counted as "none".
void Dispatcher::Route(Gin& c) const {
  const httplib::Request& req = c.request();
  Router::Match m = router_.Find(req.method, req.path);
  if (m.route != nullptr) {
    c.set_params(std::move(m.params));
    c.set_route(m.route->pattern);
    m.route->handler(c);
    // A handler that wrote nothing still gets a definite 200 with an empty body.
    if (!c.Written()) c.response().status = 200;
    return;
  }
  if (!m.redirect.empty()) return Redirect(c, m.redirect);
  NotFound(c);
}

// The status is settled before metrics and the log read it. Both come after Recover has returned,
// so a request whose handler crashed is counted and logged as well. Cors returning true means it
// has answered, and then no route runs.
void Dispatcher::Serve(const httplib::Request& req, httplib::Response& res) const {
  const auto start = std::chrono::steady_clock::now();
  Gin c(req, res);
  middleware::Recover(c, [&] {
    if (middleware::Cors(c, cors_)) return;
    Route(c);
  });
  // -1 is the value httplib gives a response whose status nobody has set.
  if (res.status == -1) res.status = 200;
  const auto took = std::chrono::steady_clock::now() - start;
  metrics::CountRequest(c.route().empty() ? std::string_view("none") : c.route(), res.status);
  middleware::WriteAccessLog(
      middleware::AccessLogLine(req, res.status, took, std::chrono::system_clock::now()));
}

}  // namespace ostrel::api
