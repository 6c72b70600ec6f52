/*
 * Runs whole sweeps against a real record store and checks both sides of the outcome: the messages
 * published and the records left behind. Each test back-dates records with `Waiting`, stores them,
 * runs a sweep and reads them again. The clock must stand still in between, since several cases
 * sit exactly on a threshold. For races, small publisher and store doubles call a hook in the
 * middle of a sweep, so that a result or a second tick lands at a known point.
 */
#include "service/agent/iterate_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/utils/metrics.h"
#include "service/agent/test_env.h"

namespace ostrel::agent {
namespace {

using std::chrono::seconds;

class SweepTest : public AgentTestBase {
 protected:
  void SetUp() override {
    AgentTestBase::SetUp();
    // Production-like default: in "pre" mode an isolation lasts 2 minutes, which would complete
    // the isolations that other tests expect to be still running.
    SetMode("pro");
  }
  void SetMode(const std::string& mode) { env_.settings.exec_mode = mode; }

  // A record last updated `minutes` before the clock's now.
  entity::ServerInfo Waiting(std::string status, std::string sub, double minutes,
                             std::string task_type = "") {
    entity::ServerInfo rec;
    // The counter keeps ip and sn distinct, so records made in one test never replace each other
    // in the store.
    rec.ip = "10.0.0." + std::to_string(++n_);
    rec.sn = "SN" + std::to_string(n_);
    rec.status = std::move(status);
    rec.sub_status = std::move(sub);
    rec.task_type = std::move(task_type);
    // A marker that the dispatch test compares with, to see that a time-out really replaced the
    // text.
    rec.info = "earlier";
    // Fractions of a minute survive as milliseconds: 10 + 1/60 minutes becomes about 601,000 ms,
    // just past a ten-minute threshold of 600,000.
    rec.update_at = Time::LocalFromSystem(
        clock_.Now() - std::chrono::milliseconds(static_cast<int64_t>(minutes * 60000)));
    return rec;
  }

  // Builds a new checker on every call, so neither the running flag nor the last report carries
  // over; tests that need those keep a checker of their own.
  void Sweep(const RunningVariable& config = {}) { StatusChecker(env_, config).IterateToCheck(); }

  entity::ServerInfo Stored(const entity::ServerInfo& rec) {
    return AgentTestBase::Stored(rec.ip, rec.sn);
  }

