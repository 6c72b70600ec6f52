/*
 * Runs the log writer against real files in a throwaway directory and compares exact file names,
 * contents and modes. A manual clock that starts at kT0 supplies the rotation times, so expected
 * backup names can be spelled out to the millisecond, and a test that wants a later name advances
 * the clock itself. The fixture helpers list, read and create files next to the writer's own.
 * Clean-up runs on a background thread, so tests that set a count or age limit wait for it before
 * they look at the directory.
 */
#include "pkg/logger/rotating_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/fake_time.h"
#include "pkg/logger/logger.h"

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace ostrel::logger {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kJan5th2024 = 1704412800;  // 2024-01-05T00:00:00Z
// 2024-01-05T10:20:30.123Z
const system_clock::time_point kT0 =
    system_clock::time_point(seconds(kJan5th2024 + 10 * 3600 + 20 * 60 + 30)) + milliseconds(123);

// Switches the time zone for one scope. TZ belongs to the whole process, so the destructor puts
// the earlier state back; otherwise later tests would run in this zone.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r is not required to do so by itself.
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
  // Without a value TZ was not set at all, and the destructor removes it instead of setting it to
  // an empty string.
  std::optional<std::string> saved_;
};

class RotatingFileTest : public testing::Test {
 protected:
  RotatingFileTest() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "rotating_file_test.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  // Writers are locals of the test bodies, so their destructors have joined the clean-up thread
  // before the directory is removed.
  ~RotatingFileTest() override { fs::remove_all(dir_); }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // A limit of 1 MiB is small enough to fill with one string. The default zeros switch off both
  // clean-up limits, so backups stay unless a test asks otherwise.
  RotatingFileOptions Options(int64_t max_backups = 0, int64_t max_age_days = 0) const {
    return {.path = Path("agent.log"),
            .max_size_mb = 1,
            .max_backups = max_backups,
            .max_age_days = max_age_days};
  }

  // Returns bare names as a set: the scan order does not matter, and an unexpected leftover fails
  // a comparison just as a missing file does.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  // A file that cannot be opened reads as an empty string, not as an error.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Replaces whatever the file held before, since opening an ofstream this way truncates it.
  static void Touch(const std::string& path, std::string_view content = "old\n") {
    std::ofstream(path, std::ios::binary) << content;
  }

  // Drops the file type bits and keeps the permission and special bits. If stat fails, the
  // expectation is recorded and the zeroed struct yields 0.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
  ManualClock clock_{kT0};
};

// The extension starts at the last dot of the file name alone: a.b.log keeps a.b as its stem, and
// the dot in log.d is left alone. A bare name gains "./" as its directory.
TEST_F(RotatingFileTest, BackupNames) {
  struct Case {
    std::string path;
    bool local_time;
    std::string backup;
  };
  const Case cases[] = {
      {"/var/log/agent.log", false, "/var/log/agent-2024-01-05T10-20-30.123.log"},
      {"/var/log/agent", false, "/var/log/agent-2024-01-05T10-20-30.123"},
      {"/var/log/a.b.log", false, "/var/log/a.b-2024-01-05T10-20-30.123.log"},
      {"/var/log.d/agent", false, "/var/log.d/agent-2024-01-05T10-20-30.123"},
      {"agent.log", false, "./agent-2024-01-05T10-20-30.123.log"},
      {"/agent.log", false, "/agent-2024-01-05T10-20-30.123.log"},
      {"", false, "./logs/ostrel_agent-2024-01-05T10-20-30.123.log"},
      {"/var/log/agent.log", true, "/var/log/agent-2024-01-05T18-20-30.123.log"},
  };
  // POSIX offsets count westward, so -8 lies eight hours ahead of UTC and 10:20:30 becomes
  // 18:20:30. The zone holds for the UTC rows too, which shows that they ignore it.
  ScopedTz tz("XST-8");
  for (const Case& c : cases) {
    RotatingFile file({.path = c.path, .local_time = c.local_time}, clock_);
    EXPECT_EQ(file.BackupName(kT0), c.backup) << c.path;
  }
  EXPECT_EQ(RotatingFile({}, clock_).path(), kDefaultLogFile);
}

