/*
 * Exercises the logger end to end: records go into a fresh TempDir under a clock the test
 * controls, are read back line by line and parsed into ordered pairs for exact comparison.
 * GlobalLoggerTest cases install a process-wide logger with SetLogger and log through Info and
 * Error, while LoggerTest cases build their own Logger or call the text helpers directly. The TZ
 * variable is shared process state as well, which ScopedTz changes and puts back. Further tests
 * cover failure reports, rotation, write syscalls and concurrent writers.
 */
#include "pkg/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/fake_time.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace ostrel::logger_test_support {

// A caller with a known qualified name; returns the line of its call.
int WriteCheckTimeout() {
  // The return below counts back one line, so the call has to stay on a single line directly above
  // it. The namespace is a named one because RecordHasBaseKeysInOrder expects the full qualified
  // name under the caller key.
  logger::Info("---> Check timeout", "Execute checkout SUCCESSFULLY");
  return __LINE__ - 1;
}

}  // namespace ostrel::logger_test_support

namespace ostrel::logger {
namespace {

// kT0 adds 10 * 3600 + 20 * 60 + 30 = 37230 seconds and 123 ms to this midnight, and the expected
// time texts in the tests follow from that.
constexpr int64_t kJan5th2024 = 1704412800;  // 2024-01-05T00:00:00Z
// 2024-01-05T10:20:30.123Z
const system_clock::time_point kT0 =
    system_clock::time_point(seconds(kJan5th2024 + 10 * 3600 + 20 * 60 + 30)) + milliseconds(123);

// Runs a scope in a fixed local zone given as a POSIX TZ rule, so no zone
// database is needed and the machine's zone does not matter.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied because the pointer from getenv may not survive the setenv below. An
    // unset TZ leaves saved_ empty, which the destructor tells apart from a TZ set to an empty
    // string.
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer; path_ keeps a copy that
    // outlives tmpl.
    std::string tmpl = (fs::temp_directory_path() / "logger_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Line ends are dropped, so a missing last one goes unnoticed here. A file that does not exist
// gives no lines, which LevelSelection relies on for levels that write nothing.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The top-level pairs of a flat JSON object in the order written, repeated
// keys included (a parse into a map would hide both).
using Pairs = std::vector<std::pair<std::string, nlohmann::json>>;

// Receives the parser's events and appends each value to the caller's vector under the key seen
// last. Returning false from a handler stops the parse and makes sax_parse return false, which is
// how arrays, nested objects and binary values are refused. The vector is held by reference and
// has to outlive the collector.
class PairCollector : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PairCollector(Pairs& out) : out_(out) {}
  bool null() override { return Add(nullptr); }
  bool boolean(bool v) override { return Add(v); }
  bool number_integer(number_integer_t v) override { return Add(v); }
  bool number_unsigned(number_unsigned_t v) override { return Add(v); }
  bool number_float(number_float_t v, const string_t&) override { return Add(v); }
  bool string(string_t& v) override { return Add(v); }
  bool binary(binary_t&) override { return false; }
  // The outer brace takes depth_ from 0 to 1; a nested one would make it 2 and stop the parse.
  bool start_object(std::size_t) override { return ++depth_ == 1; }
  bool end_object() override { return --depth_ == 0; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Add(nlohmann::json v) {
    out_.emplace_back(key_, std::move(v));
    return depth_ == 1;
  }
  Pairs& out_;
  std::string key_;
  int depth_ = 0;
};

// Pairs of one record line; fails the test when the line is not one flat
// JSON object.
Pairs ParseRecord(const std::string& line) {
  Pairs pairs;
  PairCollector collector(pairs);
  EXPECT_TRUE(nlohmann::json::sax_parse(line, &collector)) << line;
  return pairs;
}

std::vector<std::string> Keys(const Pairs& pairs) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  return keys;
}

LoggerConfig ConfigFor(const TempDir& dir, std::string level = "") {
  LoggerConfig config;
  config.file_path = dir / "agent.log";
  config.level = std::move(level);
  return config;
}

// Write syscalls made by this process so far.
// None under the sanitizers, whose runtime probes memory with writes of its own.
std::optional<long long> WriteSyscalls() {
#if defined(__SANITIZE_ADDRESS__)
  return std::nullopt;
#endif
  std::ifstream io("/proc/self/io");
  // The file holds pairs of a name with a colon and a number, so the loop reads both until syscw
  // turns up. The count is for the whole process, so a write by another thread would show in it
  // too.
  for (std::string key; io >> key;) {
    long long value;
    io >> value;
    if (key == "syscw:") return value;
  }
  return std::nullopt;
}

// Fields that make a record of at least `bytes`: each text of a record is
// cut at 64 KiB, so a big record takes many.
std::vector<Field> BulkFields(size_t bytes) {
  static const std::string chunk(60 * 1024, 'x');
  std::vector<Field> fields;
  // Rounds up to whole chunks of 61440 bytes: 1 MiB gives 18 fields with 1105920 bytes of text,
  // 700 KiB gives 12 with 737280.
  for (size_t n = 0; n < bytes; n += chunk.size()) fields.emplace_back("bulk", chunk);
  return fields;
}

// TearDown runs before the fixture's members are destroyed, so the global logger is replaced
// before dir_ deletes the directory it writes in. It also keeps one test's logger from receiving
// the records of the next.
class GlobalLoggerTest : public testing::Test {
 protected:
  void TearDown() override { SetLogger(nullptr); }
  TempDir dir_;
};

TEST_F(GlobalLoggerTest, RecordHasBaseKeysInOrder) {
  // The offset in a POSIX rule is what gets added to local time to reach UTC, so XST-8 lies eight
  // hours ahead and 10:20:30Z becomes 18:20:30.
  ScopedTz tz("XST-8");
  ManualClock clock(kT0);
  SetLogger(std::make_unique<Logger>(ConfigFor(dir_), clock));

  const int line = logger_test_support::WriteCheckTimeout();

  const std::vector<std::string> lines = ReadLines(dir_ / "agent.log");
  ASSERT_EQ(lines.size(), 1u);
  const Pairs pairs = ParseRecord(lines[0]);
  EXPECT_EQ(Keys(pairs), (std::vector<std::string>{"level", "time", "message", "detail", "file",
                                                   "caller", "line"}));
  const Pairs expected = {
      {"level", "INFO"},
      {"time", "2024-01-05T18:20:30.123+0800"},
      {"message", "---> Check timeout"},
      {"detail", "Execute checkout SUCCESSFULLY"},
      {"file", "logger_test.cc"},
      {"caller", "ostrel::logger_test_support::WriteCheckTimeout"},
      {"line", line},
  };
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(pairs[6].second.is_number()) << lines[0];
}

TEST_F(GlobalLoggerTest, MapsFollowLineAsStringsInArgumentOrder) {
  ManualClock clock(kT0);
  SetLogger(std::make_unique<Logger>(ConfigFor(dir_), clock));

  // std::map iterates in key order, and SN_DB sorts before SN_Param, hence the order expected
  // below.
  Error("Update data error", "has ip:[10.0.0.1], bu sn is not match",
        std::map<std::string, std::string>{{"SN_DB", "SN001"}, {"SN_Param", "SN002"}});
  // Several maps in argument order; a pair repeating a base key is written
  // again under that key.
  std::map<std::string, std::string> first = {{"Ip", "10.0.0.1"}};
  std::map<std::string, std::string> second = {{"detail", "again"}, {"msg", "say \"hi\""}};
  Info("two maps", "d", first, second);
  // A braced list, unlike a map, can hold the same key twice, and both pairs must come out.
  Info("list", "d", {{"cmd", "ls"}, {"cmd", "pwd"}});

  const std::vector<std::string> lines = ReadLines(dir_ / "agent.log");
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<Pairs> records = {ParseRecord(lines[0]), ParseRecord(lines[1]),
                                      ParseRecord(lines[2])};
  // Seven base pairs fill the indexes 0 to 6. Checking that here keeps each begin() + 7 below
  // inside its vector and makes sure it starts right after the line key.
  for (const Pairs& r : records) {
    ASSERT_GE(r.size(), 7u);
    ASSERT_EQ(r[6].first, "line");
  }
  EXPECT_EQ(records[0][0].second, "ERROR");
  EXPECT_EQ(Pairs(records[0].begin() + 7, records[0].end()),
            (Pairs{{"SN_DB", "SN001"}, {"SN_Param", "SN002"}}));
  EXPECT_EQ(Pairs(records[1].begin() + 7, records[1].end()),
            (Pairs{{"Ip", "10.0.0.1"}, {"detail", "again"}, {"msg", "say \"hi\""}}));
  EXPECT_EQ(records[1][3], (std::pair<std::string, nlohmann::json>{"detail", "d"}));
  EXPECT_EQ(Pairs(records[2].begin() + 7, records[2].end()),
            (Pairs{{"cmd", "ls"}, {"cmd", "pwd"}}));
}

TEST_F(GlobalLoggerTest, RecordsBeforeInitAreDropped) {
  SetLogger(nullptr);
  Info("early", "nobody listens");
  Error("early", "nobody listens", {{"k", "v"}});

  ManualClock clock(kT0);
  SetLogger(std::make_unique<Logger>(ConfigFor(dir_), clock));
  Info("late", "written");

  const std::vector<std::string> lines = ReadLines(dir_ / "agent.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseRecord(lines[0])[2].second, "late");
}

TEST(LoggerTest, LevelSelection) {
  struct Case {
    std::string level;
    bool info;
    bool error;
  };
  // The columns are the level text, then whether kInfo and kError get through. Case does not
  // matter, warn and error let only kError pass, and fatal stops both. Texts that are not
  // recognised, such as panic or info with a leading space, act like info.
  const Case cases[] = {
      {"info", true, true},    {"INFO", true, true},   {"warn", false, true},
      {"error", false, true},  {"Error", false, true}, {"fatal", false, false},
      {"FATAL", false, false}, {"Debug", true, true},  {"", true, true},
      {"verbose", true, true}, {"panic", true, true},  {" info", true, true},
  };
  ManualClock clock(kT0);
  for (const Case& c : cases) {
    SCOPED_TRACE("level \"" + c.level + "\"");
    TempDir dir;
    Logger logger(ConfigFor(dir, c.level), clock);
    EXPECT_EQ(logger.Enabled(Level::kInfo), c.info);
    EXPECT_EQ(logger.Enabled(Level::kError), c.error);
    logger.Write(Level::kInfo, "i", "", {});
    logger.Write(Level::kError, "e", "", {});

    std::vector<std::string> written;
    for (const std::string& line : ReadLines(dir / "agent.log")) {
      written.push_back(ParseRecord(line)[0].second);
    }
    std::vector<std::string> expected;
    if (c.info) expected.push_back("INFO");
    if (c.error) expected.push_back("ERROR");
    EXPECT_EQ(written, expected);
    // A logger that writes nothing never creates its file.
    EXPECT_EQ(fs::exists(dir / "agent.log"), c.info || c.error);
  }
}

TEST(LoggerTest, UnknownPositionAndAwkwardText) {
  TempDir dir;
  ManualClock clock(kT0);
  Logger logger(ConfigFor(dir), clock);
  const std::string detail = "first line\nsecond\tline \"quoted\" back\\slash \x01 命令下发";
  logger.Write(Level::kInfo, Brief("标题", std::source_location()), detail, {});

  const std::string content = ReadFile(dir / "agent.log");
  ASSERT_FALSE(content.empty());
  // The line break inside the detail must not end the record.
  EXPECT_EQ(content.find('\n'), content.size() - 1);
  // Looks at the raw bytes, since a parse would undo the escapes: the line break and the control
  // byte must be escaped, while the Chinese text stays as plain UTF-8.
  EXPECT_NE(content.find(R"("first line\nsecond\tline \"quoted\" back\\slash \u0001 命令下发")"),
            std::string::npos)
      << content;
  const Pairs pairs = ParseRecord(content.substr(0, content.size() - 1));
  ASSERT_EQ(pairs.size(), 7u);
  EXPECT_EQ(pairs[2].second, "标题");
  EXPECT_EQ(pairs[3].second, detail);
  EXPECT_EQ(pairs[4].second, "");
  EXPECT_EQ(pairs[5].second, "???");
  EXPECT_EQ(pairs[6].second, 0);
}

// A detail or field value as long as a client cares to send is cut at 64 KiB,
// never inside a character, and says how long it was.
TEST(LoggerTest, LongTextsAreCutAt64KiB) {
  // 65536 = 21845 * 3 + 1, so the cut falls back to 65535; 30000 characters make the 90000 bytes.
  std::string euros;  // three bytes a character: 64 KiB falls inside one
  while (euros.size() < 90000) euros += "\u20ac";
  // The leading byte shifts the 4-byte characters: 1 + 16383 * 4 = 65533 is the last character end
  // within 65536, and the whole text is 70001 bytes long.
  std::string four = "a";
  while (four.size() < 70000) four += "\xf0\x9f\x98\x80";
  const std::string cut = "\u2026[cut: ";
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"short", "short"},
      {std::string(65536, 'x'), std::string(65536, 'x')},
      {std::string(65537, 'x'), std::string(65536, 'x') + cut + "65537 bytes in all]"},
      {std::string(2949120, 'x'), std::string(65536, 'x') + cut + "2949120 bytes in all]"},
      {euros, euros.substr(0, 65535) + cut + "90000 bytes in all]"},
      {four, four.substr(0, 65533) + cut + std::to_string(four.size()) + " bytes in all]"},
      // A line break past the cut cannot reach the file.
      {std::string(65536, 'x') + "\nforged", std::string(65536, 'x') + cut + "65543 bytes in all]"},
  };
  TempDir dir;
  ManualClock clock(kT0);
  Logger logger(ConfigFor(dir), clock);
  for (const auto& c : cases) {
    logger.Write(Level::kError, "title", c.text, {{"Ip", c.text}, {"Sn", "SN1"}});
  }
  const std::vector<std::string> lines = ReadLines(dir / "agent.log");
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    // Two texts cut at 65536 make 131072 bytes, which leaves under 9000 for the keys, the cut
    // notes and the rest.
    EXPECT_LT(lines[i].size(), 140000u);
    const Pairs pairs = ParseRecord(lines[i]);
    ASSERT_EQ(pairs.size(), 9u);
    EXPECT_EQ(pairs[3].second, cases[i].want);
    EXPECT_EQ(pairs[7], (std::pair<std::string, nlohmann::json>{"Ip", cases[i].want}));
    EXPECT_EQ(pairs[8].second, "SN1");
  }
}

