#include "service/agent/leader_work.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::agent {
namespace {

// A leadership a test sets by hand.
class HandLeadership final : public storage::Leadership {
 public:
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
  Status Publish(std::string_view, std::string value) override {
    plain.push_back(std::move(value));
    return Status::Ok();
  }
  std::vector<Status> PublishAllFenced(std::vector<queue::Message> messages,
                                       const storage::Fence& fence) override {
    for (queue::Message& m : messages) fenced.push_back(std::move(m.value));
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

  const Status follower = publisher.Publish("t", "as follower");
  EXPECT_TRUE(follower.IsFenced());
  EXPECT_EQ(follower.message(), storage::kNotLeading);

  leadership.fence = storage::Fence{.key = "/site/leader/1", .created = 42};
  ASSERT_TRUE(publisher.Publish("t", "as leader").ok());
  const std::vector<Status> both = publisher.PublishAll({{"t", "one"}, {"t", "two"}});
  EXPECT_TRUE(both[0].ok() && both[1].ok());

  EXPECT_TRUE(target.plain.empty());
  EXPECT_EQ(target.fenced, (std::vector<std::string>{"as leader", "one", "two"}));
  ASSERT_EQ(target.fences.size(), 2u);
  EXPECT_EQ(target.fences[1].key, "/site/leader/1");
  EXPECT_EQ(target.fences[1].created, 42);
}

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
  LeaderWork work(env, sole, db);
  EXPECT_EQ(work.env().publisher, &target);
  EXPECT_EQ(work.env().store, env.store);
}

}  // namespace
}  // namespace ostrel::agent
