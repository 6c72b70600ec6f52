/*
 * Starts network isolation on a server, or undoes it, by running a downloaded script over ssh. An
 * isolation request first creates or renews the record; a reinstall then goes straight to the
 * script, while other task types send an LLDP request, and the port report that follows is what
 * leads to the script. Both commands share one way of recording a failed attempt, but differ in
 * their end: isolation publishes and stores its outcome, while a recall deletes the record. The
 * record in the store is the shared state, so late writes are made on condition that nobody has
 * moved it on.
 */
#include "service/agent/exec_isolate.h"

#include "pkg/logger/logger.h"
#include "service/agent/entry.h"
#include "service/agent/lldp.h"

namespace ostrel::agent {
namespace {

const OperationSpec kIsolationSpec{
    .status = entity::status::kIsolating,
    .send_success = isolate::kSendSuccess,
    .send_fail = isolate::kSendFail,
    .first_detail = "正在执行网络隔离命令下发",
    .retry_detail = "正在执行网络隔离命命令下发，重试:[%d]",
    .retry = {.attempts = 4},
    .queue_error_title = "上报队列错误",
};

const OperationSpec kRecallSpec{
    .status = entity::status::kIsolating,
    .send_success = isolate::kSendSuccess,
    .send_fail = isolate::kSendFail,
    .first_detail = "正在执行撤销网络隔离命令下发",
    .retry = {.attempts = 3},
};

constexpr std::string_view kUpperIpSn[] = {"IP", "SN"};

}  // namespace

// Returns the command's own status even when the write fails, so a store error does not hide why
// the attempt failed. A successful attempt leaves the record alone.
Status IsolationCommand::CommandEnded(const Command&, Status s) {
  if (s.ok()) return s;
  rec_.sub_status = std::string(isolate::kSendFail);
  rec_.info = s.message();
  (void)PutRecord("处理下发隔离命令失败的错误时，发生写库错误");
  return s;
}

// Only the pointer to the report is kept, so the report must live until DoService has run.
ExecIsolation::ExecIsolation(entity::ServerInfo rec, const LLDPInfo* report, const Env& env)
    : IsolationCommand(std::move(rec), env, kIsolationSpec), report_(report) {}

// wget runs in the foreground and `exit 1` turns a failed download into a failed attempt. Only the
// script is put in the background, with its output sent to a log so that it does not hold the ssh
// session open. Success therefore means that the script was started, not that the isolation is
// finished. One download try and the short timeouts keep an unreachable host from blocking an
// attempt for long.
Result<Command> ExecIsolation::BuildCommand() {
  const ExecSettings& s = env_.settings;
  return FillTemplate(
      "\n        /usr/bin/ssh -i %s -o ConnectTimeout=5 -l root %s \"\n"
      "        wget -t1 --timeout=2s http://%s/reinstallos_%s/before_clean.sh -O before_clean.sh "
      "&> before_clean.log || exit 1;\n"
      "        /bin/bash before_clean.sh %s &> before_clean.log &\"",
      {Setting(s.key_file), Address("ip", rec_.ip), Setting(s.script_server), Setting(s.exec_mode),
       OptionalAddress("ks_ip", rec_.ks_ip, "")});
}

Status ExecIsolation::DoService() {
  // A reinstall has no port report to store, so it goes directly to the command with the ports
  // already in the record.
  if (rec_.task_type != entity::task_type::kReinstall) {
    // The report's ports are the record's from now on, even if the command fails.
    if (report_ != nullptr) rec_.ports_info = report_->ports_info;
    rec_.sub_status = std::string(isolate::kCheckBeforeSuccess);
    // Removes text left from an earlier round, such as the failure message that CommandEnded
    // stores.
    rec_.info.clear();
    err_ = PutRecord();
    // Another report took this record on meanwhile: that one isolates it.
    if (!written()) return Status::Ok();
  }
  // The outcome is published from the record first; result() comes last and gives the status
  // returned here.
  Status s = execute().uploadQ().result();
  if (!s.ok()) {
    logger::Error("Check before executing isolate error", s.message(),
                  RecordFields(rec_, kUpperIpSn));
  }
  return s;
}

ExecRecallIsolation::ExecRecallIsolation(entity::ServerInfo rec, const Env& env)
    : IsolationCommand(std::move(rec), env, kRecallSpec) {}

// Unlike the isolation command this one has no trailing `&`: ssh waits for the script and returns
// its exit status. That matters because success here deletes the record, so it must mean that the
// script has ended well.
Result<Command> ExecRecallIsolation::BuildCommand() {
  const ExecSettings& s = env_.settings;
  return FillTemplate(
      "\n        /usr/bin/ssh -i %s -o ConnectTimeout=5 -l root %s \"\n"
      "        wget -t1 --timeout=2s http://%s/reinstallos_%s/cancel_isolation.sh -O "
      "cancel_isolation.sh &> cancel_isolation.log || exit 1;\n"
      "        /bin/bash cancel_isolation.sh &> cancel_isolation.log\"",
      {Setting(s.key_file), Address("ip", rec_.ip), Setting(s.script_server),
       Setting(s.exec_mode)});
}

// On failure this replaces the "send_isolate_fail" left by the last attempt with
// "isolate_recall_failed". The status stays "isolating", so the recall can be requested again. The
// command's error is returned whether or not the write succeeds; after a successful command, a
// failed deletion is what the caller sees.
Status ExecRecallIsolation::result() {
  if (!err_.ok()) {
    rec_.status = std::string(entity::status::kIsolating);
    rec_.sub_status = std::string(isolate::kRecallFailed);
    rec_.info = err_.message();
    rec_.update_at = env_.clock->NowLocal();
    (void)PutRecord("撤销网络隔离失败");
    return err_;
  }
  return DeleteRecord("撤销网络隔离失败，删除数据失败");
}

namespace {

// Isolate as a call: the record is written in the first step, then the
// isolation (a reinstall) or the LLDP request is stepped, then the reply.
class IsolateTask final : public CallTask {
 public:
  IsolateTask(IsolateParams req, const Env& env, ReplyDone done)
      : CallTask(env, std::move(done)), req_(std::move(req)) {}