TEST(LoggerTest, JsonStringEscaping) {
  struct Case {
    std::string in;
    std::string out;  // without the surrounding quotes
  };
  // Each byte that is not part of valid UTF-8 becomes its own U+FFFD, so the three bytes of a
  // surrogate give three of them. The literal with the invalid byte between a and b is split
  // because a hex escape takes in as many hex digits as follow, and b is one.
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"</script>&", "</script>&"},  // HTML characters stay as they are
      {"命令下发", "命令下发"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // 4-byte sequence
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // never valid
      {"\xe5\x91", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short at the end
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string out = "prefix:";
    AppendJsonString(c.in, out);
    EXPECT_EQ(out, "prefix:\"" + c.out + "\"");
    // Whatever went in, a JSON reader accepts what came out.
    EXPECT_TRUE(nlohmann::json::accept(out.substr(7)));
  }
}

TEST(LoggerTest, TimeText) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string text;
  };
  // West of Greenwich has a positive POSIX offset: <-0330>3:30 turns 10:20:30 into 06:50:30, and
  // <+0545>-5:45 turns it into 16:05:30. A zero offset is written as Z. One millisecond before the
  // epoch must read 23:59:59.999 of the day before, so seconds have to be rounded down, not toward
  // zero.
  const Case cases[] = {
      {"UTC0", kT0, "2024-01-05T10:20:30.123Z"},
      {"XST-8", kT0, "2024-01-05T18:20:30.123+0800"},
      {"<-0330>3:30", kT0, "2024-01-05T06:50:30.123-0330"},
      {"<+0545>-5:45", kT0, "2024-01-05T16:05:30.123+0545"},
      // Milliseconds are cut, not rounded, also before the epoch.
      {"UTC0", kT0 + std::chrono::microseconds(999), "2024-01-05T10:20:30.123Z"},
      {"UTC0", system_clock::time_point(-milliseconds(1)), "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    std::string out;
    AppendTime(c.t, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(LoggerTest, CallerNameFromGccSignatures) {
  struct Case {
    std::string_view signature;
    std::string_view name;
  };
  const Case cases[] = {
      {"ostrel::Status ostrel::entity::ServerStore::Put(const ostrel::entity::ServerInfo&)",
       "ostrel::entity::ServerStore::Put"},
      {"int main()", "main"},
      {"ns::S::S()", "ns::S::S"},
      {"ns::S::~S()", "ns::S::~S"},
      {"static int ns::S::st()", "ns::S::st"},
      {"virtual void ns::S::v() const", "ns::S::v"},
      {"bool ns::S::operator<(const ns::S&) const", "ns::S::operator<"},
      {"ns::S& ns::S::operator<<(int)", "ns::S::operator<<"},
      {"bool ns::operator<=>(const A&, const A&)", "ns::operator<=>"},
      {"void ns::S::operator()()", "ns::S::operator()"},
      {"int& ns::S::operator[](size_t)", "ns::S::operator[]"},
      {"ns::S* ns::S::operator->()", "ns::S::operator->"},
      {"ns::S::operator bool() const", "ns::S::operator bool"},
      {"ns::S::operator std::vector<int>() const", "ns::S::operator std::vector<int>"},
      {"static void* ns::S::operator new(size_t)", "ns::S::operator new"},
      {"static void ns::S::operator delete [](void*)", "ns::S::operator delete []"},
      {"std::map<int, std::vector<T> > ns::S::tm(T) [with T = std::__cxx11::basic_string<char>]",
       "ns::S::tm"},
      {"void ns::C<T>::f() [with T = int]", "ns::C<T>::f"},
      {"void ns::C<std::pair<int, int> >::f()", "ns::C<std::pair<int, int> >::f"},
      {"ns::C<int>::f()::<lambda(int)>", "ns::C<int>::f::<lambda>"},
      {"main()::<lambda(auto:11)> [with auto:11 = int]", "main::<lambda>"},
      {"void ns::f()::Local::g()", "ns::f::Local::g"},
      {"void (* ns::fp())(int)", "ns::fp"},
      {"void ns::{anonymous}::anon()", "ns::{anonymous}::anon"},
      {"std::pair<int, int> ns::pr()", "ns::pr"},
      {"void ns::operator_like()", "ns::operator_like"},
      {"", "???"},
  };
  std::string scratch;
  for (const Case& c : cases) {
    EXPECT_EQ(CallerName(c.signature, scratch), c.name) << c.signature;
  }
}

TEST(LoggerTest, WriteFailuresAreReportedOnOneErrorLine) {
  TempDir dir;
  std::ofstream(dir / "plain_file") << "x";
  ManualClock clock(kT0);
  const std::string errors_path = dir / "errors";
  // Both loggers get this one descriptor and so share its file offset, which puts their reports
  // one after another in the order of the calls. The test closes it itself.
  const int errors = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(errors, 0);

  LoggerConfig unwritable;
  unwritable.file_path = dir / "plain_file/sub/agent.log";  // below a file: even root fails
  Logger broken(unwritable, clock, errors);
  // MakeDirs passes over plain_file because it exists, then gets ENOTDIR on creating sub beneath
  // it, and OpenNew puts its own text in front. That is the message the first pattern expects.
  broken.Write(Level::kError, "lost", "", {});
  broken.Write(Level::kError, "lost again", "", {});  // each record tries afresh

  LoggerConfig small = ConfigFor(dir);
  // max_size counts megabytes, so the limit is the 1048576 bytes named in the last pattern. The
  // bulk text alone is over it, before any key is counted.
  small.max_size = 1;
  Logger limited(small, clock, errors);
  limited.Write(Level::kInfo, "too big", "", BulkFields(1024 * 1024));
  limited.Write(Level::kInfo, "fits", "", {});
  ::close(errors);

  const std::vector<std::string> lines = ReadLines(errors_path);
  ASSERT_EQ(lines.size(), 3u);
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))";
  const std::regex mkdir_failed(time + " write error: can't make directories for new logfile: " +
                                "mkdir " + dir.path() + "/plain_file/sub: not a directory");
  EXPECT_TRUE(std::regex_match(lines[0], mkdir_failed)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], mkdir_failed)) << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(time + " write error: write length \\d+ exceeds maximum file size " + "1048576")))
      << lines[2];
  // The oversized record is lost; the next one is written.
  const std::vector<std::string> written = ReadLines(dir / "agent.log");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(ParseRecord(written[0])[2].second, "fits");
}

