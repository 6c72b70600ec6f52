// The controller's requests on a stored record, from the RPC method to the
// operation: the steps every such entry shares, with each entry's texts and
// allowed states as one row of a table (entry.cc).
//
//   Reply Clean(std::string_view ip, std::string_view sn, const Env& env) {
//     return RunEntry(Entry::kClean, ip, sn, env, [&env](entity::ServerInfo rec) {
//       return ExecClean(std::move(rec), env).DoService();
//     });
//   }
//
// RunEntry finds the record with the row's lookup, refuses a missing record
// and one in a status or sub-status the row does not allow, then hands the
// record to `run`; an error of `run` is answered as the row says. A read
// that fails is answered 400 with the store's text, and the call fails with
// the same text. Each refusal is a reply code, a reply error and, unless the
// row leaves it empty, a failure of the call itself.
//
// Not rows: the entries that create the record when there is none. A row
// for each would need columns that no other row fills:
// - Isolate: the record is the request's, renewed with six fields of a
//   stored one; only a stored record's status is checked; the reply carries
//   data, and a failed send is answered without failing the call.
// - PreConf: a missing record is written at once, with failure texts of its
//   own; a record already waiting for its port report has a refusal of its
//   own ("正在执行预配置, 请勿重复操作"); the reply carries data.
// - GetIpmi: a failed lookup has an answer of its own; the run takes its
//   place before the record is written, and a record it created is deleted
//   again when the run cannot start.
//
// The entries that run a command (Clean, Reboot, Reinstall, Install,
// RecallIsolate) are call tasks (EntryCall): no thread waits on their
// commands.
//
// Thread safety: RunEntry may be called from any thread; the rows are
// constant.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/core/status.h"
#include "internal/entity/server_agent.h"
#include "service/agent/agent.h"
#include "service/agent/call.h"

namespace ostrel::agent {

// The entries written as rows, one each.
enum class Entry { kClean, kReboot, kReinstall, kInstall, kRecallIsolate, kInit, kDelivery };

// Runs `entry` for the stored record of ip/sn (see above). `run` gets the
// record as read and returns the operation's outcome.
Reply RunEntry(Entry entry, std::string_view ip, std::string_view sn, const Env& env,
               const std::function<Status(entity::ServerInfo)>& run);

// What an entry runs on the record it accepted: the operation, stepped as
// the call's own steps, or null when there is nothing to run; an error is
// answered as the row's run failure.
using MakeOperation = std::function<Result<std::unique_ptr<Operation>>(entity::ServerInfo)>;

// The same as a call task (call.h): the checks run in its first step, then
// the operation's steps; the reply is the one RunEntry gives.
std::unique_ptr<Task> EntryCall(Entry entry, std::string_view ip, std::string_view sn,
                                const Env& env, MakeOperation make, ReplyDone done);

}  // namespace ostrel::agent
