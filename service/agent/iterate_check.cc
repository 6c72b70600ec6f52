/*
 * Sweeps the agent's stored records and moves on those that have waited too long for a result. A
 * first pass decodes a few fields of each record and decides, from its state and age, whether
 * something is due; isolations in progress follow their own period, other watched states a table
 * of time-outs. The due records are then handled in groups: each is read again, its message is
 * published, and it is written only if it has not changed meanwhile. An atomic flag keeps sweeps
 * from overlapping, and a mutex guards the report on the last one.
 */
#include "service/agent/iterate_check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include "base/utils/metrics.h"
#include "common/utils/left_time.h"
#include "internal/entity/json_codec.h"
#include "internal/storage/agent_db.h"
#include "pkg/logger/logger.h"
#include "service/agent/exec_clean.h"
#include "service/agent/exec_delivery.h"
#include "service/agent/exec_init.h"
#include "service/agent/exec_install.h"
#include "service/agent/exec_isolate.h"
#include "service/agent/exec_preconf.h"
#include "service/agent/exec_reinstall.h"

namespace ostrel::agent {
namespace {

namespace st = entity::status;

constexpr std::string_view kWaitReportInfo = "等待上报信息超时，请联系系统运维处理";
constexpr std::string_view kWaitReportPublishFail = "等待上报信息超时，并发送队列错误";
constexpr std::string_view kWaitReportPutFail = "等待上报信息超时后发送队列成功，但修改数据库错误";
// In minutes and fixed here, unlike the other thresholds, which come from the running
// configuration.
constexpr double kLongWait = 15;  // install, initialisation, delivery

// Which setting a row's threshold follows.
enum class Wait { kLldp, kOsClean, kDefault, kLong };

// One row of the dispatch table: a watched state and what its time-out does.
struct Row {
  std::string_view status;
  std::string_view sub_status;
  Wait wait;
  std::string_view new_sub_status;
  std::string_view info;
  // When false, the record keeps the time at which its wait began, even though its state changes.
  bool refresh_update_at;
  std::string_view topic;  // empty: by the record's task type
  // Logged when the message cannot be published; the record then stays as it was and is tried
  // again. put_fail_title is for the write that follows a successful publish.
  std::string_view publish_fail_title;
  std::string_view put_fail_title;
};

// The pair of status and sub_status is the key. An isolation already sent is left out, because its
// expiry is a success and it reports progress before then; Decide handles it. No new_sub_status
// constant is itself a watched one, so a timed-out record is not reported again on each sweep.
constexpr Row kRows[] = {
    {st::kIsolating, isolate::kCheckBefore, Wait::kLldp, isolate::kCheckBeforeFail, kWaitReportInfo,
     true, "", kWaitReportPublishFail, kWaitReportPutFail},
    {st::kPreConfiging, preconf::kWaitingUpload, Wait::kDefault, preconf::kWaitUploadTimeout,
     kWaitReportInfo, false, "", kWaitReportPublishFail, kWaitReportPutFail},
    {st::kPreConfiging, preconf::kSendLldpSuccess, Wait::kLldp, preconf::kGetLldpFail,
     kWaitReportInfo, false, "", kWaitReportPublishFail, kWaitReportPutFail},
    {st::kOsCleaning, osclean::kSendSuccess, Wait::kOsClean, osclean::kFail,
     "等待系统清洗结果超时，请联系系统运维处理", false, "", kWaitReportPublishFail,
     "等待上报信息超时，发送队列成功，但修改数据库错误"},
    {st::kOsCleaning, osclean::kSendPxeRebootSuccess, Wait::kDefault, osclean::kPxeRebootFail,
     "等待PXE重启超时", false, "", "等待PXE重启超时，并发送队列错误",
     "等待PXE重启超时，发送队列成功，但修改数据库错误"},
    {st::kReinstalling, reinstall::kSendSuccess, Wait::kDefault, reinstall::kFail,
     "等待系统重装结果超时", false, "", "等待系统重装结果超时，发送消息队列失败",
     "等待系统重装结果超时，修改数据库失败"},
    {st::kInstalling, install::kInstalling, Wait::kLong, install::kFail,
     "等待装机结果超时，请联系运维处理", false, "", "等待系统装机结果超时，发送消息队列失败",
     "等待系统装机结果超时，修改数据库失败"},
    {st::kInstalling, install::kSendSuccess, Wait::kLong, install::kFail,
     "等待装机结果超时，请联系运维处理", false, "", "等待系统装机结果超时，发送消息队列失败",
     "等待系统装机结果超时，修改数据库失败"},
    {st::kIniting, init::kIniting, Wait::kLong, init::kFail, "等待初始化结果超时，请联系运维处理",
     false, queue::kTopicInit, "等待系统初始化结果超时，发送消息队列失败",
     "等待系统初始化结果超时，修改数据库失败"},
    {st::kIniting, init::kSendSuccess, Wait::kLong, init::kFail,
     "等待初始化结果超时，请联系运维处理", false, queue::kTopicInit,
     "等待系统初始化结果超时，发送消息队列失败", "等待系统初始化结果超时，修改数据库失败"},
    {st::kDelivering, deliver::kDelivering, Wait::kLong, deliver::kFail,
     "等待交付检测结果超时，请联系运维处理", false, queue::kTopicInit,
     "等待系统交付检测结果超时，发送消息队列失败", "等待系统交付检测结果超时，修改数据库失败"},
    {st::kDelivering, deliver::kSendSuccess, Wait::kLong, deliver::kFail,
     "等待交付检测结果超时，请联系运维处理", false, queue::kTopicInit,
     "等待系统交付检测结果超时，发送消息队列失败", "等待系统交付检测结果超时，修改数据库失败"},
};

// Returns null for a state that nobody times, which callers take as nothing to do.
const Row* RowOf(std::string_view status, std::string_view sub_status) {
  for (const Row& row : kRows) {
    if (row.status == status && row.sub_status == sub_status) return &row;
  }
  return nullptr;
}

// There is no default case, so a compiler that checks enum switches can point out a Wait value
// that is not handled here.
double ThresholdOf(const Row& row, const RunningVariable& config) {
  switch (row.wait) {
    case Wait::kLldp:
      return config.wait_lldp_timeout;
    case Wait::kOsClean:
      return config.wait_osclean_timeout;
    case Wait::kDefault:
      return config.default_wait_timeout;
    case Wait::kLong:
      break;
  }
  return kLongWait;
}

// Minutes from `start` to `now`, with their fraction; the zero time is long ago.
namespace json = entity::json;
using Facts = StatusChecker::Facts;

// Only what Decide needs, plus the identity and state used to recognise the record later. The
// sweep decodes every record, while the full one is read only for those that are due.
constexpr json::Field kFactsFields[] = {
    json::StringField<&Facts::ip>("ip", "Ip"),
    json::StringField<&Facts::sn>("sn", "Sn"),
    json::StringField<&Facts::status>("status", "Status"),
    json::StringField<&Facts::sub_status>("sub_status", "SubStatus"),
    json::BoolField<&Facts::is_emergency>("is_emergency", "IsEmergency"),
    json::StringField<&Facts::task_type>("task_type", "TaskType"),
    json::TimeField<&Facts::update_at>("update_at", "UpdateAt"),
    json::StringField<&Facts::info>("info", "Info"),
};
constexpr json::Table kFactsTable = json::MakeTable<Facts>("ServerInfo", kFactsFields);

double DeltaTime(const Time& start, const Time& now) { return MinutesBetween(start, now); }

}  // namespace

// An empty or unknown task type falls through to the clean topic.
std::string TopicOfTaskType(std::string_view task_type) {
  if (task_type == entity::task_type::kReinstall) return queue::kTopicReinstall;
  if (task_type == entity::task_type::kInstall) return queue::kTopicInstall;
  return queue::kTopicClean;
}

// The "pre" mode is tested first, so there the test period applies even to emergency isolations.
double StatusChecker::IsolationPeriod(bool is_emergency) const {
  if (env_.settings.exec_mode == "pre") return config_.test_isolation_time;
  return is_emergency ? config_.emergency_isolation_time : config_.isolation_time;
}

// Returns nothing when the record can be left alone. It only reads its arguments and the settings,
// so the caller can run it during the store walk and act afterwards.
std::optional<SweepAction> StatusChecker::Decide(const Facts& rec, const Time& now) const {
  const double elapsed = DeltaTime(rec.update_at, now);
  if (rec.status == st::kIsolating && rec.sub_status == isolate::kSendSuccess) {
    const double period = IsolationPeriod(rec.is_emergency);
    SweepAction a{.code = 0, .topic = TopicOfTaskType(rec.task_type)};
    // An isolation that has lasted exactly its period counts as complete.
    if (period <= elapsed) {
      a.new_sub_status = isolate::kComplete;
      a.info = rec.info;
      a.refresh_update_at = true;
      a.publish_fail_title = "网络隔离完成，但发送队列错误";
      a.put_fail_title = "网络隔离完成并发送队列成功，但修改数据库错误";
    } else {
      // Not finished yet: each sweep announces the time left, rounded down. With a period of 10
      // minutes and 3.4 elapsed, 6.6 remain and LeftTime gets 6. new_sub_status stays empty and
      // write is false, so the record keeps its state and its start time.
      a.info =
          "距离隔离结束还有" + utils::LeftTime(static_cast<int64_t>(std::trunc(period - elapsed)));
      a.write = false;
      a.publish_fail_title = "上报消息队列失败";
    }
    return a;
  }
  const Row* row = RowOf(rec.status, rec.sub_status);
  if (row == nullptr || !PastTimeout(elapsed, ThresholdOf(*row, config_))) return std::nullopt;
  // Code 1 marks a time-out; ApplyGroup counts these by it, and the isolation results above carry
  // 0.
  return SweepAction{
      .new_sub_status = std::string(row->new_sub_status),
      .info = std::string(row->info),
      .refresh_update_at = row->refresh_update_at,
      .code = 1,
      .topic = row->topic.empty() ? TopicOfTaskType(rec.task_type) : std::string(row->topic),
      .publish_fail_title = row->publish_fail_title,
      .put_fail_title = row->put_fail_title,
  };
}

// Uses the same table and thresholds as Decide, so the two cannot disagree. A sent isolation has
// no row and gives nullopt.
std::optional<double> StatusChecker::TimeoutMinutes(std::string_view status,
                                                    std::string_view sub_status) const {
  const Row* row = RowOf(status, sub_status);
  if (row == nullptr) return std::nullopt;
  return ThresholdOf(*row, config_);
}

std::vector<std::pair<std::string_view, std::string_view>> StatusChecker::TimedStates() {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const Row& row : kRows) out.emplace_back(row.status, row.sub_status);
  return out;
}

