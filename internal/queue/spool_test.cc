/*
 * Exercises the spool against real stores: a LevelDB directory for most tests, and etcd for the
 * fenced write. The tests add messages, then close or drop the spool and open it again on the same
 * data, so that what is compared comes from the store and not from memory. A hand-driven clock
 * makes the recorded times exact. Damaged entries are planted through the underlying database
 * while no spool has it open.
 */
#include "internal/queue/spool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "common/testing/fake_time.h"
#include "internal/storage/agent_db.h"
#include "tests/kv_backends.h"
#include "tests/scratch_dir.h"

using namespace std::chrono_literals;

namespace ostrel::queue {
namespace {

// Each Open within a test uses the same directory and clock, so a second one finds what the first
// left. LevelDB lets a directory be open only once at a time, which is why the tests end one
// spool's scope, or reset it, before opening the next.
class SpoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Spool> Open(size_t max_messages = Spool::kDefaultMaxMessages) {
    Result<std::unique_ptr<Spool>> spool =
        Spool::Open(scratch_.Path("spool"), {.max_messages = max_messages, .clock = &clock_});
    EXPECT_TRUE(spool.ok()) << spool.status().message();
    return spool.ok() ? std::move(*spool) : nullptr;
  }

  testutil::ScratchDir scratch_{"spool_test"};
  // Whole seconds, and advanced by whole seconds, so the spool's millisecond format loses nothing
  // and times can be compared for equality.
  ManualClock clock_{std::chrono::system_clock::time_point(1700000000s)};
};

TEST_F(SpoolTest, MessagesComeBackExactlyAfterAReopenInTheOrderAdded) {
  // Chosen to strain the length-prefixed layout: an empty key, a control byte in a key, a NUL
  // inside a value (hence the explicit length 10), an entry with nothing but a topic, and a value
  // far larger than the others.
  const std::vector<SpooledMessage> messages = {
      {"ostrel_init", "", "{\"ip\":\"10.0.0.1\"}"},
      {"ostrel_clean", "key\x01", std::string("nul\0inside", 10)},
      {"t", "", ""},
      {"ostrel_install", "k", std::string(300000, 'x')},
  };
  std::vector<uint64_t> ids;
  {
    auto spool = Open();
    ASSERT_NE(spool, nullptr);
    Result<uint64_t> first = spool->Add(messages[0]);
    ASSERT_TRUE(first.ok());
    Result<std::vector<uint64_t>> rest =
        spool->Add(std::vector<SpooledMessage>(messages.begin() + 1, messages.end()));
    ASSERT_TRUE(rest.ok());
    ids.push_back(*first);
    ids.insert(ids.end(), rest->begin(), rest->end());
  }
  auto spool = Open();
  ASSERT_NE(spool, nullptr);
  // Ids come back from the keys read at open, so this checks both that all four entries survived
  // and that their order did.
  EXPECT_EQ(spool->Ids(0, 100), ids);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (size_t i = 0; i < ids.size(); ++i) {
    Result<SpooledMessage> m = spool->Read(ids[i]);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->topic, messages[i].topic);
    EXPECT_EQ(m->key, messages[i].key);
    EXPECT_EQ(m->value, messages[i].value);
    // The clock has not moved since the Adds, so its present time is the one stored.
    EXPECT_EQ(m->spooled_at, clock_.Now());
  }
  // New ids follow the newest kept, also once older ones are gone.
  ASSERT_TRUE(spool->Remove(ids[0]).ok());
  Result<uint64_t> next = spool->Add({"t", "", "later"});
  ASSERT_TRUE(next.ok());
  EXPECT_GT(*next, ids.back());
  EXPECT_EQ(spool->Read(ids[0]).status().message(), "leveldb: not found");
}