  int n_ = 0;
};

// Rows come close to the thresholds on purpose: "waiting_upload" at exactly 10 minutes stays, and
// one second more times it out; "installing" stays at 15 and fails at 15.1. Rows with 999 minutes
// are states that never time out, however old. The topic mostly follows the task type, but
// initialisation and delivery go to "ostrel_init" whatever it is.
TEST_F(SweepTest, DispatchTableRowByRow) {
  const struct {
    std::string status, sub, task_type;
    double minutes;
    std::string new_sub;  // empty: nothing happens
    std::string topic;
    bool refreshed = false;
  } cases[] = {
      {"preConfiging", "waiting_upload", "", 10, ""},
      {"preConfiging", "waiting_upload", "", 10 + 1.0 / 60, "wait_upload_timeout", "ostrel_clean"},
      {"preConfiging", "send_lldp_success", "install", 10.5, "get_lldp_fail", "ostrel_install"},
      {"preConfiging", "get_lldp_success", "", 999, ""},
      {"isolating", "check_before_isolate", "", 10, ""},
      {"isolating", "check_before_isolate", "reinstall", 11, "check_before_isolate_fail",
       "ostrel_reinstall", true},
      {"osCleaning", "osclean_send_success", "", 11, "osclean_fail", "ostrel_clean"},
      {"osCleaning", "send_pxe_reboot_success", "", 11, "pxe_reboot_fail", "ostrel_clean"},
      {"osCleaning", "osclean_fail", "", 999, ""},
      {"reinstalling", "send_reinstall_success", "reinstall", 10.1, "reinstall_fail",
       "ostrel_reinstall"},
      {"installing", "installing", "install", 15, ""},
      {"installing", "installing", "install", 15.1, "install_fail", "ostrel_install"},
      {"installing", "send_install_success", "", 16, "install_fail", "ostrel_clean"},
      {"initing", "initing", "install", 16, "init_fail", "ostrel_init"},
      {"initing", "send_init_success", "", 16, "init_fail", "ostrel_init"},
      {"delivering", "delivering", "reinstall", 16, "deliver_fail", "ostrel_init"},
      {"delivering", "send_deliver_success", "", 14, ""},
      {"Isolating", "check_before_isolate", "", 999, ""},  // status compared exactly
      {"finished", "whatever", "", 999, ""},
  };
  for (const auto& c : cases) {
    // The publisher lives for the whole test, so the count of one message below holds only if
    // earlier rows are cleared.
    publisher_.sent.clear();
    const entity::ServerInfo rec = Waiting(c.status, c.sub, c.minutes, c.task_type);
    ASSERT_TRUE(store_->Put(rec).ok());
    Sweep();
    const entity::ServerInfo after = Stored(rec);
    SCOPED_TRACE(c.status + "/" + c.sub + " after " + std::to_string(c.minutes));
    if (c.new_sub.empty()) {
      EXPECT_TRUE(publisher_.sent.empty());
      // Compares the whole record, so a write that changed nothing but `update_at` or `info` would
      // fail here too.
      EXPECT_EQ(after, rec);
    } else {
      ASSERT_EQ(publisher_.sent.size(), 1u);
      EXPECT_EQ(publisher_.sent[0].first, c.topic);
      const nlohmann::json m = nlohmann::json::parse(publisher_.sent[0].second);
      EXPECT_EQ(m["ip"], rec.ip);
      EXPECT_EQ(m["sub_status"], c.new_sub);
      EXPECT_EQ(m["task_type"], c.task_type);
      EXPECT_EQ(m["code"], 1);
      EXPECT_TRUE(m["data"].is_null());
      EXPECT_EQ(m["info"], after.info);
      EXPECT_NE(after.info, "earlier");
      EXPECT_EQ(after.sub_status, c.new_sub);
      // A time-out normally keeps the old `update_at`; only the "check_before_isolate" row sets
      // `refreshed` and expects a new one.
      EXPECT_EQ(after.update_at.SameInstant(rec.update_at), !c.refreshed);
    }
    // Leaves the store empty, so the next row's sweep meets its own record and no other.
    ASSERT_TRUE(store_->Del(rec.ip, rec.sn).ok());
  }
}

// The period is 1440 minutes, 120 for an emergency, and 2 in "pre" mode even for an emergency.
// Time left is cut to whole minutes: after 30 of 1440 minutes 1410 remain, shown as 23 hours 30
// minutes; 117.5 of 120 leaves 2.5, shown as 2. Unlike a time-out, completion needs no excess:
// exactly 1440 minutes is enough.
TEST_F(SweepTest, IsolationPeriodProgressAndCompletion) {
  const struct {
    std::string mode;
    bool emergency;
    double minutes;
    std::string info;  // progress text; empty: completed
  } cases[] = {
      {"pro", false, 30, "距离隔离结束还有23小时30分钟"},
      {"pro", false, 1439.5, "距离隔离结束还有0分钟"},
      {"pro", false, 1440, ""},
      {"pro", true, 117.5, "距离隔离结束还有2分钟"},
      {"pro", true, 120, ""},
      {"pre", false, 1.5, "距离隔离结束还有0分钟"},
      {"pre", true, 2, ""},
  };
  for (const auto& c : cases) {
    SetMode(c.mode);
    publisher_.sent.clear();
    entity::ServerInfo rec = Waiting("isolating", "send_isolate_success", c.minutes);
    rec.is_emergency = c.emergency;
    ASSERT_TRUE(store_->Put(rec).ok());
    Sweep();
    SCOPED_TRACE(c.mode + " " + std::to_string(c.minutes));
    ASSERT_EQ(publisher_.sent.size(), 1u);
    const nlohmann::json m = nlohmann::json::parse(publisher_.sent[0].second);
    // Isolation messages carry code 0, both for progress and for completion, where time-outs carry
    // 1.
    EXPECT_EQ(m["code"], 0);
    const entity::ServerInfo after = Stored(rec);
    if (c.info.empty()) {
      EXPECT_EQ(m["sub_status"], "isolate_complete");
      EXPECT_EQ(after.sub_status, "isolate_complete");
      // Completion restarts the record's clock at the sweep's time; the comparison is to the
      // second.
      EXPECT_EQ(after.update_at.seconds, Time::LocalFromSystem(clock_.Now()).seconds);
    } else {
      EXPECT_EQ(m["sub_status"], "send_isolate_success");
      EXPECT_EQ(m["info"], c.info);
      EXPECT_EQ(after, rec);  // progress is published, never written
    }
    // An isolation still in progress would be published again by the next case's sweep and break
    // its count of one.
    ASSERT_TRUE(store_->Del(rec.ip, rec.sn).ok());
  }
}

// With these settings 3.5 minutes exceeds the LLDP wait of 3, 4.5 stays under the default wait of
// 5, and 61 passes the isolation period of 60. Under the built-in defaults the first and last
// would still be waiting.
TEST_F(SweepTest, SettingsDriveTheWaits) {
  RunningVariable config;
  config.wait_lldp_timeout = 3;
  config.default_wait_timeout = 5;
  config.isolation_time = 60;
  const entity::ServerInfo lldp = Waiting("preConfiging", "send_lldp_success", 3.5);
  const entity::ServerInfo upload = Waiting("preConfiging", "waiting_upload", 4.5);
  const entity::ServerInfo isolated = Waiting("isolating", "send_isolate_success", 61);
  for (const auto& r : {lldp, upload, isolated}) ASSERT_TRUE(store_->Put(r).ok());
  Sweep(config);
  EXPECT_EQ(Stored(lldp).sub_status, "get_lldp_fail");
  EXPECT_EQ(Stored(upload).sub_status, "waiting_upload");
  EXPECT_EQ(Stored(isolated).sub_status, "isolate_complete");
}

// The message must go out before the record is written. Were the order reversed, a failed publish
// would leave the record marked as failed with nobody told, and the next sweep would no longer
// find it due.
TEST_F(SweepTest, FailedPublishLeavesTheRecordForTheNextSweep) {
  const entity::ServerInfo rec = Waiting("osCleaning", "send_pxe_reboot_success", 20);
  ASSERT_TRUE(store_->Put(rec).ok());
  publisher_.fail_with = "producer is not init";
  Sweep();
  EXPECT_EQ(Stored(rec), rec);
  bool logged = false;
  for (const auto& r : LogRecords()) {
    logged = logged || (r["message"] == "等待PXE重启超时，并发送队列错误" &&
                        r["detail"] == "producer is not init" && r["Ip"] == rec.ip);
  }
  EXPECT_TRUE(logged);
  publisher_.fail_with.clear();
  Sweep();
  EXPECT_EQ(Stored(rec).sub_status, "pxe_reboot_fail");
  // Two sweeps, one message: the failed attempt is not recorded in `sent`.
  EXPECT_EQ(publisher_.sent.size(), 1u);
}

// Publishes as asked and, on the first message, runs `interfere`.
class InterferingPublisher : public RecordingPublisher {
 public:
  Status Publish(std::string_view topic, std::string value) override {
    // The hook runs before the message is recorded, so `sent` is still empty while it runs.
    if (sent.empty() && interfere) interfere();
    return RecordingPublisher::Publish(topic, std::move(value));
  }
  std::function<void()> interfere;
};

// Runs `interfere` once, after the first record read through it.
class InterferingStore : public entity::StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  Result<std::optional<entity::ServerInfo>> GetIfExist(std::string_view ip,
                                                       std::string_view sn) const override {
    auto r = StoreWrapper::GetIfExist(ip, sn);
    // The record is read first and the hook runs after, so the caller gets the state from before
    // the interference. The exchange empties `interfere` before calling it, so a read made from
    // inside the hook cannot start it again.
    if (interfere) std::exchange(interfere, nullptr)();
    return r;
  }
  mutable std::function<void()> interfere;
};

// Two installs, both 20 minutes old against a limit of 15, fall due in the same sweep. The tests
// then interfere with the second while the first is being handled.
class SweepRaceTest : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    // Created first, so it gets the lower ip; the store race counts on this record being read
    // before `second_`.
    first_ = Waiting("installing", "installing", 20, "install");
    second_ = Waiting("installing", "installing", 20, "install");
    ASSERT_TRUE(store_->Put(first_).ok());
    ASSERT_TRUE(store_->Put(second_).ok());
  }
  // The second record's install result, as its upload would write it.
  Status ResultArrives() {
    entity::ServerInfo done = second_;
    done.sub_status = "install_success";
    done.update_at = Time::LocalFromSystem(clock_.Now());
    return store_->Put(done);
  }
  bool SentFor(const entity::ServerInfo& rec, const RecordingPublisher& publisher) const {
    for (const auto& [topic, value] : publisher.sent) {
      if (value.find("\"" + rec.ip + "\"") != std::string::npos) return true;
    }
    return false;
  }
  entity::ServerInfo first_;
  entity::ServerInfo second_;
};

