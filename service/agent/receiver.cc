/*
 * Takes what the agent on a server uploads, checks it against that server's stored record,
 * publishes the outcome and moves the record on. The JSON tables at the top are shared by the
 * decoders and the formatters. Stage reports run through ReceiveReport, which takes the stage's
 * sub-statuses, texts and order of publishing and storing from its row in kReports. ReceiveLLDP
 * instead hands the upload to the isolation or pre-configuration step when the record waits for
 * one. MakeReceivers binds the receivers to one Env, which holds the store, publisher and clock.
 */
#include "service/agent/receiver.h"

#include <initializer_list>
#include <iterator>
#include <vector>

#include "common/core/json_string.h"
#include "internal/entity/json_codec.h"
#include "internal/entity/record_tables.h"
#include "pkg/logger/logger.h"
#include "service/agent/agent.h"
#include "service/agent/exec_clean.h"
#include "service/agent/exec_delivery.h"
#include "service/agent/exec_init.h"
#include "service/agent/exec_install.h"
#include "service/agent/exec_isolate.h"
#include "service/agent/exec_preconf.h"
#include "service/agent/exec_reinstall.h"

namespace ostrel::agent {
namespace {

namespace json = entity::json;
using json::Int64Field;
using json::ListField;
using json::StringField;

// Each row ties a member to two names. DecodeLLDPInfo and FormatFields work from the same table,
// so a changed row can alter both what is read and what is printed.
constexpr json::Field kLLDPInfoFields[] = {
    StringField<&LLDPInfo::ip>("ip", "Ip"),
    StringField<&LLDPInfo::sn>("sn", "Sn"),
    StringField<&LLDPInfo::ipmi>("ipmi", "Ipmi"),
    ListField<&LLDPInfo::ports_info>("port_info", "PortsInfo", entity::kPortInfoTable),
};
constexpr json::Table kLLDPInfoTable = json::MakeTable<LLDPInfo>("LLDPInfo", kLLDPInfoFields);

constexpr json::Field kDhcpIPInfoFields[] = {
    StringField<&DhcpIPInfo::ip>("ip", "Ip"),
    StringField<&DhcpIPInfo::sn>("sn", "Sn"),
    StringField<&DhcpIPInfo::dhcp_ip>("dhcp_ip", "DhcpIp"),
};
constexpr json::Table kDhcpIPInfoTable =
    json::MakeTable<DhcpIPInfo>("DhcpIPInfo", kDhcpIPInfoFields);

constexpr json::Field kCleanResultFields[] = {
    StringField<&CleanResult::ip>("ip", "Ip"),
    StringField<&CleanResult::sn>("sn", "Sn"),
    StringField<&CleanResult::result>("result", "Result"),
    StringField<&CleanResult::info>("info", "Info"),
};
constexpr json::Table kCleanResultTable =
    json::MakeTable<CleanResult>("CleanResult", kCleanResultFields);

// The two names of a row are alike here except for `dhcp_ip`, which pairs "IP" with "DHCPIP";
// their order matters when editing.
constexpr json::Field kLLDPInfoInstallFields[] = {
    StringField<&LLDPInfoInstall::machine_type>("MachineType", "MachineType"),
    StringField<&LLDPInfoInstall::mem>("MEM", "MEM"),
    StringField<&LLDPInfoInstall::ipmi>("IPMI", "IPMI"),
    ListField<&LLDPInfoInstall::nic_order>("NicOrder", "NicOrder", entity::kNicOrderTable),
    ListField<&LLDPInfoInstall::eth_info>("EthInfo", "EthInfo", entity::kEthInfoTable),
    StringField<&LLDPInfoInstall::disk_num>("DISKNUM", "DISKNUM"),
    StringField<&LLDPInfoInstall::install_type>("InstallType", "InstallType"),
    StringField<&LLDPInfoInstall::sn>("SN", "SN"),
    StringField<&LLDPInfoInstall::dhcp_ip>("IP", "DHCPIP"),
    StringField<&LLDPInfoInstall::manufacture>("Manufacture", "Manufacture"),
};
constexpr json::Table kLLDPInfoInstallTable =
    json::MakeTable<LLDPInfoInstall>("LLDPInfoInstall", kLLDPInfoInstallFields);

// The first name of `result` is "Result" with a capital, unlike in the init and delivery tables,
// so rows cannot simply be copied between them.
constexpr json::Field kInstallResultFields[] = {
    StringField<&InstallResult::ip>("ip", "Ip"),
    StringField<&InstallResult::sn>("sn", "Sn"),
    Int64Field<&InstallResult::task_id>("task_id", "TaskId"),
    StringField<&InstallResult::status>("status", "Status"),
    StringField<&InstallResult::info>("info", "Info"),
    StringField<&InstallResult::result>("Result", "Result"),
    Int64Field<&InstallResult::code>("code", "Code"),
};
constexpr json::Table kInstallResultTable =
    json::MakeTable<InstallResult>("InstallResult", kInstallResultFields);

constexpr json::Field kReinstallResultFields[] = {
    StringField<&ReinstallResult::ip>("ip", "Ip"),
    StringField<&ReinstallResult::sn>("sn", "Sn"),
    StringField<&ReinstallResult::result>("result", "Result"),
    StringField<&ReinstallResult::info>("info", "Info"),
};
constexpr json::Table kReinstallResultTable =
    json::MakeTable<ReinstallResult>("ReinstallResult", kReinstallResultFields);

constexpr json::Field kInitResultFields[] = {
    StringField<&InitResult::ip>("ip", "Ip"),
    StringField<&InitResult::sn>("sn", "Sn"),
    Int64Field<&InitResult::task_id>("task_id", "TaskId"),
    StringField<&InitResult::status>("status", "Status"),
    StringField<&InitResult::result>("result", "Result"),
    Int64Field<&InitResult::code>("code", "Code"),
    StringField<&InitResult::info>("info", "Info"),
};
constexpr json::Table kInitResultTable =
    json::MakeTable<InitResult>("InitResult", kInitResultFields);

constexpr json::Field kDeliverResultFields[] = {
    StringField<&DeliverResult::ip>("ip", "Ip"),
    StringField<&DeliverResult::sn>("sn", "Sn"),
    Int64Field<&DeliverResult::task_id>("task_id", "TaskId"),
    StringField<&DeliverResult::status>("status", "Status"),
    StringField<&DeliverResult::result>("result", "Result"),
    Int64Field<&DeliverResult::code>("code", "Code"),
    StringField<&DeliverResult::info>("info", "Info"),
};
constexpr json::Table kDeliverResultTable =
    json::MakeTable<DeliverResult>("DeliverResult", kDeliverResultFields);

}  // namespace

// The type given to Decode must be the one its table was built for. The codec's Result is returned
// as it is, here and in the decoders below.
Result<LLDPInfo> DecodeLLDPInfo(std::string_view t) {
  return json::Decode<LLDPInfo>(t, kLLDPInfoTable);
}
Result<DhcpIPInfo> DecodeDhcpIPInfo(std::string_view t) {
  return json::Decode<DhcpIPInfo>(t, kDhcpIPInfoTable);
}
Result<CleanResult> DecodeCleanResult(std::string_view t) {
  return json::Decode<CleanResult>(t, kCleanResultTable);
}
Result<LLDPInfoInstall> DecodeLLDPInfoInstall(std::string_view t) {
  return json::Decode<LLDPInfoInstall>(t, kLLDPInfoInstallTable);
}
Result<InstallResult> DecodeInstallResult(std::string_view t) {
  return json::Decode<InstallResult>(t, kInstallResultTable);
}
Result<ReinstallResult> DecodeReinstallResult(std::string_view t) {
  return json::Decode<ReinstallResult>(t, kReinstallResultTable);
}
Result<InitResult> DecodeInitResult(std::string_view t) {
  return json::Decode<InitResult>(t, kInitResultTable);
}
Result<DeliverResult> DecodeDeliverResult(std::string_view t) {
  return json::Decode<DeliverResult>(t, kDeliverResultTable);
}

std::string FormatFields(const LLDPInfo& v) { return json::FieldsOf(kLLDPInfoTable, v); }
std::string FormatFields(const LLDPInfoInstall& v) {
  return json::FieldsOf(kLLDPInfoInstallTable, v);
}
std::string FormatValues(const LLDPInfoInstall& v) {
  return json::ValuesOf(kLLDPInfoInstallTable, v);
}
namespace {
// Joins the formatted entries with single blanks inside brackets: entries that format as a and b
// give [a b]. An absent list prints as [], the same as an empty one.
template <class T>
std::string ListValues(const OptList<T>& list, const json::Table& table) {
  std::string out = "[";
  if (list) {
    for (const T& entry : *list) {
      // Longer than the opening bracket means an entry is already there, so no blank leads the
      // list.
      if (out.size() > 1) out += ' ';
      out += json::ValuesOf(table, entry);
    }
  }
  return out + "]";
}
}  // namespace
// Uses the table that kLLDPInfoInstallFields names for the same list, so decoding and printing
// agree on the entry's members.
std::string FormatValues(const OptList<entity::NicOrder>& v) {
  return ListValues(v, entity::kNicOrderTable);
}
std::string FormatValues(const OptList<entity::EthInfo>& v) {
  return ListValues(v, entity::kEthInfoTable);
}
std::string FormatValues(const CleanResult& v) { return json::ValuesOf(kCleanResultTable, v); }
std::string FormatValues(const InstallResult& v) { return json::ValuesOf(kInstallResultTable, v); }
std::string FormatValues(const ReinstallResult& v) {
  return json::ValuesOf(kReinstallResultTable, v);
}
std::string FormatValues(const InitResult& v) { return json::ValuesOf(kInitResultTable, v); }
std::string FormatValues(const DeliverResult& v) { return json::ValuesOf(kDeliverResultTable, v); }

UploadReply FailWithText(int code, Status err) {
  std::string data;
  // The text has to be taken before the return statement moves `err` away.
  AppendJsonString(err.message(), data, JsonStringStyle::kHtmlSafe);
  return {code, std::move(err), std::move(data)};
}

namespace {

namespace st = entity::status;

// A failure's message text: kScriptError, the script's words, kSeeTheLog.
constexpr std::string_view kScriptError = "脚本执行错误，";
// Ends the published text of a failure; the record gets these words only under
// RecordInfo::kMessage.
constexpr std::string_view kSeeTheLog = "请点击详情，查看初始化日志确定具体错误";

// In which order a receiver publishes a report's outcome and stores it.
enum class Settle {
  // The record is written first and the message published after it; a
  // success stays in the record, for the next stage starts from it.
  kWriteThenPublish,
  // The message is published first, so the controller learns the outcome
  // even when storing it fails; a success then deletes the record, for the
  // agent's work on the server is done.
  kPublishThenWrite,
};

// What a written report leaves in the record's `info`.
enum class RecordInfo {
  // A success or progress report has no text, so it clears what an earlier failure left in `info`.
  kMessage,               // the message's text: a failure's, or none
  kScriptErrorOnFailure,  // kScriptError and the script's words on a failure; kept otherwise
  // In the rows that use this, a success deletes the record and there is no progress, so each
  // write is a failure's.
  kScriptWordsOnFailure,  // the script's words alone on a failure; kept otherwise
};

// One receiver. The texts of its log entries and answers are its own: the
// controller and the operators' searches know them as they are. In the
// details, {status} and {sub_status} stand for the stored record's values.
struct ReportRule {
  // Must equal the row's index in kReports, for ReceiveReport finds the row by it.
  ReportKind kind;
  // The record's status while the script runs and the sub-statuses the
  // stage passes through. A record waits for a report in `send_success`,
  // `progress` or `fail`. Without `progress` the script reports only its
  // end, and anything but `success` is a failure; with it, a report must
  // name one of the three.
  std::string_view status;
  std::string_view send_success;
  // Whether this is empty decides between the two kinds of stage, in Outcome and again in
  // WaitingRecord.
  std::string_view progress;
  // A record already in this sub-status no longer waits, so a repeated success report is refused.
  std::string_view success;
  // Still counts as waiting, so a new report is accepted after a failed one.
  std::string_view fail;
  // The message.
  std::string_view topic;  // empty: the configured topic
  bool record_task_type;   // the message carries the record's `task_type`; otherwise none
  // With 0 a failure shows in the message's `sub_status` and `info`, not in its code.
  int64_t fail_code;       // the code of a failure's message (0 or 1)
  std::string_view trace;  // detail of an info entry with the message before publishing
  // The record.
  Settle settle;
  RecordInfo record_info;
  bool stamp;  // a write sets `update_at` to now; otherwise it stays
  // Failures: log titles, details and answers.
  std::string_view error_data;     // data of an error answer; empty: the error's text as JSON
  std::string_view missing_title;  // the record could not be read
  std::string_view outcome_field;  // a field of that entry with the reported outcome; empty: none
  std::string_view status_title;
  std::string_view status_detail;
  std::string_view status_error;
  std::string_view sub_status_title;
  std::string_view sub_status_detail;
  std::string_view sub_status_error;
  std::string_view write_title;
  std::string_view publish_title;
  // Needed with kPublishThenWrite, the one order in which a success deletes the record.
  std::string_view delete_title;  // only when a success deletes the record
};

constexpr std::string_view kReportMissing = "收到系统上报结果，但数据库中数据不存在";
// FillNamed is given the stored values under the names `status` and `sub_status`, so the word in
// braces must be one of these. A record in status x gives "数据库中状态：x".
constexpr std::string_view kStatusIs = "数据库中状态：{status}";
constexpr std::string_view kSubStatusIs = "数据库中子状态：{sub_status}";
constexpr std::string_view kPublishFailed = "收到上报结果，发送消息队列失败";

// A stage that reports progress: install, initialisation and delivery share
// its checks and texts.
constexpr ReportRule StageRule(ReportKind kind, std::string_view status,
                               std::string_view send_success, std::string_view progress,
                               std::string_view success, std::string_view fail,
                               std::string_view topic) {
  // The members left out (`trace`, `error_data`, `outcome_field`, `delete_title`) are empty. No
  // delete title is needed, since kWriteThenPublish keeps the record. Designated initialisers must
  // follow the order of ReportRule's members.
  return {.kind = kind,
          .status = status,
          .send_success = send_success,
          .progress = progress,
          .success = success,
          .fail = fail,
          .topic = topic,
          .record_task_type = true,
          .fail_code = 1,
          .settle = Settle::kWriteThenPublish,
          .record_info = RecordInfo::kMessage,
          .stamp = true,
          .missing_title = kReportMissing,
          .status_title = "收到系统上报结果，但数据库中数据库状态异常",
          .status_detail = kStatusIs,
          .status_error = "状态异常",
          .sub_status_title = "收到系统上报结果，但数据库中数据库子状态异常",
          .sub_status_detail = kSubStatusIs,
          .sub_status_error = "子状态异常",
          .write_title = "收到系统上报结果，但更新数据库状态错误",
          .publish_title = kPublishFailed};
}

constexpr ReportRule DeliveryRule() {
  // Delivery publishes to the same topic as init, so the message's `status` is what tells the two
  // stages apart.
  ReportRule rule =
      StageRule(ReportKind::kDelivery, st::kDelivering, deliver::kSendSuccess, deliver::kDelivering,
                deliver::kSuccess, deliver::kFail, queue::kTopicInit);
  // With this order a success deletes the record, hence the delete title set below, which
  // StageRule leaves empty.
  rule.settle = Settle::kPublishThenWrite;
  rule.record_info = RecordInfo::kScriptErrorOnFailure;
  rule.write_title = "收到系统上报结果，但更新数据库错误";
  rule.delete_title = "收到系统上报结果，但删除数据错误";
  return rule;
}

// Rows are picked by index, so their order is that of ReportKind. Clean and reinstall leave
// `progress` empty, so their scripts report the end alone; clean also leaves `topic` empty and
// publishes to the topic in Env.
constexpr ReportRule kReports[] = {
    StageRule(ReportKind::kInstall, st::kInstalling, install::kSendSuccess, install::kInstalling,
              install::kSuccess, install::kFail, queue::kTopicInstall),
    StageRule(ReportKind::kInit, st::kIniting, init::kSendSuccess, init::kIniting, init::kSuccess,
              init::kFail, queue::kTopicInit),
    DeliveryRule(),
    {.kind = ReportKind::kClean,
     .status = st::kOsCleaning,
     .send_success = osclean::kSendSuccess,
     .success = osclean::kSuccess,
     .fail = osclean::kFail,
     .record_task_type = false,
     .fail_code = 0,
     .settle = Settle::kPublishThenWrite,
     .record_info = RecordInfo::kScriptWordsOnFailure,
     .stamp = false,
     .error_data = "{}",  // the error value, which the envelope writes as an empty object
     .missing_title = "收到系统清洗上报结果，但数据库中数据不存在",
     .outcome_field = "osclean_result",
     .status_title = "收到系统清洗上报结果，但数据库中数据状态异常",
     .status_detail = "current status[{status}] is invalid",
     .status_error = "invalid status",
     .sub_status_title = "收到系统清洗上报结果，但数据库中数据子状态异常",
     .sub_status_detail = "current status[{status}] is invalid",
     .sub_status_error = "invalid status",
     .write_title = "更新状态失败",
     .publish_title = "系统清洗完成，但上报队列数据序列化失败",
     .delete_title = "系统清洗完成，但删除数据库数据失败"},
    {.kind = ReportKind::kReinstall,
     .status = st::kReinstalling,
     .send_success = reinstall::kSendSuccess,
     .success = reinstall::kSuccess,
     .fail = reinstall::kFail,
     .topic = queue::kTopicReinstall,
     .record_task_type = true,
     .fail_code = 1,
     .trace = "result of reinstall",
     .settle = Settle::kPublishThenWrite,
     .record_info = RecordInfo::kScriptWordsOnFailure,
     .stamp = false,
     .missing_title = kReportMissing,
     .status_title = "收到系统上报结果，但数据库中数据状态异常",
     .status_detail = kStatusIs,
     .status_error = "状态异常",
     .sub_status_title = "收到系统上报结果，但数据库中数据子状态异常",
     .sub_status_detail = kSubStatusIs,
     .sub_status_error = "子状态异常",
     .write_title = "收到重装结果上报，更新数据库失败",
     .publish_title = "收到重装结果上报，发送消息队列失败",
     .delete_title = "系统重装完成，但删除记录失败"},
};

// Runs at compile time. The loop catches rows in the wrong place, the count a missing or extra
// one: kReinstall has the value 4, so there must be 5 rows. The count relies on kReinstall being
// the last kind; a kind added after it has to take its place here.
constexpr bool EachReportInItsPlace() {
  for (size_t i = 0; i < std::size(kReports); ++i) {
    if (kReports[i].kind != static_cast<ReportKind>(i)) return false;
  }
  return std::size(kReports) == static_cast<size_t>(ReportKind::kReinstall) + 1;
}
static_assert(EachReportInItsPlace(), "kReports holds one row per ReportKind, in the enum's order");

// The sub-status a report moves the record to, or the refusal of a report
// that names no outcome of the stage.
Result<std::string_view> Outcome(const ReportRule& rule, std::string_view reported) {
  // Returns the rule's own text, not `reported`, so the result does not depend on how long the
  // report lives.
  if (reported == rule.success) return rule.success;
  // Without `progress` any other text, even an empty one, counts as a failure. With it, text that
  // is none of the three outcomes falls through to the refusal.
  if (rule.progress.empty() || reported == rule.fail) return rule.fail;
  if (reported == rule.progress) return rule.progress;
  return Status::Error("上报的状态[" + std::string(reported) + "]非法");
}

// The stored record of the report if it waits for one; otherwise the
// failure, logged.
Result<entity::ServerInfo> WaitingRecord(const ReportRule& rule, const Report& report,
                                         const Env& env) {
  Result<entity::ServerInfo> stored = env.store->Get(report.ip, report.sn);
  if (!stored.ok()) {
    std::vector<logger::Field> fields = {{"Ip", report.ip}, {"Sn", report.sn}};
    if (!rule.outcome_field.empty()) fields.emplace_back(rule.outcome_field, report.outcome);
    logger::Error(rule.missing_title, stored.status().message(), fields);
    return stored.status();
  }
  const entity::ServerInfo& rec = *stored;
  const std::initializer_list<NamedValue> facts = {{"status", rec.status},
                                                   {"sub_status", rec.sub_status}};
  const std::initializer_list<logger::Field> fields = {{"Ip", rec.ip}, {"Sn", rec.sn}};
  // The stage is checked before the sub-status, so a record in another stage gets the status error
  // even when its sub-status would not fit either.
  if (rec.status != rule.status) {
    logger::Error(rule.status_title, FillNamed(rule.status_detail, facts), fields);
    return Status::Error(std::string(rule.status_error));
  }
  const std::string& sub = rec.sub_status;
  // The test for an empty `progress` matters: without it a record with an empty sub_status would
  // equal the empty `progress` and be let through.
  if (sub != rule.send_success && sub != rule.fail &&
      (rule.progress.empty() || sub != rule.progress)) {
    logger::Error(rule.sub_status_title, FillNamed(rule.sub_status_detail, facts), fields);
    return Status::Error(std::string(rule.sub_status_error));
  }
  return stored;
}

}  // namespace

// Checks the record before the outcome, so a report for a record that is not waiting gets the
// record's error even if its outcome is invalid too. The message is then built once, and two
// lambdas publish and store it in the row's order. The first step that fails ends the work with a
// 500 reply.
UploadReply ReceiveReport(ReportKind kind, const Report& report, const Env& env) {
  // `kind` must be a declared enumerator, as the index is not checked at run time.
  const ReportRule& rule = kReports[static_cast<size_t>(kind)];
  // Clean answers with its fixed data "{}", the other rows with the error's own text.
  auto answer = [&rule](Status err) {
    if (rule.error_data.empty()) return FailWithText(500, std::move(err));
    return UploadReply{500, std::move(err), std::string(rule.error_data)};
  };
  Result<entity::ServerInfo> stored = WaitingRecord(rule, report, env);
  if (!stored.ok()) return answer(stored.status());
  entity::ServerInfo rec = std::move(stored).value();
  Result<std::string_view> outcome = Outcome(rule, report.outcome);
  if (!outcome.ok()) return answer(outcome.status());
  const bool failed = *outcome == rule.fail;

  queue::ResponseMessage message;
  message.ip = rec.ip;
  message.sn = rec.sn;
  message.status = std::string(rule.status);
  message.sub_status = std::string(*outcome);
  if (rule.record_task_type) message.task_type = rec.task_type;
  // Without a log, `data` is not touched, so the message does not carry an empty log entry.
  if (report.log) message.data = queue::Json{{"log", *report.log}};
  if (failed) {
    message.code = rule.fail_code;
    // The parts are joined without separators: info "no disk" gives "脚本执行错误，no
    // disk请点击详情，查看初始化日志确定具体错误".
    message.info = std::string(kScriptError).append(report.info).append(kSeeTheLog);
  }
  const std::string topic = rule.topic.empty() ? env.topic : std::string(rule.topic);
  const std::initializer_list<logger::Field> fields = {{"Ip", rec.ip}, {"Sn", rec.sn}};
  auto publish = [&]() {
    // Logged before the attempt, so the entry is written even if publishing then fails.
    if (!rule.trace.empty()) {
      logger::Info("Record put queue messages", rule.trace,
                   {{"Topic", topic}, {"message", queue::FormatFields(message)}});
    }
    Status s = env.publisher->Publish(topic, queue::EncodeJson(message));
    if (!s.ok()) logger::Error(rule.publish_title, s.message(), fields);
    return s;
  };
  auto write = [&]() {
    rec.sub_status = message.sub_status;
    // For a failure with info "no disk", install and init store the whole message text, delivery
    // stores "脚本执行错误，no disk", and clean and reinstall store "no disk". On a progress report
    // delivery keeps the old `info`.
    if (rule.record_info == RecordInfo::kMessage) {
      rec.info = message.info;
    } else if (failed) {
      rec.info = rule.record_info == RecordInfo::kScriptErrorOnFailure
                     ? std::string(kScriptError).append(report.info)
                     : std::string(report.info);
    }
    if (rule.stamp) rec.update_at = env.clock->NowLocal();
    Status s = env.store->Put(rec);
    if (!s.ok()) logger::Error(rule.write_title, s.message(), fields);
    return s;
  };

  if (rule.settle == Settle::kWriteThenPublish) {
    // A failed write returns before publishing, so no message goes out for an outcome that was not
    // stored.
    if (Status s = write(); !s.ok()) return answer(s);
    if (Status s = publish(); !s.ok()) return answer(s);
    return {};
  }
  // A failed publish returns before the store is touched, so the record still waits and the same
  // report can be sent again.
  if (Status s = publish(); !s.ok()) return answer(s);
  if (*outcome == rule.success) {
    // Takes the place of the write on a success. If it fails, the message is already out, but the
    // reply is still an error.
    Status s = env.store->Del(rec.ip, rec.sn);
    if (!s.ok()) logger::Error(rule.delete_title, s.message(), fields);
    return s.ok() ? UploadReply{} : answer(s);
  }
  if (Status s = write(); !s.ok()) return answer(s);
  return {};
}

// Starts a step of isolation or pre-configuration when the record's status and sub-status call for
// this upload; in other states the upload is accepted and nothing is done. Errors here carry empty
// data, unlike those from FailWithText.
UploadReply ReceiveLLDP(const LLDPInfo& report, const Env& env) {
  // The record is looked up by both values, so without them the store is not asked. This refusal
  // has its own code, 6000, while the later failures give 500.
  if (report.ip.empty() || report.sn.empty()) {
    logger::Error("Upload lldp error",
                  " ip or sn in uploaded info is empty, ignore and wait next uploading");
    return {6000, Status::Error("ip or sn is empty"), ""};
  }
  Result<entity::ServerInfo> stored = env.store->Get(report.ip, report.sn);
  if (!stored.ok()) {
    logger::Error("Upload lldp error", stored.status().message(),
                  {{"Ip", report.ip}, {"Sn", report.sn}});
    return {500, stored.status(), ""};
  }
  entity::ServerInfo rec = std::move(stored).value();
  // Refers into `rec`, so it must not be read once `rec` has been moved into a step; both branches
  // test it before the move.
  const std::string& sub = rec.sub_status;
  if (rec.status == entity::status::kIsolating) {
    if (sub == isolate::kCheckBefore || sub == isolate::kCheckBeforeFail ||
        sub == isolate::kSendFail) {
      if (Status s = ExecIsolation(std::move(rec), &report, env).DoService(); !s.ok())
        return {500, s, ""};
    }
  } else if (rec.status == entity::status::kPreConfiging) {
    if (sub == preconf::kSendLldpSuccess || sub == preconf::kGetLldpFail) {
      if (Status s = ExecPreConf(std::move(rec), report, "upload", env).DoService(); !s.ok()) {
        return {500, s, ""};
      }
    }
  }
  return {};
}

// The lambdas hold a reference to `env`, not a copy, so the Env must outlive the Receivers, and a
// change to its members is seen by later calls.
Receivers MakeReceivers(const Env& env) {
  Receivers r;
  r.lldp = [&env](const LLDPInfo& report) { return ReceiveLLDP(report, env); };
  r.dhcp_ip = [&env](const DhcpIPInfo& report) { return ReceiveDhcpIp(report, env); };
  r.clean_result = [&env](const CleanResult& result) { return ResultOsClean(result, env); };
  r.install_info = [&env](const LLDPInfoInstall& report) {
    return ReceiveLLDPInstall(report, env);
  };
  r.install_result = [&env](const InstallResult& result) { return ResultOfInstall(result, env); };
  r.reinstall_result = [&env](const ReinstallResult& result) {
    return ResultOfReinstall(result, env);
  };
  r.init_result = [&env](const InitResult& result) { return ResultOfInit(result, env); };
  r.deliver_result = [&env](const DeliverResult& result) { return ResultOfDeliver(result, env); };
  return r;
}

}  // namespace ostrel::agent
