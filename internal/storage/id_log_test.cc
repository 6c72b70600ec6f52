/*
 * Runs the id log against real stores, LevelDB and etcd, through one parameterized fixture. Every
 * Open and Raw of a test reaches the same place, so a test can plant raw keys, close, and see what
 * a later log makes of them. The handle in use is released before the next one is opened, by an
 * inner scope or a reset, because LevelDB locks its directory.
 */
#include "internal/storage/id_log.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/kv_backends.h"
#include "tests/scratch_dir.h"

namespace ostrel::storage {
namespace {

using Entries = std::vector<std::pair<uint64_t, std::string>>;

// Each case on a LevelDB directory and on a prefix of an etcd member.
class IdLogTest : public ::testing::TestWithParam<testutil::Backend> {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (GetParam() == testutil::Backend::kEtcd && !testutil::kEtcdUnderTest) {
      GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
    }
  }
  // A failure is recorded here and answered with null, so each test asserts on the pointer before
  // using it.
  std::unique_ptr<IdLog> Open(IdLogOptions options = {}) {
    Result<std::unique_ptr<KvStore>> db = Kv();
    if (!db.ok()) return nullptr;
    Result<std::unique_ptr<IdLog>> log = IdLog::OpenOn(std::move(*db), options);
    EXPECT_TRUE(log.ok()) << log.status().message();
    return log.ok() ? std::move(*log) : nullptr;
  }
  std::string Path() const { return scratch_.Path("log"); }
  // The log's own store, opened again.
  Result<std::unique_ptr<KvStore>> Kv() const {
    Result<std::unique_ptr<KvStore>> db = testutil::OpenKv(GetParam(), Path());
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db;
  }

  // The raw keys and values, as a previous version would find them.
  std::vector<std::pair<std::string, std::string>> Raw() const {
    std::vector<std::pair<std::string, std::string>> out;
    // This handle is released on return. On LevelDB no log may be open when Raw is called.
    auto db = Kv();
    if (!db.ok()) return out;
    (void)(*db)->Scan([&](std::string_view k, std::string_view v) {
      out.emplace_back(k, v);
      return true;
    });
    return out;
  }

  static Entries List(const IdLog& log) {
    Entries out;
    log.List([&](uint64_t id, std::string_view value) {
      out.emplace_back(id, value);
      return true;
    });
    return out;
  }