TEST_F(RotatingFileTest, SizeLimit) {
  struct Case {
    int64_t max_size_mb;
    int64_t max_bytes;
  };
  // Zero and negative sizes fall back to 100 MiB. The last row expects the largest whole number of
  // MiB that fits: 2^43 - 1 of them, or 2^63 - 2^20 bytes.
  for (const Case c : {Case{0, 100 * kMiB}, Case{-3, 100 * kMiB}, Case{1, kMiB}, Case{7, 7 * kMiB},
                       // Clamped rather than overflowing.
                       Case{std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::max() / kMiB * kMiB}}) {
    EXPECT_EQ(
        RotatingFile({.path = Path("a.log"), .max_size_mb = c.max_size_mb}, clock_).max_bytes(),
        c.max_bytes)
        << c.max_size_mb;
  }
}

TEST_F(RotatingFileTest, CreatesDirectoryAndFileWithFixedModes) {
  // Under this mask, creation alone would turn 0744 into 0700 and 0644 into 0600.
  const mode_t old_umask = ::umask(077);  // the promised modes hold whatever the umask
  RotatingFile file({.path = Path("a/b/agent.log")}, clock_);
  // The write, not the constructor, creates the directories and the file, so it has to happen
  // while the mask is in force.
  ASSERT_TRUE(file.Write("one\n").ok());
  ::umask(old_umask);

  EXPECT_EQ(Read(Path("a/b/agent.log")), "one\n");
  EXPECT_EQ(ModeOf(Path("a")), 0744u);
  EXPECT_EQ(ModeOf(Path("a/b")), 0744u);
  EXPECT_EQ(ModeOf(Path("a/b/agent.log")), 0644u);
}

TEST_F(RotatingFileTest, AppendsToExistingFileThatStillFits) {
  Touch(Path("agent.log"));
  RotatingFile file(Options(), clock_);
  ASSERT_TRUE(file.Write("new\n").ok());
  EXPECT_EQ(Read(Path("agent.log")), "old\nnew\n");
  EXPECT_EQ(Files(), std::set<std::string>{"agent.log"});
}

TEST_F(RotatingFileTest, ExistingFileThatWouldOverflowIsRotatedFirst) {
  // Three bytes are free and the record has four, so appending would pass the limit by one byte.
  const std::string old(kMiB - 3, 'o');
  Touch(Path("agent.log"), old);
  ::chmod(Path("agent.log").c_str(), 0600);
  RotatingFile file(Options(), clock_);
  ASSERT_TRUE(file.Write("new\n").ok());

  EXPECT_EQ(Files(), (std::set<std::string>{"agent.log", "agent-2024-01-05T10-20-30.123.log"}));
  EXPECT_EQ(Read(Path("agent-2024-01-05T10-20-30.123.log")), old);
  EXPECT_EQ(Read(Path("agent.log")), "new\n");
  // The new file keeps the mode of the file it replaces.
  EXPECT_EQ(ModeOf(Path("agent.log")), 0600u);
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  RotatingFile file(Options(), clock_);
  const std::string exact(kMiB - 4, 'a');
  ASSERT_TRUE(file.Write(exact).ok());
  ASSERT_TRUE(file.Write("end\n").ok());  // exactly at the limit: still fits
  // Moves the clock from 30 to 31 seconds, so the backup's name shows that the time of rotation
  // counts, not that of the file's creation.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(file.Write("next\n").ok());

  EXPECT_EQ(Files(), (std::set<std::string>{"agent.log", "agent-2024-01-05T10-20-31.123.log"}));
  EXPECT_EQ(Read(Path("agent-2024-01-05T10-20-31.123.log")), exact + "end\n");
  EXPECT_EQ(Read(Path("agent.log")), "next\n");
}

