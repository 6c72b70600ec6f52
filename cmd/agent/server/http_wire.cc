#include "cmd/agent/server/http_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "common/core/text.h"

namespace ostrel::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Above this much buffered and not yet used, consumed bytes are dropped from
// the front of the buffer.
constexpr size_t kCompactAt = 64u << 10;
constexpr size_t kReadChunk = 16u << 10;
// A chunk-size line: hex digits and extensions.
constexpr size_t kMaxChunkLine = 1024;
// After a refusal, unread input is discarded for at most this long so that
// the client sees the answer rather than a reset.
constexpr milliseconds kMaxLinger{5000};

int PollTimeout(SteadyTime deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, 60'000));
}

void SockAddress(int fd, int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  ip.clear();
  port = 0;
  if (get(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` holds `token`, in any case.
bool ListHas(std::string_view value, std::string_view token) {
  while (true) {
    const size_t comma = value.find(',');
    if (EqualFoldAscii(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsKnownMethod(std::string_view m) {
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
    if (m == known) return true;
  }
  return false;
}

// Whether `text` holds a byte that may not stand in a header value or target.
bool HasControl(std::string_view text, bool tab_allowed) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && !(tab_allowed && ch == '\t')) || b == 0x7f) return true;
  }
  return false;
}

// How reading a request ended, when it did not end with a request.
enum : int {
  kRead = 0,   // the request was read
  kGone = -1,  // the peer closed, an error, or nothing came in time: close silently
};

// Buffered reading of one connection's requests.
class RequestReader {
 public:
  RequestReader(Transport& conn, const HttpLimits& limits) : conn_(conn), limits_(limits) {}

  // Waits for the next request's first byte. False when none came.
  bool WaitFirstByte(SteadyTime deadline) { return Available() > 0 || Fill(deadline) > 0; }

  // Reads one request into `req`: kRead, kGone, or the status to refuse it
  // with. `deadline` bounds the whole request.
  int Read(SteadyTime deadline, httplib::Request& req) {
    deadline_ = deadline;
    timed_out_ = false;
    if (int rc = ReadHead(req); rc != kRead) return rc;
    return ReadBody(req);
  }

  // Whether the last failure was the deadline passing.
  bool timed_out() const { return timed_out_; }

  // Discards input until the peer closes or `deadline` passes.
  void Drain(SteadyTime deadline) {
    buf_.clear();
    pos_ = 0;
    char sink[kReadChunk];
    while (conn_.Read(sink, sizeof(sink), deadline) > 0) {
    }
  }

 private:
  size_t Available() const { return buf_.size() - pos_; }

  // Reads more input: the bytes added, 0 at the end of the stream, -1 on an
  // error or at the deadline.
  ssize_t Fill(SteadyTime deadline) {
    if (pos_ > kCompactAt && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    const ssize_t n = conn_.Read(buf_.data() + old, kReadChunk, deadline);
    buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && steady_clock::now() >= deadline) timed_out_ = true;
    return n;
  }

  // A request cut short: 408 when its time ran out, else the connection is gone.
  int Broken() const { return timed_out_ ? 408 : kGone; }

  // Reads one line (its end, \n or \r\n, dropped). `too_long` is the status
  // for a line longer than `max`.
  int ReadLine(size_t max, int too_long, std::string& line) {
    size_t scanned = 0;
    while (true) {
      const char* start = buf_.data() + pos_;
      const size_t limit = std::min(Available(), max + 2);
      const void* nl = std::memchr(start + scanned, '\n', limit - scanned);
      if (nl != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
        pos_ += len + 1;
        if (len > 0 && start[len - 1] == '\r') --len;
        if (len > max) return too_long;
        line.assign(start, len);
        return kRead;
      }
      scanned = limit;
      if (scanned >= max + 2) return too_long;
      if (Fill(deadline_) <= 0) return Broken();
    }
  }

  int ReadHead(httplib::Request& req) {
    std::string line;
    // Blank lines before a request (left over from a previous body) are skipped.
    size_t budget = limits_.max_head_bytes;
    do {
      const size_t max = std::min(budget, limits_.max_request_line);
      const int rc = ReadLine(max, max == budget ? 431 : 414, line);
      if (rc != kRead) return rc;
      if (line.size() + 2 > budget) return 431;
      budget -= line.size() + 2;
    } while (line.empty());
    if (!ParseRequestLine(line, req)) return 400;

    for (size_t lines = 0;; ++lines) {
      const int rc = ReadLine(budget, 431, line);
      if (rc != kRead) return rc;
      if (line.empty()) return kRead;
      if (lines == limits_.max_header_lines || line.size() + 2 > budget) return 431;
      budget -= line.size() + 2;
      if (!ParseHeader(line, req.headers)) return 400;
    }
  }

  static bool ParseRequestLine(std::string_view line, httplib::Request& req) {
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      return false;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    if (!IsKnownMethod(req.method) || req.target.empty() || HasControl(req.target, false)) {
      return false;
    }
    return req.version == "HTTP/1.1" || req.version == "HTTP/1.0";
  }

  static bool ParseHeader(std::string_view line, httplib::Headers& headers) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
    const std::string_view value = Trim(line.substr(colon + 1));
    if (HasControl(value, true)) return false;
    headers.emplace(name, value);
    return true;
  }

  // The body's framing, checked before any of it is read.
  int CheckFraming(const httplib::Request& req, bool& chunked, size_t& length) const {
    chunked = false;
    length = 0;
    if (req.has_header("Transfer-Encoding")) {
      if (req.has_header("Content-Length")) return 400;
      if (req.get_header_value_count("Transfer-Encoding") != 1 ||
          !EqualFoldAscii(req.get_header_value("Transfer-Encoding"), "chunked")) {
        return 415;
      }
      chunked = true;
    }
    const size_t lengths = req.get_header_value_count("Content-Length");
    for (size_t i = 0; i < lengths; ++i) {
      const std::string v = req.get_header_value("Content-Length", i);
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
        return 400;
      }
      const size_t n = std::stoull(v);
      if (i > 0 && n != length) return 400;
      length = n;
    }
    const size_t encodings = req.get_header_value_count("Content-Encoding");
    for (size_t i = 0; i < encodings; ++i) {
      const std::string header = req.get_header_value("Content-Encoding", i);
      std::string_view v = header;
      while (true) {
        const size_t comma = v.find(',');
        const std::string_view coding = Trim(v.substr(0, comma));
        if (!coding.empty() && !EqualFoldAscii(coding, "identity")) return 415;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    if (length > limits_.max_body_bytes) return 413;
    return kRead;
  }

  int ReadBody(httplib::Request& req) {
    bool chunked = false;
    size_t length = 0;
    if (int rc = CheckFraming(req, chunked, length); rc != kRead) return rc;
    if ((chunked || length > 0) && req.version == "HTTP/1.1" &&
        EqualFoldAscii(req.get_header_value("Expect"), "100-continue")) {
      if (!conn_.Write("HTTP/1.1 100 Continue\r\n\r\n", limits_.read_timeout)) return kGone;
    }
    return chunked ? ReadChunked(req.body) : ReadExact(length, req.body);
  }

  int ReadExact(size_t n, std::string& out) {
    out.reserve(out.size() + n);
    while (n > 0) {
      if (Available() == 0 && Fill(deadline_) <= 0) return Broken();
      const size_t take = std::min(n, Available());
      out.append(buf_, pos_, take);
      pos_ += take;
      n -= take;
    }
    return kRead;
  }

  int ReadChunked(std::string& out) {
    std::string line;
    while (true) {
      if (int rc = ReadLine(kMaxChunkLine, 400, line); rc != kRead) return rc;
      const std::string_view digits = Trim(std::string_view(line).substr(0, line.find(';')));
      if (digits.empty() || digits.size() > 8 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return 400;
      }
      const size_t size = std::stoul(std::string(digits), nullptr, 16);
      if (size == 0) break;
      if (size > limits_.max_body_bytes - out.size()) return 413;
      if (int rc = ReadExact(size, out); rc != kRead) return rc;
      if (int rc = ReadLine(0, 400, line); rc != kRead) return rc;  // the chunk's line end
    }
    // Trailers are read and dropped, within the head's bounds.
    size_t budget = limits_.max_head_bytes;
    for (size_t lines = 0;; ++lines) {
      if (int rc = ReadLine(budget, 431, line); rc != kRead) return rc;
      if (line.empty()) return kRead;
      if (lines == limits_.max_header_lines) return 431;
      budget -= std::min(budget, line.size() + 2);
    }
  }

  Transport& conn_;
  const HttpLimits& limits_;
  std::string buf_;
  size_t pos_ = 0;
  SteadyTime deadline_{};
  bool timed_out_ = false;
};

// Fills the request's path, query parameters and addresses from what was read.
void CompleteRequest(const Transport& conn, httplib::Request& req) {
  const std::string_view target = req.target;
  const size_t question = target.find('?');
  req.path = DecodeUrl(target.substr(0, question), /*plus_as_space=*/false);
  if (question != std::string_view::npos) ParseQueryText(target.substr(question + 1), req.params);
  conn.Peer(req.remote_addr, req.remote_port);
  conn.Local(req.local_addr, req.local_port);
}

bool WantsClose(const httplib::Request& req) {
  const std::string connection = req.get_header_value("Connection");
  if (ListHas(connection, "close")) return true;
  return req.version == "HTTP/1.0" && !ListHas(connection, "keep-alive");
}

bool HasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void AppendHeaderText(std::string_view text, std::string& out) {
  // A handler's header value never ends the header early.
  for (const char ch : text) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
}

bool HexDigit(char c, int& value) {
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else {
    return false;
  }
  return true;
}

// The value of the `count` hex digits at `pos`; false when any is missing.
bool HexAt(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    int digit = 0;
    if (!HexDigit(s[i], digit)) return false;
    value = value * 16 + digit;
  }
  return true;
}

// Appends the UTF-8 form of a code point below U+10000; a surrogate half
// (U+D800 to U+DFFF) has none and adds nothing.
void AppendUtf8(int code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0xD800 || code >= 0xE000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Calls `piece` with each part of `s` between `sep`s, trimmed of blanks and
// tabs; parts left empty are skipped.
template <typename Piece>
void ForEachPiece(std::string_view s, char sep, const Piece& piece) {
  while (true) {
    const size_t end = s.find(sep);
    if (const std::string_view part = Trim(s.substr(0, end)); !part.empty()) piece(part);
    if (end == std::string_view::npos) return;
    s.remove_prefix(end + 1);
  }
}

}  // namespace

std::string DecodeUrl(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int value = 0;
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == 'u' && HexAt(s, i + 2, 4, value)) {
      AppendUtf8(value, out);
      i += 5;
    } else if (s[i] == '%' && i + 1 < s.size() && s[i + 1] != 'u' && HexAt(s, i + 1, 2, value)) {
      out += static_cast<char>(value);
      i += 2;
    } else if (plus_as_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

void ParseQueryText(std::string_view query, httplib::Params& params) {
  std::set<std::string_view> seen;
  ForEachPiece(query, '&', [&](std::string_view pair) {
    if (!seen.insert(pair).second) return;
    // "=v" gives the key "v", and in "a=b=c" the last part is the value.
    std::string_view key;
    std::string_view value;
    ForEachPiece(pair, '=', [&](std::string_view part) { (key.empty() ? key : value) = part; });
    if (key.empty()) return;
    params.emplace(DecodeUrl(key, /*plus_as_space=*/true),
                   DecodeUrl(value, /*plus_as_space=*/true));
  });
}

ssize_t SocketTransport::Read(char* buf, size_t size, SteadyTime deadline) {
  while (true) {
    const ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const int wait = PollTimeout(deadline);
    if (wait == 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return -1;
  }
}

bool SocketTransport::Write(std::string_view data, milliseconds stall) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd_, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(stall.count()));
    if (rc == 0) return false;
    if (rc < 0 && errno != EINTR) return false;
  }
  return true;
}

void SocketTransport::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

void SocketTransport::Peer(std::string& ip, int& port) const {
  SockAddress(fd_, ::getpeername, ip, port);
}
void SocketTransport::Local(std::string& ip, int& port) const {
  SockAddress(fd_, ::getsockname, ip, port);
}

std::string RefusalText(int status) {
  switch (status) {
    case 400:
      return "400 bad request";
    case 408:
      return "408 request timeout";
    case 413:
      return "413 request body too large";
    case 414:
      return "414 request URI too long";
    case 415:
      return "415 unsupported content encoding";
    case 431:
      return "431 request header fields too large";
    case 503:
      return "503 too many connections";
    default:
      return std::to_string(status);
  }
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

namespace {

// The status line and headers; a body is announced by its length, or as
// chunked when `chunked`.
std::string FormatHead(const httplib::Response& res, bool close, milliseconds idle_timeout,
                       bool chunked) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " ";
  out += ReasonPhrase(res.status);
  out += "\r\n";
  const bool no_body = HasNoBody(res.status);
  for (const auto& [name, value] : res.headers) {
    if (EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Connection") ||
        EqualFoldAscii(name, "Keep-Alive") || EqualFoldAscii(name, "Transfer-Encoding")) {
      continue;
    }
    AppendHeaderText(name, out);
    out += ": ";
    AppendHeaderText(value, out);
    out += "\r\n";
  }
  if (!no_body) {
    if ((chunked || !res.body.empty()) && !res.has_header("Content-Type")) {
      out += "Content-Type: text/plain\r\n";
    }
    out += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                   : "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else {
    out += "Keep-Alive: timeout=" +
           std::to_string(std::chrono::ceil<std::chrono::seconds>(idle_timeout).count()) + "\r\n";
  }
  out += "\r\n";
  return out;
}

bool Streamed(const httplib::Response& res) {
  return res.is_chunked_content_provider_ && res.content_provider_ != nullptr;
}

// Writes an answer whose body a provider writes as it goes (one chunk per
// piece), then the last chunk. False when the connection must end: a write
// failed or the provider failed, and then the last chunk is not sent, so the
// client sees a broken answer rather than a short one that looks whole.
bool WriteStreamed(Transport& conn, httplib::Response& res, bool close, bool head_only,
                   const HttpLimits& limits) {
  const bool no_body = HasNoBody(res.status);
  if (!conn.Write(FormatHead(res, close, limits.idle_timeout, !no_body), limits.read_timeout)) {
    return false;
  }
  if (no_body || head_only) return true;
  bool ok = true;
  bool ended = false;
  size_t offset = 0;
  httplib::DataSink sink;
  sink.write = [&](const char* data, size_t n) {
    if (!ok) return false;
    if (n == 0) return true;  // an empty chunk would end the answer
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    std::string chunk = size;
    chunk.append(data, n);
    chunk += "\r\n";
    ok = conn.Write(chunk, limits.read_timeout);
    offset += n;
    return ok;
  };
  sink.done = [&] { ended = true; };
  sink.is_writable = [&] { return ok; };
  while (ok && !ended) {
    if (!res.content_provider_(offset, 0, sink)) ok = false;
  }
  ok = ok && conn.Write("0\r\n\r\n", limits.read_timeout);
  res.content_provider_success_ = ok;
  return ok;
}

}  // namespace

std::string FormatResponse(const httplib::Response& res, bool close, bool head_only,
                           milliseconds idle_timeout) {
  std::string out = FormatHead(res, close, idle_timeout, false);
  if (!HasNoBody(res.status) && !head_only) out += res.body;
  return out;
}

void ServeConnection(Transport& conn, const HttpLimits& limits, const ConnectionHooks& hooks) {
  RequestReader reader(conn, limits);
  // The first request is due within read_timeout of the connection's start.
  SteadyTime first_byte_by = steady_clock::now() + limits.read_timeout;
  bool first = true;
  while (true) {
    if (!reader.WaitFirstByte(first_byte_by)) return;
    const SteadyTime request_by = first ? first_byte_by : steady_clock::now() + limits.read_timeout;
    first = false;

    httplib::Request req;
    httplib::Response res;
    res.version = "HTTP/1.1";
    const int rc = reader.Read(request_by, req);
    if (rc == kGone) return;
    if (rc != kRead) {
      // What follows on the connection is no longer a request boundary.
      CompleteRequest(conn, req);
      res.status = rc;
      res.set_content(RefusalText(rc), "text/plain; charset=utf-8");
      if (hooks.refused) hooks.refused(req, res);
      if (conn.Write(FormatResponse(res, true, false, limits.idle_timeout), limits.read_timeout)) {
        conn.CloseWrite();
        reader.Drain(steady_clock::now() + std::min(limits.read_timeout, kMaxLinger));
      }
      return;
    }

    CompleteRequest(conn, req);
    try {
      hooks.serve(req, res);
    } catch (...) {
      res = httplib::Response();
      res.status = 500;
    }
    if (res.status == -1) res.status = 200;
    const bool close = WantsClose(req);
    const bool head_only = req.method == "HEAD";
    const bool written =
        Streamed(res) ? WriteStreamed(conn, res, close, head_only, limits)
                      : conn.Write(FormatResponse(res, close, head_only, limits.idle_timeout),
                                   limits.read_timeout);
    if (!written || close) return;
    first_byte_by = steady_clock::now() + limits.idle_timeout;
  }
}

}  // namespace ostrel::server
