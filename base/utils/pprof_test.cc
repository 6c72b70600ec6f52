/*
 * Calls pprof::Serve directly, with no HTTP server, and checks the status, content type, headers
 * and body of its answers. Plain GET requests go through Get; tests that need another method, a
 * request body or a cancel callback call Serve themselves. The profile tests share the one CPU
 * profiler of the process, so each has to leave it stopped for the next. Two tests start this same
 * binary again through a shell: an environment variable sends the child down another branch of the
 * same test, and its output and exit status carry the result back.
 */
#include "base/utils/pprof.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::pprof {
namespace {

using Query = std::multimap<std::string, std::string>;
using std::chrono::steady_clock;

// A function of this binary that only the local symbol table names.
[[gnu::noinline, gnu::used]] int KnownFunction(int x) {
  // volatile makes the compiler carry out each step, so the function keeps a body of many bytes
  // and an address one byte past its start still lies inside it.
  volatile int acc = x;
  for (int i = 0; i < 7; ++i) acc = acc * 31 + i;
  return acc;
}

// Passes an empty `cancelled`, so a profile asked for through here lasts its full time; without a
// query that is the default of 30 seconds.
Answer Get(std::string_view name, const Query* query = nullptr) {
  return Serve({.method = "GET", .name = name, .query = query}, {});
}

// Gives the first value whose key matches exactly, case included. A missing header and an empty
// value both give "", so compare the result with non-empty text.
std::string Header(const Answer& a, std::string_view key) {
  for (const auto& [k, v] : a.headers) {
    if (k == key) return v;
  }
  return "";
}

// Writes lower-case hex with the prefix and no padding, so 4096 becomes "0x1000". The symbol test
// looks for this exact text in the answer.
std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

TEST(PprofIndex, ListsEveryProfileWithALink) {
  Answer a = Get("");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  EXPECT_NE(a.body.find("<title>/debug/pprof/</title>"), std::string::npos);
  for (std::string_view name : kNames) {
    // The closing quote is left out of the search so that a link may go on after the name, for
    // instance with a query string.
    EXPECT_NE(a.body.find("href=\"" + std::string(name)), std::string::npos) << name;
  }
}

TEST(PprofCmdline, ArgumentsSeparatedByNul) {
  Answer a = Get("cmdline");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  std::string want;
  // GetArgvs holds the command line as it was before gtest took its own flags out, which is what
  // the process was really started with. The expected text has separators between arguments but no
  // NUL after the last.
  for (const std::string& arg : testing::internal::GetArgvs()) {
    if (!want.empty()) want.push_back('\0');
    want += arg;
  }
  EXPECT_EQ(a.body, want);
}

TEST(PprofCmdline, ChildArgumentsKeepBlanksAndEmptyOnes) {
  // Run from a shell so the arguments are known exactly; the child prints its
  // own cmdline answer in hex through this same test.
  if (getenv("OSTREL_PPROF_CMDLINE_CHILD") != nullptr) {
    // Printed in hex because the body contains NUL characters; the parent searches for this line
    // among gtest's own output on the same stream.
    const std::string body = Get("cmdline").body;
    for (unsigned char c : body) std::printf("%02x", c);
    std::printf("\n");
    // Without this return the child would start a child of its own, and so on.
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = "OSTREL_PPROF_CMDLINE_CHILD=1 '" + self +
                          "' --gtest_filter=PprofCmdline.ChildArgumentsKeepBlanksAndEmptyOnes "
                          "'a b' '' c 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  // Each '\0' is appended as a single char; a "\0" literal would append nothing. The empty
  // argument shows as two NULs in a row, so the end of the text reads 61 20 62 00 00 63 in hex.
  std::string want = self + '\0' +
                     "--gtest_filter=PprofCmdline.ChildArgumentsKeepBlanksAndEmptyOnes" + '\0' +
                     "a b" + '\0' + '\0' + "c";
  std::string want_hex;
  for (unsigned char c : want) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    want_hex += buf;
  }
  // The line break pins the end of the arguments: an answer with a NUL after the last one would
  // print 00 before it and not match.
  EXPECT_NE(out.find(want_hex + "\n"), std::string::npos) << out;
}

TEST(PprofSymbol, GetWithoutAddressesAnswersTheCount) {
  Answer a = Get("symbol");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "num_symbols: 1\n");
}

