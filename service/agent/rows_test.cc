// The entries and the report receivers written as rows: which lookup each
// entry uses, the texts filled with a record's values, and each receiver's
// own log titles, details and answers on its failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service/agent/entry.h"
#include "service/agent/exec_clean.h"
#include "service/agent/exec_delivery.h"
#include "service/agent/exec_init.h"
#include "service/agent/exec_install.h"
#include "service/agent/exec_isolate.h"
#include "service/agent/exec_reboot.h"
#include "service/agent/exec_reinstall.h"
#include "service/agent/receiver.h"
#include "service/agent/test_env.h"

namespace ostrel::agent {
namespace {

// Pins what counts as a name: a known word directly between one pair of braces. An unknown name
// and an unclosed brace stay as written, and doubled braces are no escape: in {{status}} the inner
// pair is filled and the outer pair stays, giving {isolating}.
TEST(FillNamedTest, FillsNamesOnceAndLeavesOtherBracesAlone) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      // A value is a client's text: a name inside it is not filled again.
      {"服务器[{sn}]当前状态[{status}]", "服务器[{status}]当前状态[isolating]"},
      {"{error}, tail", "{status}, tail"},
      {"{unknown} {status", "{unknown} {status"},
      {"{{status}}", "{isolating}"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Two of the three values are themselves the text {status}, so filling the result a second
    // time would show: the first case would then read 服务器[isolating] instead of keeping the
    // braces.
    EXPECT_EQ(
        FillNamed(c.text, {{"sn", "{status}"}, {"status", "isolating"}, {"error", "{status}"}}),
        c.want)
        << c.text;
  }
}

class EntryTest : public AgentTestBase {};

// A record under the requested ip with another serial number is another
// server's: some entries answer as for no record, others with the store's
// error, and none of them runs anything.
TEST_F(EntryTest, AnotherServersRecordIsMissingOrAnErrorAsEachEntrySays) {
  // Has no scripted answers and notes the commands it is given, so the empty list checked after
  // the loop covers all seven entries at once.
  ScriptedRunner runner({});
  env_.runner = &runner;
  entity::ServerInfo other{.ip = "10.0.0.1", .sn = "SN2"};
  other.status = std::string(entity::status::kIsolating);
  ASSERT_TRUE(store_->Put(other).ok());

  constexpr std::string_view kMismatch = "not found, sn is not match";
  // `error` is compared with reply.error and `fail` with the message of reply.call. They are
  // separate columns because Clean and Reinstall put a text of their own in the reply while the
  // call's status says "not found"; the other entries use the same text for both.
  struct Case {
    const char* name;
    std::function<Reply()> call;
    std::string_view error;
    std::string_view fail;
  };
  // The cases share the one record stored above. That works only as long as no entry changes it,
  // which the last check of the test confirms.
  const Case cases[] = {
      {"Clean", [&] { return Clean("10.0.0.1", "SN1", env_); },
       "agent cache not found, 请联系系统运维处理", "not found"},
      {"Reboot", [&] { return Reboot("10.0.0.1", "SN1", "pxe", env_); },
       "agent cache not foun, 联系系统运维处理", "agent cache not foun, 联系系统运维处理"},
      {"Reinstall", [&] { return Reinstall("10.0.0.1", "SN1", "centos7", env_); },
       "agent cache not foun, 联系系统运维处理", "not found"},
      {"Install", [&] { return Install("10.0.0.1", "SN1", "centos7", "k=v", env_); }, kMismatch,
       kMismatch},
      {"RecallIsolate", [&] { return RecallIsolate("10.0.0.1", "SN1", env_); },
       "task not found in agent", "task not found in agent"},
      {"Init", [&] { return Init("10.0.0.1", "SN1", env_); }, kMismatch, kMismatch},
      {"Delivery", [&] { return Delivery("10.0.0.1", "SN1", env_); }, kMismatch, kMismatch},
  };
  for (const Case& c : cases) {
    const Reply reply = c.call();
    EXPECT_EQ(reply.code, 400) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
    EXPECT_EQ(reply.call.message(), c.fail) << c.name;
  }
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(publisher_.sent.empty());
  // The other server's record must come through all the calls with its status as it was stored.
  EXPECT_EQ(store_->Get("10.0.0.1", "SN2")->status, entity::status::kIsolating);
}

// A store whose writes or deletions fail on request.
class BrokenStore : public entity::StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  // The flag is read on each call, so one store can fail in one case and work in the next. A
  // failing Put returns before it forwards, which leaves the stored record untouched.
  Status Put(const entity::ServerInfo& rec, storage::Sync sync) override {
    return fail_put ? Status::Error("disk full") : StoreWrapper::Put(rec, sync);
  }
  // Has a flag apart from Put's, so that a case can let writes through and fail just the deletion.
  Status Del(std::string_view ip, std::string_view sn, storage::Sync sync) override {
    return fail_del ? Status::Error("disk full") : StoreWrapper::Del(ip, sn, sync);
  }
  bool fail_put = false;
  bool fail_del = false;
};

