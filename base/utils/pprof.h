// The run-time diagnostics under /debug/pprof/, independent of the HTTP
// server that carries them: the server hands over the request's parts and
// writes back the answer as it is.
//
//   pprof::Answer a = pprof::Serve({.method = "GET", .name = "profile", .query = &query},
//                                  [&] { return server.stopping(); });
//   reply(a.status, a.content_type, a.body, a.headers);
//
// Names (the path after "/debug/pprof/"):
//   ""            GET: an HTML page listing the profiles below, with links.
//   profile       GET: a CPU profile taken over `seconds` seconds (query, 30
//                 when absent or empty; a whole number from 1 to
//                 kMaxProfileSeconds, otherwise 400 saying so), in gperftools'
//                 CPU profile format (which the pprof tool reads), as an
//                 attachment. One CPU profile at a time: a second request
//                 meanwhile gets 500 "Could not enable CPU profiling: cpu
//                 profiling already in use". The wait looks at `cancelled`
//                 at least every 100 ms and, once it is true, stops early
//                 and answers with what was sampled so far.
//   heap          GET: tcmalloc's sample of the live heap (heap profile
//                 format, as an attachment) when tcmalloc is the program's
//                 allocator. tcmalloc samples only when the process was
//                 started with TCMALLOC_SAMPLE_PARAMETER set (524288 is the
//                 usual period); otherwise the answer is tcmalloc's empty
//                 profile as plain text, whose %warn lines say so. Without
//                 tcmalloc: 501, "heap profile is not available: tcmalloc is
//                 not the allocator of this program".
//   symbol        GET and POST, the pprof symbol protocol: "num_symbols: 1",
//                 then one "0x<hex> <function>" line for each address given
//                 as "0x..+0x.." in the query string (GET) or the body (POST)
//                 that falls in a known function of the program or of a
//                 shared library it loaded; names are demangled.
//   cmdline       GET: the process's arguments separated by NUL characters.
//   goroutine, threadcreate, block, mutex, trace
//                 GET: 501 with a plain text saying that the profile is not
//                 available in this program (it has no such notion).
//   anything else, or another method: 404 "404 page not found".
//
// Every plain-text answer is "text/plain; charset=utf-8". Every answer
// carries X-Content-Type-Options: nosniff.
//
// The CPU profiler is gperftools' (libprofiler). Linking libprofiler also
// means the profiler starts at process start when CPUPROFILE is set in the
// environment; `profile` then answers "already in use".
//
// Thread safety: Serve may be called from any number of threads at once; a
// `profile` request holds its calling thread for its duration.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::pprof {

// The names served besides the index, in the order of the index page; the
// HTTP server registers "/debug/pprof/" plus one GET route for each (and a
// POST route for "symbol").
inline constexpr std::string_view kNames[] = {
    "heap", "goroutine", "block", "threadcreate", "cmdline", "profile", "symbol", "trace", "mutex"};

inline constexpr int kMaxProfileSeconds = 3600;

struct Request {
  std::string_view method;  // "GET", "POST", ...
  std::string_view name;    // the path after "/debug/pprof/"; "" for the index
  // The decoded query parameters; may be null when there are none.
  const std::multimap<std::string, std::string>* query = nullptr;
  std::string_view body;
};

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// Answers one diagnostics request. `cancelled` (may be empty) is asked while
// a CPU profile is being taken; true ends the wait early.
Answer Serve(const Request& request, const std::function<bool()>& cancelled);

}  // namespace ostrel::pprof