TEST_F(SpoolTest, AFullSpoolRefusesTheWholeBatchAndTakesMoreOnceEmptied) {
  auto spool = Open(/*max_messages=*/3);
  ASSERT_NE(spool, nullptr);
  Result<std::vector<uint64_t>> two = spool->Add({{"t", "", "1"}, {"t", "", "2"}});
  ASSERT_TRUE(two.ok());
  // 2 held + 2 new = 4 passes the bound of 3. One of the two would fit, but the batch is refused
  // whole, and the count below stays at 2.
  Result<std::vector<uint64_t>> refused = spool->Add({{"t", "", "3"}, {"t", "", "4"}});
  EXPECT_EQ(refused.status().message(), "message spool is full: 2 messages wait for delivery");
  EXPECT_EQ(spool->Count(), 2u);
  // Takes the last place, which shows that the refused batch left no reservation behind.
  ASSERT_TRUE(spool->Add({"t", "", "3"}).ok());
  EXPECT_FALSE(spool->Add({"t", "", "4"}).ok());
  ASSERT_TRUE(spool->Remove((*two)[0]).ok());
  EXPECT_TRUE(spool->Add({"t", "", "4"}).ok());
}

TEST_F(SpoolTest, CountsAndAgeFollowAddsAndRemovals) {
  auto spool = Open();
  ASSERT_NE(spool, nullptr);
  EXPECT_EQ(spool->OldestAddedAt(), std::nullopt);
  const auto first_at = clock_.Now();
  Result<uint64_t> a = spool->Add({"t", "", "a"});
  clock_.Advance(5s);
  Result<uint64_t> b = spool->Add({"t", "", "b"});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(spool->Count(), 2u);
  EXPECT_EQ(spool->OldestAddedAt(), first_at);
  EXPECT_EQ(spool->NewestId(), *b);
  // `after` is exclusive, so asking from the first id yields only the second; the next line checks
  // that `limit` cuts from the newest end.
  EXPECT_EQ(spool->Ids(*a, 10), std::vector<uint64_t>{*b});
  EXPECT_EQ(spool->Ids(0, 1), std::vector<uint64_t>{*a});

  ASSERT_TRUE(spool->Remove(*a).ok());
  ASSERT_TRUE(spool->Remove(*a).ok());  // twice: nothing more happens
  EXPECT_EQ(spool->Count(), 1u);
  // With `a` gone, the oldest entry is `b`, added after the clock advanced 5 seconds.
  EXPECT_EQ(spool->OldestAddedAt(), first_at + 5s);
  ASSERT_TRUE(spool->Close().ok());
  // There is room, so the Add passes the bound check and fails at the log write, whose text gets
  // the spool's prefix.
  EXPECT_EQ(spool->Add({"t", "", "c"}).status().message(), "message spool: leveldb: closed");
}

TEST_F(SpoolTest, EntriesThisVersionCannotReadAreLoggedAndRemovedAtOpen) {
  {
    auto spool = Open();
    ASSERT_NE(spool, nullptr);
    ASSERT_TRUE(spool->Add({"t", "", "good"}).ok());
  }
  {
    auto db = storage::AgentDb::Open(scratch_.Path("spool"));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Put("not-an-id", "x").ok());
    // The first byte is 9 where Decode expects 1, and the 6 bytes are fewer than the 9-byte
    // header.
    ASSERT_TRUE((*db)->Put(SpoolKey(7), "\x09short").ok());  // an unknown format
    // 13 bytes: version 1, eight digits where the time belongs, and a topic length of 0xffffffff.
    // The digits read as about 4 * 10^18 ms, beyond what the clock holds, so Decode stops at the
    // time. The literal is split because a \x escape would swallow the digits that follow it.
    ASSERT_TRUE((*db)
                    ->Put(SpoolKey(8), std::string("\x01"
                                                   "12345678\xff\xff\xff\xff",
                                                   13))
                    .ok());
  }
  auto spool = Open();
  ASSERT_NE(spool, nullptr);
  EXPECT_EQ(spool->Count(), 1u);
  EXPECT_EQ(spool->Read(spool->NewestId())->value, "good");
  const std::string log = scratch_.Log();
  for (const std::string& key : {std::string("not-an-id"), SpoolKey(7), SpoolKey(8)}) {
    EXPECT_NE(log.find("\"key\":\"" + key + "\""), std::string::npos) << key;
  }
  EXPECT_NE(log.find("Message spool entry unreadable"), std::string::npos);
  auto reopened = [&] {
    // The old spool must release the directory before Open runs; assigning Open's result to
    // `spool` directly would open first and destroy afterwards.
    spool.reset();
    return Open();
  }();
  EXPECT_EQ(reopened->Count(), 1u);
}

