/*
 * Formats and writes the access-log line, contains exceptions that escape a handler, and decides
 * which cross-origin headers a response gets. Text taken from a request, or from an exception that
 * may quote one, goes through EscapeControlBytes before it reaches a log or an error message.
 * Origins are normalized by CanonicalOrigin when a policy's list is prepared, so that the
 * per-request check is a plain comparison ignoring letter case. The log descriptor is the only
 * state kept here between calls; everything else lives in the arguments.
 */
#include "common/middleware/middles.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "common/core/text.h"
#include "common/core/time.h"
#include "pkg/logger/log_format.h"

namespace ostrel::middleware {
namespace {

// Relaxed access is enough because no other data is published together with the descriptor.
std::atomic<int> g_access_log_fd{STDOUT_FILENO};

// The result points into the caller's bytes, so it must not outlive them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsIpAddress(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so an address that fills it is already too long.
  // Longer header values are turned away before the copy, which inet_pton needs because a view has
  // no terminator.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Digits of `v` below 10^prec as a fraction ".5", ".0123"; none when zero.
void AppendFraction(uint64_t v, int prec, std::string& out) {
  // WriteFraction fills the buffer and returns the length to append. With v = 234500 and prec = 6
  // the result is ".2345": leading zeros count, trailing ones are dropped.
  char digits[24];
  out.append(digits, WriteFraction(digits, v, prec));
}

std::string Demangled(const char* symbol_line) {
  // backtrace_symbols gives "binary(mangled+0x12) [0x...]".
  std::string line(symbol_line);
  const size_t open = line.find('(');
  const size_t plus = line.find('+', open);
  // A frame without a symbol name looks like "binary(+0x12)", where the plus directly follows the
  // parenthesis; there is nothing to demangle, so the line is kept whole.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  // With a null buffer the function allocates the name with malloc, which is why it is released
  // with free below. Names that are not C++ symbols, such as "main", give a nonzero status and
  // leave the line as it was.
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return line;
  std::string out = line.substr(0, open + 1) + name + line.substr(plus);
  std::free(name);
  return out;
}

std::string StackText() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // This is null when memory runs out; the loop then writes "?" for each frame so the report still
  // shows the depth.
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function, frame 1 the recovery step.
  for (int i = 2; i < n; ++i) {
    out += '\t';
    out += symbols != nullptr ? Demangled(symbols[i]) : "?";
    out += '\n';
  }
  // The strings live in the same block as the array, so one free releases them all; freeing null
  // is harmless.
  std::free(symbols);
  return out;
}

// Call it only while an exception is being handled: the bare throw rethrows that exception to find
// its type, and with none active it would end the process.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string ClientIP(const httplib::Request& req) {
  const std::string forwarded = req.get_header_value("X-Forwarded-For");
  if (!forwarded.empty()) {
    const std::string_view first = Trim(std::string_view(forwarded).substr(0, forwarded.find(',')));
    if (IsIpAddress(first)) return std::string(first);
  }
  const std::string real = req.get_header_value("X-Real-IP");
  if (IsIpAddress(Trim(real))) return std::string(Trim(real));
  return req.remote_addr;
}

std::string FormatLatency(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Negating in unsigned arithmetic keeps the smallest int64_t valid, whose magnitude does not fit
  // in a signed value.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1'000'000'000) {
    int prec = 0;
    std::string_view unit = "ns";
    uint64_t scale = 1;
    // The unit fixes both the divisor and the number of fraction digits: 1,234,500 ns gives 1 and
    // remainder 234500 over six digits, hence "1.2345ms". Plain nanoseconds have scale 1, so their
    // remainder is zero and no fraction appears.
    if (u >= 1'000'000) {
      prec = 6, unit = "ms", scale = 1'000'000;
    } else if (u >= 1'000) {
      prec = 3, unit = "µs", scale = 1'000;
    }
    out += std::to_string(u / scale);
    AppendFraction(u % scale, prec, out);
    out += unit;
    return out;
  }
  const uint64_t total_seconds = u / 1'000'000'000;
  const uint64_t hours = total_seconds / 3600;
  const uint64_t minutes = total_seconds / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are written, minutes follow even when zero, giving "1h0m0s". For 62,003,000,000 ns
  // there are 62 whole seconds, so the text is "1m2" plus ".003" and "s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(total_seconds % 60);
  AppendFraction(u % 1'000'000'000, 9, out);
  out += 's';
  return out;
}

std::string AccessLogLine(const httplib::Request& req, int status, std::chrono::nanoseconds took,
                          std::chrono::system_clock::time_point finished) {
  // Every text from the request is escaped: the path arrives decoded, so a
  // %0a in it would otherwise end the line and start a forged one.
  std::string path = EscapeControlBytes(req.path);
  const size_t q = req.target.find('?');
  // The query comes from the raw target because path does not hold it. A lone trailing "?" is
  // dropped.
  if (q != std::string::npos && q + 1 < req.target.size()) {
    path += '?';
    path += EscapeControlBytes(std::string_view(req.target).substr(q + 1));
  }
  std::string line;
  line.reserve(128 + path.size());
  line += EscapeControlBytes(ClientIP(req));
  line += " - [";
  line += FormatRFC1123(Time::LocalFromSystem(finished));
  line += "] \"";
  line += EscapeControlBytes(req.method);
  line += ' ';
  line += path;
  line += ' ';
  line += EscapeControlBytes(req.version);
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  line += FormatLatency(took);
  line += " \"";
  line += EscapeControlBytes(req.get_header_value("User-Agent"));
  line += "\" \"\n";  // handlers mark no private errors, so that item is empty
  return line;
}

