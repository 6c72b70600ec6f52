// Runs wrk (Debian package wrk) against a URL and reads its summary, for the
// HTTP load tools of this folder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace ostrel::bench {

struct WrkResult {
  double rps = 0;
  long failed = 0;     // socket errors and non-2xx/3xx answers
  std::string output;  // wrk's own
};

// Standard output of `cmd`.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline bool HaveWrk() { return std::system("command -v wrk >/dev/null") == 0; }

// `lua`: a wrk script (for a POST), or empty for GET. Prints wrk's output
// when it has no rate to read.
inline WrkResult Wrk(const std::string& url, const std::string& lua, int seconds, int connections,
                     int threads) {
  const std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                          " -d" + std::to_string(seconds) + "s" +
                          (lua.empty() ? "" : " -s " + lua) + " '" + url + "' 2>&1";
  WrkResult r;
  r.output = RunCommand(cmd);
  const std::string& out = r.output;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.rps = std::stod(m[1]);
  } else {
    std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
  }
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    r.failed += std::stol(m[1]);
  }
  if (std::regex_search(
          out, m,
          std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    for (int i = 1; i <= 4; ++i) r.failed += std::stol(m[i]);
  }
  return r;
}

// A wrk script that POSTs `body` as JSON.
inline std::string PostScript(const std::string& body) {
  return "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\nwrk.body = "
         "[[" +
         body + "]]\n";
}

}  // namespace ostrel::bench
