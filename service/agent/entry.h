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
// Not rows: the entries that create the record when there is none (Isolate,
// PreConf, GetIpmi). Each of them builds the record from the request, checks
// its state differently for a stored and a new record, and answers with
// texts and reply data of its own; rows for them would need columns that
// only one row fills.
//
// Thread safety: RunEntry may be called from any thread; the rows are
// constant.
#pragma once

#include <functional>
#include <string_view>

#include "common/core/status.h"
#include "internal/entity/server_agent.h"
#include "service/agent/agent.h"

namespace ostrel::agent {

// The entries written as rows, one each.
enum class Entry { kClean, kReboot, kReinstall, kInstall, kRecallIsolate, kInit, kDelivery };

// Runs `entry` for the stored record of ip/sn (see above). `run` gets the
// record as read and returns the operation's outcome.
Reply RunEntry(Entry entry, std::string_view ip, std::string_view sn, const Env& env,
               const std::function<Status(entity::ServerInfo)>& run);

}  // namespace ostrel::agent
