/*
 * Finds a new server's management address by asking leased addresses for their FRU and looking for
 * the serial number in the answers. An attempt normally spans two Steps: the first reads the
 * leases, starts the probes and awaits them; the second, woken when they have ended, takes the
 * match from the round, publishes it and stores it. If the leases cannot be read, the attempt ends
 * within its first Step. Probes hand over their match through the shared Round, so they may
 * outlive the discovery. The entry function prepares the record and launches the run.
 */
#include "service/agent/exec_get_ipmi.h"

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "common/core/tasks.h"
#include "pkg/logger/logger.h"
#include "service/agent/parse_dhcp.h"

namespace ostrel::agent {
namespace {

constexpr std::string_view kNotFound = "获取动态IPMI失败，请确保DHCP开启并且IPMI为初始状态";

// A list as Go's %v prints it: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

// Held by shared_ptr by the discovery and its probes. ip, sn and addresses are filled before the
// first probe starts and just read from then on, so they need no lock.
struct GetIpmi::Round {
  std::string ip;
  std::string sn;
  std::vector<std::string> addresses;
  std::mutex mu;
  std::optional<std::string> found;  // the first match reported; guarded by mu
};

namespace {

// One candidate's probe; its end is logged and matched on the child loop's
// thread, into the round (the discovery itself may be gone by then).
void StartProbe(const std::shared_ptr<GetIpmi::Round>& round, size_t i, const Env& env,
                std::chrono::milliseconds timeout, utils::SlotHook slot, FinishFn finished) {
  const std::string& address = round->addresses[i];
  // -E makes ipmitool take the password from the IPMI_PASSWORD variable set below.
  Result<Command> command =
      FillTemplate("ipmitool -I lanplus -H %s -U root -E fru print 0", {Address("ip", address)});
  // finished has to be called on this path as well: the discovery is woken once the probes have
  // reported their end, and would otherwise go on waiting.
  if (!command.ok()) {  // not an address: nothing runs
    finished();
    return;
  }
  command->env = {{"IPMI_PASSWORD", env.settings.default_ipmi_pass}};
  logger::Info("命令下发", "ipmitool获取SN命令",
               {{"Ip", round->ip}, {"Sn", round->sn}, {"Command", command->logged}});
  env.runner->Start(
      command->text, timeout, command->env,
      [round, address, logged = command->logged, finished = std::move(finished)](Status s,
                                                                                 std::string out) {
        if (!s.ok()) {
          logger::Error("command execute error", s.message(), {{"cmd", logged}});
        } else {
          logger::Info("打印ipmitool获取SN标准输出", out, {{"Ip", round->ip}, {"Sn", round->sn}});
          // An empty serial number must not be searched for: find("") returns 0, so the first
          // answer of whatever server would count as a match.
          if (!round->sn.empty() && out.find(round->sn) != std::string::npos) {
            std::lock_guard lock(round->mu);
            if (!round->found) round->found = address;  // the first reporter wins
          }
        }
        // Comes last, so that a match is in the round before the discovery can be woken to read
        // it.
        finished();
      },
      std::move(slot));
}

}  // namespace

GetIpmi::GetIpmi(entity::ServerInfo rec, const Env& env, RetryPolicy policy,
                 std::chrono::milliseconds probe_timeout, int first_attempt)
    : rec_(std::move(rec)),
      env_(env),
      policy_(policy),
      probe_timeout_(probe_timeout),
      loop_(policy, nullptr, first_attempt) {}

// "get_ipmi_success" does not fit: that record already has its address.
bool GetIpmi::Continues(const entity::ServerInfo& rec) {
  return rec.status == entity::status::kPreConfiging &&
         (rec.sub_status == ipmi::kGetIpmi || rec.sub_status == ipmi::kFail);
}

Pause GetIpmi::Step() {
  if (Stopping(env_)) return kDone;  // cut short: nothing further
  Pause pause = kDone;
  // A round in place means that this Step was woken by the probes' end and finishes the attempt;
  // without one, a new attempt begins.
  if (round_) {
    pause = loop_.Finish(Probed(attempt_));
  } else if (std::optional<int> attempt = loop_.Begin()) {
    attempt_ = *attempt;
    if (StartProbes()) return kAwait;
    pause = loop_.Finish(Probed(attempt_));
  }
  // No pause means that the attempts are over, by success or by the last failure. During a stop
  // the flag stays false, because Probed then returns OK without having published or stored
  // anything.
  if (!pause && !Stopping(env_)) concluded_ = true;
  return pause;
}

bool GetIpmi::StartProbes() {
  // Clears what the previous attempt left. Probed does not reset err_ when it finds a match, so an
  // old error kept here would turn a later success into a published failure.
  rec_.dhcp_ipmi.clear();
  err_ = Status::Ok();
  DhcpdLeaseParser leases;
  // An empty setting keeps the parser's own default path.
  if (!env_.settings.dhcp_lease_file.empty()) leases.path = env_.settings.dhcp_lease_file;
  Result<std::vector<std::string>> candidates =
      leases.Parse("", rec_.ipmi_segment, env_.clock->Now());
  if (!candidates.ok()) {
    err_ = candidates.status();
    return false;
  }
  auto round = std::make_shared<Round>();
  round->ip = rec_.ip;
  round->sn = rec_.sn;
  // A lease renewed many times appears in as many blocks; one probe each.
  std::unordered_set<std::string> seen;
  for (std::string& a : *candidates) {
    if (seen.insert(a).second) round->addresses.push_back(std::move(a));
  }
  logger::Info("记录dhcp获取到的有效IP", ListText(round->addresses),
               {{"Ip", rec_.ip}, {"Sn", rec_.sn}});
  round_ = round;
  // Neither callback captures this, as the discovery may be gone when a probe starts or ends. They
  // hold the round, copies and a pointer to env, which must outlive them.
  const Env* env = &env_;
  StartEach(
      round->addresses.size(), ipmi::kMaxProbes,
      [round, env, timeout = probe_timeout_, slot = SlotHook()](size_t i, FinishFn finished) {
        StartProbe(round, i, *env, timeout, slot, std::move(finished));
      },
      [waker = waker()] { waker.Wake(); });
  return true;
}

Status GetIpmi::Probed(int attempt) {
  // The move leaves round_ null, so the next Step starts a fresh attempt instead of finishing this
  // one twice.
  if (std::shared_ptr<Round> round = std::move(round_)) {
    std::lock_guard lock(round->mu);
    if (round->found) {
      rec_.dhcp_ipmi = *round->found;
    } else {
      err_ = Status::Error(std::string(kNotFound));
    }
  }
  if (Stopping(env_)) return Status::Ok();  // the stop killed the probes: nothing further
  // Publishing comes before storing because a failed publish sets err_: the record is then written
  // as "get_ipmi_fail" and the error is returned, even if the address was found.
  uploadQ(attempt);
  Status s = result();
  if (s.ok()) return s;
  // attempt counts from 0. With 21 attempts, a failure at attempt 0 announces retry 1; at attempt
  // 20 the count is 21, not below 21, so the log says that 20 retries were in vain.
  const int retry_count = attempt + 1;
  if (retry_count < policy_.attempts) {
    logger::Error("获取动态IPMI失败", "稍后将进行第[" + std::to_string(retry_count) + "]次重试",
                  {{"Sn", rec_.sn}, {"IpmiSegment", rec_.ipmi_segment}, {"error", s.message()}});
  } else {
    logger::Error("获取动态IPMI失败",
                  "重试[" + std::to_string(policy_.attempts - 1) + "]次后仍未获取",
                  {{"Sn", rec_.sn}, {"IpmiSegment", rec_.ipmi_segment}});
  }
  return s;
}

void GetIpmi::uploadQ(int attempt) {
  const bool last = attempt + 1 >= policy_.attempts;
  const int retries = policy_.attempts - 1;
  queue::Agent2Clean message;
  message.ip = rec_.ip;
  message.sn = rec_.sn;
  message.status = std::string(entity::status::kPreConfiging);
  message.sub_status = std::string(err_.ok() ? ipmi::kSuccess : ipmi::kFail);
  message.task_type = "install";
  message.data = queue::Json{{"dhcp_ipmi", rec_.dhcp_ipmi}};
  // Code 1 marks the final failure. Earlier failures go out with code 0 and a text announcing the
  // next retry, so the code alone does not tell them from a success; sub_status does.
  message.code = !err_.ok() && last ? 1 : 0;
  if (!err_.ok()) {
    if (last) {
      logger::Error(rec_.sn,
                    err_.message() + ", 重试[" + std::to_string(retries) + "]次后仍未获取");
      message.info = err_.message() + ", 重试[" + std::to_string(retries) +
                     "]次后仍未获取, 请联系系统运维处理";
    } else {
      message.info = err_.message() + "，稍后将进行第[" + std::to_string(attempt + 1) + "]次重试";
    }
  }
  logger::Info("record queue message", queue::FormatValues(message));
  if (Status s = env_.publisher->Publish(ipmi::kTopic, queue::EncodeJson(message)); !s.ok()) {
    err_ = s;
    logger::Error("Upload queue error", s.message(), {{"Ip", rec_.ip}, {"Sn", rec_.sn}});
  }
}

// Returns the attempt's own outcome and not that of the write: a failed Put is just logged, and a
// found address still counts as success.
Status GetIpmi::result() {
  rec_.status = std::string(entity::status::kPreConfiging);
  rec_.sub_status = std::string(ipmi::kSuccess);
  rec_.update_at = env_.clock->NowLocal();
  rec_.info.clear();
  if (!err_.ok()) {
    rec_.sub_status = std::string(ipmi::kFail);
    rec_.info = err_.message();
  }
  // The last write wins: a second discovery of the same server writes too.
  if (Status s = env_.store->Put(rec_); !s.ok()) {
    logger::Error("Write DB error", s.message(), {{"Ip", rec_.ip}, {"Sn", rec_.sn}});
  }
  return err_;
}

Reply GetIpmiEntry(const entity::ServerInfo& requested, const Env& env) {
  Reply reply;
  Result<std::optional<entity::ServerInfo>> stored =
      env.store->GetIfExist(requested.ip, requested.sn);
  if (!stored.ok()) {
    return reply.Fail(stored.status().message() + ", Agent未查找到该任务，联系系统运维清理缓存",
                      "Agent未查找到该任务");
  }
  entity::ServerInfo rec;
  // Remembered because a failed launch may delete a record made here, but must leave one that was
  // stored before.
  const bool created = !*stored;
  if (*stored) {
    rec = std::move(**stored);
  } else {
    rec = requested;
    rec.status = std::string(entity::status::kPreConfiging);
    rec.sub_status = std::string(ipmi::kGetIpmi);
  }
  // The run is sure of its place (and noted) before the record changes, so a
  // refused start leaves the record as it was.
  Result<RunStart> start = RunStart::Begin(RunKind::kDiscovery, rec.ip, rec.sn, 0, env);
  if (!start.ok()) return reply.Fail(start.status().message(), start.status().message());
  if (Status s = env.store->Put(rec); !s.ok()) return reply.Fail(s.message(), s.message());
  // Copied because rec is moved into the run, and the clean-up after a failed launch still needs
  // the key.
  const std::string ip = rec.ip, sn = rec.sn;
  auto run = std::make_unique<GetIpmi>(std::move(rec), env);
  // Taken before the run is moved into Launch, which leaves the unique_ptr empty.
  BackgroundRun* view = run.get();
  if (Status s = start->Launch(std::move(run), view); !s.ok()) {
    if (created) (void)env.store->Del(ip, sn);  // no discovery behind it
    return reply.Fail(s.message(), s.message());
  }
  return reply;
}

}  // namespace ostrel::agent