TEST(PprofSymbol, ResolvesProgramAndLibraryAddresses) {
  // Cast to a byte pointer so that fn + 1 is the next byte. The answer must repeat that address as
  // it was asked, not round it down to the start of the function.
  const auto* fn = reinterpret_cast<const char*>(&KnownFunction);
  const std::string inside = Hex(fn + 1);
  const std::string start = Hex(fn);
  void* write_fn = dlsym(RTLD_DEFAULT, "write");
  ASSERT_NE(write_fn, nullptr);
  const std::string libc = Hex(write_fn);
  const std::string known = " ostrel::pprof::(anonymous namespace)::KnownFunction(int)\n";

  // 0x1 is in no object and is left out, as is a word that is no number.
  const std::string list = start + "+0x1+" + inside + "+junk+" + libc;
  struct Case {
    const char* what;
    Answer answer;
  };
  // A query string such as "0x10+0x20" has no '=', so the whole list arrives as a key with an
  // empty value.
  Query raw{{list, ""}};
  // A query decoder may have turned '+' into blanks.
  std::string blanks = list;
  for (char& c : blanks) c = c == '+' ? ' ' : c;
  Query decoded{{blanks, ""}};
  const Case cases[] = {
      {"GET", Get("symbol", &raw)},
      {"GET decoded", Get("symbol", &decoded)},
      {"POST", Serve({.method = "POST", .name = "symbol", .body = list}, {})},
      {"POST with line break",
       Serve({.method = "POST", .name = "symbol", .body = list + "\n"}, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.answer.status, 200);
    const std::string& body = c.answer.body;
    ASSERT_EQ(body.rfind("num_symbols: 1\n", 0), 0u) << body;
    EXPECT_NE(body.find("\n" + start + known), std::string::npos) << body;
    EXPECT_NE(body.find("\n" + inside + known), std::string::npos) << body;
    EXPECT_NE(body.find("\n" + libc + " "), std::string::npos) << body;
    // Only the end of the name is compared, since a C library can give one address several names,
    // such as write and __write.
    EXPECT_NE(body.find("write\n"), std::string::npos) << body;
    // The blank matters: a longer address may well begin with 0x1.
    EXPECT_EQ(body.find("0x1 "), std::string::npos) << body;
    // Four lines are the count line plus one each for start, inside and libc. Two addresses in the
    // same function are not merged.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4) << body;
  }
}

// ---- CPU profile -----------------------------------------------------------

// Sample counts of a CPU profile in gperftools' format: a header of five
// words (0, 3, 0, period in µs, 0), records (count, depth, pcs...), and the
// trailer (0, 1, 0), followed by the memory map as text.
struct ParsedProfile {
  bool header_ok = false;
  uintptr_t period_us = 0;
  uint64_t samples = 0;
  bool trailer_ok = false;
};

ParsedProfile ParseProfile(const std::string& body) {
  ParsedProfile p;
  const size_t words = body.size() / sizeof(uintptr_t);
  std::vector<uintptr_t> w(words);
  std::memcpy(w.data(), body.data(), words * sizeof(uintptr_t));
  // Eight words are the header and the trailer with no record between them. Anything shorter
  // returns with both flags false.
  if (words < 8) return p;
  p.header_ok = w[0] == 0 && w[1] == 3 && w[2] == 0 && w[3] > 0 && w[4] == 0;
  p.period_us = w[3];
  // The bound keeps w[i + 2] readable, so a body that is cut off ends the loop with trailer_ok
  // still false.
  for (size_t i = 5; i + 2 < words;) {
    // Tested before the words are taken as a record, because 0, 1, 0 would also read as a record
    // of count 0 and depth 1. Stopping here keeps the text of the memory map from being read as
    // records.
    if (w[i] == 0 && w[i + 1] == 1 && w[i + 2] == 0) {
      p.trailer_ok = true;
      break;
    }
    p.samples += w[i];
    // A record takes two words plus its depth: with depth 3, i moves from 5 to 10.
    i += 2 + w[i + 1];
  }
  return p;
}

// libprofiler is not built for ThreadSanitizer, which cannot see how it
// synchronises with its SIGPROF handler and reports races inside it.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "libprofiler is not instrumented for ThreadSanitizer"
#else
// The other form returns from the function it stands in, so the macro belongs directly in a test
// body, ahead of any work.
#define SKIP_UNDER_TSAN() (void)0
#endif

// Keeps one core busy so that a profile has samples.
class Spinner {
 public:
  Spinner()
      : thread_([this] {
          volatile uint64_t x = 0;
          while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
        }) {}
  ~Spinner() {
    // Must come before the join, which otherwise waits for a loop that never ends.
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in this order, and the thread reads
  // the flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PprofProfile, OneSecondProfileHasSamples) {
  SKIP_UNDER_TSAN();
  // A directory of its own shows that the temporary file is removed.
  std::string dir_tmpl = (std::filesystem::temp_directory_path() / "pprof_test.XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path is valid only after this call.
  ASSERT_NE(mkdtemp(dir_tmpl.data()), nullptr);
  const std::filesystem::path dir = dir_tmpl;
  const char* old_tmpdir = getenv("TMPDIR");
  // Copied because setenv may invalidate the text getenv returned; after that, old_tmpdir only
  // tells whether the variable was set.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", dir.c_str(), 1);

  Answer a;
  steady_clock::duration took{};
  {
    // The inner block joins the spinning thread before the environment is changed back.
    Spinner spinner;
    Query q{{"seconds", "1"}};
    const auto t0 = steady_clock::now();
    a = Get("profile", &q);
    took = steady_clock::now() - t0;
  }
  if (old_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  // Checked and removed ahead of the ASSERT below, which would leave the test and the directory
  // behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);

  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.content_type, "application/octet-stream");
  EXPECT_EQ(Header(a, "Content-Disposition"), "attachment; filename=\"profile\"");
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(5));
  ParsedProfile p = ParseProfile(a.body);
  EXPECT_TRUE(p.header_ok);
  // This is libprofiler's default rate; CPUPROFILE_FREQUENCY in the environment would change it.
  EXPECT_EQ(p.period_us, 10000u);  // 100 samples a second
  EXPECT_TRUE(p.trailer_ok);
  EXPECT_GT(p.samples, 0u);
  // The memory map follows, so pprof can tell the program's addresses.
  EXPECT_NE(a.body.find(std::filesystem::read_symlink("/proc/self/exe").string()),
            std::string::npos);
}

TEST(PprofProfile, CancelEndsTheWaitEarly) {
  SKIP_UNDER_TSAN();
  Query q{{"seconds", "30"}};
  const auto t0 = steady_clock::now();
  // Turns true 300 ms after t0, far short of the 30 seconds asked for, so only a wait that heeds
  // the callback can meet the upper bound below.
  auto cancelled = [&] { return steady_clock::now() - t0 > std::chrono::milliseconds(300); };
  Answer a = Serve({.method = "GET", .name = "profile", .query = &q}, cancelled);
  const auto took = steady_clock::now() - t0;
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(ParseProfile(a.body).header_ok);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(300 + 100 + 400));  // one poll slice plus slack
}

TEST(PprofProfile, OnlyOneAtATime) {
  SKIP_UNDER_TSAN();
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  Query q{{"seconds", "30"}};
  Answer first;
  std::thread t([&] {
    // Asked first once the profiler runs.
    auto cancelled = [&] {
      started = true;
      return stop.load();
    };
    first = Serve({.method = "GET", .name = "profile", .query = &q}, cancelled);
  });
  // The time limit turns a profiler that never starts into a failure instead of an endless wait.
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (!started && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started);
  Query one{{"seconds", "1"}};
  Answer second = Get("profile", &one);
  // Set only after the second answer is in, so the first profile is still running when the second
  // is refused.
  stop = true;
  // `first` is written by the other thread without a lock, so it may be read only after this join.
  t.join();
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(second.body, "Could not enable CPU profiling: cpu profiling already in use\n");
  EXPECT_EQ(first.status, 200);

  // Free again once the first has ended.
  Answer third = Serve({.method = "GET", .name = "profile", .query = &one}, [] { return true; });
  EXPECT_EQ(third.status, 200) << third.body;
}

TEST(PprofProfile, BadSecondsAreRefused) {
  // 0 and 3601 lie just outside the range, " 1" and "1s" catch a parser that skips blanks or stops
  // at the first non-digit, and the last value is too large for 64 bits.
  for (const char* bad : {"abc", "0", "-1", "1.5", " 1", "1s", "3601", "99999999999999999999"}) {
    Query q{{"seconds", bad}};
    Answer a = Get("profile", &q);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "Bad Request: invalid seconds \"" + std::string(bad) +
                          "\": want a whole number of seconds from 1 to 3600\n");
  }
  // Nothing was started: a profile can be taken at once.
  Answer a = Serve({.method = "GET", .name = "profile", .query = nullptr}, [] { return true; });
  EXPECT_EQ(a.status, 200) << a.body;
}

