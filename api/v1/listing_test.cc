#include "api/v1/listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/entity/server_store.h"
#include "internal/storage/agent_db.h"
#include "tests/scratch_dir.h"

namespace ostrel::api::v1 {
namespace {

const ListingFrame kFrame{.head = R"({"code":200,"data":[)", .tail = "]}"};

// Counts the entries its walks visit, and may fail a walk after a few, as a
// damaged table does.
class WatchedStore : public entity::StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  Status Walk(const std::function<bool(std::string_view, std::string_view)>& visit) const override {
    const Status walked = StoreWrapper::Walk([&](std::string_view key, std::string_view value) {
      if (fail_after >= 0 && visited >= fail_after) return false;
      ++visited;
      return visit(key, value);
    });
    if (fail_after >= 0 && visited >= fail_after) {
      return Status::Error("Corruption: block checksum mismatch");
    }
    return walked;
  }
  mutable std::atomic<int> visited{0};
  int fail_after = -1;
};

class ListingTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto db = storage::AgentDb::Open(scratch_.Path("db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    store_ = std::make_unique<entity::ServerStore>(*db_);
    watched_ = std::make_unique<WatchedStore>(*store_);
  }

  // Records of about 1 KB, passwords on every third.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      entity::ServerInfo rec{
          .ip = "10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250),
          .sn = "SN" + std::to_string(i),
          .ipmi_pass = i % 3 == 0 ? "secret" : ""};
      rec.info = "步骤\n<ok>" + std::string(1000, 'x');
      ASSERT_TRUE(store_->Put(rec, storage::Sync::kNo).ok());
    }
  }

  struct Streamed {
    bool whole = false;
    std::string body;
    int pieces = 0;
  };
  // Listed with the parameter's number of slots: 0 runs on this thread
  // alone, 1 on three threads.
  Streamed List(const ListingWrite& also = nullptr) {
    ListingSlots slots(GetParam());
    Streamed out;
    out.whole = StreamListing(*watched_, kFrame, slots, [&](std::string_view piece) {
      ++out.pieces;
      out.body += piece;
      return also == nullptr || also(piece);
    });
    return out;
  }

  testutil::ScratchDir scratch_{"listing_test"};
  std::unique_ptr<storage::AgentDb> db_;
  std::unique_ptr<entity::ServerStore> store_;
  std::unique_ptr<WatchedStore> watched_;
};

INSTANTIATE_TEST_SUITE_P(OneAndThreeThreads, ListingTest, testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Alone" : "Helped"; });

TEST_P(ListingTest, TheAnswerIsTheSameWhicheverThreadsBuildIt) {
  const Streamed empty = List();
  EXPECT_TRUE(empty.whole);
  EXPECT_EQ(empty.body, kFrame.head + kFrame.tail);

  // Several pieces, a value that no longer decodes (skipped), and one that
  // decodes but is not as this agent writes it (shown as decoded).
  Fill(500);
  ASSERT_TRUE(db_->Put("10.3.0.77", "{not a record").ok());
  ASSERT_TRUE(
      db_->Put("10.3.9.9", R"({ "sn": "SN-raw", "ip": "10.3.9.9", "ipmi_pass": "p"})").ok());
  std::string want = kFrame.head;
  for (entity::ServerInfo& rec : store_->GetAll()) {
    if (want.size() > kFrame.head.size()) want += ',';
    if (!rec.ipmi_pass.empty()) rec.ipmi_pass = "******";
    entity::AppendJson(rec, want);
  }
  want += kFrame.tail;

  const Streamed got = List();
  EXPECT_TRUE(got.whole);
  EXPECT_GT(got.pieces, 5);
  EXPECT_EQ(got.body, want);
  EXPECT_NE(scratch_.Log().find("get all server error"), std::string::npos);
}

TEST_P(ListingTest, AFailedWriteEndsTheWalkSoonAndReleasesTheStore) {
  Fill(3000);  // about 3 MB: some fifty pieces
  const Streamed got = List([&](std::string_view) { return false; });
  EXPECT_FALSE(got.whole);
  EXPECT_EQ(got.pieces, 1);
  // The reader may run a few batches ahead of the writer, never to the end.
  EXPECT_LT(watched_->visited.load(), 1000);
  // Nothing holds the store: it closes at once.
  EXPECT_TRUE(db_->Close().ok());
}

TEST_P(ListingTest, AReadErrorOrAClosingStoreLeavesTheAnswerWithoutItsTail) {
  Fill(300);
  watched_->fail_after = 100;
  const Streamed failed = List();
  EXPECT_FALSE(failed.whole);
  EXPECT_EQ(failed.body.find(kFrame.tail), std::string::npos);
  EXPECT_NE(scratch_.Log().find("Corruption: block checksum mismatch"), std::string::npos);

  // The store closes while a slow client reads. It holds many times what the
  // helpers may read ahead of the writes, so the walk is still under way.
  watched_->fail_after = -1;
  Fill(3000);
  std::thread closer;
  const Streamed closed = List([&](std::string_view) {
    if (!closer.joinable()) closer = std::thread([&] { EXPECT_TRUE(db_->Close().ok()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  });
  closer.join();
  EXPECT_FALSE(closed.whole);
  EXPECT_NE(scratch_.Log().find("leveldb: closed"), std::string::npos);
}

// Beyond the slots, listings run on their own threads, and all of them are
// whole.
TEST(ListingSlotsTest, ListingsBeyondTheSlotsRunAloneAndAllAreWhole) {
  ListingSlots slots(2);
  ASSERT_TRUE(slots.TryTake());
  ASSERT_TRUE(slots.TryTake());
  EXPECT_FALSE(slots.TryTake());
  slots.Give();
  EXPECT_TRUE(slots.TryTake());
  slots.Give();
  slots.Give();

  testutil::ScratchDir scratch("listing_slots_test");
  auto db = storage::AgentDb::Open(scratch.Path("db"));
  ASSERT_TRUE(db.ok());
  entity::ServerStore store(**db);
  for (int i = 0; i < 200; ++i) {
    entity::ServerInfo rec{.ip = "10.4.0." + std::to_string(i), .sn = "SN" + std::to_string(i)};
    rec.info = std::string(1000, 'y');
    ASSERT_TRUE(store.Put(rec, storage::Sync::kNo).ok());
  }
  std::string bodies[6];
  bool whole[6] = {};
  std::thread listings[6];
  for (int i = 0; i < 6; ++i) {
    listings[i] = std::thread([&, i] {
      whole[i] = StreamListing(store, kFrame, slots, [&](std::string_view piece) {
        bodies[i] += piece;
        return true;
      });
    });
  }
  for (std::thread& t : listings) t.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(whole[i]) << i;
    EXPECT_EQ(bodies[i], bodies[0]) << i;
  }
  EXPECT_GT(bodies[0].size(), 200u * 1000);
  EXPECT_TRUE(slots.TryTake());  // every slot was given back
}

}  // namespace
}  // namespace ostrel::api::v1