// Returns a copy made under the lock, so the caller can use it while another sweep replaces the
// original.
std::optional<StatusChecker::SweepReport> StatusChecker::LastSweep() const {
  std::lock_guard lock(report_mu_);
  return last_sweep_;
}

// Returns false only when the store is closed, which tells the sweep to stop. puts and actions are
// filled in step, so one index serves both; the actions point into the caller's range, which must
// outlive the call.
bool StatusChecker::ApplyGroup(const Due* first, const Due* last, int64_t& timeouts) const {
  std::vector<const SweepAction*> actions;
  std::vector<entity::ConditionalPut> puts;
  for (const Due* d = first; d != last; ++d) {
    Result<std::optional<entity::ServerInfo>> stored =
        env_.store->GetIfExist(d->facts.ip, d->facts.sn);
    if (!stored.ok()) {
      if (stored.status().IsClosed()) return false;
      continue;
    }
    // Deleted since the snapshot, by a recall for instance.
    if (!stored->has_value()) continue;
    entity::ServerInfo rec = std::move(**stored);
    if (!rec.update_at.SameInstant(d->facts.update_at) || rec.sub_status != d->facts.sub_status ||
        rec.status != d->facts.status) {
      continue;  // a result arrived after the snapshot: it wins
    }
    // The values as read are saved before rec is changed below; the store compares against them at
    // write time, and the new values would never match.
    entity::ConditionalPut put{.read_update_at = rec.update_at, .read_sub_status = rec.sub_status};
    const SweepAction& action = d->action;
    // Empty means that the state stays, as in the progress messages of an isolation.
    if (!action.new_sub_status.empty()) rec.sub_status = action.new_sub_status;
    rec.info = action.info;
    if (action.refresh_update_at) rec.update_at = env_.clock->NowLocal();
    put.rec = std::move(rec);
    puts.push_back(std::move(put));
    actions.push_back(&action);
  }
  if (puts.empty()) return true;

  // Published while no result can overtake them: a record is written, and
  // its message sent, only if it is still as read.
  auto publish = [&](const std::vector<size_t>& unchanged) {
    // unchanged holds indexes into puts, and the answer must have one entry for each of them in
    // the same order.
    std::vector<queue::Message> messages;
    for (size_t i : unchanged) {
      const entity::ServerInfo& rec = puts[i].rec;
      // Built from the updated record, so the message announces the new state before it is stored.
      queue::ResponseMessage message{.ip = rec.ip,
                                     .sn = rec.sn,
                                     .status = rec.status,
                                     .sub_status = rec.sub_status,
                                     .task_type = rec.task_type,
                                     .code = actions[i]->code,
                                     .info = rec.info};
      logger::Info("Record put queue messages", "",
                   {{"Topic", actions[i]->topic}, {"message", queue::FormatFields(message)}});
      messages.push_back({actions[i]->topic, queue::EncodeJson(message)});
    }
    const std::vector<Status> published = env_.publisher->PublishAll(std::move(messages));
    std::vector<bool> write(unchanged.size());
    for (size_t k = 0; k < unchanged.size(); ++k) {
      // k counts the published messages and i the group's records. If record 1 of three has
      // changed, unchanged is {0, 2}, and k = 1 stands for record 2.
      const size_t i = unchanged[k];
      if (!published[k].ok()) {
        // Stored as it was: the next sweep finds it again.
        logger::Error(actions[i]->publish_fail_title, published[k].message(),
                      {{"Ip", puts[i].rec.ip}, {"Sn", puts[i].rec.sn}});
      }
      // A record is not written if its message failed, nor if it was only a progress message.
      write[k] = published[k].ok() && actions[i]->write;
    }
    return write;
  };
  const std::vector<Result<bool>> results = env_.store->PutAllIfUnchanged(puts, publish);
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].ok()) {
      // Counts only time-outs for which the store answered true, so failed publishes and
      // isolations that ended normally are left out.
      if (*results[i] && actions[i]->code != 0) ++timeouts;
      continue;
    }
    if (results[i].status().IsClosed()) return false;
    logger::Error(actions[i]->put_fail_title, results[i].status().message(),
                  {{"Ip", puts[i].rec.ip}, {"Sn", puts[i].rec.sn}});
  }
  return true;
}

