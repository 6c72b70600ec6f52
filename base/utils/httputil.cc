#include "base/utils/httputil.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/utils/logger.h"
#include "common/core/text.h"

namespace ostrel::httputil {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr const char* kProtocols = "http,https";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init is not to race with itself or with a first transfer.
CURLcode GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

// Control bytes other than tab would let a value smuggle in header lines.
bool IsValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string GetPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// Spaces are escaped rather than refused, as a lenient client would.
constexpr unsigned int kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

Result<Url> ParseUrl(const std::string& text) {
  // libcurl reads C strings: a NUL would cut the URL short unnoticed.
  if (text.find('\0') != std::string::npos)
    return Status::Error("invalid control character in URL");
  Url u(curl_url());
  if (!u) return Status::Error("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kUrlFlags);
      rc != CURLUE_OK) {
    return Status::Error(curl_url_strerror(rc));
  }
  return u;
}

// "unsupported protocol scheme \"file\"" for anything but http and https.
Status CheckScheme(CURLU* u) {
  const std::string scheme = GetPart(u, CURLUPART_SCHEME);
  if (scheme == "http" || scheme == "https") return Status::Ok();
  return Status::Error("unsupported protocol scheme \"" + scheme + "\"");
}

// "Get", "Post": how the transport names the operation in its errors.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = AsciiLower(op[i]);
  return op;
}

// What goes on the wire for one hop of a request.
struct Request {
  std::string method;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names
};

// Headers that libcurl decides from the URL and the body.
bool IsTransportHeader(std::string_view name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
         name == "Trailer";
}

bool IsCredentialHeader(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

Result<Request> BuildRequest(std::string_view method, std::optional<std::string> body,
                             const std::map<std::string, std::string>& headers) {
  Request req{.method = method.empty() ? "GET" : std::string(method), .body = std::move(body)};
  if (!IsToken(req.method)) return Status::Error("invalid method \"" + req.method + "\"");
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) return Status::Error("invalid header field name \"" + name + "\"");
    if (!IsValidHeaderValue(value)) {
      return Status::Error("invalid header field value for \"" + name + "\"");
    }
    std::string key = CanonicalHeaderKey(name);
    if (!IsTransportHeader(key)) canonical[std::move(key)] = value;
  }
  req.headers.assign(canonical.begin(), canonical.end());
  return req;
}

bool HasHeader(const Request& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [name](const auto& kv) { return kv.first == name; });
}

Slist HeaderList(const Request& req) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  for (const auto& [name, value] : req.headers) {
    // "Name:" would make libcurl drop the header; "Name;" sends it empty.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds these of its own accord; an empty entry removes them.
  for (const char* own : {"Accept", "Content-Type", "Expect"}) {
    if (!HasHeader(req, own)) add(std::string(own) + ":");
  }
  return Slist(list);
}

// As the usual clients do, loopback is never reached through a proxy.
bool IsLoopback(const std::string& host) {
  if (EqualsIgnoreCase(host, "localhost") || host == "[::1]" || host == "::1") return true;
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// What one hop brought back.
struct Exchange {
  std::string failure;    // libcurl's text; empty when the transfer completed
  bool refused = false;   // the failure is the target policy's refusal
  int status = 0;         // of the last header block
  bool answered = false;  // the header block of a final answer arrived whole
  Header header;
  std::string body;
  std::string location;  // absolute redirect target, when there is one
};

// What every hop of one request is held to.
struct Limits {
  size_t max_body = kMaxResponseBody;
  const TargetPolicy* targets = nullptr;  // null: any address, through the proxies
};

// One hop in progress: the callbacks' shared state.
struct Transfer {
  Exchange x;
  const Limits& limits;
  bool too_large = false;  // the body went past limits.max_body
  std::string refused;     // why the last address was refused
};

void TrimSpaces(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Exchange* x = &static_cast<Transfer*>(user)->x;
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {  // a new answer (1xx, or the proxy's) starts over
    x->header.clear();
    x->answered = false;
    x->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, x->status);
    }
    return n;
  }
  if (x->answered) return n;  // trailers after the body
  TrimSpaces(line);
  if (line.empty()) {
    x->answered = x->status >= 200;
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  TrimSpaces(value);
  x->header.emplace(CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
  return n;
}

// Counts while reading, so that an endless answer stops at the limit.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->limits.max_body - t->x.body.size()) {
    t->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t->x.body.append(data, n);
  return n;
}