class ReportRowsTest : public AgentTestBase {
 protected:
  void Seed(std::string_view status, std::string_view sub) {
    (void)store_->Del("10.0.0.1", "SN1");
    entity::ServerInfo rec{.ip = "10.0.0.1", .sn = "SN1"};
    rec.status = std::string(status);
    rec.sub_status = std::string(sub);
    ASSERT_TRUE(store_->Put(rec).ok());
  }
};

// Each receiver logs its failures under titles of its own and answers with
// its own texts; they are searched for as they are.
TEST_F(ReportRowsTest, EachReceiverFailsWithItsOwnTexts) {
  // Wraps the fixture's own store, so the receivers read through env_.store the same records that
  // Seed writes through store_.
  BrokenStore store(*store_);
  env_.store = &store;
  // The order matters: the check for the traced message below uses `fault >= kPublish` to mean
  // that the report got past both status checks. A new fault found before publishing belongs ahead
  // of kPublish.
  enum Fault { kWrongStatus, kWrongSubStatus, kPublish, kPut, kDel };
  using Receive = std::function<UploadReply(std::string_view outcome)>;
  // These five give the receivers one signature. The clean and reinstall reports carry the outcome
  // in `result`, the install, init and deliver reports in `status`.
  const Receive clean = [&](std::string_view r) {
    return ResultOsClean({.ip = "10.0.0.1", .sn = "SN1", .result = std::string(r)}, env_);
  };
  const Receive reinstall = [&](std::string_view r) {
    return ResultOfReinstall({.ip = "10.0.0.1", .sn = "SN1", .result = std::string(r)}, env_);
  };
  const Receive install = [&](std::string_view r) {
    return ResultOfInstall({.ip = "10.0.0.1", .sn = "SN1", .status = std::string(r)}, env_);
  };
  const Receive init = [&](std::string_view r) {
    return ResultOfInit({.ip = "10.0.0.1", .sn = "SN1", .status = std::string(r)}, env_);
  };
  const Receive deliver = [&](std::string_view r) {
    return ResultOfDeliver({.ip = "10.0.0.1", .sn = "SN1", .status = std::string(r)}, env_);
  };
  struct Case {
    const char* name;
    // Refers to one of the five function objects above, which live longer than the table.
    const Receive& receive;
    std::string_view status, sub, outcome;
    Fault fault;
    // `title` and `detail` are compared with the last log record, `answer` with the message of the
    // reply's error and `data` with its data. For the clean receiver data is always "{}"; for the
    // others it is the answer as a JSON string, quotes included.
    std::string title, detail, answer, data;
  };
  // Close to the reinstall titles but not the same: these say 数据库状态 and 数据库子状态 where the reinstall
  // rows say 数据状态 and 数据子状态. They cannot be merged while the titles are matched exactly.
  const std::string kStale = "收到系统上报结果，但数据库中数据库状态异常";
  const std::string kStaleSub = "收到系统上报结果，但数据库中数据库子状态异常";
  // A wrong-status row spoils the status alone, and a wrong-sub-status row keeps a fitting status
  // and spoils the sub-status, so each reaches its own check. In the remaining rows both fit, and
  // the report gets as far as the publish, write or deletion that is made to fail.
  const Case cases[] = {
      {"clean status", clean, "isolating", "osclean_fail", "osclean_success", kWrongStatus,
       "收到系统清洗上报结果，但数据库中数据状态异常", "current status[isolating] is invalid",
       "invalid status", "{}"},
      {"clean sub-status", clean, "osCleaning", "x", "osclean_success", kWrongSubStatus,
       "收到系统清洗上报结果，但数据库中数据子状态异常", "current status[osCleaning] is invalid",
       "invalid status", "{}"},
      {"clean publish", clean, "osCleaning", "osclean_fail", "osclean_success", kPublish,
       "系统清洗完成，但上报队列数据序列化失败", "queue down", "queue down", "{}"},
      {"clean write", clean, "osCleaning", "osclean_fail", "boom", kPut, "更新状态失败",
       "disk full", "disk full", "{}"},
      {"clean delete", clean, "osCleaning", "osclean_send_success", "osclean_success", kDel,
       "系统清洗完成，但删除数据库数据失败", "disk full", "disk full", "{}"},
      {"reinstall status", reinstall, "isolating", "reinstall_fail", "reinstall_success",
       kWrongStatus, "收到系统上报结果，但数据库中数据状态异常", "数据库中状态：isolating",
       "状态异常", R"("状态异常")"},
      {"reinstall sub-status", reinstall, "reinstalling", "x", "reinstall_success", kWrongSubStatus,
       "收到系统上报结果，但数据库中数据子状态异常", "数据库中子状态：x", "子状态异常",
       R"("子状态异常")"},
      {"reinstall publish", reinstall, "reinstalling", "reinstall_fail", "boom", kPublish,
       "收到重装结果上报，发送消息队列失败", "queue down", "queue down", R"("queue down")"},
      {"reinstall write", reinstall, "reinstalling", "reinstall_fail", "boom", kPut,
       "收到重装结果上报，更新数据库失败", "disk full", "disk full", R"("disk full")"},
      {"reinstall delete", reinstall, "reinstalling", "send_reinstall_success", "reinstall_success",
       kDel, "系统重装完成，但删除记录失败", "disk full", "disk full", R"("disk full")"},
      {"install status", install, "initing", "installing", "installing", kWrongStatus, kStale,
       "数据库中状态：initing", "状态异常", R"("状态异常")"},
      {"install sub-status", install, "installing", "x", "installing", kWrongSubStatus, kStaleSub,
       "数据库中子状态：x", "子状态异常", R"("子状态异常")"},
      {"install publish", install, "installing", "installing", "install_success", kPublish,
       "收到上报结果，发送消息队列失败", "queue down", "queue down", R"("queue down")"},
      {"install write", install, "installing", "installing", "install_fail", kPut,
       "收到系统上报结果，但更新数据库状态错误", "disk full", "disk full", R"("disk full")"},
      {"init write", init, "initing", "send_init_success", "initing", kPut,
       "收到系统上报结果，但更新数据库状态错误", "disk full", "disk full", R"("disk full")"},
      {"init sub-status", init, "initing", "init_success", "initing", kWrongSubStatus, kStaleSub,
       "数据库中子状态：init_success", "子状态异常", R"("子状态异常")"},
      {"deliver publish", deliver, "delivering", "delivering", "deliver_fail", kPublish,
       "收到上报结果，发送消息队列失败", "queue down", "queue down", R"("queue down")"},
      {"deliver write", deliver, "delivering", "delivering", "deliver_fail", kPut,
       "收到系统上报结果，但更新数据库错误", "disk full", "disk full", R"("disk full")"},
      {"deliver delete", deliver, "delivering", "delivering", "deliver_success", kDel,
       "收到系统上报结果，但删除数据错误", "disk full", "disk full", R"("disk full")"},
  };
  for (const Case& c : cases) {
    Seed(c.status, c.sub);
    // The log grows over the whole test, so the records of this call are those from index `logged`
    // on.
    const size_t logged = LogRecords().size();
    // At most one fault is switched on. For the two status faults none is, since the seeded values
    // alone cause the failure; an empty fail_with lets publishing succeed.
    publisher_.fail_with = c.fault == kPublish ? "queue down" : "";
    store.fail_put = c.fault == kPut;
    store.fail_del = c.fault == kDel;
    const UploadReply reply = c.receive(c.outcome);
    store.fail_put = store.fail_del = false;
    EXPECT_EQ(reply.code, 500) << c.name;
    EXPECT_EQ(reply.err.message(), c.answer) << c.name;
    EXPECT_EQ(reply.data, c.data) << c.name;
    const std::vector<nlohmann::json> logs = LogRecords();
    // Stops the test before logs[logged] and logs.back() are read when the call logged nothing.
    ASSERT_GT(logs.size(), logged) << c.name;
    // Only the reinstall traces the message it is about to publish.
    const bool traced = std::string_view(c.name).starts_with("reinstall") && c.fault >= kPublish;
    // Shows that a failure is logged once. "reinstall status" adds one record; "reinstall publish"
    // adds two, the trace at logs[logged] and the failure last. The choice goes by the row's name,
    // so reinstall rows must keep that prefix.
    EXPECT_EQ(logs.size(), logged + (traced ? 2 : 1)) << c.name;
    if (traced) {
      EXPECT_EQ(logs[logged]["detail"], "result of reinstall") << c.name;
      EXPECT_EQ(logs[logged]["Topic"], "ostrel_reinstall") << c.name;
    }
    EXPECT_EQ(logs.back()["message"], c.title) << c.name;
    EXPECT_EQ(logs.back()["detail"], c.detail) << c.name;
    EXPECT_EQ(logs.back()["Ip"], "10.0.0.1") << c.name;
    EXPECT_EQ(logs.back()["Sn"], "SN1") << c.name;
  }
}

