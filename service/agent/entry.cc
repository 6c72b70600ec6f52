#include "service/agent/entry.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "service/agent/exec_clean.h"
#include "service/agent/exec_preconf.h"

namespace ostrel::agent {
namespace {

namespace st = entity::status;

// Which store lookup finds an entry's record. The two differ only for a
// record stored under the ip with another serial number: another server's.
enum class Lookup {
  // FindRecord: another server's record counts as none; the caller gets the
  // entry's missing-record answer.
  kMismatchIsMissing,
  // GetIfExist: another server's record is an error; the caller gets the
  // store's text ("not found, sn is not match") as for a read that failed.
  kMismatchIsError,
};

// How an entry answers a request it refuses. In the texts, {status},
// {sub_status} and {sn} stand for the stored record's values and {error}
// for the error's text.
struct Refusal {
  int code = 400;           // the reply's code
  std::string_view answer;  // the reply's error
  std::string_view fail;    // the call's failure; empty: the call itself succeeds
};

// One entry: its lookup, the states it allows (none listed: any) and its
// refusals.
struct EntryRule {
  Entry entry;
  Lookup lookup;
  Refusal missing;
  std::span<const std::string_view> statuses;
  Refusal wrong_status;
  std::span<const std::string_view> sub_statuses;
  Refusal wrong_sub_status;
  Refusal run_failed;
};

constexpr std::string_view kCleanStatuses[] = {st::kOsCleaning, st::kPreConfiging};
constexpr std::string_view kCleanSubStatuses[] = {osclean::kFail, osclean::kSendFail,
                                                  preconf::kGetLldpSuccess};
constexpr std::string_view kRebootStatuses[] = {st::kPreConfiging, st::kOsCleaning};
constexpr std::string_view kReinstallStatuses[] = {st::kReinstalling, st::kIsolating};
constexpr std::string_view kRecallStatuses[] = {st::kIsolating};

// The missing-record texts differ by a letter or a word from entry to entry;
// the controller sees them as they are.
constexpr std::string_view kNotFoun = "agent cache not foun, 联系系统运维处理";
constexpr std::string_view kRecallText = "服务器[{sn}]当前状态[{status}]不能撤回网络隔离";

constexpr Refusal kErrorAnswered{.answer = "{error}"};
constexpr Refusal kErrorFailsCall{.answer = "{error}", .fail = "{error}"};

// Install, Init and Delivery take a record in any state: Install overwrites
// whatever came before, and the background runs of Init and Delivery check
// the state themselves and publish the refusal.
constexpr EntryRule kEntries[] = {
    {.entry = Entry::kClean,
     .lookup = Lookup::kMismatchIsMissing,
     .missing = {.answer = "agent cache not found, 请联系系统运维处理", .fail = "not found"},
     .statuses = kCleanStatuses,
     .wrong_status = {.answer = "该状态[{status}]不能执行系统清洗"},
     .sub_statuses = kCleanSubStatuses,
     .wrong_sub_status = {.code = 200, .answer = "该子状态[{sub_status}]不能执行系统清洗"},
     .run_failed = kErrorAnswered},
    {.entry = Entry::kReboot,
     .lookup = Lookup::kMismatchIsMissing,
     .missing = {.answer = kNotFoun, .fail = kNotFoun},
     .statuses = kRebootStatuses,
     .wrong_status = {.answer = "invalid status",
                      .fail = "[rpc - Reboot Failed] invalid status [{status}]"},
     .run_failed = {.answer = "{error}", .fail = "execute reboot error, {error}"}},
    {.entry = Entry::kReinstall,
     .lookup = Lookup::kMismatchIsMissing,
     .missing = {.answer = kNotFoun, .fail = "not found"},
     .statuses = kReinstallStatuses,
     .wrong_status = {.answer = "invalid status", .fail = "invalid status"},
     .run_failed = kErrorFailsCall},
    {.entry = Entry::kInstall,
     .lookup = Lookup::kMismatchIsError,
     .missing = {.answer = kNotFoun, .fail = "not found"},
     .run_failed = kErrorFailsCall},
    {.entry = Entry::kRecallIsolate,
     .lookup = Lookup::kMismatchIsMissing,
     .missing = {.answer = "task not found in agent", .fail = "task not found in agent"},
     .statuses = kRecallStatuses,
     .wrong_status = {.answer = kRecallText, .fail = kRecallText},
     .run_failed = {.answer = "{error}", .fail = "执行撤回网络隔离失败"}},
    {.entry = Entry::kInit,
     .lookup = Lookup::kMismatchIsError,
     .missing = {.answer = "agent cache not found, 联系系统运维处理", .fail = "not found"},
     .run_failed = kErrorFailsCall},
    {.entry = Entry::kDelivery,
     .lookup = Lookup::kMismatchIsError,
     .missing = {.answer = kNotFoun, .fail = "not found"},
     .run_failed = kErrorFailsCall},
};

constexpr bool EachEntryInItsPlace() {
  for (size_t i = 0; i < std::size(kEntries); ++i) {
    if (kEntries[i].entry != static_cast<Entry>(i)) return false;
  }
  return std::size(kEntries) == static_cast<size_t>(Entry::kDelivery) + 1;
}
static_assert(EachEntryInItsPlace(), "kEntries holds one row per Entry, in the enum's order");

bool Allowed(std::span<const std::string_view> allowed, std::string_view value) {
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

Reply Refuse(const Refusal& refusal, std::initializer_list<NamedValue> values) {
  Reply reply;
  reply.code = refusal.code;
  reply.error = FillNamed(refusal.answer, values);
  if (!refusal.fail.empty()) reply.call = Status::Error(FillNamed(refusal.fail, values));
  return reply;
}

// The record an entry may run on, or the reply that refuses it.
struct Accepted {
  std::optional<entity::ServerInfo> rec;
  Reply refusal;
};

Accepted Accept(const EntryRule& rule, std::string_view ip, std::string_view sn, const Env& env) {
  Result<std::optional<entity::ServerInfo>> stored = rule.lookup == Lookup::kMismatchIsMissing
                                                         ? FindRecord(env, ip, sn)
                                                         : env.store->GetIfExist(ip, sn);
  if (!stored.ok())
    return {.refusal = Refuse(kErrorFailsCall, {{"error", stored.status().message()}})};
  if (!*stored) return {.refusal = Refuse(rule.missing, {})};
  const entity::ServerInfo& rec = **stored;
  const std::initializer_list<NamedValue> facts = {
      {"status", rec.status}, {"sub_status", rec.sub_status}, {"sn", rec.sn}};
  if (!Allowed(rule.statuses, rec.status)) return {.refusal = Refuse(rule.wrong_status, facts)};
  if (!Allowed(rule.sub_statuses, rec.sub_status)) {
    return {.refusal = Refuse(rule.wrong_sub_status, facts)};
  }
  return {.rec = std::move(*stored)};
}

Reply RunFailed(const EntryRule& rule, const Status& s) {
  return s.ok() ? Reply{} : Refuse(rule.run_failed, {{"error", s.message()}});
}

class EntryCallTask final : public CallTask {
 public:
  EntryCallTask(const EntryRule& rule, std::string ip, std::string sn, const Env& env,
                MakeOperation make, ReplyDone done)
      : CallTask(env, std::move(done)),
        rule_(rule),
        ip_(std::move(ip)),
        sn_(std::move(sn)),
        make_(std::move(make)) {}

  // An operation cut short fails as its attempts would have at the stop.
  ~EntryCallTask() override {
    if (op_ != nullptr && !answered())
      (void)Answer(RunFailed(rule_, Status::Error("agent stopping")));
  }

  Pause Step() override {
    if (op_ == nullptr) {
      Accepted accepted = Accept(rule_, ip_, sn_, env_);
      if (!accepted.rec) return Answer(std::move(accepted.refusal));
      Result<std::unique_ptr<Operation>> op = make_(std::move(*accepted.rec));
      if (!op.ok()) return Answer(RunFailed(rule_, op.status()));
      if (*op == nullptr) return Answer(Reply{});  // nothing to run
      op_ = std::move(*op);
    }
    if (Pause pause = StepInner(*op_)) return pause;
    return Answer(RunFailed(rule_, op_->outcome()));
  }

 private:
  const EntryRule& rule_;
  const std::string ip_;
  const std::string sn_;
  MakeOperation make_;
  std::unique_ptr<Operation> op_;
};

}  // namespace

Reply RunEntry(Entry entry, std::string_view ip, std::string_view sn, const Env& env,
               const std::function<Status(entity::ServerInfo)>& run) {
  const EntryRule& rule = kEntries[static_cast<size_t>(entry)];
  Accepted accepted = Accept(rule, ip, sn, env);
  if (!accepted.rec) return std::move(accepted.refusal);
  return RunFailed(rule, run(std::move(*accepted.rec)));
}

std::unique_ptr<Task> EntryCall(Entry entry, std::string_view ip, std::string_view sn,
                                const Env& env, MakeOperation make, ReplyDone done) {
  return std::make_unique<EntryCallTask>(kEntries[static_cast<size_t>(entry)], std::string(ip),
                                         std::string(sn), env, std::move(make), std::move(done));
}

}  // namespace ostrel::agent