// "127.0.0.1 port 80", "::1 port 8080": the address as the socket would be
// connected to it.
std::string AddressText(const sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  in_port_t port = 0;
  if (address.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof(in));
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    port = in.sin_port;
  } else if (address.sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof(in6));
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
    port = in6.sin6_port;
  }
  return std::string(text) + " port " + std::to_string(ntohs(port));
}

// libcurl asks here for every socket it connects, after resolving the name and
// with the address it will connect to: the one place where a check cannot be
// raced by a second look-up.
curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || address->addrlen > sizeof(sockaddr_storage)) {
    return CURL_SOCKET_BAD;
  }
  sockaddr_storage copy{};
  std::memcpy(&copy, &address->addr, address->addrlen);
  const sockaddr& target = reinterpret_cast<const sockaddr&>(copy);
  if (Status s = (*t->limits.targets)(target); !s.ok()) {
    t->refused = "refused to connect to " + AddressText(target) + ": " + s.message();
    return CURL_SOCKET_BAD;  // libcurl goes on to the name's next address, if any
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void SetMethod(CURL* h, const Request& req) {
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Not copied: the body outlives the transfer.
    static constexpr char kNoBody[] = "";
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : kNoBody);
  }
  if (req.method != "GET" && req.method != "POST" && req.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// Where the connections of a hop go: under a policy, only to addresses it
// allows and never through a proxy, whose own connections no check could see.
void SetTargets(CURL* h, CURLU* url, Transfer& t) {
  if (t.limits.targets != nullptr) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" overrides the environment
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  } else if (IsLoopback(GetPart(url, CURLUPART_HOST))) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
}

// One request without following redirects. `h` is reused so that a redirect
// to the same host may keep its connection.
Exchange Perform(CURL* h, CURLU* url, const Request& req, std::chrono::milliseconds time,
                 const Limits& limits) {
  Transfer t{.limits = limits};
  Exchange& x = t.x;
  char error[CURL_ERROR_SIZE] = {};
  const Slist headers = HeaderList(req);
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time.count()));
  SetTargets(h, url, t);
  SetMethod(h, req);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && t.too_large) {
    x.failure = "response body larger than " + std::to_string(limits.max_body) + " bytes";
  } else if (rc == CURLE_COULDNT_CONNECT && !t.refused.empty()) {
    x.failure = std::move(t.refused);
    x.refused = true;
  } else if (rc != CURLE_OK) {
    x.failure = error[0] != '\0' ? error : curl_easy_strerror(rc);
  } else if (x.status < 200) {
    x.failure = "malformed HTTP response";
  } else {
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      x.location = location;
    }
  }
  // The handle must not keep pointers to this frame.
  curl_easy_reset(h);
  return std::move(t.x);
}