  // Called again after each pause. `sending_` makes sure that the record is written and the inner
  // task created once; later calls only continue the inner task until it has no more pauses, and
  // then the reply is sent.
  Pause Step() override {
    if (!sending_) {
      if (std::optional<Reply> refused = WriteRecord()) return Answer(std::move(*refused));
      sending_ = true;
      if (req_.task_type == entity::task_type::kReinstall) {
        isolation_ = std::make_unique<ExecIsolation>(rec_, nullptr, env_);
      } else {
        lldp_ = std::make_unique<LldpRequest>(env_, req_.ip, req_.ks_ip);
      }
    }
    if (isolation_ != nullptr) {
      if (Pause pause = StepInner(*isolation_)) return pause;
      return Answer(Sent(IsolationOutcome()));
    }
    if (Pause pause = StepInner(*lldp_)) return pause;
    return Answer(Sent(lldp_->outcome()));
  }

 private:
  // The record as the request renews it, stored; a refusal when it cannot be.
  std::optional<Reply> WriteRecord() {
    Reply reply;
    const Time now = env_.clock->NowLocal();
    rec_.ip = req_.ip;
    rec_.sn = req_.sn;
    rec_.ipmi = req_.ipmi;
    rec_.ipmi_pass = req_.ipmi_pass;
    rec_.ks_ip = req_.ks_ip;
    rec_.is_emergency = req_.is_emergency;
    rec_.exec_type = req_.exec_type;
    rec_.task_type =
        req_.task_type.empty() ? std::string(entity::task_type::kClean) : req_.task_type;
    rec_.status = std::string(entity::status::kIsolating);
    rec_.sub_status = std::string(isolate::kCheckBefore);
    rec_.create_at = now;
    rec_.update_at = now;

    // A failed lookup is an error, whereas an empty optional means that there is no record yet and
    // a new one is created from the request alone.
    Result<std::optional<entity::ServerInfo>> stored = FindRecord(env_, req_.ip, req_.sn);
    if (!stored.ok()) return reply.Fail(stored.status().message(), stored.status().message());
    if (*stored) {
      const entity::ServerInfo& old = **stored;
      // Checked before the write, so a refusal leaves the stored record untouched. For example, a
      // record in "isolating" / "send_isolate_fail" is renewed to "check_before_isolate" and keeps
      // its ports, while one in "installing" is refused.
      if (old.status != entity::status::kIsolating) {
        return reply.Fail("当前状态不能执行隔离", "当前状态不能执行网络隔离");
      }
      // A renewed isolation keeps what the earlier one learnt about the server.
      rec_.ports_info = old.ports_info;
      rec_.info = old.info;
      rec_.dhcp_ip = old.dhcp_ip;
      rec_.dhcp_ipmi = old.dhcp_ipmi;
      rec_.is_emergency = old.is_emergency;
      rec_.ks_ip = old.ks_ip;
    }
    if (Status s = env_.store->Put(rec_); !s.ok()) return reply.Fail(s.message(), s.message());
    return std::nullopt;
  }

