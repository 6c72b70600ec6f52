// The status page's data routes over a real store, with the sweep's own
// checker deciding what is overdue.
#include "api/v1/agent_status.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/v1/agent_http.h"
#include "base/utils/metrics.h"
#include "service/agent/test_env.h"

namespace ostrel::api::v1 {
namespace {

using nlohmann::json;

// Drives the status page's two handlers directly, with no router or socket: a request is built by
// hand, the handler fills a response, and its JSON envelope is unpacked for the checks. The
// fixture joins a checker with its own timeouts, the store and a test clock, so that ages come out
// exact. Records are written at chosen ages, then read back through filters, both sort orders and
// chains of cursors. Expected overdue marks come from the checker itself, and the summary is read
// before and after a sweep, a deletion and a change of role.
struct Reply {
  int http_status = 0;
  int code = 0;
  json data;
};

// Tests change `role_` and `spool_` between requests without rebuilding the handler, since the
// callbacks given to it read these members at call time.
class StatusRoutesTest : public agent::AgentTestBase {
 protected:
  // The order matters: the timeouts are set before the checker is built from `config_`, and the
  // checker exists before `StatusHttp` takes its raw pointer.
  void SetUp() override {
    AgentTestBase::SetUp();
    env_.settings.exec_mode = "pro";
    // Thresholds of their own, so that each setting is seen to be followed.
    config_.wait_lldp_timeout = 3;
    config_.wait_osclean_timeout = 7;
    config_.default_wait_timeout = 5;
    checker_ = std::make_unique<agent::StatusChecker>(env_, config_);
    status_ = std::make_unique<StatusHttp>(StatusHttpDeps{
        .store = store_.get(),
        .checker = checker_.get(),
        .clock = &clock_,
        .spool = [this] { return spool_; },
        .started_at = Time::LocalFromSystem(clock_.Now() - std::chrono::hours(1)),
        .run_mode = "development",
        .role = [this] { return role_; },
    });
  }
  // Reverse order of SetUp: `status_` holds plain pointers to the checker and the store, so it
  // goes first, and the base class tears down last.
  void TearDown() override {
    status_.reset();
    checker_.reset();
    AgentTestBase::TearDown();
  }

  SiteRole role_{.leading = true, .leader = "host-a"};

  // Runs one handler given as a member pointer, so both routes share the same unpacking. A
  // parameter with an empty value is still put in the request, which is how {"status", ""} differs
  // from no status filter at all.
  Reply Get(void (StatusHttp::*route)(uniform::Gin&) const,
            std::multimap<std::string, std::string> query = {}) {
    httplib::Request req;
    for (auto& [k, v] : query) req.params.emplace(k, v);
    httplib::Response res;
    uniform::Gin c(req, res);
    (status_.get()->*route)(c);
    const json envelope = json::parse(res.body);
    // httplib leaves the status at -1 until someone sets it, so -1 here means that the handler
    // chose no status of its own, reported as 200.
    return {res.status == -1 ? 200 : res.status, envelope["meta"]["code"].get<int>(),
            envelope["data"]};
  }
  Reply Servers(std::multimap<std::string, std::string> query = {}) {
    return Get(&StatusHttp::Servers, std::move(query));
  }

  // A record of `ip` in a state, last changed `minutes` ago.
  entity::ServerInfo Record(const std::string& ip, std::string status, std::string sub,
                            double minutes, std::string info = "") {
    entity::ServerInfo rec;
    rec.ip = ip;
    // The serial is derived from the ip, so a test can delete or look up a record knowing only its
    // ip.
    rec.sn = "SN-" + ip;
    rec.status = std::move(status);
    rec.sub_status = std::move(sub);
    rec.info = std::move(info);
    rec.ipmi_pass = "secret";
    // Whole milliseconds keep fractions of a minute: 0.01 minutes becomes 600 ms before now.
    rec.update_at = Time::LocalFromSystem(
        clock_.Now() - std::chrono::milliseconds(static_cast<int64_t>(minutes * 60000)));
    return rec;
  }

