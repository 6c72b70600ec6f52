/*
 * Exercises the store handle against real LevelDB directories: reads, writes, ordered walks,
 * closing, locking, full disks, recovery and repair. Each test makes its own temporary directory,
 * opens a store in it and checks results or exact error texts; durability tests let the first
 * handle go before opening the same path again, because a directory can be held by only one
 * handle. Threaded tests drive one handle from several threads and join them before reading what
 * they collected. The full-disk tests put an environment under LevelDB that fails writes on
 * demand, and it has to outlive the handle that uses it.
 */
#include "internal/storage/agent_db.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <leveldb/status.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/utils/metrics.h"
#include "tests/scratch_dir.h"

namespace ostrel::storage {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in the string's own buffer, so the template must be a writable
  // std::string and path_ is taken from it only afterwards. A failure is recorded with ADD_FAILURE
  // because ASSERT macros return from the function, which a constructor does not allow.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "agent_db_test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  // Passing an error_code selects the overload of remove_all that reports failure instead of
  // throwing, as an exception leaving a destructor would end the whole test run.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Records a failed open with its message and returns null. ASSERT cannot be used in a function
// that returns a value, so callers must check for null themselves before they use the handle.
std::unique_ptr<AgentDb> MustOpen(const fs::path& path) {
  Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path.string());
  EXPECT_TRUE(db.ok()) << db.status().message();
  return db.ok() ? std::move(*db) : nullptr;
}

// Collects a whole walk as owned strings, because the views handed to the visitor die with each
// call. The walk's status is dropped: a closed store and an empty one both give an empty vector,
// so tests that care about the difference call Scan directly.
std::vector<std::pair<std::string, std::string>> ScanAll(const AgentDb& db) {
  std::vector<std::pair<std::string, std::string>> out;
  (void)db.Scan([&](std::string_view k, std::string_view v) {
    out.emplace_back(k, v);
    return true;
  });
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(AgentDbTest, PutGetDelete) {
  TempDir dir;
  auto db = MustOpen(dir.path() / "db");
  ASSERT_NE(db, nullptr);

  ASSERT_TRUE(db->Put("10.0.0.1", "one").ok());
  Result<std::string> got = db->Get("10.0.0.1");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "one");

  // A second Put on the same key replaces the value; there is no separate update call and no error
  // for an existing key.
  ASSERT_TRUE(db->Put("10.0.0.1", "two").ok());
  EXPECT_EQ(*db->Get("10.0.0.1"), "two");

  ASSERT_TRUE(db->Delete("10.0.0.1").ok());
  EXPECT_EQ(db->Get("10.0.0.1").status().message(), kNotFound);
  EXPECT_TRUE(db->Get("10.0.0.1").status().IsNotFound());
  // Deleting a missing key is not an error in LevelDB, and the handle keeps
  // that answer.
  EXPECT_TRUE(db->Delete("10.0.0.1").ok());
}

TEST(AgentDbTest, KeysAndValuesAreBytesAsGiven) {
  TempDir dir;
  auto db = MustOpen(dir.path() / "db");
  ASSERT_NE(db, nullptr);
  // The explicit length keeps the bytes after the embedded NUL; built from the bare literal, the
  // key would be just "a".
  const std::string key("a\0b", 3);
  const std::string value("\0\xff\n", 3);
  ASSERT_TRUE(db->Put(key, value).ok());
  ASSERT_TRUE(db->Put("", "empty key").ok());
  EXPECT_EQ(*db->Get(key), value);
  // "a" is what the three-byte key would become if some layer cut it at the NUL. Not finding it
  // shows that the key was stored at full length.
  EXPECT_EQ(db->Get(std::string_view("a")).status().message(), kNotFound);
  EXPECT_EQ(*db->Get(""), "empty key");
}

