// Fuzz target: the agent's HTTP serving loop on one connection, in memory.
//
// The first four input bytes set how the rest arrives: read i returns at
// most byte[i % 4] bytes (0: as many as asked), so a request is cut at
// varied places. The end of the input is the end of the stream; deadlines
// are ignored. Small bounds let inputs of a few KiB reach every refusal.
//
// Checked on every request served: it is within the bounds. On every answer
// written: it starts with a status line, and its head has only CRLF line
// ends, whatever the request carried into it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cmd/agent/server/http_wire.h"
#include "fuzz/fuzz_check.h"

namespace ostrel::server {
namespace {

constexpr HttpLimits kLimits{
    .max_body_bytes = 2048,
    .max_head_bytes = 1024,
    .max_header_lines = 16,
    .max_request_line = 256,
};

// Each CR of the head is followed by LF and each LF preceded by CR.
bool HeadLinesEndInCrlf(std::string_view answer) {
  const std::string_view head = answer.substr(0, answer.find("\r\n\r\n"));
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return false;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
  }
  return true;
}

class InputTransport : public Transport {
 public:
  InputTransport(std::string_view read_sizes, std::string_view input)
      : read_sizes_(read_sizes), input_(input) {}

  ssize_t Read(char* buf, size_t size, SteadyTime) override {
    size_t n = std::min(size, input_.size());
    const auto cap = static_cast<unsigned char>(read_sizes_[reads_++ % read_sizes_.size()]);
    if (cap != 0) n = std::min<size_t>(n, cap);
    std::memcpy(buf, input_.data(), n);
    input_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

  bool Write(std::string_view data, std::chrono::milliseconds) override {
    fuzz::Check(data.starts_with("HTTP/1.1 "), "an answer without a status line", data);
    fuzz::Check(HeadLinesEndInCrlf(data), "an answer head with a bare CR or LF", data);
    return true;
  }

  void Peer(std::string& ip, int& port) const override {
    ip = "192.0.2.1";
    port = 40000;
  }
  void Local(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }

 private:
  const std::string_view read_sizes_;
  std::string_view input_;
  size_t reads_ = 0;
};

// Answers the body's size, echoes the decoded path into a header (it may
// hold any byte) and throws for /throw, as a faulty handler would.
void Serve(const httplib::Request& req, httplib::Response& res) {
  fuzz::Check(req.body.size() <= kLimits.max_body_bytes, "a body above the bound was served",
              req.body);
  fuzz::Check(req.headers.size() <= kLimits.max_header_lines,
              "more header lines than the bound were served", req.target);
  fuzz::Check(req.target.size() <= kLimits.max_request_line, "a target above the bound was served",
              req.target);
  if (req.path == "/throw") throw std::runtime_error("handler failed");
  res.status = 200;
  res.set_header("X-Path", req.path);
  res.set_content(std::to_string(req.body.size()), "text/plain");
}

}  // namespace
}  // namespace ostrel::server

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::server;
  constexpr size_t kSizes = 4;
  if (size < kSizes) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  InputTransport conn(input.substr(0, kSizes), input.substr(kSizes));
  ServeConnection(conn, kLimits, {.serve = Serve, .refused = {}});
  return 0;
}
