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
    const time_t before = std::time(nullptr);
    const std::optional<long long> writes_before = WriteSyscalls();
    if (c.text) {
      Print(*c.text);
    } else {
      Println(c.operands);
    }
    const time_t after = std::time(nullptr);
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
