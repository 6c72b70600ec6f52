// Power cuts: records and spooled messages written the way the agent writes
// them survive the loss of everything the disk was never made to keep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/entity/server_store.h"
#include "internal/queue/spool.h"
#include "internal/storage/agent_db.h"
#include "tests/fault_env.h"
#include "tests/scratch_dir.h"

namespace ostrel::testing {
namespace {

entity::ServerInfo Record(int i, const std::string& sub_status) {
  entity::ServerInfo rec;
  rec.ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  rec.sn = "SN-" + std::to_string(i);
  rec.status = "installing";
  rec.sub_status = sub_status;
  rec.task_type = "install";
  rec.info = "record " + std::to_string(i) + " 装机中";
  return rec;
}

class PowerCutTest : public ::testing::Test {
 protected:
  std::string StorePath() const { return scratch_.Path("db"); }
  std::string SpoolPath() const { return scratch_.Path("db.spool"); }

  testutil::ScratchDir scratch_{"power_cut_test"};
};

TEST_F(PowerCutTest, SyncedRecordsAndSpooledMessagesSurviveAndDecode) {
  constexpr int kRecords = 300;
  std::vector<uint64_t> spooled;
  uint64_t lost = 0;
  {
    FaultInjectionEnv env;
    auto db = storage::AgentDb::Open(StorePath(), {.env = &env});
    ASSERT_TRUE(db.ok()) << db.status().message();
    entity::ServerStore store(**db);
    auto spool = queue::Spool::Open(SpoolPath(), {.open = {.env = &env}});
    ASSERT_TRUE(spool.ok()) << spool.status().message();

    // As the agent does: the message first, then the record; a record is
    // written twice, the second time through a group write.
    for (int i = 0; i < kRecords; ++i) {
      Result<uint64_t> id = (*spool)->Add({"ostrel_install", "", "message " + std::to_string(i)});
      ASSERT_TRUE(id.ok()) << id.status().message();
      spooled.push_back(*id);
      ASSERT_TRUE(store.Put(Record(i, "send_install_success")).ok());
    }
    std::vector<entity::ConditionalPut> group;
    for (int i = 0; i < kRecords; i += 3) {
      const entity::ServerInfo read = Record(i, "send_install_success");
      group.push_back({Record(i, "install_fail"), read.update_at, read.sub_status});
    }
    for (const Result<bool>& r : store.PutAllIfUnchanged(group)) ASSERT_TRUE(r.ok() && *r);

    // Unsynced writes after the last synced one: the cut takes them.
    for (int i = kRecords; i < kRecords + 20; ++i) {
      ASSERT_TRUE(store.Put(Record(i, "send_install_success"), storage::Sync::kNo).ok());
    }
    (*spool).reset();
    db->reset();
    lost = env.PowerCut();
  }
  EXPECT_GT(lost, 0u) << "the unsynced tail should have been cut";

  auto db = storage::AgentDb::Open(StorePath());
  ASSERT_TRUE(db.ok()) << db.status().message();
  entity::ServerStore store(**db);
  for (int i = 0; i < kRecords; ++i) {
    Result<entity::ServerInfo> rec = store.Get(Record(i, "").ip, Record(i, "").sn);
    ASSERT_TRUE(rec.ok()) << i << ": " << rec.status().message();
    EXPECT_EQ(rec->sub_status, i % 3 == 0 ? "install_fail" : "send_install_success") << i;
    EXPECT_EQ(rec->info, Record(i, "").info);
  }
  EXPECT_FALSE(store.Get(Record(kRecords + 19, "").ip, Record(kRecords + 19, "").sn).ok());

  auto spool = queue::Spool::Open(SpoolPath());
  ASSERT_TRUE(spool.ok()) << spool.status().message();
  EXPECT_EQ((*spool)->Ids(0, 2 * kRecords), spooled);
  for (int i = 0; i < kRecords; ++i) {
    Result<queue::SpooledMessage> m = (*spool)->Read(spooled[i]);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(m->topic, "ostrel_install");
    EXPECT_EQ(m->value, "message " + std::to_string(i));
  }
}

}  // namespace
}  // namespace ostrel::testing
