/*
 * Runs the console log end to end and checks the bytes it writes. The fixture points the logger at
 * a temporary file and a hand-moved clock; a test logs, then Take reads the file back as columns
 * and empties it. Setting the output also clears the rate-limit counts, so each test starts with
 * fresh windows. Time stands still unless a test advances it, which makes timestamps and window
 * edges exact.
 */
#include "base/utils/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/fake_time.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace ostrel::console {
namespace {

// 2024-01-05T10:20:30.123Z
const system_clock::time_point kT0 =
    system_clock::time_point(seconds(1704412800 + 10 * 3600 + 20 * 60 + 30)) + milliseconds(123);

// Sends the console log into a temporary file, in zone UTC+8, driven by a
// clock the test moves.
class ConsoleTest : public testing::Test {
 protected:
  ConsoleTest() {
    // Copied into a string because the pointer from getenv may no longer hold after the setenv
    // below.
    if (const char* old = getenv("TZ")) saved_tz_ = old;
    // POSIX zone strings count west as positive, so -8 means eight hours ahead of UTC: 10:20:30Z
    // is printed as 18:20:30+0800.
    setenv("TZ", "XST-8", 1);
    tzset();
    std::string tmpl = (fs::temp_directory_path() / "console_test.XXXXXX").string();
    // mkstemp fills in the X characters in place, so the real name can be copied to path_ after
    // this call, not before.
    fd_ = mkstemp(tmpl.data());
    path_ = tmpl;
    SetOutputForTest(fd_, &clock_);
  }
  ~ConsoleTest() override {
    // Done before the close, so that the logger holds neither a closed descriptor nor a pointer to
    // clock_, which dies with the fixture.
    SetOutputForTest(STDERR_FILENO, nullptr);
    ::close(fd_);
    fs::remove(path_);
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Lines written since the last call, each split at its tabs.
  std::vector<std::vector<std::string>> Take() {
    std::ifstream in(path_, std::ios::binary);
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> cols;
      std::stringstream ss(line);
      for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
      lines.push_back(cols);
    }
    // Truncating does not move the file offset. Without the seek that follows, the next line would
    // land behind a gap of zero bytes.
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    ::lseek(fd_, 0, SEEK_SET);
    return lines;
  }

  ManualClock clock_{kT0};
  int fd_ = -1;
  std::string path_;
  std::optional<std::string> saved_tz_;
};

TEST_F(ConsoleTest, LineColumns) {
  // The three log calls must stay on consecutive lines directly below, since the expected callers
  // are line, line + 1 and line + 2.
  const int line = __LINE__ + 1;
  Warn("https failed, retry with http", {{"url", "https://a/b?x=\"1\""}, {"err", "EOF"}});
  Info("plain");
  Error("bad", {{"k", "v"}});

  const std::string caller = "utils/logger_test.cc:";
  const std::vector<std::vector<std::string>> expected = {
      {"2024-01-05T18:20:30.123+0800", "warn", caller + std::to_string(line),
       "https failed, retry with http", R"({"url":"https://a/b?x=\"1\"","err":"EOF"})"},
      {"2024-01-05T18:20:30.123+0800", "info", caller + std::to_string(line + 1), "plain"},
      {"2024-01-05T18:20:30.123+0800", "error", caller + std::to_string(line + 2), "bad",
       R"({"k":"v"})"},
  };
  EXPECT_EQ(Take(), expected);
}

TEST_F(ConsoleTest, MessagesCannotForgeLines) {
  Warn("Failed to send https request: http://a/\n2024-01-05T00:00:00.000Z\tinfo\tforged");
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0][3],
            "Failed to send https request: http://a/\\n2024-01-05T00:00:00.000Z\\tinfo\\tforged");
}

TEST_F(ConsoleTest, UnknownPosition) {
  Info(Brief("where?", std::source_location()));
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0][2], "undefined");
}

TEST_F(ConsoleTest, IdenticalMessagesAreThinnedPerSecond) {
  struct Case {
    int calls;    // identical messages within one second
    int written;  // first 100, then every 100th
  };
  // For 1000 calls: the first 100, then 900 / 100 = 9 more, makes 109. With 199 the next hundred
  // is one short.
  const Case cases[] = {{1, 1},     {100, 100}, {101, 100}, {199, 100},
                        {200, 101}, {299, 101}, {300, 102}, {1000, 109}};
  for (const Case& c : cases) {
    // The count in the text gives each case its own counter; the clock does not move between
    // cases, so a shared text would carry counts over.
    const std::string message = "burst of " + std::to_string(c.calls);
    for (int i = 0; i < c.calls; ++i) Warn(message);
    EXPECT_EQ(Take().size(), static_cast<size_t>(c.written)) << c.calls;
  }
}

TEST_F(ConsoleTest, CountsAreKeptPerLevelAndMessageAndPerSecond) {
  for (int i = 0; i < 150; ++i) {
    Warn("same");
    Error("same");  // another level: counted apart
  }
  for (int i = 0; i < 50; ++i) Warn("different");
  EXPECT_EQ(Take().size(), 100u + 100u + 50u);

  // The window still runs a millisecond before its second is over...
  clock_.Advance(milliseconds(999));
  // This is occurrence 151 in the old window, 51 past the first hundred, so it is held back.
  Warn("same");
  EXPECT_EQ(Take().size(), 0u);
  // ...and a new one opens once it is.
  clock_.Advance(milliseconds(1));
  for (int i = 0; i < 100; ++i) Warn("same");
  EXPECT_EQ(Take().size(), 100u);
}

}  // namespace
}  // namespace ostrel::console