TEST(LoggerTest, OneRecordIsOneWriteSyscall) {
  if (!WriteSyscalls()) GTEST_SKIP() << "write syscalls cannot be counted here";
  TempDir dir;
  ManualClock clock(kT0);
  LoggerConfig config = ConfigFor(dir);
  config.file_path = dir / "logs/agent.log";
  config.max_size = 1;  // so that the third record below rotates
  // No backups limit: no clean-up thread that could write in between.
  Logger logger(config, clock);
  // Each big record has 737280 bytes of bulk text: one fits in the 1048576-byte file after the
  // small record, a second does not and forces the rotation.
  std::vector<Field> big = BulkFields(700 * 1024);
  big.insert(big.begin(), Field("Ip", "10.0.0.1"));
  const std::vector<Field> small = {{"Ip", "10.0.0.1"}};
  const struct {
    const char* what;
    const std::vector<Field>& fields;
  } steps[] = {{"first record, creates the directory and file", small},
               {"plain append", big},
               {"record that rotates the file first", big}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const long long before = *WriteSyscalls();
    logger.Write(Level::kInfo, "title", "short", step.fields);
    EXPECT_EQ(*WriteSyscalls() - before, 1);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "logs"), fs::directory_iterator()), 2);
}

// Hands out a new millisecond to every caller, so that rotations under load
// get distinct names.
class TickingClock : public Clock {
 public:
  system_clock::time_point Now() const override {
    // The override is const, hence the mutable counter. Relaxed order is enough, since only the
    // uniqueness of each number matters and no other data is published through it.
    return kT0 + milliseconds(ticks_.fetch_add(1, std::memory_order_relaxed));
  }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

TEST(LoggerTest, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  TickingClock clock;
  LoggerConfig config = ConfigFor(dir);
  config.max_size = 1;  // several rotations while the threads write
  Logger logger(config, clock);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  const std::string padding(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads start; what is captured
    // by reference lives until after the joins.
    threads.emplace_back([&, t] {
      const std::string who = std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        const std::string n = std::to_string(i);
        logger.Write(Level::kInfo, "load", padding, {{"thread", who}, {"n", n}});
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // A record is identified by its thread and number, so the set reaches 8 * 1500 = 12000 entries
  // only if none was lost.
  std::set<std::pair<std::string, std::string>> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ++files;
    const std::string content = ReadFile(entry.path());
    EXPECT_LE(content.size(), 1024u * 1024u);
    ASSERT_FALSE(content.empty());
    ASSERT_EQ(content.back(), '\n') << "a rotation split a record in " << entry.path();
    for (const std::string& line : ReadLines(entry.path())) {
      const Pairs pairs = ParseRecord(line);
      ASSERT_EQ(pairs.size(), 9u) << line;
      EXPECT_EQ(pairs[3].second, padding);
      seen.emplace(pairs[7].second, pairs[8].second);
    }
  }
  // The padding alone is 12000 * 300 = 3600000 bytes, more than three files of 1048576 bytes can
  // hold.
  EXPECT_GE(files, 4);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace ostrel::logger