TEST(AgentDbTest, ScanVisitsInByteOrderFromASnapshot) {
  TempDir dir;
  auto db = MustOpen(dir.path() / "db");
  ASSERT_NE(db, nullptr);
  for (const char* ip : {"10.0.0.9", "10.0.0.10", "192.168.1.1", "10.0.0.1"}) {
    ASSERT_TRUE(db->Put(ip, std::string("v") + ip).ok());
  }

  EXPECT_EQ(ScanAll(*db), (Pairs{{"10.0.0.1", "v10.0.0.1"},
                                 {"10.0.0.10", "v10.0.0.10"},
                                 {"10.0.0.9", "v10.0.0.9"},
                                 {"192.168.1.1", "v192.168.1.1"}}));

  // Writes from another thread during the walk are not seen by it.
  std::vector<std::string> seen;
  (void)db->Scan([&](std::string_view k, std::string_view) {
    if (seen.empty()) {
      // The writes need their own thread, since a visitor must not call the handle it is walking.
      // Both the walk and the writes hold the lock shared, so they can overlap. Joining here, at
      // the first pair, guarantees that the writes are finished before the walk moves on;
      // otherwise the test could pass merely because they came late.
      std::thread writer([&] {
        EXPECT_TRUE(db->Put("10.0.0.5", "new").ok());
        EXPECT_TRUE(db->Delete("192.168.1.1").ok());
      });
      writer.join();
    }
    seen.emplace_back(k);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1", "10.0.0.10", "10.0.0.9", "192.168.1.1"}));
  // Four keys, plus one added and one deleted during the walk, make four again; a fresh walk takes
  // a new snapshot and so sees both changes.
  EXPECT_EQ(ScanAll(*db).size(), 4u);  // 10.0.0.5 in, 192.168.1.1 out
}

TEST(AgentDbTest, ScanStopsWhenVisitorSaysSo) {
  TempDir dir;
  auto db = MustOpen(dir.path() / "db");
  ASSERT_NE(db, nullptr);
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(db->Put(k, k).ok());
  std::vector<std::string> seen;
  (void)db->Scan([&](std::string_view k, std::string_view) {
    seen.emplace_back(k);
    // The key is recorded before the answer is given, so "b" is in the result although its visit
    // returns false, and "c" is not reached.
    return k != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // An empty store visits nothing.
  TempDir other;
  // Opens the temporary directory itself, which already exists but holds no database, so this also
  // covers creating a store in an existing empty directory.
  auto empty = MustOpen(other.path());
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(ScanAll(*empty).empty());
}

TEST(AgentDbTest, ScanAfterStartsPastTheGivenKeyWhetherOrNotItIsStored) {
  TempDir dir;
  auto db = MustOpen(dir.path() / "db");
  ASSERT_NE(db, nullptr);
  for (const char* k : {"10.0.0.1", "10.0.0.10", "10.0.0.9"}) ASSERT_TRUE(db->Put(k, k).ok());
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {"10.0.0.1", "10.0.0.10", "10.0.0.9"}},
      {"10.0.0.1", {"10.0.0.10", "10.0.0.9"}},
      {"10.0.0.0", {"10.0.0.1", "10.0.0.10", "10.0.0.9"}},
      {"10.0.0.2", {"10.0.0.9"}},  // gone meanwhile: the page goes on after it
      {"10.0.0.9", {}},
      {std::string("10.0.0.1\0", 9), {"10.0.0.10", "10.0.0.9"}},
  };
  for (const auto& [after, want] : cases) {
    std::vector<std::string> seen;
    EXPECT_TRUE(db->ScanAfter(after, [&](std::string_view k, std::string_view) {
                    seen.emplace_back(k);
                    return true;
                  }).ok());
    EXPECT_EQ(seen, want) << "after " << after;
  }
}

TEST(AgentDbTest, CloseEndsAWalkUnderWayAndTheWalkSaysSo) {
  TempDir dir;
  auto db = MustOpen(dir.path() / "db");
  ASSERT_NE(db, nullptr);
  // One hundred keys at ten milliseconds each would take about a second to walk, which leaves
  // Close ample time to interrupt it.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->Put("k" + std::to_string(1000 + i), "v").ok());
  int seen = 0;
  std::thread closer;
  const Status walked = db->Scan([&](std::string_view, std::string_view) {
    // Close waits for the walk, which ends at its next pair.
    if (++seen == 1) closer = std::thread([&] { EXPECT_TRUE(db->Close().ok()); });
    // A slow reader: the closer has a second to raise its flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  });
  // Joined only after Scan has returned. Joining inside the visitor would deadlock, because Close
  // waits for that very walk.
  closer.join();
  EXPECT_EQ(walked.message(), "leveldb: closed");
  // Together with the status above, this shows that the walk was cut short by Close rather than
  // reaching its end before the flag was seen.
  EXPECT_LT(seen, 100);
  EXPECT_EQ(db->Scan([](std::string_view, std::string_view) { return true; }).message(),
            "leveldb: closed");
}

TEST(AgentDbTest, OpenCreatesParentDirectories) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "c";
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  // CURRENT is the file in which LevelDB names its active manifest, so its presence shows that a
  // database was created and not just the directories.
  EXPECT_TRUE(fs::exists(path / "CURRENT"));
}

TEST(AgentDbTest, ReopenAfterCloseKeepsData) {
  TempDir dir;
  {
    auto db = MustOpen(dir.path());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Put("10.0.0.1", "kept").ok());
    ASSERT_TRUE(db->Put("10.0.0.2", "gone").ok());
    ASSERT_TRUE(db->Delete("10.0.0.2").ok());
    // An explicit Close is followed by the destructor at the end of the block, so this also covers
    // destroying a handle that is already closed.
    ASSERT_TRUE(db->Close().ok());
  }
  auto db = MustOpen(dir.path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ScanAll(*db), (Pairs{{"10.0.0.1", "kept"}}));
}

// Leaving the block without Close must still release the directory lock, or the second open would
// fail. The default unsynced write must also be found again, as only the handle went away, not the
// machine.
TEST(AgentDbTest, DestructorWithoutCloseReleasesTheLock) {
  TempDir dir;
  {
    auto db = MustOpen(dir.path());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Put("k", "v").ok());
  }
  auto db = MustOpen(dir.path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(*db->Get("k"), "v");
}

TEST(AgentDbTest, EveryCallAfterCloseFailsClosed) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Put("k", "v").ok());
  ASSERT_TRUE(db->Close().ok());

  EXPECT_EQ(db->Get("k").status().message(), kClosed);
  EXPECT_EQ(db->Put("k", "v").message(), kClosed);
  EXPECT_EQ(db->Delete("k").message(), kClosed);
  EXPECT_EQ(db->Close().message(), kClosed);
  EXPECT_TRUE(db->Put("k", "v").IsClosed());
  // Shows only that nothing is visited, since ScanAll discards the status; the test of a walk
  // interrupted by Close checks the error text.
  EXPECT_TRUE(ScanAll(*db).empty());
}

