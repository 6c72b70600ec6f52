// Power cuts: records, spooled messages and background-run notes written the
// way the agent writes them survive the loss of everything the disk was never
// made to keep.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/entity/server_store.h"
#include "internal/queue/spool.h"
#include "internal/storage/agent_db.h"
#include "service/agent/background.h"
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
  std::string NotesPath(const std::string& name) const { return scratch_.Path("db.runs." + name); }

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

// A note's writes are all synced, but only the last write of a log can be
// lost (a synced write makes every earlier one of its log durable too), so
// each way a run ends its note before the cut gets a log of its own.
TEST_F(PowerCutTest, AcknowledgedRunNotesSurvive) {
  struct Case {
    const char* name;
    int attempts;   // rewritten into each note, as a run that retries does
    bool conclude;  // the last note crossed out, as a run that ended
  };
  const Case cases[] = {{"noted", 0, false}, {"rewritten", 3, false}, {"crossed out", 3, true}};
  constexpr int kNotes = 4;
  std::map<std::string, std::vector<agent::RunNote>> expected;
  {
    FaultInjectionEnv env;
    for (const Case& c : cases) {
      auto notes = agent::RunNotes::Open(NotesPath(c.name), {.open = {.env = &env}});
      ASSERT_TRUE(notes.ok()) << notes.status().message();
      std::vector<agent::RunNote>& noted = expected[c.name];
      for (int i = 0; i < kNotes; ++i) {
        noted.push_back(
            {.kind = agent::RunKind::kInit, .ip = Record(i, "").ip, .sn = Record(i, "").sn});
        ASSERT_TRUE((*notes)->Add(&noted.back()).ok()) << c.name;
      }
      if (c.attempts > 0) {
        for (agent::RunNote& note : noted) {
          note.attempts_made = c.attempts;
          ASSERT_TRUE((*notes)->Update(note).ok()) << c.name;
        }
      }
      if (c.conclude) {
        ASSERT_TRUE((*notes)->Remove(noted.back().id).ok()) << c.name;
        noted.pop_back();
      }
    }
    env.PowerCut();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto notes = agent::RunNotes::Open(NotesPath(c.name));
    ASSERT_TRUE(notes.ok()) << notes.status().message();
    const std::vector<agent::RunNote> listed = (*notes)->List();
    ASSERT_EQ(listed.size(), expected[c.name].size());
    for (size_t i = 0; i < listed.size(); ++i) {
      const agent::RunNote& want = expected[c.name][i];
      EXPECT_EQ(listed[i].id, want.id);
      EXPECT_EQ(listed[i].ip, want.ip);
      EXPECT_EQ(listed[i].sn, want.sn);
      EXPECT_EQ(listed[i].attempts_made, want.attempts_made);
    }
  }
}

}  // namespace
}  // namespace ostrel::testing