void StatusChecker::IterateToCheck() const {
  // exchange sets the flag and returns its old value in one step, so of two callers at the same
  // moment only one goes on.
  if (sweeping_.exchange(true)) {
    logger::Info("Sweep skipped", "the previous sweep is still running");
    metrics::CountSweepSkipped();
    return;
  }
  Sweep();
  // Sweep handles exceptions from its work itself, so control normally gets here and the flag does
  // not stay set.
  sweeping_.store(false);
}

Status StatusChecker::ReadFacts(std::string_view value, Facts& facts) {
  return json::DecodeInto(value, kFactsTable, facts);
}

// Collects first and writes after the walk, so the store is not changed while it is being
// iterated.
void StatusChecker::Sweep() const {
  const auto started = std::chrono::steady_clock::now();
  int64_t seen = 0;
  int64_t timeouts = 0;
  try {
    // One time for the whole walk, so all records are measured against the same moment.
    const Time now = env_.clock->NowLocal();
    std::vector<Due> due;
    (void)env_.store->Walk([&](std::string_view key, std::string_view value) {
      ++seen;
      Facts facts;
      // A record that cannot be decoded is logged and skipped; returning true keeps the walk going
      // for the others.
      if (Status s = ReadFacts(value, facts); !s.ok()) {
        logger::Error("Iterate to check error", s.message(), {{"ip@sn", key}});
        return true;
      }
      if (std::optional<SweepAction> action = Decide(facts, now)) {
        due.push_back({std::move(facts), std::move(*action)});
      }
      return true;
    });
    // Groups bound how much one conditional write covers. With a group size of 4, ten due records
    // are handled as 4, 4 and 2.
    for (size_t at = 0; at < due.size(); at += kSweepGroup) {
      const Due* first = due.data() + at;
      const Due* last = due.data() + std::min(due.size(), at + kSweepGroup);
      // The agent is stopping; the rest waits for no one.
      if (!ApplyGroup(first, last, timeouts)) return;
    }
    logger::Info("---> Check timeout", "Execute checkout SUCCESSFULLY");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::lock_guard lock(report_mu_);
    // Set only when all groups were handled; a sweep that stops early or throws leaves the
    // previous report in place.
    last_sweep_ = SweepReport{.started = now, .seconds = took.count(), .timeouts = timeouts};
  } catch (const std::exception&) {
    logger::Error("panic recover", "iterator checkout timeout recover");
  } catch (...) {
    logger::Error("panic recover", "iterator checkout timeout recover");
  }
  // Also reached after a caught exception, with seen holding the records counted up to then.
  metrics::ObserveSweep(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), seen);
}

}  // namespace ostrel::agent