TEST(AgentDbTest, SecondOpenOfAHeldDirectoryFails) {
  TempDir dir;
  auto first = MustOpen(dir.path());
  ASSERT_NE(first, nullptr);

  Result<std::unique_ptr<AgentDb>> second = AgentDb::Open(dir.path().string());
  ASSERT_FALSE(second.ok());
  const std::string text = second.status().message();
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // text is left open because the reason LevelDB gives differs between a lock held in this process
  // and one held by another.
  EXPECT_EQ(text.rfind("IO error: lock ", 0), 0u) << text;
  EXPECT_NE(text.find((dir.path() / "LOCK").string()), std::string::npos) << text;

  // The holder is untouched, and once it closes the directory opens again.
  EXPECT_TRUE(first->Put("k", "v").ok());
  ASSERT_TRUE(first->Close().ok());
  auto third = MustOpen(dir.path());
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(*third->Get("k"), "v");
}

// Another process (a second agent started on the same path) is kept out by
// LevelDB's lock file. The child is this test binary run afresh (a forked
// copy would inherit LevelDB's record of the locks this process holds), and
// it runs only the helper below, which writes what Open said to a file.
TEST(AgentDbTest, OpenInAnotherProcessFailsWhileHeld) {
  TempDir dir;
  auto held = MustOpen(dir.path() / "db");
  ASSERT_NE(held, nullptr);
  const fs::path out = dir.path() / "child.txt";

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set in the child only, before execl, which passes the current environment on to the new
    // program.
    setenv("AGENT_DB_TEST_CHILD_PATH", (dir.path() / "db").c_str(), 1);
    setenv("AGENT_DB_TEST_CHILD_OUT", out.c_str(), 1);
    // Keeps the child's own test report out of the parent's output. Exit codes 2 and 3 tell a
    // failed redirect from a failed exec.
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
    // /proc/self/exe runs this same binary, and the name after it is merely its argv[0]. Both
    // flags are needed: the filter picks the helper, but gtest skips tests with the DISABLED_
    // prefix unless told to run them.
    execl("/proc/self/exe", "storage_test", "--gtest_also_run_disabled_tests",
          "--gtest_filter=AgentDbTest.DISABLED_OpenFromChildProcess", nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and stream buffers copied from
    // the parent, which would otherwise run or be flushed twice.
    _exit(3);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  // Exit code 0 says that the child's test run had no failure, not that its open was refused; the
  // text it left in the file decides that.
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;

  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "IO error: lock " + (dir.path() / "db" / "LOCK").string() +
                      ": Resource temporarily unavailable");
  EXPECT_TRUE(held->Put("k", "v").ok());
}