Exchange NoAnswer(std::string why) {
  Exchange x;
  x.failure = std::move(why);
  return x;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool SameOrigin(CURLU* a, CURLU* b) {
  return EqualsIgnoreCase(GetPart(a, CURLUPART_HOST), GetPart(b, CURLUPART_HOST)) &&
         GetPart(a, CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
             GetPart(b, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// The request for the redirect target, as the usual clients shape it.
void Redirect(Request& req, int status, bool credentials_stay) {
  if (status != 307 && status != 308) {
    if (req.method != "HEAD") req.method = "GET";
    req.body.reset();
  }
  if (!credentials_stay) {
    std::erase_if(req.headers, [](const auto& kv) { return IsCredentialHeader(kv.first); });
  }
}

// The remaining time for the next hop; libcurl reads 0 as "no limit".
std::chrono::milliseconds Remaining(std::optional<Clock::time_point> deadline) {
  if (!deadline) return std::chrono::milliseconds(0);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// The request and its redirects, within one time-out.
Exchange Run(CURL* h, const Url& start, Request req, std::chrono::milliseconds timeout,
             const Limits& limits) {
  std::optional<Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  Url current(curl_url_dup(start.get()));
  for (int redirects = 0;; ++redirects) {
    Exchange x = Perform(h, current.get(), req, Remaining(deadline), limits);
    if (!x.failure.empty() || !IsRedirect(x.status) || x.location.empty()) return x;
    if (redirects == kMaxRedirects) {
      return NoAnswer("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    Result<Url> next = ParseUrl(x.location);
    if (!next.ok()) {
      return NoAnswer("failed to parse Location header \"" + x.location +
                      "\": " + next.status().message());
    }
    if (Status s = CheckScheme(next->get()); !s.ok()) return NoAnswer(s.message());
    Redirect(req, x.status, SameOrigin(current.get(), next->get()));
    current = std::move(*next);
  }
}

// The outcome of one exchange as Send reports it.
SendResult Conclude(const std::string& method, const std::string& url, Exchange x,
                    const std::vector<int>& accepted) {
  const bool ok_status = std::find(accepted.begin(), accepted.end(), x.status) != accepted.end();
  if (ok_status && x.failure.empty()) {
    return Response{.status = x.status, .header = std::move(x.header), .body = std::move(x.body)};
  }
  if (!x.answered || ok_status) {
    return NetworkError{OpName(method) + " \"" + url + "\": " + x.failure};
  }
  StatusError e{.method = method, .url = url, .status = x.status, .header = std::move(x.header)};
  e.response_dump = x.failure.empty() ? std::move(x.body) : "failed to dump response: " + x.failure;
  return e;
}

// An IP address as the target policy compares it: an IPv4-mapped IPv6
// address counts as its IPv4 form, since the kernel connects it as such.
struct Ip {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4: the first four

  bool operator==(const Ip&) const = default;
};

std::optional<Ip> IpOf(const sockaddr& address) {
  Ip ip;
  if (address.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof(in));
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (address.sa_family != AF_INET6) return std::nullopt;
  sockaddr_in6 in6{};
  std::memcpy(&in6, &address, sizeof(in6));
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), in6.sin6_addr.s6_addr + 12, 4);
  } else {
    std::memcpy(ip.bytes.data(), in6.sin6_addr.s6_addr, 16);
  }
  return ip;
}

// Why no client-chosen request may reach `ip`; empty when it may.
std::string_view ReservedRange(const Ip& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) {
    if (b[0] == 127) return "loopback address";
    if (b[0] == 169 && b[1] == 254) return "link-local address";
    // 0.0.0.0/8 names "this network": Linux connects 0.0.0.0 to this host.
    if (b[0] == 0) return "unspecified address";
    return {};
  }
  const bool zero_head =
      std::all_of(b.begin(), b.end() - 1, [](unsigned char x) { return x == 0; });
  if (zero_head && b[15] == 1) return "loopback address";
  if (zero_head && b[15] == 0) return "unspecified address";
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local address";
  return {};
}

// Whether `ip` is an address of one of this host's interfaces. Read at each
// call: addresses come and go (DHCP, interfaces brought up).
Result<bool> IsOwnAddress(const Ip& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Status::Error("cannot list this host's addresses: " + StrerrorText(errno));
  }
  bool own = false;
  for (const ifaddrs* a = list; a != nullptr && !own; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const std::optional<Ip> mine = IpOf(*a->ifa_addr);
    own = mine && *mine == ip;
  }
  freeifaddrs(list);
  return own;
}

}  // namespace

Status StrictTargetPolicy(const sockaddr& address) {
  const std::optional<Ip> ip = IpOf(address);
  if (!ip) return Status::Error("not an IP address");
  if (std::string_view why = ReservedRange(*ip); !why.empty()) {
    return Status::Error(std::string(why));
  }
  // Unknown addresses of this host could be any: refuse rather than guess.
  Result<bool> own = IsOwnAddress(*ip);
  if (!own.ok()) return own.status();
  if (*own) return Status::Error("address of this host");
  return Status::Ok();
}

std::string StatusError::message() const {
  std::string text = method + " " + url + " " + std::to_string(status);
  if (!response_dump.empty()) text += ": " + response_dump;
  return text;
}

Status SendResult::status() const {
  if (const auto* s = std::get_if<Status>(&v_)) return *s;
  if (const auto* e = status_error()) return Status::Error(e->message());
  if (const auto* e = network_error()) return Status::Error(e->message());
  return Status::Ok();
}

SendOption SendBody(std::string body) {
  return [body = std::move(body)](SendOptions& o) { o.body = body; };
}

SendOption SendTimeout(std::chrono::milliseconds timeout) {
  return [timeout](SendOptions& o) { o.timeout = timeout; };
}

SendOption SendHeaders(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](SendOptions& o) { o.headers = headers; };
}

