#include "internal/storage/leadership.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/storage/etcd_kv.h"
#include "tests/etcd_cluster.h"
#include "tests/kv_backends.h"
#include "tests/temp_dir.h"
#include "tests/test_util.h"

namespace ostrel::storage {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

// Waits up to `bound` for `done`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 15s) {
  return testutil::Eventually(done, bound, 20ms);
}

class LeadershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::kEtcdUnderTest) GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
    etcd_ = testutil::SharedEtcd();
    ASSERT_NE(etcd_, nullptr) << "etcd did not come up (is etcd-server installed?)";
    data_ = std::make_unique<EtcdKv>(etcd_, test_ + "/data/");
  }

  std::unique_ptr<EtcdLeadership> Agent(const std::string& id) {
    auto l = std::make_unique<EtcdLeadership>(
        etcd_, LeadershipOptions{.election = election_, .identity = id, .ttl_seconds = 2});
    return l;
  }

  // A write as `leader` would send it: carrying its fence.
  Status FencedPut(const Leadership& leader, const std::string& key) {
    FencedKv fenced(*data_, leader);
    return fenced.Put(key, "v");
  }

  std::string test_ =
      "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string election_ = test_ + "/leader";
  std::shared_ptr<EtcdClient> etcd_;
  std::unique_ptr<EtcdKv> data_;
};

TEST_F(LeadershipTest, OneLeadsTheOtherFollowsAndTakesOverAtItsStop) {
  auto a = Agent("agent-a");
  std::vector<bool> changes;  // a's, on its own thread; read after its Stop
  a->OnChange([&](bool leading) { changes.push_back(leading); });
  a->Start();
  ASSERT_TRUE(Eventually([&] { return a->leading(); }));
  auto b = Agent("agent-b");
  b->Start();
  ASSERT_TRUE(Eventually([&] { return b->leader() == "agent-a"; }));
  EXPECT_FALSE(b->leading());
  EXPECT_TRUE(FencedPut(*a, "x").ok());
  const Status follower = FencedPut(*b, "x");
  EXPECT_TRUE(follower.IsFenced()) << "a follower sends no leader's write";
  EXPECT_EQ(follower.message(), kNotLeading);

  // A stop resigns: the other leads without waiting for the lease to end.
  const auto stopped = std::chrono::steady_clock::now();
  a->Stop();
  EXPECT_FALSE(a->leading());
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  ASSERT_TRUE(Eventually([&] { return b->leading(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, seconds(2));
  EXPECT_EQ(b->leader(), "agent-b");
  EXPECT_TRUE(FencedPut(*b, "x").ok());
}

TEST_F(LeadershipTest, ALeaderWhoseKeyIsGoneIsFencedOffAndStepsDown) {
  auto a = Agent("agent-a");
  a->Start();
  ASSERT_TRUE(Eventually([&] { return a->leading(); }));
  auto b = Agent("agent-b");
  b->Start();
  ASSERT_TRUE(Eventually([&] { return b->leader() == "agent-a"; }));

  // While the fence stands, a conditional write that lost its race is a
  // conflict, not a lost lead.
  FencedKv fenced(*data_, *a);
  ASSERT_TRUE(fenced.Put("y", "1").ok());
  Result<Versioned> y = data_->GetVersioned("y");
  ASSERT_TRUE(y.ok());
  ASSERT_TRUE(data_->Put("y", "2").ok());
  EXPECT_TRUE(fenced.Put("y", "3", Sync::kYes, y->revision).IsConflict());

  // What a lease ending under a paused leader does to its key. The fence it
  // still holds no longer lets a write through, before it even notices:
  // neither a single write nor any request of a batch.
  const std::optional<Fence> stale = a->Fence();
  ASSERT_TRUE(stale.has_value());
  ASSERT_TRUE(etcd_->Delete(stale->key).ok());
  const Status lost = fenced.Put("y", "4");
  EXPECT_TRUE(lost.IsFenced()) << lost.message();
  EXPECT_EQ(lost.message(), "etcd: this agent no longer leads the site");
  WriteBatch many;
  for (int i = 0; i < 300; ++i) many.Put("z" + std::to_string(i), "v");
  EXPECT_TRUE(fenced.Write(many).IsFenced());
  EXPECT_EQ(data_->Get("y").value(), "2");
  EXPECT_TRUE(data_->Get("z0").status().IsNotFound());

  ASSERT_TRUE(Eventually([&] { return b->leading(); }));
  ASSERT_TRUE(Eventually([&] { return !a->leading(); }));
  ASSERT_TRUE(Eventually([&] { return a->leader() == "agent-b"; }));
}

// A leader cut off from etcd stops leading before its lease could end, so
// that the agent taking over never works beside it; once etcd is back, an
// agent leads again.
TEST(LeadershipPartitionTest, ALeaderThatCannotRenewStepsDownWithinItsLease) {
  if (!testutil::kEtcdUnderTest) GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
  testutil::TempDir dir("leadership");
  testing::EtcdCluster cluster(dir.Path("etcd"), 1);
  ASSERT_TRUE(cluster.ready()) << "etcd did not come up (is etcd-server installed?)";
  EtcdSettings settings;
  settings.endpoints = cluster.Endpoints();
  std::shared_ptr<EtcdClient> etcd = EtcdClient::Connect(settings).value();
  EtcdLeadership a(etcd, {.election = "/leader", .identity = "agent-a", .ttl_seconds = 3});
  std::atomic<int64_t> stepped_down_ms{-1};
  std::chrono::steady_clock::time_point cut;
  std::atomic<bool> was_cut{false};
  a.OnChange([&](bool leading) {
    if (!leading && was_cut.load()) {
      stepped_down_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - cut)
                            .count();
    }
  });
  a.Start();
  ASSERT_TRUE(Eventually([&] { return a.leading(); }));
  cut = std::chrono::steady_clock::now();
  was_cut = true;
  cluster.member(0).Signal(SIGSTOP);
  const bool stepped = Eventually([&] { return !a.leading(); }, std::chrono::seconds(10));
  cluster.member(0).Signal(SIGCONT);
  ASSERT_TRUE(stepped);
  // Its last renewal was answered before the cut, so etcd ends the lease
  // no sooner than 3 s after it.
  EXPECT_LT(stepped_down_ms.load(), 3000);
  EXPECT_TRUE(Eventually([&] { return a.leading(); }));
  a.Stop();
}

TEST(SoleLeaderTest, AlwaysLeadsWithNothingToFence) {
  SoleLeader sole("host-1");
  EXPECT_TRUE(sole.leading());
  EXPECT_EQ(sole.leader(), "host-1");
  EXPECT_FALSE(sole.fenced());
  EXPECT_FALSE(sole.Fence().has_value());
}

}  // namespace
}  // namespace ostrel::storage
