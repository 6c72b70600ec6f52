#include "service/agent/receiver.h"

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
template <class T>
std::string ListValues(const OptList<T>& list, const json::Table& table) {
  std::string out = "[";
  if (list) {
    for (const T& entry : *list) {
      if (out.size() > 1) out += ' ';
      out += json::ValuesOf(table, entry);
    }
  }
  return out + "]";
}
}  // namespace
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
  AppendJsonString(err.message(), data, JsonStringStyle::kHtmlSafe);
  return {code, std::move(err), std::move(data)};
}

Result<entity::ServerInfo> StageRecord(const StageReport& stage, std::string_view ip,
                                       std::string_view sn, const Env& env) {
  Result<entity::ServerInfo> stored = env.store->Get(ip, sn);
  if (!stored.ok()) {
    logger::Error("收到系统上报结果，但数据库中数据不存在", stored.status().message(),
                  {{"Ip", ip}, {"Sn", sn}});
    return stored.status();
  }
  const entity::ServerInfo& rec = *stored;
  const std::initializer_list<logger::Field> fields = {{"Ip", rec.ip}, {"Sn", rec.sn}};
  if (rec.status != stage.status) {
    logger::Error("收到系统上报结果，但数据库中数据库状态异常", "数据库中状态：" + rec.status,
                  fields);
    return Status::Error("状态异常");
  }
  if (rec.sub_status != stage.send_success && rec.sub_status != stage.progress &&
      rec.sub_status != stage.fail) {
    logger::Error("收到系统上报结果，但数据库中数据库子状态异常",
                  "数据库中子状态：" + rec.sub_status, fields);
    return Status::Error("子状态异常");
  }
  return stored;
}

Result<queue::ResponseMessage> StageMessage(const StageReport& stage, const entity::ServerInfo& rec,
                                            std::string_view status, std::string_view info,
                                            std::string_view log) {
  queue::ResponseMessage message;
  message.ip = rec.ip;
  message.sn = rec.sn;
  message.status = std::string(stage.status);
  message.task_type = rec.task_type;
  message.data = queue::Json{{"log", log}};
  if (status == stage.fail) {
    message.sub_status = std::string(stage.fail);
    message.code = 1;
    message.info =
        std::string(kScriptError) + std::string(info) + "请点击详情，查看初始化日志确定具体错误";
  } else if (status == stage.progress || status == stage.success) {
    message.sub_status = std::string(status);
  } else {
    return Status::Error("上报的状态[" + std::string(status) + "]非法");
  }
  return message;
}

UploadReply ReceiveStageReport(const StageReport& stage, std::string_view ip, std::string_view sn,
                               std::string_view status, std::string_view info, std::string_view log,
                               const Env& env) {
  Result<entity::ServerInfo> stored = StageRecord(stage, ip, sn, env);
  if (!stored.ok()) return FailWithText(500, stored.status());
  entity::ServerInfo rec = std::move(stored).value();
  Result<queue::ResponseMessage> message = StageMessage(stage, rec, status, info, log);
  if (!message.ok()) return FailWithText(500, message.status());

  const std::initializer_list<logger::Field> fields = {{"Ip", rec.ip}, {"Sn", rec.sn}};
  rec.sub_status = message->sub_status;
  rec.info = message->info;
  rec.update_at = env.clock->NowLocal();
  if (Status s = env.store->Put(rec); !s.ok()) {
    logger::Error("收到系统上报结果，但更新数据库状态错误", s.message(), fields);
    return FailWithText(500, s);
  }
  if (Status s = env.publisher->Publish(stage.topic, queue::EncodeJson(*message)); !s.ok()) {
    logger::Error("收到上报结果，发送消息队列失败", s.message(), fields);
    return FailWithText(500, s);
  }
  return {};
}

UploadReply ReceiveLLDP(const LLDPInfo& report, const Env& env) {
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
