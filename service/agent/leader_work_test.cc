/*
 * Checks what reaches the target publisher, and with which fence, as leadership is absent, held or
 * not fenced at all, and then how a leader empties a departed agent's spool. The first tests run
 * in memory: a leadership set by hand drives FencedPublisher, and small fakes record or refuse
 * what arrives. The last test needs a real etcd, where spools, presence keys and the election
 * share one site prefix, and it must win the election before it adopts anything.
 */
#include "service/agent/leader_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/queue/spool.h"
#include "internal/storage/etcd_kv.h"
#include "service/agent/spool_adopt.h"
#include "service/agent/test_env.h"
#include "tests/kv_backends.h"

namespace ostrel::agent {
namespace {

// A leadership a test sets by hand.
class HandLeadership final : public storage::Leadership {
 public:
  // Derived from `fence`, as is Confirm, so setting or clearing that one field switches the whole
  // leadership and the answers cannot disagree.
  bool leading() const override { return fence.has_value(); }
  std::string leader() const override { return leading() ? "me" : "other"; }
  std::optional<storage::Fence> Fence() const override { return fence; }
  bool fenced() const override { return true; }
  Status Confirm() const override {
    return fence ? Status::Ok() : Status::Fenced(std::string(storage::kNotLeading));
  }

  std::optional<storage::Fence> fence;
};

// Records what reaches it and how.
class SeeingPublisher final : public queue::Publisher {
 public:
  // Unfenced messages land in `plain`, apart from the fenced ones, so a test can prove that
  // nothing slipped through without a fence.
  Status Publish(std::string_view, std::string value) override {
    plain.push_back(std::move(value));
    return Status::Ok();
  }
  std::vector<Status> PublishAllFenced(std::vector<queue::Message> messages,
                                       const storage::Fence& fence) override {
    // Only the strings are moved out; the vector keeps its length, so the size() below still
    // yields one status per message.
    for (queue::Message& m : messages) fenced.push_back(std::move(m.value));
    // One entry per call, not per message, which lets a test tell a batch from single publishes.
    fences.push_back(fence);
    return std::vector<Status>(messages.size(), Status::Ok());
  }

