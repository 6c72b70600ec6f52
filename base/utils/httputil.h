// The agent's outbound HTTP client: one request, its whole answer as a value.
//
//   SendResult r = Post(url, SendBody(json), SendHeaders({{"content-type", "application/json"}}),
//                       SendTimeout(std::chrono::seconds(15)));
//   if (!r.ok()) {
//     if (const StatusError* e = r.status_error()) use(e->status, e->response_dump);
//     return r.status();  // the exact text, whatever the kind of error
//   }
//   decode(r->body);
//
// Defaults before the options apply, in order: no body, 60 s for the whole
// exchange (redirects and reading the answer included), no headers, only
// status 200 accepted, no retry, HTTP fallback on.
//
// Errors, told apart by SendResult:
//   - the request could not be built: a plain Status, "parse url: <why>" or
//     "new request: <why>" (an unknown method, a header that is not valid on
//     the wire, or a scheme other than http and https: the relay sends to
//     URLs chosen by its callers, so file:// and friends never reach libcurl);
//   - no answer came (refused, reset, TLS failure, time-out, too many
//     redirects, a redirect to another scheme, or an accepted answer whose body
//     broke off): NetworkError, "network error: <transport text>";
//   - an answer whose status is not accepted: StatusError, "%s %s %d: %s"
//     (method, URL, status, body) or "%s %s %d" when the body is empty. A body
//     that broke off is dumped as "failed to dump response: <why>".
//
// When an https request gets no answer (a target the policy refused aside),
// the console log warns "Failed to send https request: <why>. Retrying with
// http..." and the same request goes once more with the scheme http; that
// result stands.
//
// The request is sent as described and nothing else is added: header names in
// canonical form (x-csrf-token -> X-Csrf-Token); a request that is not a GET
// or HEAD, or that has a body, carries its body with its length (0 when
// none); no Content-Type, Accept or "Expect: 100-continue" of libcurl's own.
// Host, Content-Length, Transfer-Encoding and Trailer headers from the caller
// are ignored, since the client sets them from the URL and the body.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed up to 10,
// each to http or https only. 301, 302 and 303 turn any method but HEAD into
// a GET without body; 307 and 308 keep method and body. Authorization,
// Www-Authenticate, Cookie and Cookie2 go only to the same host and port.
// Certificates are checked. The proxies named by the environment (http_proxy,
// https_proxy, no_proxy) are used, except for loopback hosts and for requests
// under a target policy (below).
//
// Bounds on what comes back: an answer body larger than max_response_body
// (16 MiB unless set) is not read further, and the answer is one that broke
// off, with the why "response body larger than <limit> bytes". The count is
// kept while the body arrives, so an endless answer costs at most the limit.
//
// Where a request may go (SendOptions::target_policy, none by default): with
// a policy, every connection the request makes, its redirects' included, is
// checked on the very address the socket is about to be connected to, after
// the name was resolved; a refused address is never connected to. There is
// no second look-up between the check and the connect, so a name whose
// answer changes (DNS rebinding) cannot slip past. Such a request goes direct
// and ignores the environment's proxies: through a proxy, the proxy would
// resolve and connect where no check can see. When every address of a hop is
// refused, the request got no answer: NetworkError, `<Method> "<url>":
// refused to connect to <address> port <port>: <policy's why>`, and it is not
// retried over http (the same address would be refused again).
//
// Thread safety: any number of requests may run at once on different threads;
// each has a libcurl handle of its own. Connections are not pooled.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/core/status.h"

struct sockaddr;

namespace ostrel::httputil {

// Headers of an answer: canonical names, values in the order received.
using Header = std::multimap<std::string, std::string>;

// An accepted answer, read whole.
struct Response {
  int status = 0;
  Header header;
  std::string body;
};

// An answer whose status is not accepted.
struct StatusError {
  std::string method;
  std::string url;  // as given to Send (its http form after the fallback)
  int status = 0;
  Header header;
  std::string response_dump;  // the body, or "failed to dump response: <why>"

  // "GET http://h/p 404: not here", or "GET http://h/p 404" without a body.
  std::string message() const;
};

// No answer at all.
struct NetworkError {
  // The transport's text: `<Method> "<url>": <why>`, Method capitalised as in
  // Get, Post.
  std::string cause;

  std::string message() const { return "network error: " + cause; }
};

// The answer, or why there is none.
class [[nodiscard]] SendResult {
 public:
  SendResult(Response answer) : v_(std::move(answer)) {}    // NOLINT: implicit by design
  SendResult(Status error) : v_(std::move(error)) {}        // NOLINT: the request was not built
  SendResult(StatusError error) : v_(std::move(error)) {}   // NOLINT
  SendResult(NetworkError error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<Response>(v_); }