TEST_F(SweepRaceTest, AResultThatArrivedAfterTheSnapshotIsNeitherTimedOutNorOverwritten) {
  InterferingStore store(*store_);
  env_.store = &store;
  // Fires after `first_` has been read, so the snapshot still shows `second_` as waiting while the
  // store already holds its result.
  store.interfere = [&] { ASSERT_TRUE(ResultArrives().ok()); };
  Sweep();
  EXPECT_EQ(Stored(first_).sub_status, "install_fail");
  EXPECT_EQ(Stored(second_).sub_status, "install_success");
  EXPECT_TRUE(SentFor(first_, publisher_));
  EXPECT_FALSE(SentFor(second_, publisher_));  // no stale time-out
}

// A result that comes while the time-outs go out waits for their write and
// then lands: the time-out was true when sent, and the result is kept.
TEST_F(SweepRaceTest, AResultArrivingWhileTheTimeOutIsPublishedIsWrittenAfterIt) {
  InterferingPublisher publisher;
  env_.publisher = &publisher;
  // Declared outside the hook because the destructor of a future from std::async waits for its
  // thread. Inside, it would wait for a write that itself waits for the sweep, and neither would
  // end.
  std::future<Status> result;
  publisher.interfere = [&] {
    result = std::async(std::launch::async, [&] { return ResultArrives(); });
    // Running into the 50 ms limit is the expected outcome: it shows that the write is held back
    // while the messages go out.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  };
  Sweep();
  ASSERT_TRUE(result.valid());
  EXPECT_TRUE(result.get().ok());
  EXPECT_EQ(Stored(first_).sub_status, "install_fail");
  EXPECT_EQ(Stored(second_).sub_status, "install_success");
  EXPECT_TRUE(SentFor(second_, publisher));
}

// Counts the batches it is handed.
class BatchCountingPublisher : public RecordingPublisher {
 public:
  std::vector<Status> PublishAll(std::vector<queue::Message> messages) override {
    batches.push_back(messages.size());
    return RecordingPublisher::PublishAll(std::move(messages));
  }
  std::vector<size_t> batches;
};

// 2 * 256 + 10 = 522 time-outs plus one isolation in progress make 523 messages, hence groups of
// 256, 256 and 11. The report counts 522, because progress is published but not written.
TEST_F(SweepTest, ManyDueRecordsArePublishedAndWrittenInGroups) {
  BatchCountingPublisher publisher;
  env_.publisher = &publisher;
  const size_t n = 2 * kSweepGroup + 10;
  std::vector<entity::ServerInfo> records;
  for (size_t i = 0; i < n; ++i) {
    records.push_back(Waiting("reinstalling", "send_reinstall_success", 11, "reinstall"));
    ASSERT_TRUE(store_->Put(records.back()).ok());
  }
  // Published, not timed out: an isolation's progress.
  ASSERT_TRUE(store_->Put(Waiting("isolating", "send_isolate_success", 30)).ok());
  const StatusChecker checker(env_, {});
  EXPECT_FALSE(checker.LastSweep().has_value());
  checker.IterateToCheck();
  EXPECT_EQ(publisher.batches, (std::vector<size_t>{kSweepGroup, kSweepGroup, 11}));
  EXPECT_EQ(publisher.sent.size(), n + 1);
  for (const auto& rec : records) EXPECT_EQ(Stored(rec).sub_status, "reinstall_fail");
  // What the status page shows of it.
  const std::optional<StatusChecker::SweepReport> report = checker.LastSweep();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->timeouts, static_cast<int64_t>(n));
  EXPECT_TRUE(report->started.SameInstant(Time::LocalFromSystem(clock_.Now())));
  EXPECT_GE(report->seconds, 0);
}