  Status IsolationOutcome() {
    Status s = isolation_->outcome();
    if (!s.ok()) {
      logger::Error("Check before executing isolate error", s.message(),
                    RecordFields(isolation_->record(), kUpperIpSn));
    }
    // The operation worked on its own copy and may have changed its state. Taking that copy back
    // gives Sent the state and time that the operation last held, which it compares with the
    // store.
    rec_ = isolation_->record();
    return s;
  }

  Reply Sent(const Status& sent) {
    Reply reply;
    if (!sent.ok()) {
      reply.Answer400("命令下发失败, " + sent.message());
    } else {
      reply.data = "正在执行隔离前检查";
    }
    // The server's report may already have moved the record on (the script
    // runs in the background and can post before the command returns); that
    // newer state wins over this copy.
    if (Result<bool> w = env_.store->PutIfUnchanged(rec_, rec_.update_at, rec_.sub_status);
        !w.ok()) {
      reply.code = 400;
      reply.data = "write db error";
    }
    return reply;
  }

  const IsolateParams req_;
  entity::ServerInfo rec_;
  bool sending_ = false;
  std::unique_ptr<ExecIsolation> isolation_;
  std::unique_ptr<LldpRequest> lldp_;
};

}  // namespace

Reply Isolate(const IsolateParams& req, const Env& env) {
  return RunCall(env, [&](ReplyDone done) { return IsolateCall(req, env, std::move(done)); });
}

std::unique_ptr<Task> IsolateCall(IsolateParams req, const Env& env, ReplyDone done) {
  return std::make_unique<IsolateTask>(std::move(req), env, std::move(done));
}

Reply RecallIsolate(std::string_view ip, std::string_view sn, const Env& env) {
  return RunCall(env,
                 [&](ReplyDone done) { return RecallIsolateCall(ip, sn, env, std::move(done)); });
}

std::unique_ptr<Task> RecallIsolateCall(std::string_view ip, std::string_view sn, const Env& env,
                                        ReplyDone done) {
  // Nothing is stored before the recall starts: the lambda only wraps the record that was found in
  // an operation. `env` is captured by reference and must outlive the task.
  return EntryCall(
      Entry::kRecallIsolate, ip, sn, env,
      [&env](entity::ServerInfo rec) -> Result<std::unique_ptr<Operation>> {
        return {std::make_unique<ExecRecallIsolation>(std::move(rec), env)};
      },
      std::move(done));
}

}  // namespace ostrel::agent