// ---- heap ------------------------------------------------------------------

TEST(PprofHeap, NotAvailableWithoutTcmalloc) {
  // Needs a process without tcmalloc. The children started with it preloaded run under a filter
  // that leaves this test out.
  Answer a = Get("heap");
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(a.body,
            "heap profile is not available: tcmalloc is not the allocator of this program\n");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The test binary is not linked with tcmalloc; a child copy of it runs with
// tcmalloc preloaded, as the agent runs with it linked.
constexpr const char* kHeapChildEnv = "OSTREL_PPROF_HEAP_CHILD";

// Runs in the child, where a failed check makes the exit status non-zero; the parent sees that
// through pclose.
void CheckHeapInChild(std::string_view mode) {
  Answer a = Get("heap");
  ASSERT_EQ(a.status, 200) << a.body;
  if (mode == "sampled") {
    EXPECT_EQ(a.content_type, "application/octet-stream");
    EXPECT_EQ(Header(a, "Content-Disposition"), "attachment; filename=\"heap\"");
    EXPECT_EQ(a.body.rfind("heap profile:", 0), 0u) << a.body.substr(0, 300);
    EXPECT_NE(a.body.find("@ heap_v2/524288\n"), std::string::npos);
    EXPECT_NE(a.body.find("MAPPED_LIBRARIES:"), std::string::npos);
  } else {
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    EXPECT_NE(a.body.find("TCMALLOC_SAMPLE_PARAMETER"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("@ heap_v2/0\n"), std::string::npos);
  }
}

TEST(PprofHeap, TcmallocSampleWhenTcmallocIsTheAllocator) {
  if (const char* mode = getenv(kHeapChildEnv)) {
    CheckHeapInChild(mode);
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* mode : {"sampled", "unsampled"}) {
    // env -u drops a value inherited from the caller, so the unsampled child really has none.
    // Setting LD_PRELOAD through env loads tcmalloc into the test binary only, not into the shell.
    std::string cmd = std::string("env -u TCMALLOC_SAMPLE_PARAMETER ") + kHeapChildEnv + "=" +
                      mode + " LD_PRELOAD=libtcmalloc.so.4 ";
    // Has to be added before the program's path, since env takes what follows the path as
    // arguments of the program.
    if (std::string_view(mode) == "sampled") cmd += "TCMALLOC_SAMPLE_PARAMETER=524288 ";
    cmd += "'" + self + "' --gtest_filter=PprofHeap.TcmallocSampleWhenTcmallocIsTheAllocator 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // If the library cannot be loaded, the loader warns and goes on without it; the child then
    // fails on the 501 answer, and `out` shows both.
    EXPECT_EQ(pclose(p), 0) << mode << ":\n" << out;
  }
}
#endif

// ---- the rest --------------------------------------------------------------

TEST(PprofServe, ProfilesThisProgramHasNotAreNotAvailable) {
  for (const char* name : {"goroutine", "threadcreate", "block", "mutex", "trace"}) {
    Answer a = Get(name);
    EXPECT_EQ(a.status, 501) << name;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, std::string(name) + " profile is not available in this program\n");
    EXPECT_EQ(Header(a, "X-Content-Type-Options"), "nosniff");
  }
}

TEST(PprofServe, UnknownNamesAndMethodsAreNotFound) {
  struct Case {
    const char* method;
    const char* name;
  };
  // Names must match as a whole, so "heap/" and "profile/x" are unknown, and POST is accepted for
  // symbol alone.
  for (const Case& c :
       {Case{"GET", "allocs"}, Case{"GET", "heap/"}, Case{"GET", "nope"}, Case{"GET", "profile/x"},
        Case{"GET", "/"}, Case{"POST", "heap"}, Case{"POST", ""}, Case{"PUT", "symbol"},
        Case{"DELETE", "cmdline"}, Case{"POST", "profile"}}) {
    Answer a = Serve({.method = c.method, .name = c.name}, {});
    EXPECT_EQ(a.status, 404) << c.method << " " << c.name;
    // Compared in full: this text has no line break at its end, unlike the 400, 500 and 501
    // answers.
    EXPECT_EQ(a.body, "404 page not found");
  }
}

}  // namespace
}  // namespace ostrel::pprof