TEST_F(SpoolTest, ConcurrentAddsGetDistinctIdsAndAllArrive) {
  auto spool = Open();
  ASSERT_NE(spool, nullptr);
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  // Sized before the threads start, and each thread appends only to its own inner vector, so the
  // test needs no lock of its own.
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Result<uint64_t> id = spool->Add({"t", "", std::to_string(t) + "/" + std::to_string(i)});
        if (id.ok()) ids[t].push_back(*id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ids[t].size(), static_cast<size_t>(kEach));
    // Each thread's own messages are in its order.
    EXPECT_TRUE(std::is_sorted(ids[t].begin(), ids[t].end()));
    all.insert(ids[t].begin(), ids[t].end());
  }
  // The set drops duplicates, so 8 * 50 = 400 distinct ids means that no two Adds were given the
  // same one.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(spool->Count(), all.size());
  // Index 7 is the message with i = 7 because the size check above proved that none of thread 3's
  // Adds failed.
  EXPECT_EQ(spool->Read(ids[3][7])->value, "3/7");
}

// On a site's etcd the leader's messages are kept only while its fence
// stands: once its leadership key is gone, or was made anew by the next
// leader, the spool's write fails and keeps nothing.
TEST(SpoolOnEtcdTest, AFencedAddKeepsNothingOnceTheFenceFell) {
  if (!testutil::kEtcdUnderTest) GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
  std::shared_ptr<storage::EtcdClient> etcd = testutil::SharedEtcd();
  ASSERT_NE(etcd, nullptr) << "etcd did not come up (is etcd-server installed?)";
  const std::string leader_key = "/spool_fence/leader";
  // Opens the same etcd prefix each time, so the second call below reads what the first spool
  // stored.
  auto open = [] {
    Result<std::unique_ptr<storage::KvStore>> kv =
        testutil::OpenKv(testutil::Backend::kEtcd, "/spool_fence/spool");
    EXPECT_TRUE(kv.ok()) << kv.status().message();
    Result<std::unique_ptr<Spool>> spool = Spool::OpenOn(std::move(kv).value());
    EXPECT_TRUE(spool.ok()) << spool.status().message();
    return std::move(spool).value();
  };
  std::unique_ptr<Spool> spool = open();
  Result<int64_t> created = etcd->Put(leader_key, "agent-a");
  ASSERT_TRUE(created.ok()) << created.status().message();
  // The fence names the key together with the number its Put returned, so it stands for this one
  // making of the key and not merely for the key being there.
  const storage::Fence fence{.key = leader_key, .created = *created};
  ASSERT_TRUE(spool->Add({{"t", "", "kept"}}, fence).ok());

  ASSERT_TRUE(etcd->Delete(leader_key).ok());
  Result<std::vector<uint64_t>> gone = spool->Add({{"t", "", "lost"}}, fence);
  EXPECT_TRUE(gone.status().IsFenced()) << gone.status().message();
  ASSERT_TRUE(etcd->Put(leader_key, "agent-b").ok());
  // The key exists again, but the fence still carries the first creation, so the write is refused
  // as it was with the key absent.
  Result<std::vector<uint64_t>> other = spool->Add({{"t", "", "lost too"}}, fence);
  EXPECT_TRUE(other.status().IsFenced()) << other.status().message();
  EXPECT_EQ(spool->Count(), 1u);
  ASSERT_TRUE(spool->Close().ok());

  // Count above came from memory; opening anew reads etcd itself and shows that neither refused
  // message was written.
  spool = open();
  ASSERT_EQ(spool->Count(), 1u);
  EXPECT_EQ(spool->Read(spool->NewestId())->value, "kept");
}

}  // namespace
}  // namespace ostrel::queue
