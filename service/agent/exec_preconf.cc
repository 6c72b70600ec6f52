/*
 * Collects a server's switch ports before it is configured: a request marks the record and sends
 * an LLDP request, and the server's port report is later checked and its outcome published and
 * stored. The request and the report meet only in the stored record. The request therefore writes
 * its mark before sending, and afterwards updates the record only if that mark is still there, so
 * that a quick report is not overwritten.
 */
#include "service/agent/exec_preconf.h"

#include <algorithm>

#include "common/core/text.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/std_log.h"
#include "service/agent/exec_isolate.h"
#include "service/agent/lldp.h"

namespace ostrel::agent {
namespace {

bool Missing(const std::string& value) { return value.empty() || value == "None"; }

}  // namespace

Status CheckPorts(const LLDPInfo& report) {
  Status err;
  if (report.ip.empty() || report.sn.empty()) {
    err = Status::Error("服务器IP/SN为空");
  } else if (report.ports_info) {
    for (const entity::PortInfo& port : *report.ports_info) {
      if (Missing(port.switch_ip)) {
        err = Status::Error("交换机IP不能为空");
        break;
      }
      if (Missing(port.port_name)) {
        err = Status::Error("端口名不能为空");
        break;
      }
    }
  }
  if (!err.ok()) logger::Error("端口检查失败", err.message(), {{"Ip", report.ip}});
  return err;
}

namespace {

// No command: no attempts. A failed port check is the failure; the outcome
// carries the report's ports and code 0 either way.
const OperationSpec kPreConfSpec{
    .status = entity::status::kPreConfiging,
    .send_success = preconf::kGetLldpSuccess,
    .send_fail = preconf::kGetLldpFail,
    .retry = {.attempts = 0},
    .queue_error_title = "",
    .message_trace = ">>>check message>>>",
    .failure_trace = ">>>check preconf result>>>",
};

}  // namespace

ExecPreConf::ExecPreConf(entity::ServerInfo rec, const LLDPInfo& report, std::string origin,
                         const Env& env)
    : Operation(std::move(rec), env, kPreConfSpec), report_(report), origin_(std::move(origin)) {}

Status ExecPreConf::DoService() {
  // Returns before anything is published or written, so the record keeps its state and can take
  // the next report.
  if (!report_.ports_info) {
    logger::Error("upload lldp error", "uploaded port info is nil, wait next upload",
                  {{"Ip", rec_.ip}, {"Sn", rec_.sn}});
    return Status::Error("上报端口信息为空，等待再次上报");
  }
  // A failed check is not returned at once. It is kept in err_ so that the chain below also
  // publishes and stores the failure.
  err_ = CheckPorts(report_);
  return execute().uploadQ().result();
}

namespace {

// PreConf as a call: the record is checked and marked in the first step,
// then the LLDP request is stepped, then the outcome written.
class PreConfTask final : public CallTask {
 public:
  PreConfTask(PreConfParams req, const Env& env, ReplyDone done)
      : CallTask(env, std::move(done)), req_(std::move(req)) {}

  Pause Step() override {
    // `lldp_` also serves as the mark that the first step is done: it stays null until MarkRecord
    // has succeeded, so later calls do not mark the record again, which would be refused as a
    // repeated request.
    if (lldp_ == nullptr) {
      if (std::optional<Reply> refused = MarkRecord()) return Answer(std::move(*refused));
      lldp_ = std::make_unique<LldpRequest>(env_, req_.ip, rec_.ks_ip);
    }
    if (Pause pause = StepInner(*lldp_)) return pause;
    return Answer(Sent(lldp_->outcome()));
  }