// The child's half of OpenInAnotherProcessFailsWhileHeld; does nothing when
// run by hand.
TEST(AgentDbTest, DISABLED_OpenFromChildProcess) {
  const char* path = getenv("AGENT_DB_TEST_CHILD_PATH");
  const char* out = getenv("AGENT_DB_TEST_CHILD_OUT");
  if (path == nullptr || out == nullptr) GTEST_SKIP();
  Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path);
  // Writes "opened" when the open succeeds, so that a broken lock shows up in the parent's
  // comparison as readable text. Nothing is asserted here.
  std::ofstream(out) << (db.ok() ? std::string("opened") : db.status().message());
}

// Each case leaves something at the store's path that is not a usable store;
// Open must report it on one line rather than crash or paper over it.
TEST(AgentDbTest, OpenFailsOnUnusablePath) {
  // One way to spoil a path. An empty expect_prefix matches any text, and names_path tells whether
  // the message must contain the path that was opened. The prepare lambdas capture nothing, which
  // is what lets them convert to a plain function pointer.
  struct Case {
    const char* name;
    // Prepares the directory tree under `root`; returns the path to open.
    fs::path (*prepare)(const fs::path& root);
    const char* expect_prefix;
    bool names_path;
  };
  const Case cases[] = {
      {"garbage CURRENT",
       [](const fs::path& root) {
         // LevelDB expects CURRENT to end in a newline, and this text does not.
         std::ofstream(root / "CURRENT") << "not a manifest name";
         return root;
       },
       "Corruption: ", false},
      {"CURRENT names a missing manifest",
       [](const fs::path& root) {
         // Well formed, newline included, so the open gets past CURRENT and fails on the absent
         // manifest. The wording is left open here, but the path must appear.
         std::ofstream(root / "CURRENT") << "MANIFEST-000042\n";
         return root;
       },
       "", true},
      {"damaged manifest",
       [](const fs::path& root) {
         {
           // A real store is made first, and the inner block destroys its handle before the
           // manifest is overwritten. Otherwise the later open would fail on the lock instead of
           // on the damage.
           Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(root.string());
           EXPECT_TRUE(db.ok() && (*db)->Put("k", "v").ok());
         }
         for (const auto& e : fs::directory_iterator(root)) {
           if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) {
             std::ofstream(e.path(), std::ios::trunc) << std::string(100, '\x7f');
           }
         }
         return root;
       },
       "Corruption: ", false},
      {"path is a regular file",
       [](const fs::path& root) {
         std::ofstream(root / "db") << "x";
         return root / "db";
       },
       "create database directory ", true},
      {"parent is a regular file",
       [](const fs::path& root) {
         std::ofstream(root / "file") << "x";
         // The missing directory lies below a regular file, so it is creating the parents that
         // fails, not the last step.
         return root / "file" / "db";
       },
       "create database directory ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = c.prepare(dir.path());
    Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(store.string());
    ASSERT_FALSE(db.ok());
    const std::string text = db.status().message();
    EXPECT_FALSE(text.empty());
    // A line break inside the text would split the message over several lines wherever it is
    // printed.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.rfind(c.expect_prefix, 0), 0u) << text;
    // What the start's "--repair" hint hangs on: every failure LevelDB calls
    // corruption, and only those.
    EXPECT_EQ(db.status().IsCorruption(), text.find("Corruption: ") != std::string::npos) << text;
    if (c.names_path) {
      EXPECT_NE(text.find(store.string()), std::string::npos) << text;
    }
  }
}