  testutil::ScratchDir scratch_{"id_log_test"};
};

TEST_P(IdLogTest, KeysAreTwentyDigitIdsAndEntriesComeBackInIdOrderAfterAReopen) {
  {
    auto log = Open();
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(*log->Add("one"), 1u);
    // The explicit length keeps the embedded zero byte, which a plain literal would cut at "th";
    // values must come back as raw bytes.
    const std::vector<std::string> batch = {"two", std::string("th\0ree", 6)};
    ASSERT_EQ(*log->Add(batch), (std::vector<uint64_t>{2, 3}));
    ASSERT_TRUE(log->Put(2, "two again").ok());
    ASSERT_TRUE(log->Remove(1, Sync::kNo).ok());
    EXPECT_TRUE(log->Remove(1, Sync::kYes).ok());  // gone already: nothing happens
    EXPECT_EQ(log->Get(1).status().message(), kNotFound);
  }
  EXPECT_EQ(Raw(), (std::vector<std::pair<std::string, std::string>>{
                       {"00000000000000000002", "two again"},
                       {"00000000000000000003", std::string("th\0ree", 6)}}));
  auto log = Open();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(List(*log), (Entries{{2, "two again"}, {3, std::string("th\0ree", 6)}}));
  EXPECT_EQ(*log->Get(3), std::string("th\0ree", 6));
  // The newest entry kept is 3. Id 1, removed earlier, leaves a gap that is not filled.
  EXPECT_EQ(*log->Add("four"), 4u);
  // The largest id fills all 20 digits, so no key needs more.
  EXPECT_EQ(IdLog::Key(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST_P(IdLogTest, EntriesThatCannotBeReadAreReportedAndDeletedAtOpen) {
  {
    auto db = Kv();
    ASSERT_TRUE(db.ok());
    for (const char* key : {"00000000000000000005", "00000000000000000007"}) {
      ASSERT_TRUE((*db)->Put(key, "good").ok());
    }
    ASSERT_TRUE((*db)->Put("00000000000000000009", "bad").ok());  // refused by the caller
    // Their value is "good", so only the key can get them dropped: two have the wrong length, one
    // is id 0, one is the largest id plus one, one starts with a sign and one ends in a letter.
    for (const char* key : {"not-an-id", "7", "00000000000000000000", "18446744073709551616",
                            "+0000000000000000042", "0000000000000000004x"}) {
      ASSERT_TRUE((*db)->Put(key, "good").ok());
    }
  }
  std::vector<uint64_t> checked;
  std::vector<std::string> dropped;
  auto log = Open({.readable =
                       [&](uint64_t id, std::string_view value) {
                         checked.push_back(id);
                         return value == "good";
                       },
                   .dropped = [&](std::string_view key) { dropped.emplace_back(key); }});
  ASSERT_NE(log, nullptr);
  // The callback sees ids only, in order; the malformed keys never reach it.
  EXPECT_EQ(checked, (std::vector<uint64_t>{5, 7, 9}));
  // Compared as sets, so the order of the reports does not matter.
  EXPECT_EQ(std::set<std::string>(dropped.begin(), dropped.end()),
            (std::set<std::string>{"00000000000000000009", "not-an-id", "7", "00000000000000000000",
                                   "18446744073709551616", "+0000000000000000042",
                                   "0000000000000000004x"}));
  EXPECT_EQ(List(*log), (Entries{{5, "good"}, {7, "good"}}));
  // Ids go on after the newest entry kept, not after the dropped one.
  EXPECT_EQ(*log->Add("next"), 8u);
  log.reset();
  // Entries 5, 7 and 8 are left in the store itself, which shows that the dropped ones were
  // deleted and not merely hidden from List.
  EXPECT_EQ(Raw().size(), 3u);
}

TEST_P(IdLogTest, IdsGrowStrictlyPastMinimaRewritesAndReopens) {
  {
    auto log = Open();
    ASSERT_NE(log, nullptr);
    // A minimum above the counter makes the ids jump; one below it, as in the next Add, changes
    // nothing, since the larger of the minimum and the last id plus one is taken.
    EXPECT_EQ(*log->Add("a", /*min_id=*/1000), 1000u);
    EXPECT_EQ(*log->Add("b", /*min_id=*/10), 1001u);  // a clock set back
    ASSERT_TRUE(log->Put(5000, "far").ok());
    EXPECT_EQ(*log->Add("c"), 5001u);
    ASSERT_EQ(*log->TakeIds(3), 5002u);  // taken for Puts, of which only one is made
    ASSERT_TRUE(log->Put(5003, "taken").ok());
    // The three ids taken were 5002 to 5004, so the next is 5005 although 5002 and 5004 were never
    // written.
    EXPECT_EQ(*log->Add("d"), 5005u);
    ASSERT_TRUE(log->Remove(5005, Sync::kYes).ok());
    EXPECT_EQ(log->Put(0, "zero").message(), "id log: 0 is not an id");
    // Where other writers share the keys, a create never overwrites.
    const Status again = log->Create(5000, "again");
    // Checked on etcd only: a store that no other process writes does not compare what a write
    // expects.
    if (GetParam() == testutil::Backend::kEtcd) EXPECT_TRUE(again.IsConflict()) << again.message();
  }
  // After a restart the ids go on after the newest entry kept.
  auto log = Open();
  ASSERT_NE(log, nullptr);
  // With 5005 removed and 5004 never written, 5003 is the newest entry found, so counting resumes
  // at 5004. Ids that left no entry behind are not remembered across a reopen.
  EXPECT_EQ(*log->Add("e"), 5004u);
}

TEST_P(IdLogTest, AnAddPastTheLargestIdIsRefusedAndWritesNothing) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto log = Open();
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(log->Put(kMax - 2, "x").ok());
  const std::vector<std::string> two = {"y", "z"};
  // The minimum puts the first id at kMax, which leaves room for one entry where two are asked
  // for.
  EXPECT_EQ(log->Add(two, /*min_id=*/kMax).status().message(),
            "no ids left after 18446744073709551613");
  // The refused Add took no ids, so the last two are still there and exactly fit.
  EXPECT_EQ(*log->Add(two), (std::vector<uint64_t>{kMax - 1, kMax}));
  // The counter now stands at the largest id and must not wrap round to 0.
  EXPECT_EQ(log->Add("w").status().message(), "no ids left after 18446744073709551615");
  EXPECT_EQ(List(*log).size(), 3u);
  log.reset();
  log = Open();  // the largest id is an id like any other
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(List(*log).size(), 3u);
}

TEST_P(IdLogTest, ConcurrentAddsAndRewritesNeverShareAnId) {
  auto log = Open();
  ASSERT_NE(log, nullptr);
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  // One vector per thread, each written by its own thread alone, so the test needs no lock.
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest outlives the threads, which are
    // joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string value = std::to_string(t) + "/" + std::to_string(i);
        // Half the threads ask for ids of their own range, as a clock would.
        Result<uint64_t> id = log->Add(value, t % 2 == 0 ? 0 : 100000 * t + i);
        // A failed Add shows up after the join, as a vector shorter than kEach.
        if (!id.ok()) continue;
        ids[t].push_back(*id);
        if (i % 4 == 0) (void)log->Put(*id, value + " rewritten");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ids[t].size(), static_cast<size_t>(kEach));
    // Each thread must see its own ids grow, whatever the others take in between.
    EXPECT_TRUE(std::is_sorted(ids[t].begin(), ids[t].end()));
    all.insert(ids[t].begin(), ids[t].end());
  }
  // 6 threads of 40 entries give 240 ids; one handed out twice would make the set smaller.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(List(*log).size(), all.size());
  // Index 4 is a multiple of four and was rewritten; index 5 keeps its first value.
  EXPECT_EQ(*log->Get(ids[3][4]), "3/4 rewritten");
  EXPECT_EQ(*log->Get(ids[3][5]), "3/5");
}

TEST_P(IdLogTest, EveryCallAfterCloseFailsClosed) {
  auto log = Open();
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(log->Add("a").ok());
  ASSERT_TRUE(log->Close().ok());
  // Ids are still taken from memory after Close; it is the write that fails.
  EXPECT_EQ(log->Add("b").status().message(), kClosed);
  EXPECT_EQ(log->Get(1).status().message(), kClosed);
  EXPECT_EQ(log->Put(1, "c").message(), kClosed);
  EXPECT_EQ(log->Remove(1, Sync::kNo).message(), kClosed);
  // List returns no status, so a closed log looks like an empty one to its caller.
  EXPECT_TRUE(List(*log).empty());
  EXPECT_EQ(log->Close().message(), kClosed);
}

// Runs every TEST_P above once per backend, with the backend in the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, IdLogTest, testutil::kBackends, testutil::BackendName);

}  // namespace
}  // namespace ostrel::storage