  // Every page of a query, following the cursors: the ips shown.
  std::vector<std::string> AllPages(std::multimap<std::string, std::string> query,
                                    const std::function<void()>& between = nullptr) {
    std::vector<std::string> shown;
    // The bound turns a cursor that never runs out into a test failure instead of a hang.
    for (int page = 0; page < 1000; ++page) {
      const Reply r = Servers(query);
      EXPECT_EQ(r.code, 200) << r.data;
      for (const json& s : r.data["servers"]) shown.push_back(s["ip"]);
      const std::string next = r.data["next_cursor"];
      if (next.empty()) return shown;
      // The query is a multimap, so without the erase the old cursor would stay beside the new
      // one.
      query.erase("cursor");
      query.emplace("cursor", next);
      // Runs only between two pages, never after the last one, so a change made here can affect
      // only the pages still to come.
      if (between) between();
    }
    ADD_FAILURE() << "paging did not end";
    return shown;
  }

  agent::RunningVariable config_;
  std::unique_ptr<agent::StatusChecker> checker_;
  std::unique_ptr<StatusHttp> status_;
  metrics::SpoolFigures spool_;
};

TEST_F(StatusRoutesTest, FiltersSearchAndTheEntryAsTheListingWritesIt) {
  Put(Record("10.1.0.1", "installing", "installing", 20, "装机失败：磁盘未找到"));
  Put(Record("10.1.0.2", "installing", "installing", 5, "copying <b>files</b>"));
  Put(Record("10.1.0.3", "installing", "install_fail", 30, "Disk ERROR"));
  Put(Record("10.1.0.4", "osCleaning", "osclean_send_success", 8));
  Put(Record("10.2.0.5", "isolating", "send_isolate_success", 2000));  // done, not overdue
  // Empty `status` is a filter for records whose status is empty, hence no results. Cases with `q`
  // read stored values, the others choose from the states in memory, and both must give the same
  // kind of answer. In age order the 2000-minute record leads, whatever its state.
  const struct {
    std::multimap<std::string, std::string> query;
    std::vector<std::string> ips;
  } cases[] = {
      {{}, {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4", "10.2.0.5"}},
      {{{"status", "installing"}}, {"10.1.0.1", "10.1.0.2", "10.1.0.3"}},
      {{{"status", "installing"}, {"sub_status", "installing"}}, {"10.1.0.1", "10.1.0.2"}},
      {{{"sub_status", "install_fail"}}, {"10.1.0.3"}},
      {{{"status", ""}}, {}},
      {{{"q", "10.2."}}, {"10.2.0.5"}},
      {{{"q", "sn-10.1.0.4"}}, {"10.1.0.4"}},  // ASCII letters in any case
      {{{"q", "disk error"}}, {"10.1.0.3"}},
      {{{"q", "<B>FILES</b>"}}, {"10.1.0.2"}},
      {{{"q", "rror"}}, {"10.1.0.3"}},  // at the very end
      {{{"q", "errors"}}, {}},
      {{{"q", "磁盘"}}, {"10.1.0.1"}},
      {{{"overdue", "1"}}, {"10.1.0.1", "10.1.0.4"}},
      {{{"overdue", "1"}, {"q", "disk"}}, {}},
      {{{"sort", "age"}}, {"10.2.0.5", "10.1.0.3", "10.1.0.1", "10.1.0.4", "10.1.0.2"}},
      {{{"sort", "age"}, {"status", "installing"}}, {"10.1.0.3", "10.1.0.1", "10.1.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.query).dump());
    EXPECT_EQ(AllPages(c.query), c.ips);
  }

  const Reply r = Servers({{"q", "磁盘"}});
  ASSERT_EQ(r.data["servers"].size(), 1u);
  const json& e = r.data["servers"][0];
  EXPECT_EQ(e["info"], "装机失败：磁盘未找到");
  EXPECT_EQ(e["ipmi_pass"], "******");
  EXPECT_EQ(e["age_seconds"], 1200);
  // The record is 20 minutes old and its threshold is 15: 15 * 60 = 900 seconds allowed, 1200 -
  // 900 = 300 past it. The outer parentheses keep the macro from splitting its argument at the
  // commas inside the braces.
  EXPECT_EQ(e["overdue"], (json{{"after_seconds", 900}, {"by_seconds", 300}}));
  // The record's own fields as /agent/db writes them, then the two added.
  json record = e;
  record.erase("age_seconds");
  record.erase("overdue");
  std::string listed;
  entity::ServerInfo stored = Stored("10.1.0.1", "SN-10.1.0.1");
  std::string value;
  entity::AppendJson(stored, value);
  ASSERT_TRUE(AppendListedRecord("10.1.0.1", value, "", listed));
  // Compared as parsed JSON, so the order of fields does not matter.
  EXPECT_EQ(record, json::parse(listed));
}

// A value written by another program may spell any character as an escape;
// a search finds what the value says, not only what its bytes hold.
TEST_F(StatusRoutesTest, FiltersFindWhatEscapedValuesSpell) {
  Put(Record("10.7.0.1", "installing", "installing", 1, "plain disk a/b"));
  // Written as raw text so that the stored bytes hold a\/b where the decoded field says a/b. A
  // search for a/b must therefore decode the value, not rely on its bytes.
  ASSERT_TRUE(db_->Put("10.7.0.2", R"({"ip":"10.7.0.2","sn":"SN-1","status":"installing",)"
                                   R"("sub_status":"installing","info":"Disk 磁盘 a\/b"})")
                  .ok());
  ASSERT_TRUE(
      db_->Put("10.7.0.3", R"({"ip":"10.7.0.3","sn":"SN-3","status":"installing","info":"a\/b"})")
          .ok());
  const struct {
    std::multimap<std::string, std::string> query;
    std::vector<std::string> ips;
  } cases[] = {
      {{{"q", "disk"}}, {"10.7.0.1", "10.7.0.2"}},
      {{{"q", "磁盘"}}, {"10.7.0.2"}},
      {{{"q", "sn-1"}}, {"10.7.0.1", "10.7.0.2"}},
      {{{"q", "a/b"}}, {"10.7.0.1", "10.7.0.2", "10.7.0.3"}},
      {{{"status", "installing"}, {"sub_status", "installing"}}, {"10.7.0.1", "10.7.0.2"}},
      {{{"status", "installing"}, {"q", "DISK"}}, {"10.7.0.1", "10.7.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.query).dump());
    EXPECT_EQ(AllPages(c.query), c.ips);
  }
}

TEST_F(StatusRoutesTest, OverdueIsWhatTheSweepWouldTimeOutForEveryState) {
  // Each state the sweep times out, just before and just after its
  // threshold, and states it never times out.
  std::vector<entity::ServerInfo> records;
  // Numbers every record across all states, which keeps the ips unique; `by_ip` below depends on
  // that.
  int n = 0;
  for (const auto& [status, sub] : agent::StatusChecker::TimedStates()) {
    const double after = *checker_->TimeoutMinutes(status, sub);
    // Only the last two ages are past the threshold. An age equal to it is not, since the
    // comparison is strict.
    for (double minutes : {after - 0.01, after, after + 0.01, after + 100}) {
      records.push_back(
          Record("10.3.0." + std::to_string(++n), std::string(status), std::string(sub), minutes));
    }
  }
  records.push_back(Record("10.3.1.1", "isolating", "send_isolate_success", 5000));
  records.push_back(Record("10.3.1.2", "finished", "install_success", 5000));
  // The capital letter makes this a different state: states are matched by exact case.
  records.push_back(Record("10.3.1.3", "Installing", "installing", 5000));
  for (const auto& rec : records) Put(rec);

  std::map<std::string, entity::ServerInfo> by_ip;
  for (const auto& rec : records) by_ip[rec.ip] = rec;
  const Time now = clock_.NowLocal();
  std::set<std::string> overdue;
  std::multimap<std::string, std::string> query = {{"limit", "7"}};
  // The starting "x" only lets the loop begin; it is never sent, as the first request carries no
  // cursor.
  for (std::string cursor = "x"; !cursor.empty();) {
    const Reply r = Servers(query);
    for (const json& e : r.data["servers"]) {
      const entity::ServerInfo& rec = by_ip.at(e["ip"]);
      const agent::StatusChecker::Facts facts{.ip = rec.ip,
                                              .sn = rec.sn,
                                              .status = rec.status,
                                              .sub_status = rec.sub_status,
                                              .update_at = rec.update_at};
      const std::optional<agent::SweepAction> action = checker_->Decide(facts, now);
      // Having an action is not enough: only one with code 1 counts as a timeout here.
      const bool timed_out = action.has_value() && action->code == 1;
      SCOPED_TRACE(rec.ip + " " + rec.status + "/" + rec.sub_status);
      EXPECT_EQ(!e["overdue"].is_null(), timed_out);
      if (!timed_out) continue;
      overdue.insert(rec.ip);
      EXPECT_EQ(e["overdue"]["after_seconds"].get<double>(),
                *checker_->TimeoutMinutes(rec.status, rec.sub_status) * 60);
      // Zero is a valid result: 0.01 minutes past the threshold is 0.6 seconds, which the handler
      // floors to 0.
      EXPECT_GE(e["overdue"]["by_seconds"].get<int64_t>(), 0);
    }
    cursor = r.data["next_cursor"];
    query.erase("cursor");
    query.emplace("cursor", cursor);
  }
  // Two of the four ages per timed state are past the threshold, and the three extra records add
  // nothing.
  EXPECT_EQ(overdue.size(), 2 * agent::StatusChecker::TimedStates().size());
  const std::vector<std::string> filtered = AllPages({{"overdue", "1"}, {"limit", "5"}});
  EXPECT_EQ(std::set<std::string>(filtered.begin(), filtered.end()), overdue);
  // The set comparison above would hide a record listed twice; comparing sizes exposes it.
  EXPECT_EQ(filtered.size(), overdue.size());
}

TEST_F(StatusRoutesTest, PagesNeitherRepeatNorSkipARecordThatStaysWhileTheStoreChanges) {
  std::set<std::string> staying;
  for (int i = 10; i < 60; ++i) {
    const std::string ip = "10.4.0." + std::to_string(i);
    // Age grows with the last number, so the two sort orders run through these records in opposite
    // directions.
    Put(Record(ip, "installing", "installing", i));
    // Multiples of 3 are the ones `churn` may delete, so only the rest must appear in full.
    if (i % 3 != 0) staying.insert(ip);
  }
  for (const char* sort : {"ip", "age"}) {
    SCOPED_TRACE(sort);
    // Between pages some records go (shown or not yet), others come
    // (before and after the cursor), and the ones that come go again.
    int step = 0;
    std::vector<std::string> added;
    auto churn = [&] {
      ++step;
      for (int i = 12; i < 60; i += 3) {
        // Each step takes a quarter of the multiples of 3: step 1 deletes 15, 27, 39 and 51. From
        // step 5 on the same ones come up again, and the failed deletion is ignored.
        if ((i / 3) % 4 == step % 4) {
          (void)store_->Del("10.4.0." + std::to_string(i), "SN-10.4.0." + std::to_string(i));
        }
      }
      const std::string ip =
          "10.4." + std::to_string(step % 2 == 0 ? 0 : 9) + "." + std::to_string(100 + step);
      // In age order this falls between the records of 30 and 31 minutes. Added records share one
      // `update_at`, so their keys decide among them.
      Put(Record(ip, "installing", "installing", 30.5));
      added.push_back(ip);
    };
    const std::vector<std::string> shown = AllPages({{"sort", sort}, {"limit", "6"}}, churn);
    std::map<std::string, int> times;
    for (const std::string& ip : shown) ++times[ip];
    // Holds for deleted and added records as well: they may be missing, but never shown twice.
    for (const auto& [ip, n] : times) EXPECT_EQ(n, 1) << ip << " shown twice";
    for (const std::string& ip : staying) EXPECT_EQ(times.count(ip), 1u) << ip << " skipped";
    // Back as they were for the other order.
    for (const std::string& ip : added) (void)store_->Del(ip, "SN-" + ip);
    // Writes all multiples of 3 again, deleted or not, so there is no need to track which ones
    // went.
    for (int i = 12; i < 60; i += 3) {
      Put(Record("10.4.0." + std::to_string(i), "installing", "installing", i));
    }
  }
}

TEST_F(StatusRoutesTest, AQueryThatCannotBeReadIsRefused) {
  // The last cursor is a valid key but not an age cursor: 10 reads as seconds and 0 as nanos, then
  // a dot stands where the colon must be.
  const std::multimap<std::string, std::string> bad[] = {
      {{"sort", "sn"}},
      {{"limit", "0"}},
      {{"limit", "-1"}},
      {{"limit", "ten"}},
      {{"q", std::string(StatusHttp::kMaxQueryBytes + 1, 'x')}},
      {{"sort", "age"}, {"cursor", "10.0.0.1"}},
  };
  for (const auto& query : bad) {
    const Reply r = Servers(query);
    EXPECT_EQ(r.http_status, 400) << json(query).dump();
    EXPECT_EQ(r.code, 500);
  }
  // A large limit is taken as the largest page.
  for (int i = 0; i < 1005; ++i) {
    // Splitting by 256 keeps every ip valid and distinct: 1004 becomes 10.5.3.236.
    Put(Record("10.5." + std::to_string(i / 256) + "." + std::to_string(i % 256), "installing",
               "installing", 1));
  }
  // The number overflows size_t, which is treated as a very large limit, not as an unreadable one.
  const Reply r = Servers({{"limit", "99999999999999999999999"}});
  EXPECT_EQ(r.data["servers"].size(), StatusHttp::kMaxPage);
  // 1005 records exceed one full page, so a cursor must be given.
  EXPECT_NE(r.data["next_cursor"], "");
  EXPECT_EQ(Servers().data["servers"].size(), StatusHttp::kDefaultPage);
}

TEST_F(StatusRoutesTest, TheSummaryCountsAsRecordsChangeAndTellsTheSweepRunsSpoolAndAgent) {
  Put(Record("10.6.0.1", "installing", "installing", 20));
  Put(Record("10.6.0.2", "installing", "installing", 1));
  Put(Record("10.6.0.3", "installing", "install_fail", 1));
  Put(Record("10.6.0.4", "initing", "initing", 1));
  spool_ = {.messages = 3, .oldest_age_seconds = 12.3456};
  metrics::MoveBackgroundRun("init", "", "pinging");

  Reply r = Get(&StatusHttp::Summary);
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.data["by_status"], (json{{"installing", {{"installing", 2}, {"install_fail", 1}}},
                                       {"initing", {{"initing", 1}}}}));
  EXPECT_EQ(r.data["runs"]["init"]["pinging"], 1);
  // Seconds are rounded to the millisecond: 12.3456 becomes 12.346.
  EXPECT_EQ(r.data["spool"], (json{{"messages", 3}, {"oldest_age_seconds", 12.346}}));
  EXPECT_EQ(r.data["sweep"],
            (json{{"last_start", nullptr}, {"last_seconds", nullptr}, {"last_timeouts", nullptr}}));
  EXPECT_EQ(r.data["agent"]["run_mode"], "development");
  EXPECT_EQ(r.data["agent"]["started_at"],
            FormatRFC3339(Time::LocalFromSystem(clock_.Now() - std::chrono::hours(1))));
  // The run counts are reached through free functions, not through the fixture, so the run is
  // ended here; the later check that "init" is gone relies on it.
  metrics::MoveBackgroundRun("init", "pinging", "");

  // The sweep times one out: the counts follow at once.
  checker_->IterateToCheck();
  r = Get(&StatusHttp::Summary);
  // The 20-minute record moves from installing to install_fail, turning 2 and 1 into 1 and 2.
  EXPECT_EQ(r.data["by_status"]["installing"], (json{{"installing", 1}, {"install_fail", 2}}));
  EXPECT_EQ(r.data["sweep"]["last_start"], FormatRFC3339(clock_.NowLocal()));
  EXPECT_EQ(r.data["sweep"]["last_timeouts"], 1);
  EXPECT_FALSE(r.data["runs"].contains("init"));
  ASSERT_TRUE(store_->Del("10.6.0.4", "SN-10.6.0.4").ok());
  // A status whose last record is deleted disappears from the counts instead of staying with a
  // zero.
  EXPECT_FALSE(Get(&StatusHttp::Summary).data["by_status"].contains("initing"));
  EXPECT_EQ(r.data["agent"]["role"], "leader");
  EXPECT_EQ(r.data["agent"]["leader"], "host-a");

  // A follower does not sweep: it shows no sweep of its own and names the
  // leader whose summary has the site's.
  role_ = {.leading = false, .leader = "host-b"};
  r = Get(&StatusHttp::Summary);
  // The checker still remembers the sweep run above; the fields are null because the role is not
  // leading.
  EXPECT_EQ(r.data["sweep"],
            (json{{"last_start", nullptr}, {"last_seconds", nullptr}, {"last_timeouts", nullptr}}));
  EXPECT_EQ(r.data["agent"]["role"], "follower");
  EXPECT_EQ(r.data["agent"]["leader"], "host-b");
}

}  // namespace
}  // namespace ostrel::api::v1