SendOption SendTargetPolicy(TargetPolicy policy) {
  return [policy = std::move(policy)](SendOptions& o) { o.target_policy = policy; };
}

SendResult Send(std::string_view method, std::string_view url,
                std::span<const SendOption> options) {
  SendOptions settings;
  for (const SendOption& option : options) {
    if (option) option(settings);
  }
  return Send(method, url, std::move(settings));
}

SendResult Send(std::string_view method, std::string_view url, SendOptions settings) {
  if (CURLcode rc = GlobalInit(); rc != CURLE_OK) {
    return Status::Error(std::string("new request: ") + curl_easy_strerror(rc));
  }
  std::string target(url);
  Result<Url> parsed = ParseUrl(target);
  if (!parsed.ok()) return Status::Error("parse url: " + parsed.status().message());
  Result<Request> req = BuildRequest(method, std::move(settings.body), settings.headers);
  if (!req.ok()) return Status::Error("new request: " + req.status().message());
  if (Status s = CheckScheme(parsed->get()); !s.ok()) {
    return Status::Error("new request: " + s.message());
  }
  Easy handle(curl_easy_init());
  if (!handle) return Status::Error("new request: cannot create a transfer");

  const Limits limits{
      .max_body = settings.max_response_body,
      .targets = settings.target_policy ? &settings.target_policy : nullptr,
  };
  const std::string sent_method = req->method;
  const bool may_fall_back =
      settings.http_fallback && GetPart(parsed->get(), CURLUPART_SCHEME) == "https";
  // The request is copied only when a second try may need it.
  Exchange x = may_fall_back
                   ? Run(handle.get(), *parsed, *req, settings.timeout, limits)
                   : Run(handle.get(), *parsed, std::move(*req), settings.timeout, limits);
  if (!x.answered && !x.refused && may_fall_back) {
    const std::string why = OpName(sent_method) + " \"" + target + "\": " + x.failure;
    console::Warn("Failed to send https request: " + why + ". Retrying with http...");
    curl_url_set(parsed->get(), CURLUPART_SCHEME, "http", 0);
    target = GetPart(parsed->get(), CURLUPART_URL);
    x = Run(handle.get(), *parsed, std::move(*req), settings.timeout, limits);
  }
  return Conclude(sent_method, target, std::move(x), settings.accepted_codes);
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~$&+:=@";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!IsToken(name)) return key;
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    upper = c == '-';
  }
  return key;
}

}  // namespace ostrel::httputil