// A failure's message and record: the composed text once, and what each
// receiver keeps of the script's words in the record.
TEST_F(ReportRowsTest, FailureTextsInMessageAndRecord) {
  // `code` is the one expected in the published message, and `record_info` is the info expected in
  // the store afterwards.
  struct Case {
    const char* name;
    std::function<UploadReply()> receive;
    std::string_view status, sub;
    int code;
    std::string record_info;
  };
  // The script's own words, 坏了, set between a fixed opening and a hint to look at the log. All
  // four receivers publish this whole text, but only the install keeps it in the record: clean and
  // reinstall store the bare words, and deliver stores the opening and the words without the hint.
  const std::string kComposed = "脚本执行错误，坏了请点击详情，查看初始化日志确定具体错误";
  // The clean and reinstall requests leave `result` unset and are still handled as failures, while
  // the install and deliver requests name a failed status. The clean message is the one with code
  // 0.
  const Case cases[] = {
      {"clean",
       [&] { return ResultOsClean({.ip = "10.0.0.1", .sn = "SN1", .info = "坏了"}, env_); },
       "osCleaning", "osclean_send_success", 0, "坏了"},
      {"reinstall",
       [&] { return ResultOfReinstall({.ip = "10.0.0.1", .sn = "SN1", .info = "坏了"}, env_); },
       "reinstalling", "send_reinstall_success", 1, "坏了"},
      {"install",
       [&] {
         return ResultOfInstall(
             {.ip = "10.0.0.1", .sn = "SN1", .status = "install_fail", .info = "坏了"}, env_);
       },
       "installing", "installing", 1, kComposed},
      {"deliver",
       [&] {
         return ResultOfDeliver(
             {.ip = "10.0.0.1", .sn = "SN1", .status = "deliver_fail", .info = "坏了"}, env_);
       },
       "delivering", "delivering", 1, "脚本执行错误，坏了"},
  };
  for (const Case& c : cases) {
    Seed(c.status, c.sub);
    // Drops the messages of earlier cases, so that the count of one and sent[0] below belong to
    // this case.
    publisher_.sent.clear();
    // A script that failed is still a report handled well: the receiver returns no error, and the
    // failure shows only in the message and the record.
    EXPECT_TRUE(c.receive().err.ok()) << c.name;
    ASSERT_EQ(publisher_.sent.size(), 1u) << c.name;
    const nlohmann::json message = nlohmann::json::parse(publisher_.sent[0].second);
    EXPECT_EQ(message["info"], kComposed) << c.name;
    EXPECT_EQ(message["code"], c.code) << c.name;
    // Also relies on the record still being there, as a failed outcome updates it and does not
    // delete it.
    EXPECT_EQ(store_->Get("10.0.0.1", "SN1")->info, c.record_info) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::agent