 private:
  // Marks the record "send_lldp_success"; a refusal when it may not be.
  std::optional<Reply> MarkRecord() {
    Reply reply;
    rec_.ip = req_.ip;
    rec_.sn = req_.sn;
    rec_.ipmi = req_.ipmi;
    rec_.ipmi_pass = req_.ipmi_pass;
    rec_.is_emergency = req_.is_emergency;

    Result<std::optional<entity::ServerInfo>> stored = FindRecord(env_, req_.ip, req_.sn);
    if (!stored.ok()) return reply.Fail(stored.status().message(), stored.status().message());
    if (*stored) {
      // A stored record replaces everything copied from the request above, so the request's
      // management address, password and emergency flag count only for a new record.
      rec_ = std::move(**stored);
    } else {
      // A new record is stored in the start state and then goes through the same checks as a found
      // one. It passes them because `preconf::kStart` is in the allowed list, and is written a
      // second time with the mark.
      rec_.status = std::string(entity::status::kPreConfiging);
      rec_.sub_status = std::string(preconf::kStart);
      rec_.create_at = env_.clock->NowLocal();
      rec_.update_at = rec_.create_at;
      if (Status s = env_.store->Put(rec_); !s.ok()) {
        return reply.Fail("重新执行清洗流程失败，agent写入数据错误", "重新执行清洗流程失败");
      }
    }

    if (rec_.status != entity::status::kPreConfiging && rec_.status != entity::status::kIsolating) {
      return reply.Fail("当前状态不能执行预配置", "当前状态不能执行预配置");
    }
    // This state is missing from the allowed list too, so the separate test serves to give a
    // repeated request its own message.
    if (rec_.sub_status == preconf::kSendLldpSuccess) {
      return reply.Fail("正在执行预配置, 请勿重复操作", "正在执行预配置, 请勿重复操作");
    }
    // Both the status and the sub-status must fit: "isolating" with "send_isolate_success" is
    // accepted, but "isolating" with "check_before_isolate" is refused. The failed states and
    // `kGetLldpSuccess` are listed so that the step can be run again.
    static constexpr std::string_view kAllowed[] = {
        isolate::kComplete,    preconf::kStart,          preconf::kSendLldpFail,
        preconf::kGetLldpFail, preconf::kGetLldpSuccess, isolate::kSendSuccess};
    if (std::find(std::begin(kAllowed), std::end(kAllowed), rec_.sub_status) ==
        std::end(kAllowed)) {
      return reply.Fail("当前状态不能执行预配置", "当前状态不能执行预配置");
    }

    rec_.status = std::string(entity::status::kPreConfiging);
    rec_.sub_status = std::string(preconf::kSendLldpSuccess);
    rec_.update_at = env_.clock->NowLocal();
    // Written before the LLDP request goes out. If this fails, the task answers and sends nothing.
    if (Status s = env_.store->Put(rec_); !s.ok()) {
      reply.Answer400(s.message());
      reply.data = "agent db write error";
      return reply;
    }
    // Kept apart from the record because Sent sets a new `update_at` before its conditional write;
    // comparing with that new time would no longer match what is stored.
    marked_ = rec_.update_at;
    return std::nullopt;
  }

  Reply Sent(const Status& sent) {
    Reply reply;
    if (!sent.ok()) {
      reply.Answer400(sent.message());
      // Moves the record out of the marked state, so that a new request is accepted after a failed
      // send. After a successful send the mark stays and only the time is renewed.
      rec_.sub_status = std::string(preconf::kSendLldpFail);
    } else {
      reply.data = "正在执行预配置";
    }
    rec_.update_at = env_.clock->NowLocal();
    // A report accepted meanwhile has moved the record on; it wins.
    if (Result<bool> w = env_.store->PutIfUnchanged(rec_, marked_, preconf::kSendLldpSuccess);
        !w.ok()) {
      reply.Answer400(w.status().message());
      reply.data = "agent db write error";
    }
    return reply;
  }

  const PreConfParams req_;
  entity::ServerInfo rec_;
  Time marked_;
  std::unique_ptr<LldpRequest> lldp_;
};

}  // namespace

Reply PreConf(const PreConfParams& req, const Env& env) {
  return RunCall(env, [&](ReplyDone done) { return PreConfCall(req, env, std::move(done)); });
}

std::unique_ptr<Task> PreConfCall(PreConfParams req, const Env& env, ReplyDone done) {
  return std::make_unique<PreConfTask>(std::move(req), env, std::move(done));
}

}  // namespace ostrel::agent