// The value of a counter without labels in the metrics text.
double Counter(const std::string& name) {
  const std::string text = metrics::Render();
  // The leading newline and trailing blank pin the whole name at the start of a line, so longer
  // names and samples with labels do not match. Those two characters are the 2 skipped below; a
  // counter not found reads as 0.
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? 0 : std::stod(text.substr(at + name.size() + 2));
}

TEST_F(SweepTest, ATickDuringASweepIsSkipped) {
  InterferingPublisher publisher;
  env_.publisher = &publisher;
  // Both ticks must use this one checker, since the flag of a running sweep belongs to the object.
  const StatusChecker checker(env_, RunningVariable{});
  ASSERT_TRUE(store_->Put(Waiting("installing", "installing", 20, "install")).ok());
  // The metrics text is shared beyond this checker, so only the difference is compared.
  const double skipped_before = Counter("ostrel_agent_sweep_skipped_total");
  // The next tick comes while the first sweep is publishing.
  publisher.interfere = [&] { checker.IterateToCheck(); };
  checker.IterateToCheck();
  EXPECT_EQ(publisher.sent.size(), 1u);  // one time-out, published once
  EXPECT_EQ(Counter("ostrel_agent_sweep_skipped_total"), skipped_before + 1);
  // Once the sweep is over, ticks sweep again.
  ASSERT_TRUE(store_->Put(Waiting("installing", "installing", 20, "install")).ok());
  publisher.interfere = nullptr;
  checker.IterateToCheck();
  EXPECT_EQ(publisher.sent.size(), 2u);
}

