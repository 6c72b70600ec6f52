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

Status IsolationCommand::CommandEnded(const Command&, Status s) {
  if (s.ok()) return s;
  rec_.sub_status = std::string(isolate::kSendFail);
  rec_.info = s.message();
  (void)PutRecord("处理下发隔离命令失败的错误时，发生写库错误");
  return s;
}

ExecIsolation::ExecIsolation(entity::ServerInfo rec, const LLDPInfo* report, const Env& env)
    : IsolationCommand(std::move(rec), env, kIsolationSpec), report_(report) {}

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
  if (rec_.task_type != entity::task_type::kReinstall) {
    // The report's ports are the record's from now on, even if the command fails.
    if (report_ != nullptr) rec_.ports_info = report_->ports_info;
    rec_.sub_status = std::string(isolate::kCheckBeforeSuccess);
    rec_.info.clear();
    err_ = PutRecord();
    // Another report took this record on meanwhile: that one isolates it.
    if (!written()) return Status::Ok();
  }
  Status s = execute().uploadQ().result();
  if (!s.ok()) {
    logger::Error("Check before executing isolate error", s.message(),
                  RecordFields(rec_, kUpperIpSn));
  }
  return s;
}

ExecRecallIsolation::ExecRecallIsolation(entity::ServerInfo rec, const Env& env)
    : IsolationCommand(std::move(rec), env, kRecallSpec) {}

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

Reply Isolate(const IsolateParams& req, const Env& env) {
  Reply reply;
  const Time now = env.clock->NowLocal();
  entity::ServerInfo rec;
  rec.ip = req.ip;
  rec.sn = req.sn;
  rec.ipmi = req.ipmi;
  rec.ipmi_pass = req.ipmi_pass;
  rec.ks_ip = req.ks_ip;
  rec.is_emergency = req.is_emergency;
  rec.exec_type = req.exec_type;
  rec.task_type = req.task_type.empty() ? std::string(entity::task_type::kClean) : req.task_type;
  rec.status = std::string(entity::status::kIsolating);
  rec.sub_status = std::string(isolate::kCheckBefore);
  rec.create_at = now;
  rec.update_at = now;

  Result<std::optional<entity::ServerInfo>> stored = FindRecord(env, req.ip, req.sn);
  if (!stored.ok()) return reply.Fail(stored.status().message(), stored.status().message());
  if (*stored) {
    const entity::ServerInfo& old = **stored;
    if (old.status != entity::status::kIsolating) {
      return reply.Fail("当前状态不能执行隔离", "当前状态不能执行网络隔离");
    }
    // A renewed isolation keeps what the earlier one learnt about the server.
    rec.ports_info = old.ports_info;
    rec.info = old.info;
    rec.dhcp_ip = old.dhcp_ip;
    rec.dhcp_ipmi = old.dhcp_ipmi;
    rec.is_emergency = old.is_emergency;
    rec.ks_ip = old.ks_ip;
  }
  if (Status s = env.store->Put(rec); !s.ok()) return reply.Fail(s.message(), s.message());

  Status sent;
  if (req.task_type == entity::task_type::kReinstall) {
    ExecIsolation op(rec, nullptr, env);
    sent = op.DoService();
    rec = op.record();
  } else {
    sent = RequestLldp(env, req.ip, req.ks_ip);
  }
  if (!sent.ok()) {
    reply.Answer400("命令下发失败, " + sent.message());
  } else {
    reply.data = "正在执行隔离前检查";
  }
  // The server's report may already have moved the record on (the script
  // runs in the background and can post before the command returns); that
  // newer state wins over this copy.
  if (Result<bool> w = env.store->PutIfUnchanged(rec, rec.update_at, rec.sub_status); !w.ok()) {
    reply.code = 400;
    reply.data = "write db error";
  }
  return reply;
}

Reply RecallIsolate(std::string_view ip, std::string_view sn, const Env& env) {
  return RunEntry(Entry::kRecallIsolate, ip, sn, env, [&env](entity::ServerInfo rec) {
    return ExecRecallIsolation(std::move(rec), env).DoService();
  });
}

}  // namespace ostrel::agent