TEST_F(RotatingFileTest, RecordLargerThanTheLimitIsRefused) {
  RotatingFile file(Options(), clock_);
  ASSERT_TRUE(file.Write("keep\n").ok());
  Status s = file.Write(std::string(kMiB + 1, 'x'));
  EXPECT_EQ(s.message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_TRUE(file.Write(std::string(kMiB, 'y')).ok());  // the limit itself is allowed
  // The full-size record did not fit behind the five bytes of "keep\n" and forced a rotation. The
  // backup holds nothing of the refused record.
  EXPECT_EQ(Read(Path("agent-2024-01-05T10-20-30.123.log")), "keep\n");
  EXPECT_EQ(Read(Path("agent.log")).size(), static_cast<size_t>(kMiB));
}

TEST_F(RotatingFileTest, RecoversOnceTheDirectoryCanBeMade) {
  Touch(Path("logs"));  // a file where the directory should be
  RotatingFile file({.path = Path("logs/agent.log")}, clock_);
  Status s = file.Write("lost\n");
  EXPECT_EQ(s.message(),
            "can't make directories for new logfile: mkdir " + Path("logs") + ": not a directory");

  // The same writer is used again, so an earlier failure to open must not stick.
  fs::remove(Path("logs"));
  ASSERT_TRUE(file.Write("kept\n").ok());
  EXPECT_EQ(Read(Path("logs/agent.log")), "kept\n");
}

TEST_F(RotatingFileTest, CleanupKeepsNewestBackupsAndDropsOldOnes) {
  // The clock stands at 2024-01-10T00:00:00Z.
  const system_clock::time_point now =
      system_clock::time_point(seconds(kJan5th2024)) + hours(5 * 24);
  // Kept newest first, because each case expects a prefix of this list to survive. With a
  // three-day limit the cutoff is 2024-01-07T00:00:00.000, one millisecond away from the third and
  // the fourth name.
  const std::vector<std::string> backups = {
      "agent-2024-01-09T12-00-00.000.log",  // newest
      "agent-2024-01-08T00-00-00.000.log",
      "agent-2024-01-07T00-00-00.001.log",  // just inside three days
      "agent-2024-01-06T23-59-59.999.log",  // just outside three days
      "agent-2024-01-01T00-00-00.000.log",
  };
  // Files that merely look similar are never touched.
  const std::vector<std::string> strangers = {
      "other-2024-01-01T00-00-00.000.log",
      "agent-2024-01-01T00-00-00.000.txt",
      "agent-2024-01-01T00-00-00.log",
      "agent-2024-13-01T00-00-00.000.log",
      "agent-yesterday.log",
      "agent.log.1",
  };
  struct Case {
    const char* what;
    int64_t max_backups;
    int64_t max_age_days;
    size_t kept;  // how many of `backups`, newest first, survive
  };
  const Case cases[] = {
      {"count only", 2, 0, 2},
      {"age only", 0, 3, 3},
      {"age is the stricter", 4, 3, 3},
      {"count is the stricter", 1, 3, 1},
      {"more room than files", 10, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the directory so that survivors of the previous case do not count in this one.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    for (const std::string& name : backups) Touch(Path(name));
    for (const std::string& name : strangers) Touch(Path(name));
    clock_.Set(now);
    {
      // The inner scope ends the writer and its thread before the next case clears the directory.
      RotatingFile file(Options(c.max_backups, c.max_age_days), clock_);
      ASSERT_TRUE(file.Write("x\n").ok());
      file.WaitForCleanup();
    }
    // The strangers differ in stem, extension, missing milliseconds, an impossible month, an
    // unreadable time or a trailing suffix, and all must survive each case.
    std::set<std::string> expected(strangers.begin(), strangers.end());
    expected.insert(backups.begin(), backups.begin() + c.kept);
    expected.insert("agent.log");
    EXPECT_EQ(Files(), expected);
  }
}

TEST_F(RotatingFileTest, CleanupRunsAfterEveryRotation) {
  RotatingFile file(Options(/*max_backups=*/1), clock_);
  ASSERT_TRUE(file.Write("a\n").ok());
  for (int i = 0; i < 3; ++i) {
    // Gives the three backups distinct names, at 31, 32 and 33 seconds; with one backup allowed,
    // only the last remains.
    clock_.Advance(seconds(1));
    ASSERT_TRUE(file.Rotate().ok());
    file.WaitForCleanup();
  }
  EXPECT_EQ(Files(), (std::set<std::string>{"agent.log", "agent-2024-01-05T10-20-33.123.log"}));
}

TEST_F(RotatingFileTest, LocalTimeBackupsAgeByTheirLocalNames) {
  ScopedTz tz("XST-8");
  // 2024-01-10T00:00:00Z is 08:00 local; three days back is 2024-01-07T08:00 local.
  clock_.Set(system_clock::time_point(seconds(kJan5th2024)) + hours(5 * 24));
  // Read as UTC, both names would fall after the cutoff of 2024-01-07T00:00Z and survive. Read as
  // local time, they lie one millisecond either side of 08:00.
  Touch(Path("agent-2024-01-07T08-00-00.001.log"));
  Touch(Path("agent-2024-01-07T07-59-59.999.log"));
  RotatingFileOptions options = Options(0, 3);
  options.local_time = true;
  {
    RotatingFile file(options, clock_);
    ASSERT_TRUE(file.Write("x\n").ok());
    file.WaitForCleanup();
  }
  EXPECT_EQ(Files(), (std::set<std::string>{"agent.log", "agent-2024-01-07T08-00-00.001.log"}));
}

}  // namespace
}  // namespace ostrel::logger