  std::vector<std::string> plain;
  std::vector<std::string> fenced;
  std::vector<storage::Fence> fences;
};

TEST(FencedPublisherTest, ALeaderPublishesWithItsFenceAndAFollowerNotAtAll) {
  HandLeadership leadership;
  SeeingPublisher target;
  FencedPublisher publisher(target, leadership);

  // With no fence set, PublishAll answers by itself and never calls the target; the check of
  // `target.fenced` below confirms it, as "as follower" is not in the list.
  const Status follower = publisher.Publish("t", "as follower");
  EXPECT_TRUE(follower.IsFenced());
  EXPECT_EQ(follower.message(), storage::kNotLeading);

  // The publisher asks for the fence at each call, so the same object starts publishing once this
  // is set.
  leadership.fence = storage::Fence{.key = "/site/leader/1", .created = 42};
  ASSERT_TRUE(publisher.Publish("t", "as leader").ok());
  const std::vector<Status> both = publisher.PublishAll({{"t", "one"}, {"t", "two"}});
  EXPECT_TRUE(both[0].ok() && both[1].ok());

  EXPECT_TRUE(target.plain.empty());
  EXPECT_EQ(target.fenced, (std::vector<std::string>{"as leader", "one", "two"}));
  // Three messages but two fences: one from the single Publish, one shared by the pair sent
  // through PublishAll.
  ASSERT_EQ(target.fences.size(), 2u);
  EXPECT_EQ(target.fences[1].key, "/site/leader/1");
  EXPECT_EQ(target.fences[1].created, 42);
}

// Plain overrides Publish alone, so the fenced call ends in the base class's own PublishAllFenced.
// That has to return an error: falling back to Publish would send the message without its fence,
// and trip the failure below.
TEST(FencedPublisherTest, APublisherThatKeepsNothingRefusesAFencedMessage) {
  HandLeadership leadership;
  leadership.fence = storage::Fence{.key = "/site/leader/1", .created = 42};
  class Plain final : public queue::Publisher {
   public:
    Status Publish(std::string_view, std::string) override {
      ADD_FAILURE() << "published without its fence";
      return Status::Ok();
    }
  } target;
  FencedPublisher publisher(target, leadership);
  EXPECT_FALSE(publisher.Publish("t", "v").ok());
}

TEST(LeaderWorkTest, ASoleAgentWorksWithItsOwnStoreAndPublisher) {
  storage::SoleLeader sole("host-1");
  SeeingPublisher target;
  Env env;
  env.publisher = &target;
  class NoStore final : public storage::KvStore {
   public:
    Result<std::string> Get(std::string_view) const override { return Status::Error("none"); }
    Result<storage::Versioned> GetVersioned(std::string_view) const override {
      return Status::Error("none");
    }
    Status Put(std::string_view, std::string_view, storage::Sync, int64_t) override {
      return Status::Ok();
    }
    Status Delete(std::string_view, storage::Sync, int64_t) override { return Status::Ok(); }
    Status Write(const storage::WriteBatch&, storage::Sync) override { return Status::Ok(); }
    Status Scan(const storage::KvVisit&) const override { return Status::Ok(); }
    Status ScanAfter(std::string_view, const storage::KvVisit&) const override {
      return Status::Ok();
    }
    Status Close() override { return Status::Ok(); }
    bool shared() const override { return false; }
  } db;
  // For a sole agent the constructor returns before it wraps anything, so `db` only fills the
  // parameter and its answers play no part.
  LeaderWork work(env, sole, db);
  // Comparing addresses shows that the target itself is used, not a wrapper that forwards to it.
  EXPECT_EQ(work.env().publisher, &target);
  EXPECT_EQ(work.env().store, env.store);
}

// The leader publishes again what a departed agent had spooled, oldest
// first, and clears it there; a living agent's spool is its own.
TEST(SpoolAdopterTest, TheLeaderTakesOverTheSpoolsOfDepartedAgentsOnly) {
  if (!testutil::kEtcdUnderTest) GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
  std::shared_ptr<storage::EtcdClient> etcd = testutil::SharedEtcd();
  ASSERT_NE(etcd, nullptr) << "etcd did not come up (is etcd-server installed?)";
  const std::string site = "/spool_adopter/";
  // Each agent's spool sits under its own key prefix, so the adopter can tell from the key whose
  // entries they are.
  auto spool_of = [&](const std::string& agent) {
    return queue::Spool::OpenOn(
               std::make_unique<storage::EtcdKv>(etcd, site + "spool/" + agent + "/"))
        .value();
  };
  {
    // Both spools are closed at the end of this block, before the adopter reads their keys;
    // agent-x then exists only as what it left in etcd.
    std::unique_ptr<queue::Spool> gone = spool_of("agent-x");
    for (const char* v : {"x1", "x2", "x3"}) ASSERT_TRUE(gone->Add({"ostrel_init", "", v}).ok());
    std::unique_ptr<queue::Spool> living = spool_of("agent-y");
    ASSERT_TRUE(living->Add({"ostrel_init", "", "y1"}).ok());
  }
  // A value that is no spool entry, among agent-x's keys. It must not stop the adoption: the count
  // below stays 3, yet this key is gone afterwards too.
  ASSERT_TRUE(etcd->Put(site + "spool/agent-x/99999999999999999999", "not an entry").ok());
  // A presence key is what marks an agent as living. agent-y gets one by hand, agent-x has none,
  // and that alone decides whose spool is taken.
  ASSERT_TRUE(etcd->Put(site + "agents/agent-y", "agent-y").ok());

  storage::EtcdLeadership leadership(etcd, {.election = site + "leader",
                                            .identity = "agent-a",
                                            .ttl_seconds = 2,
                                            .presence = site + "agents/agent-a"});
  leadership.Start();
  // The election is won in the background, so the test polls every 10 ms for up to 15 seconds; the
  // assertion after the loop tells a win from a timeout.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!leadership.leading() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(leadership.leading());
  Result<storage::EtcdClient::Range> presence = etcd->Get(site + "agents/agent-a", {}, 0, 1);
  ASSERT_TRUE(presence.ok() && presence->kvs.size() == 1);
  EXPECT_EQ(presence->kvs[0].value(), "agent-a");
  EXPECT_NE(presence->kvs[0].lease(), 0) << "it goes with the agent's lease";

  RecordingPublisher target;
  FencedPublisher publisher(target, leadership);
  SpoolAdopter adopter(etcd, {.site = site, .self = "agent-a"}, leadership, publisher);
  // Counts the messages published again: x1, x2 and x3, without the broken entry or agent-y's y1.
  EXPECT_EQ(adopter.AdoptOnce(), 3u);
  ASSERT_EQ(target.sent.size(), 3u);
  EXPECT_EQ(target.sent[0].second, "x1");
  EXPECT_EQ(target.sent[2].second, "x3");
  EXPECT_EQ(target.sent[2].first, "ostrel_init");
  EXPECT_EQ(target.fences.size(), 1u) << "one fenced publish for the page";
  // The range covers the whole prefix, so one leftover key of any kind would fail this.
  EXPECT_TRUE(etcd->Get(site + "spool/agent-x/", storage::PrefixEnd(site + "spool/agent-x/"), 0, 0)
                  ->kvs.empty());
  // Opened afresh from etcd, the living agent's spool still holds y1.
  EXPECT_EQ(spool_of("agent-y")->Count(), 1u);
  EXPECT_EQ(adopter.AdoptOnce(), 0u) << "nothing is taken twice";
  leadership.Stop();
}

}  // namespace
}  // namespace ostrel::agent