void WriteAccessLog(std::string_view line) {
  logger::WriteAll(g_access_log_fd.load(std::memory_order_relaxed), line);
}

void SetAccessLogFdForTest(int fd) { g_access_log_fd.store(fd, std::memory_order_relaxed); }

void Recover(uniform::Gin& c, const std::function<void()>& next) {
  try {
    next();
  } catch (...) {
    std::string report = "[Recovery] panic recovered:\n";
    report += EscapeControlBytes(CurrentExceptionText());  // may quote a request
    report += '\n';
    report += StackText();
    logger::WriteAll(STDERR_FILENO, report);
    // An answer already written is left alone. Otherwise a partly filled body is discarded, while
    // headers set before the exception, such as the cross-origin ones, stay on the 500.
    if (!c.Written()) {
      httplib::Response& res = c.response();
      res.status = 500;
      res.body.clear();
    }
  }
}

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Expects lower-case text, since capitals are refused. The narrow character set is also what turns
// away a path, a user name or a space; dotted IPv4 addresses pass here as well.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

// The port's number, or 0 when it is no port.
int PortNumber(std::string_view digits) {
  // Five digits at most keep n below 100,000, so it cannot overflow. Leading zeros are accepted,
  // and port 0 is refused because it equals the failure value.
  if (digits.empty() || digits.size() > 5) return 0;
  int n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + (ch - '0');
  }
  return n <= 65535 ? n : 0;
}

}  // namespace

Result<std::string> CanonicalOrigin(std::string_view text) {
  const std::string named = EscapeControlBytes(text) + ": ";
  if (text == "*") {
    return Status::Error(named +
                         "a wildcard would let every site read with the operators' "
                         "credentials; list the origins");
  }
  if (EqualFoldAscii(text, "null")) {
    return Status::Error(named + "sandboxed and local pages send it, and any site can make one");
  }
  const Status malformed = Status::Error(
      named + "not scheme://host[:port] with scheme http or https and nothing after the port");
  // The views rest, host and port point into this string, so it has to stay alive and unchanged
  // until the result is built.
  const std::string lower = LowerAscii(text);
  std::string_view rest = lower;
  std::string_view scheme;
  for (std::string_view s : {"http", "https"}) {
    if (rest.size() > s.size() + 3 && rest.substr(0, s.size()) == s &&
        rest.substr(s.size(), 3) == "://") {
      scheme = s;
    }
  }
  if (scheme.empty()) return malformed;
  rest.remove_prefix(scheme.size() + 3);

  std::string_view host = rest;
  std::string_view port;
  // An IPv6 address contains colons itself, so its end is found by the bracket before a port is
  // looked for.
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return malformed;
    host = rest.substr(0, close + 1);
    const std::string inside(rest.substr(1, close - 1));
    unsigned char buf[sizeof(in6_addr)];
    if (inside.empty() || inet_pton(AF_INET6, inside.c_str(), buf) != 1) return malformed;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return malformed;
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) return malformed;
  } else {
    // Everything after the first colon counts as the port, so a second colon or a trailing path
    // fails the digit check in PortNumber.
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return malformed;
    }
    if (!IsHostName(host)) return malformed;
  }
  std::string out = std::string(scheme) + "://" + std::string(host);
  if (!port.empty()) {
    const int number = PortNumber(port);
    if (number == 0) return malformed;
    // Browsers leave the scheme's own port out of the Origin they send.
    if (number != (scheme == "https" ? 443 : 80)) out += ":" + std::to_string(number);
  }
  return out;
}

bool CorsPolicy::Allows(std::string_view origin) const {
  // Checked before open(), so a request without an Origin is refused under either kind of policy.
  if (origin.empty()) return false;
  if (open()) return true;
  for (const std::string& allowed : origins_) {
    if (EqualFoldAscii(origin, allowed)) return true;
  }
  return false;
}

void SetCorsHeaders(const httplib::Request& req, httplib::Response& res, const CorsPolicy& policy) {
  const std::string origin = req.get_header_value("Origin");
  if (!policy.open()) {
    // Set before the origin is judged, so refused answers carry it too and a cache does not reuse
    // them for an allowed origin.
    res.set_header("Vary", "Origin");
    if (!policy.Allows(origin)) return;
  }
  // The request's own spelling is copied back, not the list entry. A "*" would not do, as browsers
  // reject it for requests with credentials.
  if (!origin.empty()) res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Access-Control-Allow-Headers",
                 "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token");
  res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, PATCH, DELETE");
  res.set_header("Access-Control-Expose-Headers",
                 "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                 "Content-Type");
  res.set_header("Access-Control-Allow-Credentials", "true");
}

bool Cors(uniform::Gin& c, const CorsPolicy& policy) {
  // The headers come before the method check because a browser's preflight is itself an OPTIONS
  // request and needs them in its answer.
  SetCorsHeaders(c.request(), c.response(), policy);
  if (c.request().method != "OPTIONS") return false;
  httplib::Response& res = c.response();
  res.status = 204;
  res.body.clear();
  return true;
}

}  // namespace ostrel::middleware