// Calls racing Close either complete against the open store or fail with
// "leveldb: closed"; none may touch the released database (ASan would see it:
// the scan reads every key and value it is given).
TEST(AgentDbTest, CallsRacingCloseSeeOpenOrClosed) {
  std::atomic<int> completed{0}, closed{0}, other{0};
  // Sorts an outcome into finished, closed or unexpected. "Not found" counts as finished: the
  // threads delete keys and also ask for k50 to k59, which the setup does not store.
  auto count = [&](const Status& s) {
    if (s.ok() || s.message() == kNotFound) {
      completed.fetch_add(1);
    } else if (s.message() == kClosed) {
      closed.fetch_add(1);
    } else {
      other.fetch_add(1);
      ADD_FAILURE() << s.message();
    }
  };
  // Repeats the race with a fresh store and a later Close each time: the delay grows from 0 to 950
  // microseconds in steps of 50, so Close lands at different points of the threads' work.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    auto db = MustOpen(dir.path());
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->Put("k" + std::to_string(i), "v").ok());

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop variable changes while the threads run. They spin
      // on go so that they begin together instead of in order of creation.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          // Spreads the threads over 60 keys: i = 1 in thread 0 reads k7, and i = 8 writes k56,
          // which was not there at the start.
          const std::string key = "k" + std::to_string((i * 7 + t) % 60);
          switch (i % 4) {
            case 0:
              count(db->Put(key, "w"));
              break;
            case 1:
              count(db->Get(key).status());
              break;
            case 2:
              count(db->Delete(key));
              break;
            default: {
              // The scan's status is ignored and the bytes read decide the count: a walk that
              // Close cut short after some pairs counts as completed, one that saw nothing as
              // closed. Copying each view into a string forces its bytes to be read.
              size_t bytes = 0;
              (void)db->Scan([&](std::string_view k, std::string_view v) {
                bytes += std::string(k).size() + std::string(v).size();
                return true;
              });
              (bytes > 0 ? completed : closed).fetch_add(1);
            }
          }
        }
      });
    }
    go.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    EXPECT_TRUE(db->Close().ok());
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(db->Get("k1").status().message(), kClosed);
  }
  // Both sides of the race were taken, so the interleavings were exercised.
  EXPECT_GT(completed.load(), 0);
  EXPECT_GT(closed.load(), 0);
  EXPECT_EQ(other.load(), 0);
}

// A disk that fills up on demand: while full, an append writes the first half
// of its bytes and then fails as a full file system does, so LevelDB's log is
// left with a torn record; every other write fails at once.
class DiskFullEnv : public leveldb::EnvWrapper {
 public:
  // Wraps the real file system. EnvWrapper forwards whatever is not overridden, so reads, renames
  // and locks work as usual even while the disk counts as full.
  DiskFullEnv() : EnvWrapper(leveldb::Env::Default()) {}
  void SetFull(bool full) { full_.store(full); }

