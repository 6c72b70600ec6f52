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
  if (!report_.ports_info) {
    logger::Error("upload lldp error", "uploaded port info is nil, wait next upload",
                  {{"Ip", rec_.ip}, {"Sn", rec_.sn}});
    return Status::Error("上报端口信息为空，等待再次上报");
  }
  err_ = CheckPorts(report_);
  return execute().uploadQ().result();
}

Reply PreConf(const PreConfParams& req, const Env& env) {
  Reply reply;
  entity::ServerInfo rec;
  rec.ip = req.ip;
  rec.sn = req.sn;
  rec.ipmi = req.ipmi;
  rec.ipmi_pass = req.ipmi_pass;
  rec.is_emergency = req.is_emergency;

  Result<std::optional<entity::ServerInfo>> stored = FindRecord(env, req.ip, req.sn);
  if (!stored.ok()) return reply.Fail(stored.status().message(), stored.status().message());
  if (*stored) {
    rec = std::move(**stored);
  } else {
    rec.status = std::string(entity::status::kPreConfiging);
    rec.sub_status = std::string(preconf::kStart);
    rec.create_at = env.clock->NowLocal();
    rec.update_at = rec.create_at;
    if (Status s = env.store->Put(rec); !s.ok()) {
      return reply.Fail("重新执行清洗流程失败，agent写入数据错误", "重新执行清洗流程失败");
    }
  }

  if (rec.status != entity::status::kPreConfiging && rec.status != entity::status::kIsolating) {
    return reply.Fail("当前状态不能执行预配置", "当前状态不能执行预配置");
  }
  if (rec.sub_status == preconf::kSendLldpSuccess) {
    return reply.Fail("正在执行预配置, 请勿重复操作", "正在执行预配置, 请勿重复操作");
  }
  static constexpr std::string_view kAllowed[] = {isolate::kComplete,       preconf::kStart,
                                                  preconf::kSendLldpFail,   preconf::kGetLldpFail,
                                                  preconf::kGetLldpSuccess, isolate::kSendSuccess};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), rec.sub_status) == std::end(kAllowed)) {
    return reply.Fail("当前状态不能执行预配置", "当前状态不能执行预配置");
  }

  rec.status = std::string(entity::status::kPreConfiging);
  rec.sub_status = std::string(preconf::kSendLldpSuccess);
  rec.update_at = env.clock->NowLocal();
  if (Status s = env.store->Put(rec); !s.ok()) {
    reply.Answer400(s.message());
    reply.data = "agent db write error";
    return reply;
  }
  const Time marked = rec.update_at;

  if (Status s = RequestLldp(env, req.ip, rec.ks_ip); !s.ok()) {
    reply.Answer400(s.message());
    rec.sub_status = std::string(preconf::kSendLldpFail);
  } else {
    reply.data = "正在执行预配置";
  }
  rec.update_at = env.clock->NowLocal();
  // A report accepted meanwhile has moved the record on; it wins.
  if (Result<bool> w = env.store->PutIfUnchanged(rec, marked, preconf::kSendLldpSuccess); !w.ok()) {
    reply.Answer400(w.status().message());
    reply.data = "agent db write error";
  }
  return reply;
}

}  // namespace ostrel::agent
