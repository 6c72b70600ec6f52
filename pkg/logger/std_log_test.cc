#include "pkg/logger/std_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace ostrel::stdlog {
namespace {

// Sends the standard log into a temporary file for the test's lifetime.
class StdLogTest : public testing::Test {
 protected:
  StdLogTest() {
    std::string tmpl = (fs::temp_directory_path() / "std_log_test.XXXXXX").string();
    fd_ = mkstemp(tmpl.data());
    path_ = tmpl;
    SetOutputFd(fd_);
  }
  ~StdLogTest() override {
    SetOutputFd(STDERR_FILENO);
    ::close(fd_);
    fs::remove(path_);
  }

  // What was written since the last call.
  std::string Take() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ::ftruncate(fd_, 0);
    ::lseek(fd_, 0, SEEK_SET);
    return ss.str();
  }

  int fd_ = -1;
  std::string path_;
};

// Write syscalls made by this process so far.
// None under the sanitizers, whose runtime probes memory with writes of its own.
std::optional<long long> WriteSyscalls() {
#if defined(__SANITIZE_ADDRESS__)
  return std::nullopt;
#endif
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    long long value;
    io >> value;
    if (key == "syscw:") return value;
  }
  return std::nullopt;
}

// Splits "YYYY/MM/DD hh:mm:ss text" into its time and its text.
bool SplitPrefix(const std::string& line, std::tm& tm, std::string& text) {
  static const std::regex kPrefix(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) ([\s\S]*))");
  std::smatch m;
  if (!std::regex_match(line, m, kPrefix)) return false;
  tm = {};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  tm.tm_isdst = -1;
  text = m[7];
  return true;
}

TEST_F(StdLogTest, LinesCarryTheLocalTimeAndEndWithOneLineBreak) {
  struct Case {
    const char* what;
    std::initializer_list<std::string_view> operands;  // for Println
    std::optional<std::string_view> text;              // for Print instead, when set
    std::string written;
  };
  const Case cases[] = {
      {"operands joined by one blank",
       {"Http listen and serve: ", ":8080"},
       {},
       "Http listen and serve:  :8080\n"},
      {"three operands", {"a", "b", "c"}, {}, "a b c\n"},
      {"no operands", {}, {}, "\n"},
      {"operand ending the line", {"done\n"}, {}, "done\n"},
      {"text gets a line break", {}, "grpc server start", "grpc server start\n"},
      {"text keeps its own", {}, "already\n", "already\n"},
      {"empty text", {}, "", "\n"},
      {"inner line breaks stay", {}, "two\nlines", "two\nlines\n"},
      {"UTF-8 as is", {}, "服务启动", "服务启动\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock the logger reads, not time(): that one is the kernel's coarse
    // clock, which can still show the last second after the stamp's second
    // began.
    const time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::optional<long long> writes_before = WriteSyscalls();
    if (c.text) {
      Print(*c.text);
    } else {
      Println(c.operands);
    }
    const time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (writes_before) {
      EXPECT_EQ(*WriteSyscalls() - *writes_before, 1) << "one line, one write";
    }

    std::tm tm;
    std::string text;
    const std::string line = Take();
    ASSERT_TRUE(SplitPrefix(line, tm, text)) << line;
    EXPECT_EQ(text, c.written);
    // The prefix is local time: read back as local time it lies in the call.
    const time_t stamped = std::mktime(&tm);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
  }
}

// A line carries at most 64 KiB of text, cut on a character boundary and
// marked, whatever its operands hold.
TEST_F(StdLogTest, LongTextIsCutAt64KiB) {
  const std::string cut = "\u2026[cut: ";
  Print(std::string(200000, 'x'));
  Println({std::string(40000, 'a'), "\u00e9" + std::string(40000, 'b')});
  std::string two_byte = "a";
  while (two_byte.size() < 70000) two_byte += "\u00e9";
  Print(two_byte);
  const std::string lines[] = {
      std::string(65536, 'x') + cut + "200000 bytes in all]\n",
      std::string(40000, 'a') + " \u00e9" + std::string(65536 - 40003, 'b') + cut +
          "80003 bytes in all]\n",
      two_byte.substr(0, 65535) + cut + std::to_string(two_byte.size()) + " bytes in all]\n",
  };
  std::string all = Take();
  for (const std::string& want : lines) {
    const size_t end = all.find('\n');
    ASSERT_NE(end, std::string::npos);
    // The prefix alone goes through the pattern: std::regex recurses per byte.
    constexpr size_t kPrefix = sizeof("YYYY/MM/DD hh:mm:ss ") - 1;
    std::tm tm;
    std::string empty;
    ASSERT_TRUE(SplitPrefix(all.substr(0, kPrefix), tm, empty));
    EXPECT_EQ(all.substr(kPrefix, end + 1 - kPrefix), want);
    all.erase(0, end + 1);
  }
  EXPECT_EQ(all, "");
}

TEST_F(StdLogTest, FatalWritesFlushesStandardOutputAndExits) {
  const std::string out_path = path_ + ".stdout";
  EXPECT_EXIT(
      {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        std::printf("pending without line break");
        Fatal("listen failed");
      },
      testing::ExitedWithCode(1), "");
  std::ifstream in(out_path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(out_path);
  EXPECT_EQ(out, "pending without line break");

  std::tm tm;
  std::string text;
  const std::string line = Take();
  ASSERT_TRUE(SplitPrefix(line, tm, text)) << line;
  EXPECT_EQ(text, "listen failed\n");
}

}  // namespace
}  // namespace ostrel::stdlog