  // Creating a file fails too while the disk is full, so a reopen, which starts a new log, cannot
  // succeed until space is back.
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override {
    if (full_.load()) return NoSpace(name);
    return Wrap(name, target()->NewWritableFile(name, out), out);
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override {
    if (full_.load()) return NoSpace(name);
    return Wrap(name, target()->NewAppendableFile(name, out), out);
  }

 private:
  static leveldb::Status NoSpace(const std::string& name) {
    return leveldb::Status::IOError(name, "No space left on device");
  }

  // Wraps one writable file and owns the real one. It reads the environment's flag on each call,
  // so files opened before the disk filled up start failing as well.
  class File : public leveldb::WritableFile {
   public:
    File(DiskFullEnv& env, std::string name, leveldb::WritableFile* target)
        : env_(env), name_(std::move(name)), target_(target) {}
    // When full, half the bytes, rounded down, reach the real file: an append of 7 bytes leaves 3.
    // The flush pushes them out of the real file's buffer, so the torn piece is in the file by the
    // time the error is returned.
    leveldb::Status Append(const leveldb::Slice& data) override {
      if (!env_.full_.load()) return target_->Append(data);
      (void)target_->Append(leveldb::Slice(data.data(), data.size() / 2));
      (void)target_->Flush();
      return NoSpace(name_);
    }
    // Closing works even on a full disk, so a handle whose writes have failed can still let go of
    // its files.
    leveldb::Status Close() override { return target_->Close(); }
    leveldb::Status Flush() override {
      return env_.full_.load() ? NoSpace(name_) : target_->Flush();
    }
    leveldb::Status Sync() override { return env_.full_.load() ? NoSpace(name_) : target_->Sync(); }

   private:
    DiskFullEnv& env_;
    const std::string name_;
    std::unique_ptr<leveldb::WritableFile> target_;
  };

  // Replaces the file just opened with a wrapper that takes ownership of it. On failure *out is
  // left as the real environment set it.
  leveldb::Status Wrap(const std::string& name, leveldb::Status s, leveldb::WritableFile** out) {
    if (s.ok()) *out = new File(*this, name, *out);
    return s;
  }

  // Atomic because the test thread flips it while writer threads are inside the file calls.
  std::atomic<bool> full_{false};
};

// Ties each value to its number, so a mix-up between keys is noticed, and pads it: Value(7) is
// "record 7" plus 200 x's, 208 bytes.
std::string Value(int i) { return "record " + std::to_string(i) + std::string(200, 'x'); }

// The full-disk loss: a log append fails part-way, space comes back, and the
// writes acknowledged after that must all be there after a restart; before
// the handle was reopened they sat behind the torn record and were dropped
// with it.
TEST(AgentDbFullDiskTest, WritesAcknowledgedAfterAFailedAppendSurviveARestart) {
  testutil::ScratchDir scratch("agent_db_full");
  // Declared before the handle so that it is destroyed after it; the handle keeps using the
  // environment until it is gone.
  DiskFullEnv env;
  const std::string path = scratch.Path("db");
  {
    Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path, {.env = &env});
    ASSERT_TRUE(db.ok()) << db.status().message();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*db)->Put("a" + std::to_string(i), Value(i)).ok());

    env.SetFull(true);
    Status failed = (*db)->Put("lost", Value(99), Sync::kYes);
    EXPECT_NE(failed.message().find("No space left on device"), std::string::npos)
        << failed.message();
    // While the disk stays full no write is acknowledged, and reads go on.
    Status still_full = (*db)->Put("lost2", Value(98), Sync::kYes);
    EXPECT_NE(still_full.message().find("No space left on device"), std::string::npos)
        << still_full.message();
    EXPECT_EQ(*(*db)->Get("a1"), Value(1));
    // Still zero: the second refused write must not count as a reopen, since the disk has no room
    // for one.
    EXPECT_EQ((*db)->reopens(), 0u);

    env.SetFull(false);
    for (int i = 0; i < 3; ++i) {
      // The first of these writes finds the earlier failure and reopens the database before it is
      // applied; the other two go through the new handle, which is why the count below is exactly
      // one.
      ASSERT_TRUE((*db)->Put("b" + std::to_string(i), Value(i), Sync::kYes).ok()) << i;
      EXPECT_EQ(*(*db)->Get("b" + std::to_string(i)), Value(i));
    }
    EXPECT_EQ((*db)->reopens(), 1u);
    ASSERT_TRUE((*db)->Close().ok());
  }
  // Opened on the real file system without the wrapper, as after a restart, so what is read comes
  // from the log and table files alone.
  Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*(*db)->Get("a" + std::to_string(i)), Value(i)) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*(*db)->Get("b" + std::to_string(i)), Value(i)) << i;
  // The refused write left only a torn record, which the replay does not bring back.
  EXPECT_EQ((*db)->Get("lost").status().message(), kNotFound);
  EXPECT_NE(scratch.Log().find("store reopened after a write error"), std::string::npos);
}