TEST_F(SweepTest, BrokenEntriesAreLoggedAndTheWalkGoesOn) {
  // Written past the record store, straight into the database, to get a value that cannot be read
  // as a record.
  ASSERT_TRUE(db_->Put("10.9.9.9", "not json").ok());
  const entity::ServerInfo rec = Waiting("reinstalling", "send_reinstall_success", 11, "reinstall");
  ASSERT_TRUE(store_->Put(rec).ok());
  Sweep();
  EXPECT_EQ(Stored(rec).sub_status, "reinstall_fail");
  bool broken = false, done = false;
  for (const auto& r : LogRecords()) {
    broken = broken || (r["message"] == "Iterate to check error" && r["ip@sn"] == "10.9.9.9");
    done = done ||
           (r["message"] == "---> Check timeout" && r["detail"] == "Execute checkout SUCCESSFULLY");
  }
  EXPECT_TRUE(broken);
  EXPECT_TRUE(done);
}

TEST_F(SweepTest, AClosedStoreEndsTheSweepQuietly) {
  ASSERT_TRUE(store_->Put(Waiting("initing", "initing", 30)).ok());
  // Closed after the record is stored, so the sweep would have had a due record to handle.
  ASSERT_TRUE(db_->Close().ok());
  Sweep();
  EXPECT_TRUE(publisher_.sent.empty());
  for (const auto& r : LogRecords()) EXPECT_NE(r["level"], "ERROR") << r.dump();
}

}  // namespace
}  // namespace ostrel::agent