  Response& value() & { return std::get<Response>(v_); }
  const Response& value() const& { return std::get<Response>(v_); }
  Response&& value() && { return std::get<Response>(std::move(v_)); }
  Response& operator*() & { return value(); }
  const Response& operator*() const& { return value(); }
  Response* operator->() { return &value(); }
  const Response* operator->() const { return &value(); }

  // The kind of error; both null for an answer and for a request not built.
  const StatusError* status_error() const { return std::get_if<StatusError>(&v_); }
  const NetworkError* network_error() const { return std::get_if<NetworkError>(&v_); }

  // OK for an answer; otherwise the error's exact text, whatever its kind.
  Status status() const;

 private:
  std::variant<Response, Status, StatusError, NetworkError> v_;
};

// Decides whether a connection may go to `address` (a sockaddr_in or
// sockaddr_in6, port included): OK, or an error whose text says why not
// ("loopback address"). Called on the requesting thread, once per connection
// attempt; it must not throw.
using TargetPolicy = std::function<Status(const sockaddr& address)>;

// The policy for requests whose target a client chose: refuses loopback
// (127.0.0.0/8, ::1), link-local (169.254.0.0/16, cloud metadata
// 169.254.169.254 included, and fe80::/10), unspecified (0.0.0.0/8, ::) and
// the IPv4-mapped IPv6 forms of those ("loopback address", "link-local
// address", "unspecified address"), and every address of this host's
// interfaces, read afresh at each call ("address of this host"): a service of
// this host listening on all interfaces answers on them as on loopback. When
// the interfaces cannot be read, it refuses ("cannot list this host's
// addresses: <why>"). Everything else passes, private networks included.
// Thread-safe.
Status StrictTargetPolicy(const sockaddr& address);

// The largest answer body read unless a request says otherwise.
inline constexpr size_t kMaxResponseBody = size_t{16} << 20;

struct SendOptions {
  std::optional<std::string> body;  // none: no body, length 0
  // For the whole exchange; zero or less means no limit.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Name to value; names are sent in canonical form, one value per name (of
  // names equal once canonical, the last in the map's order wins).
  std::map<std::string, std::string> headers;
  std::vector<int> accepted_codes = {200};
  bool http_fallback = true;  // resend an https request that got no answer over http
  size_t max_response_body = kMaxResponseBody;  // bytes of one answer's body
  // Checks every connection's address; empty: any address, and the
  // environment's proxies are used.
  TargetPolicy target_policy;
};

// Changes the settings of one request; the options given to Send apply in order.
using SendOption = std::function<void(SendOptions&)>;

SendOption SendBody(std::string body);
SendOption SendTimeout(std::chrono::milliseconds timeout);
SendOption SendHeaders(std::map<std::string, std::string> headers);  // replaces earlier ones
SendOption SendTargetPolicy(TargetPolicy policy);

// One request. `method` is sent as given (empty means GET).
SendResult Send(std::string_view method, std::string_view url, std::span<const SendOption> options);

// The same with the settings given whole, so that a large body or header map
// is moved in rather than copied.
SendResult Send(std::string_view method, std::string_view url, SendOptions settings);

template <typename T>
concept SendOptionLike = std::convertible_to<T, SendOption>;

template <SendOptionLike... Opts>
SendResult Send(std::string_view method, std::string_view url, Opts&&... options) {
  const std::array<SendOption, sizeof...(Opts)> list{SendOption(std::forward<Opts>(options))...};
  return Send(method, url, std::span<const SendOption>(list));
}

template <typename... Opts>
SendResult Get(std::string_view url, Opts&&... options) {
  return Send("GET", url, std::forward<Opts>(options)...);
}
template <typename... Opts>
SendResult Post(std::string_view url, Opts&&... options) {
  return Send("POST", url, std::forward<Opts>(options)...);
}
template <typename... Opts>
SendResult Put(std::string_view url, Opts&&... options) {
  return Send("PUT", url, std::forward<Opts>(options)...);
}
template <typename... Opts>
SendResult Delete(std::string_view url, Opts&&... options) {
  return Send("DELETE", url, std::forward<Opts>(options)...);
}

// Escapes `s` to stand as one path segment of a URL: letters, digits and
// - . _ ~ $ & + : = @ stay; every other byte (/ ? ; , % and space included)
// becomes %XX in upper-case hex.
std::string PathEscape(std::string_view s);

// The canonical form of a header name: the first letter and each letter after
// a hyphen upper case, the others lower case ("x-csrf-token" ->
// "X-Csrf-Token"). A name with a byte that may not appear in a header name is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace ostrel::httputil