// Concurrent writers through a disk that fills and frees itself: whatever
// was acknowledged is there after a restart.
TEST(AgentDbFullDiskTest, ConcurrentWritersLoseNoAcknowledgedWrite) {
  testutil::ScratchDir scratch("agent_db_full_race");
  DiskFullEnv env;
  const std::string path = scratch.Path("db");
  // One list per writer, touched by that thread alone until the join, so no lock is needed.
  std::vector<std::vector<int>> acked(4);
  {
    Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path, {.env = &env});
    ASSERT_TRUE(db.ok()) << db.status().message();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; !stop.load() && i < 100000; ++i) {
          const std::string key = "w" + std::to_string(t) + "." + std::to_string(i);
          // Only acknowledged writes are noted. For a refused one the test makes no claim either
          // way.
          if ((*db)->Put(key, Value(i), Sync::kYes).ok()) acked[t].push_back(i);
        }
      });
    }
    for (int flip = 0; flip < 20; ++flip) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Full on even flips and free on odd ones, for about 5 milliseconds each, so the writers
      // meet the change at arbitrary points of a write.
      env.SetFull(flip % 2 == 0);
    }
    env.SetFull(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    for (std::thread& w : writers) w.join();
    // The handle must have recovered by now: with space free, a write has to succeed even if the
    // one before it failed.
    ASSERT_TRUE((*db)->Put("last", "v", Sync::kYes).ok());
  }
  Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  size_t total = 0;
  for (int t = 0; t < 4; ++t) {
    for (int i : acked[t]) {
      const std::string key = "w" + std::to_string(t) + "." + std::to_string(i);
      ASSERT_TRUE((*db)->Get(key).ok()) << key << " was acknowledged and is gone";
      ++total;
    }
  }
  // Guards against an empty pass: had no write been acknowledged, the loop above would have
  // checked nothing.
  EXPECT_GT(total, 0u);
}

// Flips one byte in the middle of the newest log file.
void DamageLog(const fs::path& dir) {
  fs::path log;
  for (const auto& e : fs::directory_iterator(dir)) {
    // LevelDB numbers its logs with leading zeros, so the greatest path is the newest: 000005.log
    // is above 000003.log. Its text log, named LOG, has no extension and is not matched.
    if (e.path().extension() == ".log" && (log.empty() || e.path() > log)) log = e.path();
  }
  ASSERT_FALSE(log.empty());
  // Opening for both reading and writing keeps the contents; an output-only stream would truncate
  // the file, leaving no damaged record to recover from.
  std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(fs::file_size(log) / 2));
  f.put('\xff');
}

