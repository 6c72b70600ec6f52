// HTTP/1.1 on one connection: reads requests within fixed bounds, hands each
// to a handler and writes its answer, until the connection is done.
//
//   SocketTransport conn(fd);
//   ServeConnection(conn, limits, {.serve = dispatch, .refused = log_refusal});
//
// Bounds, each answered and then the connection closed, since what follows
// on it is no longer a request boundary:
//   - request line longer than max_request_line (or no line end within the
//     head's bound): 414; head (request line, headers and chunked trailers)
//     longer than max_head_bytes or with more than max_header_lines lines: 431;
//   - body above max_body_bytes, by Content-Length or by counting chunks: 413;
//   - a Content-Encoding other than identity, or a Transfer-Encoding other
//     than chunked: 415 (nothing is ever inflated);
//   - a malformed request line, header or chunk, an unknown method or
//     version, or Content-Length beside Transfer-Encoding: 400;
//   - a request not read in full by its deadline: 408.
// The body is kept as it came, whatever its content type: form bodies are not
// parsed into parameters.
//
// Time: the first request must arrive in full within read_timeout of the
// connection's start, so a client that connects and sends nothing is closed
// then, silently. Between requests of a kept-alive connection the server waits
// up to idle_timeout for the next request's first byte, and that request must
// then arrive in full within read_timeout of it. Writing an answer stops when
// the client takes no byte for read_timeout.
//
// A handler may stream its answer's body instead of setting it whole
// (httplib::Response::set_chunked_content_provider): the head goes out with
// "Transfer-Encoding: chunked", each piece the provider writes is one chunk,
// each write bounded like any answer's. A provider that fails (returns false)
// ends the connection without the last chunk, so the client sees a broken
// answer, never a short one that looks whole. (The provider is read from the
// Response's public fields of the pinned cpp-httplib.)
//
// The connection ends after an answer with "Connection: close" (asked for by
// the client, an HTTP/1.0 request without keep-alive, or a refusal), when the
// peer closes, or on any read or write failure.
//
// Why this loop is ours and not httplib::Server's (of cpp-httplib only the
// Request and Response records are used): the library's server bounds
// neither the number of header lines nor the time a whole request may take
// (its read time-out starts again with every read, so a client sending a
// byte at a time holds a connection for ever), inflates gzip and brotli
// bodies, parses form bodies into parameters, and queues connections for a
// fixed pool of threads with no cap and no answer. Each of those is bounded
// and answered here as listed above. The percent-decoding of the target is
// ours as well (DecodeUrl, ParseQueryText), so nothing depends on the
// library's internal namespace, which changes between releases.
//
// Thread safety: ServeConnection runs on the thread that owns the transport;
// it calls the hooks on that thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel::server {

using SteadyTime = std::chrono::steady_clock::time_point;

struct HttpLimits {
  size_t max_body_bytes = 16u << 20;
  size_t max_head_bytes = 64u << 10;
  size_t max_header_lines = 100;
  size_t max_request_line = 8192;
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
};

// The byte stream of one connection.
class Transport {
 public:
  virtual ~Transport() = default;
  // Reads up to `size` bytes, waiting no later than `deadline`. Returns the
  // number read, 0 at the end of the stream, -1 on an error or when the
  // deadline passed.
  virtual ssize_t Read(char* buf, size_t size, SteadyTime deadline) = 0;
  // Writes all of `data`; false on an error or when the peer takes no byte
  // for `stall`.
  virtual bool Write(std::string_view data, std::chrono::milliseconds stall) = 0;
  // Ends the sending side: the peer reads the end of the stream after what
  // was written, while input can still be read.
  virtual void CloseWrite() {}
  virtual void Peer(std::string& ip, int& port) const = 0;
  virtual void Local(std::string& ip, int& port) const = 0;
};

// A connected socket, read and written with poll(2) deadlines. Shutting the
// socket down from another thread ends any wait at once.
class SocketTransport : public Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}
  ssize_t Read(char* buf, size_t size, SteadyTime deadline) override;
  bool Write(std::string_view data, std::chrono::milliseconds stall) override;
  void CloseWrite() override;
  void Peer(std::string& ip, int& port) const override;
  void Local(std::string& ip, int& port) const override;

 private:
  const int fd_;
};

struct ConnectionHooks {
  // Answers one request; an exception it throws is answered 500.
  std::function<void(const httplib::Request&, httplib::Response&)> serve;
  // Called for a request refused before it was served, with `res.status` set
  // and what was read of the request (method, target and headers may be
  // empty): completes the answer and logs it. May be empty.
  std::function<void(const httplib::Request&, httplib::Response&)> refused;
};

// The text body of a refusal: "413 request body too large".
std::string RefusalText(int status);

// The reason phrase of a status code: "OK", "Not Found", "" when unknown.
std::string_view ReasonPhrase(int status);

// The status line, headers and body of an answer. `head_only` leaves the body
// out (HEAD) but keeps its length.
std::string FormatResponse(const httplib::Response& res, bool close, bool head_only,
                           std::chrono::milliseconds idle_timeout);

// Percent-decodes `s`: "%41" and "%u00e9" (written as UTF-8; a surrogate
// half is dropped) are decoded, a '%' not followed by its hex digits stays as
// it is, and '+' becomes a blank when `plus_as_space` (query text, not the
// path).
std::string DecodeUrl(std::string_view s, bool plus_as_space);

// Adds the pairs of the query text "a=1&b=x+y" to `params`, as cpp-httplib
// 0.11 read them before this: pairs split at '&' and then at '=', each part
// trimmed of blanks and tabs and empty parts skipped (so "=v" is the key "v"
// and in "a=b=c" the value is "c"), a pair repeated word for word kept once,
// repeated keys kept, key and value decoded with '+' as a blank.
void ParseQueryText(std::string_view query, httplib::Params& params);

// Serves requests until the connection is done (above). Never throws.
void ServeConnection(Transport& conn, const HttpLimits& limits, const ConnectionHooks& hooks);

}  // namespace ostrel::server
