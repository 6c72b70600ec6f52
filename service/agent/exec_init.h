// Initialisation of a freshly installed server.
//
//   ResultOfInit(result, env);   // the basic-init script's progress and end
//
// The script reports "initing", then "init_success" or "init_fail", with its
// log; each report is written to the record (status "initing") and
// published on "ostrel_init" with the log as `data.log`.
//
// Thread safety: receivers are called from any HTTP thread.
#pragma once

#include <string_view>

#include "service/agent/agent.h"
#include "service/agent/receiver.h"

namespace ostrel::agent {

namespace init {
inline constexpr std::string_view kSendSuccess = "send_init_success";
inline constexpr std::string_view kSendFail = "send_init_fail";
inline constexpr std::string_view kIniting = "initing";
inline constexpr std::string_view kSuccess = "init_success";
inline constexpr std::string_view kFail = "init_fail";
}  // namespace init

// The basic-init script's report for a record in "initing".
UploadReply ResultOfInit(const InitResult& result, const Env& env);

}  // namespace ostrel::agent