TEST(AgentDbRecoveryTest, DataDroppedAtOpenIsLoggedAndCounted) {
  testutil::ScratchDir scratch("agent_db_recovery");
  const std::string path = scratch.Path("db");
  {
    Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path, {.name = "spool"});
    ASSERT_TRUE(db.ok());
    // Fifty values of over 200 bytes each make a log of more than 10,000 bytes, so its middle lies
    // among the records and the changed byte breaks a checksum there.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE((*db)->Put("k" + std::to_string(i), Value(i)).ok());
  }
  DamageLog(path);
  const std::string before = metrics::Render();
  Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path, {.name = "spool"});
  // A damaged log does not stop the open. The loss shows only in the log entry and the counter,
  // which is why both are checked next.
  ASSERT_TRUE(db.ok()) << db.status().message();

  const std::string log = scratch.Log();
  EXPECT_NE(log.find("\"message\":\"store recovery dropped data\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"store\":\"spool\""), std::string::npos) << log;
  EXPECT_NE(log.find(".log\""), std::string::npos) << log;  // the file
  EXPECT_NE(log.find("\"bytes\":\""), std::string::npos) << log;
  EXPECT_NE(
      metrics::Render().find("ostrel_agent_store_recovery_dropped_bytes_total{store=\"spool\"}"),
      std::string::npos);
  // LevelDB's own information log is still written.
  EXPECT_TRUE(fs::exists(fs::path(path) / "LOG"));
}

TEST(AgentDbRecoveryTest, ADatabaseMadeAnewIsLogged) {
  testutil::ScratchDir scratch("agent_db_created");
  {
    Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(scratch.Path("db"), {.name = "spool"});
    ASSERT_TRUE(db.ok());
  }
  const std::string created = scratch.Log();
  EXPECT_NE(created.find("store created"), std::string::npos);
  Result<std::unique_ptr<AgentDb>> again = AgentDb::Open(scratch.Path("db"), {.name = "spool"});
  ASSERT_TRUE(again.ok());
  // Compares the complete log text, so any new entry would fail the test, not just a second "store
  // created".
  EXPECT_EQ(scratch.Log(), created) << "reopening an existing database is not news";
}

TEST(AgentDbRepairTest, RepairRebuildsADamagedManifestAndReports) {
  testutil::ScratchDir scratch("agent_db_repair");
  const std::string path = scratch.Path("db");
  {
    Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path);
    ASSERT_TRUE(db.ok());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE((*db)->Put("k" + std::to_string(i), Value(i)).ok());
  }
  for (const auto& e : fs::directory_iterator(path)) {
    if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) {
      std::ofstream(e.path(), std::ios::trunc) << std::string(100, '\x7f');
    }
  }
  // Confirms that the damage really prevents an open, without which the repair would prove
  // nothing. The failed open must also let go of the lock, as a repair refuses a database in use.
  ASSERT_FALSE(AgentDb::Open(path).ok());

  Result<RepairReport> report = RepairDatabase(path);
  ASSERT_TRUE(report.ok()) << report.status().message();
  EXPECT_TRUE(report->existed);
  // Nothing is lost: the spoiled manifest only lists files, while the 20 records, about 4 KB,
  // still sit undamaged in the log, from which LevelDB's repair rebuilds a table.
  EXPECT_EQ(report->entries, 20u);
  EXPECT_FALSE(report->notes.empty());
  Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_EQ(*(*db)->Get("k7"), Value(7));
}

TEST(AgentDbRepairTest, RepairRefusesAHeldDatabaseAndSkipsAMissingOne) {
  testutil::ScratchDir scratch("agent_db_repair_held");
  Result<std::unique_ptr<AgentDb>> held = AgentDb::Open(scratch.Path("db"));
  ASSERT_TRUE(held.ok());
  Result<RepairReport> refused = RepairDatabase(scratch.Path("db"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("stop the agent first"), std::string::npos)
      << refused.status().message();
  // The refusal has to come before any file is touched, so the holder goes on working.
  EXPECT_TRUE((*held)->Put("still", "usable").ok());

  // A missing database is a success with existed false, not an error, so callers must look at that
  // field before they rely on the counts.
  Result<RepairReport> missing = RepairDatabase(scratch.Path("none"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->existed);
}

}  // namespace
}  // namespace ostrel::storage
